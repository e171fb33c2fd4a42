// fault_provider: a provider on 127.0.0.1:5557 that misbehaves in one chosen
// way, so the client's handling of each fault can be tested against a real
// socket. Raw sockets for the faults below HTTP/2, nghttp2's server side for
// the rest.
//
//   fault_provider --mode=MODE [--record=FILE]
//
// Every complete request message is appended to FILE as one line of hex
// before it is answered. "ready" goes to standard output once the port is
// bound; SIGTERM ends the process.
//
// Modes: silent, close-before-settings, refuse-first-stream, goaway,
// drop-during-call, http-404, not-grpc, no-grpc-status, bad-reply,
// huge-reply, compressed-reply, broken-http2, no-answer, ok.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace {

// The value decides where the fault happens: Accept acts on kSilent and kCloseBeforeSettings,
// OnBeginHeaders on kRefuseFirstStream and kGoaway, OnRequest on the others. A new value needs an
// entry in kModes to be selectable and a case in OnRequest.
enum class Mode {
  kSilent,
  kCloseBeforeSettings,
  kRefuseFirstStream,
  kGoaway,
  kDropDuringCall,
  kHttp404,
  kNotGrpc,
  kNoGrpcStatus,
  kBadReply,
  kHugeReply,
  kCompressedReply,
  kBrokenHttp2,
  kNoAnswer,
  kOk,
};

struct ModeName {
  const char* name;
  Mode mode;
};

constexpr ModeName kModes[] = {
    {"silent", Mode::kSilent},
    {"close-before-settings", Mode::kCloseBeforeSettings},
    {"refuse-first-stream", Mode::kRefuseFirstStream},
    {"goaway", Mode::kGoaway},
    {"drop-during-call", Mode::kDropDuringCall},
    {"http-404", Mode::kHttp404},
    {"not-grpc", Mode::kNotGrpc},
    {"no-grpc-status", Mode::kNoGrpcStatus},
    {"bad-reply", Mode::kBadReply},
    {"huge-reply", Mode::kHugeReply},
    {"compressed-reply", Mode::kCompressedReply},
    {"broken-http2", Mode::kBrokenHttp2},
    {"no-answer", Mode::kNoAnswer},
    {"ok", Mode::kOk},
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "fault_provider: %s\n", why.c_str());
  std::exit(2);
}

struct SessionDeleter {
  void operator()(nghttp2_session* s) const { nghttp2_session_del(s); }
};
using SessionPtr = std::unique_ptr<nghttp2_session, SessionDeleter>;

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* c) const {
    nghttp2_session_callbacks_del(c);
  }
};
using CallbacksPtr =
    std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter>;

// Closes on destruction; connections come and go with the client.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  // Two owners would close the same number twice, and by the second time it might belong to
  // another connection.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// One request and its reply, kept in Connection::streams from OnBeginHeaders until OnStreamClose.
// ReadAnswer copies out of answer piece by piece, so answer must not change while it is being
// sent; answer_sent never exceeds its size.
struct Stream {
  std::string request;   // the DATA payload: gRPC framing around the message
  bool ignored = false;  // refused: its request was never processed
  std::string answer;    // DATA still to send
  size_t answer_sent = 0;
  std::vector<std::pair<std::string, std::string>> trailers;
};

struct Server;

// nghttp2 keeps a raw pointer to this object as its user data, so it must stay at one address
// while the session lives; main holds connections through unique_ptr for that. In silent mode
// session stays null.
struct Connection {
  Connection(Server* s, int fd) : server(s), socket(fd) {}
  Server* server;
  Fd socket;
  SessionPtr session;
  std::map<int32_t, Stream> streams;
  std::string out;
  size_t out_sent = 0;
  std::string raw_after;  // bytes to slip in after nghttp2's next output
  // Set by the callbacks but acted on by Flush only after out has been sent, so frames already
  // queued, such as GOAWAY, still go out first.
  bool close_when_flushed = false;
  // Marks the connection for removal. main erases it after going through the poll results, so
  // nothing frees a Connection that is still in use further up the stack.
  bool dead = false;
};

struct Server {
  Mode mode = Mode::kOk;
  int record_fd = -1;
  // Kept here and not in Connection, so one stream is refused per process, even when the client
  // retries on a new connection.
  bool refused_one = false;
  int connections_accepted = 0;
};

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (char byte : bytes) {
    // Where char is signed, 0xff would be -1 and the shift would give a negative index. After the
    // cast it gives 15 and 15, so "ff".
    const auto c = static_cast<unsigned char>(byte);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

void Record(const Server& server, std::string_view message) {
  if (server.record_fd < 0) {
    return;
  }
  // One write per line, with O_APPEND: a reader never sees half a line.
  std::string line = Hex(message) + "\n";
  if (write(server.record_fd, line.data(), line.size()) !=
      static_cast<ssize_t>(line.size())) {
    Die("cannot write the record");
  }
}

// gRPC's message prefix: one flag byte, then the length in four bytes, most significant first. The
// 4194305 bytes of kHugeReply are 0x00400001, so with flag 0 the prefix is 00 00 40 00 01. An
// empty message becomes five zero bytes.
std::string GrpcFrame(uint8_t flag, std::string_view message) {
  std::string frame(5, '\0');
  const size_t n = message.size();
  frame[0] = static_cast<char>(flag);
  frame[1] = static_cast<char>((n >> 24) & 0xff);
  frame[2] = static_cast<char>((n >> 16) & 0xff);
  frame[3] = static_cast<char>((n >> 8) & 0xff);
  frame[4] = static_cast<char>(n & 0xff);
  frame.append(message);
  return frame;
}

// The result only points into name and value, so both strings must live until the submit call
// returns. With NGHTTP2_NV_FLAG_NONE nghttp2 then makes its own copies, which is why Answer may
// use locals.
nghttp2_nv Header(const std::string& name, const std::string& value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

// nghttp2 calls this from within Flush each time it can send more DATA, and each call copies the
// next slice. The kHugeReply answer is 4194310 bytes with its prefix: at 16384 bytes a call, that
// takes 257 calls, the last one copying 6 bytes.
ssize_t ReadAnswer(nghttp2_session* session, int32_t stream_id, uint8_t* buf,
                   size_t length, uint32_t* data_flags, nghttp2_data_source*,
                   void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  auto it = conn->streams.find(stream_id);
  if (it == conn->streams.end()) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  Stream& stream = it->second;
  size_t take = std::min(length, stream.answer.size() - stream.answer_sent);
  std::memcpy(buf, stream.answer.data() + stream.answer_sent, take);
  stream.answer_sent += take;
  if (stream.answer_sent == stream.answer.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    // EOF alone would put END_STREAM on this DATA frame and leave no room for trailers.
    // NO_END_STREAM keeps the stream open, and the trailers submitted here end it. Without
    // trailers, as for http-404 and not-grpc, the last DATA frame ends the stream.
    if (!stream.trailers.empty()) {
      *data_flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva;
      for (const auto& [name, value] : stream.trailers) {
        nva.push_back(Header(name, value));
      }
      nghttp2_submit_trailer(session, stream_id, nva.data(), nva.size());
    }
  }
  return static_cast<ssize_t>(take);
}

// Only queues the response. The body is pulled later through ReadAnswer, when Flush runs, so the
// caller puts answer and trailers into the Stream, not into arguments here.
void Answer(Connection* conn, int32_t stream_id, const std::string& status,
            const std::string& content_type) {
  const std::string status_name = ":status";
  const std::string type_name = "content-type";
  const nghttp2_nv headers[] = {Header(status_name, status),
                                Header(type_name, content_type)};
  nghttp2_data_provider provider{};
  provider.read_callback = ReadAnswer;
  nghttp2_submit_response(conn->session.get(), stream_id, headers,
                          std::size(headers), &provider);
}

// A whole request has arrived on `stream_id`: record it, then misbehave.
void OnRequest(Connection* conn, int32_t stream_id, Stream* stream) {
  Server& server = *conn->server;
  std::string_view body = stream->request;
  // The five prefix bytes are cut off unparsed and the rest counts as one message. A body of
  // exactly five bytes records an empty line; a shorter one records nothing, yet the mode's
  // behaviour still follows.
  if (body.size() >= 5) {
    Record(server, body.substr(5));
  }
  const std::string ok_status = "200";
  const std::string grpc_type = "application/grpc";
  const std::vector<std::pair<std::string, std::string>> ok_trailers = {
      {"grpc-status", "0"}};
  switch (server.mode) {
    // The first two never get a session, so no request comes this far; they only complete the
    // switch. kNoAnswer does arrive here: its request is recorded and the stream stays open
    // without a reply.
    case Mode::kSilent:
    case Mode::kCloseBeforeSettings:
    case Mode::kNoAnswer:
      return;
    case Mode::kDropDuringCall:
      // Read calls Flush right after the callbacks, which sends what is queued and then drops the
      // connection: the request was recorded, but no response headers follow.
      conn->close_when_flushed = true;
      return;
    case Mode::kBrokenHttp2:
      // A DATA frame on stream 0, which HTTP/2 forbids outright.
      conn->raw_after.assign(9, '\0');
      return;
    case Mode::kHttp404:
      stream->answer = "<html><body>404 page not found</body></html>\n";
      Answer(conn, stream_id, "404", "text/html");
      return;
    case Mode::kNotGrpc:
      stream->answer = "this is not gRPC\n";
      Answer(conn, stream_id, ok_status, "text/plain");
      return;
    case Mode::kNoGrpcStatus:
      // The body is a well-formed empty message, so the absent grpc-status is the only fault.
      stream->answer = GrpcFrame(0, "");
      stream->trailers = {{"grpc-message", "status left out"}};
      Answer(conn, stream_id, ok_status, grpc_type);
      return;
    case Mode::kBadReply:
      // Flag and length match the payload and the trailers report success, which leaves only the
      // message bytes for the client to reject.
      stream->answer = GrpcFrame(0, "\xff\xff");
      stream->trailers = ok_trailers;
      Answer(conn, stream_id, ok_status, grpc_type);
      return;
    case Mode::kHugeReply:
      // 4 MiB plus one byte, just over gRPC's usual default limit for a received message.
      stream->answer = GrpcFrame(0, std::string(4194305, '\0'));
      stream->trailers = ok_trailers;
      Answer(conn, stream_id, ok_status, grpc_type);
      return;
    case Mode::kCompressedReply:
      // Flag 1 declares the message compressed, while Answer sends no grpc-encoding header to say
      // how.
      stream->answer = GrpcFrame(1, "\x1f\x8b");
      stream->trailers = ok_trailers;
      Answer(conn, stream_id, ok_status, grpc_type);
      return;
    // The first two get here only for streams not marked ignored: those after the one refusal, or
    // on a connection after the first. They are then answered like kOk, so a retry succeeds.
    case Mode::kRefuseFirstStream:
    case Mode::kGoaway:
    case Mode::kOk:
      stream->answer = GrpcFrame(0, "");
      stream->trailers = ok_trailers;
      Answer(conn, stream_id, ok_status, grpc_type);
      return;
  }
}

int OnBeginHeaders(nghttp2_session* session, const nghttp2_frame* frame,
                   void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  // Only the HEADERS frame that opens a request counts; request trailers have another category and
  // must not trigger the fault again.
  if (frame->hd.type != NGHTTP2_HEADERS ||
      frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  Stream& stream = conn->streams[frame->hd.stream_id];
  Server& server = *conn->server;
  if (server.mode == Mode::kRefuseFirstStream && !server.refused_one) {
    server.refused_one = true;
    stream.ignored = true;
    // REFUSED_STREAM tells the client that the request was not processed, so a retry cannot run it
    // twice.
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
  } else if (server.mode == Mode::kGoaway && server.connections_accepted == 1) {
    stream.ignored = true;
    // Last stream id 0 says that no stream of this connection was processed, so even the first
    // call may move to a new one. The frame is only queued here; Flush sends it and then closes.
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_NO_ERROR,
                          nullptr, 0);
    conn->close_when_flushed = true;
  }
  return 0;
}

int OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id,
                const uint8_t* data, size_t len, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  auto it = conn->streams.find(stream_id);
  if (it != conn->streams.end() && !it->second.ignored) {
    it->second.request.append(reinterpret_cast<const char*>(data), len);
  }
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* conn = static_cast<Connection*>(user_data);
  // END_STREAM on either frame type completes the request. nghttp2 reports a DATA frame here after
  // passing its chunks to OnDataChunk, so the body is whole when OnRequest runs.
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  auto it = conn->streams.find(frame->hd.stream_id);
  if (it != conn->streams.end() && !it->second.ignored) {
    OnRequest(conn, frame->hd.stream_id, &it->second);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t,
                  void* user_data) {
  static_cast<Connection*>(user_data)->streams.erase(stream_id);
  return 0;
}

void Flush(Connection* conn) {
  if (conn->session) {
    for (;;) {
      const uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(conn->session.get(), &data);
      if (n < 0) {
        conn->dead = true;
        return;
      }
      if (n == 0) {
        break;
      }
      // The memory behind data is valid only until the next mem_send call, so it is copied.
      conn->out.append(reinterpret_cast<const char*>(data),
                       static_cast<size_t>(n));
    }
  }
  // Appended once nghttp2 has nothing more to give, so the raw bytes start on a frame boundary and
  // the client reads them as a frame of their own.
  conn->out += conn->raw_after;
  conn->raw_after.clear();
  while (conn->out_sent < conn->out.size()) {
    // MSG_NOSIGNAL turns a vanished client into an EPIPE error; otherwise SIGPIPE would end the
    // whole process.
    ssize_t n = send(conn->socket.get(), conn->out.data() + conn->out_sent,
                     conn->out.size() - conn->out_sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      // A full socket buffer is no failure: the rest stays in out, main polls for POLLOUT because
      // out is not empty, and the next call resumes at out_sent.
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        conn->dead = true;
      }
      return;
    }
    conn->out_sent += static_cast<size_t>(n);
  }
  conn->out.clear();
  conn->out_sent = 0;
  if (conn->close_when_flushed) {
    conn->dead = true;
  }
}

std::unique_ptr<Connection> Accept(Server* server, int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    return nullptr;
  }
  auto conn = std::make_unique<Connection>(server, fd);
  ++server->connections_accepted;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Without a session, Read discards whatever arrives and Flush has nothing to send, so the client
  // sees an open connection that never speaks.
  if (server->mode == Mode::kSilent) {
    return conn;
  }
  if (server->mode == Mode::kCloseBeforeSettings) {
    return nullptr;  // closes it
  }
  nghttp2_session_callbacks* raw = nullptr;
  if (nghttp2_session_callbacks_new(&raw) != 0) {
    Die("out of memory");
  }
  // The session takes its own copy of the callback table, so this one may be freed on return.
  CallbacksPtr callbacks(raw);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                          OnBeginHeaders);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                            OnDataChunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(),
                                                       OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                         OnStreamClose);
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new(&session, callbacks.get(), conn.get()) != 0) {
    Die("out of memory");
  }
  conn->session.reset(session);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings,
                          std::size(settings));
  Flush(conn.get());
  return conn;
}

void Read(Connection* conn) {
  uint8_t buffer[64 * 1024];
  for (;;) {
    ssize_t n = recv(conn->socket.get(), buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;
    }
    if (n <= 0) {
      conn->dead = true;
      return;
    }
    // This runs the callbacks above before it returns. They only queue frames, so the Flush below
    // is what sends the replies.
    if (conn->session && nghttp2_session_mem_recv(conn->session.get(), buffer,
                                                  static_cast<size_t>(n)) < 0) {
      conn->dead = true;
      return;
    }
    // A short read suggests the socket is drained. If more has come in since, poll reports it
    // again on the next round.
    if (static_cast<size_t>(n) < sizeof buffer) {
      break;
    }
  }
  if (conn->session) {
    Flush(conn);
    // nghttp2 wants neither once the session is over. Bytes still in out must go first, or the
    // client would lose the end of the conversation.
    if (nghttp2_session_want_read(conn->session.get()) == 0 &&
        nghttp2_session_want_write(conn->session.get()) == 0 &&
        conn->out.empty()) {
      conn->dead = true;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  Server server;
  bool have_mode = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.rfind("--mode=", 0) == 0) {
      std::string_view name = arg.substr(7);
      for (const ModeName& m : kModes) {
        if (name == m.name) {
          server.mode = m.mode;
          have_mode = true;
        }
      }
      if (!have_mode) {
        Die("unknown mode " + std::string(name));
      }
    } else if (arg.rfind("--record=", 0) == 0) {
      std::string path(arg.substr(9));
      server.record_fd =
          open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (server.record_fd < 0) {
        Die("cannot open " + path);
      }
    } else {
      Die("usage: fault_provider --mode=MODE [--record=FILE]");
    }
  }
  if (!have_mode) {
    Die("usage: fault_provider --mode=MODE [--record=FILE]");
  }

  Fd listener(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  int one = 1;
  // Lets a new instance bind the fixed port while connections of the previous one linger in
  // TIME_WAIT.
  setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(5557);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address),
           sizeof address) != 0 ||
      listen(listener.get(), 16) != 0) {
    Die(std::string("cannot listen on 127.0.0.1:5557: ") +
        std::strerror(errno));
  }
  std::fputs("ready\n", stdout);
  // Standard output is fully buffered on a pipe; unflushed, the line would never reach a parent
  // waiting for it.
  std::fflush(stdout);

  std::vector<std::unique_ptr<Connection>> connections;
  for (;;) {
    std::vector<pollfd> fds;
    // Slot 0 is the listener and connections[i] has slot i + 1. That holds only while connections
    // is unchanged, so erasing and accepting wait until the loop over the results is done.
    fds.push_back({listener.get(), POLLIN, 0});
    for (const auto& conn : connections) {
      short events = POLLIN;
      // Asked for only while bytes are waiting; an idle socket is nearly always writable and would
      // make poll return at once, over and over.
      if (!conn->out.empty()) {
        events = static_cast<short>(events | POLLOUT);
      }
      fds.push_back({conn->socket.get(), events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      Die(std::string("poll: ") + std::strerror(errno));
    }
    for (size_t i = 0; i < connections.size(); ++i) {
      Connection* conn = connections[i].get();
      short revents = fds[i + 1].revents;
      // Hang-ups and errors go to Read too, because recv reports them and the connection is then
      // marked dead.
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        Read(conn);
      }
      if (!conn->dead && (revents & POLLOUT) != 0) {
        Flush(conn);
      }
    }
    std::erase_if(connections, [](const auto& conn) { return conn->dead; });
    if ((fds[0].revents & POLLIN) != 0) {
      if (auto conn = Accept(&server, listener.get())) {
        if (!conn->dead) {
          connections.push_back(std::move(conn));
        }
      }
    }
  }
}
