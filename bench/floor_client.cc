// floor_client [--wait-for-settings] FILE: the least an HTTP/2 client can do
// to make hashpush's calls, and so the floor that hashpush's push is held
// against.
//
// FILE has one "EMAIL<TAB>HASH" line per call (make_config --lines). Every
// request is encoded before the connection opens: a HEADERS frame with the
// header block hashpush sends, HPACK literals without Huffman coding and
// without indexing, so one block serves every stream, and a DATA frame with
// the length-prefixed UpdatePasswordReq. On one TCP connection to
// 127.0.0.1:5557 it writes the preface, its SETTINGS and one connection
// WINDOW_UPDATE together with the first request, then sends the requests on
// streams 1, 3, 5, ... one at a time, each after the previous stream's
// END_STREAM. Of what the provider sends it looks at frame headers only:
// SETTINGS and PING are acknowledged, WINDOW_UPDATE feeds the send window,
// RST_STREAM and GOAWAY end the run with status 1. The answers' headers and
// grpc-status are not decoded; bench/run checks the provider's record
// instead.
//
// --wait-for-settings holds the first request back until the provider's
// SETTINGS have arrived, as gRPC clients do before they call a connection
// ready: the difference is what that round trip costs a one-call run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr uint16_t kPort = 5557;
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::string_view kAuthority = "127.0.0.1:5557";
constexpr std::string_view kPath = "/api.Dex/UpdatePassword";
// The same product token and header order as hashpush, so both header
// blocks weigh alike.
constexpr std::string_view kUserAgent = "grpc-c++-nghttp2/1.0";

constexpr uint8_t kData = 0x0;
constexpr uint8_t kHeaders = 0x1;
constexpr uint8_t kRstStream = 0x3;
constexpr uint8_t kSettings = 0x4;
constexpr uint8_t kPing = 0x6;
constexpr uint8_t kGoaway = 0x7;
constexpr uint8_t kWindowUpdate = 0x8;
constexpr uint8_t kContinuation = 0x9;

constexpr uint8_t kEndStream = 0x1;
constexpr uint8_t kAck = 0x1;
constexpr uint8_t kEndHeaders = 0x4;

constexpr uint32_t kDefaultWindow = 65535;
// One raise at the start instead of a WINDOW_UPDATE every few answers; the
// answers of even 10,000 calls never use it up.
constexpr uint32_t kWindowRaise = (1u << 30) - kDefaultWindow;

struct Entry {
  std::string email;
  std::string hash;
};

std::expected<std::vector<Entry>, std::string> ReadEntries(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    return std::unexpected(std::string("open ") + path + ": " +
                           std::strerror(errno));
  }
  std::vector<Entry> entries;
  std::string line;
  int c;
  while ((c = std::getc(file)) != EOF) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      std::fclose(file);
      return std::unexpected(std::string(path) + ": a line without a tab");
    }
    entries.push_back({line.substr(0, tab), line.substr(tab + 1)});
    line.clear();
  }
  std::fclose(file);
  return entries;
}

void PutFrameHeader(std::string* out, size_t length, uint8_t type,
                    uint8_t flags, uint32_t stream) {
  out->push_back(static_cast<char>((length >> 16) & 0xFF));
  out->push_back(static_cast<char>((length >> 8) & 0xFF));
  out->push_back(static_cast<char>(length & 0xFF));
  out->push_back(static_cast<char>(type));
  out->push_back(static_cast<char>(flags));
  out->push_back(static_cast<char>((stream >> 24) & 0x7F));
  out->push_back(static_cast<char>((stream >> 16) & 0xFF));
  out->push_back(static_cast<char>((stream >> 8) & 0xFF));
  out->push_back(static_cast<char>(stream & 0xFF));
}

void PutUint32(std::string* out, uint32_t v) {
  out->push_back(static_cast<char>(v >> 24));
  out->push_back(static_cast<char>((v >> 16) & 0xFF));
  out->push_back(static_cast<char>((v >> 8) & 0xFF));
  out->push_back(static_cast<char>(v & 0xFF));
}

// HPACK's prefixed integer (RFC 7541, 5.1), `first` holding the pattern bits.
void PutHpackInteger(std::string* out, uint8_t first, int prefix_bits,
                     size_t value) {
  const size_t limit = (size_t{1} << prefix_bits) - 1;
  if (value < limit) {
    out->push_back(static_cast<char>(first | value));
    return;
  }
  out->push_back(static_cast<char>(first | limit));
  value -= limit;
  while (value >= 128) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

void PutHpackString(std::string* out, std::string_view text) {
  PutHpackInteger(out, 0x00, 7, text.size());  // H bit clear: no Huffman
  out->append(text);
}

// "Literal header field without indexing" with the name from the static
// table, or spelled out when `name_index` is 0.
void PutHpackLiteral(std::string* out, size_t name_index, std::string_view name,
                     std::string_view value) {
  PutHpackInteger(out, 0x00, 4, name_index);
  if (name_index == 0) {
    PutHpackString(out, name);
  }
  PutHpackString(out, value);
}

std::string HeaderBlock() {
  std::string block;
  // Indices into HPACK's static table (RFC 7541, appendix A).
  PutHpackLiteral(&block, 2, "", "POST");
  PutHpackLiteral(&block, 6, "", "http");
  PutHpackLiteral(&block, 4, "", kPath);
  PutHpackLiteral(&block, 1, "", kAuthority);
  PutHpackLiteral(&block, 31, "", "application/grpc");
  PutHpackLiteral(&block, 58, "", kUserAgent);
  PutHpackLiteral(&block, 0, "te", "trailers");
  return block;
}

void PutVarint(std::string* out, size_t value) {
  while (value >= 128) {
    out->push_back(static_cast<char>((value & 0x7F) | 0x80));
    value >>= 7;
  }
  out->push_back(static_cast<char>(value));
}

// UpdatePasswordReq{email = 1, new_hash = 2}, as the gRPC length-prefixed
// message: flag byte 0 (uncompressed), 4-byte length, the protobuf bytes.
std::string GrpcMessage(const Entry& entry) {
  std::string message;
  if (!entry.email.empty()) {
    message.push_back(0x0A);
    PutVarint(&message, entry.email.size());
    message.append(entry.email);
  }
  if (!entry.hash.empty()) {
    message.push_back(0x12);
    PutVarint(&message, entry.hash.size());
    message.append(entry.hash);
  }
  std::string framed;
  framed.push_back(0);
  PutUint32(&framed, static_cast<uint32_t>(message.size()));
  framed.append(message);
  return framed;
}

struct Request {
  size_t offset;      // into the wire buffer
  size_t size;        // HEADERS and DATA frames together
  size_t data_bytes;  // what the DATA frame takes from the send window
};

class Connection {
 public:
  explicit Connection(int fd) : fd_(fd), in_(1 << 16) {}
  ~Connection() { close(fd_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<void, std::string> Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return std::unexpected(std::string("write: ") + std::strerror(errno));
      }
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }

  // Reads and handles frames until `stream` has ended.
  std::expected<void, std::string> AwaitEnd(uint32_t stream) {
    bool ended = false;
    while (!ended) {
      auto handled = HandleFrame(stream, &ended);
      if (!handled) {
        return handled;
      }
    }
    return {};
  }

  // Reads and handles frames until the provider's first SETTINGS frame.
  std::expected<void, std::string> AwaitSettings() {
    bool unused = false;
    while (!settings_seen_) {
      auto handled = HandleFrame(0, &unused);
      if (!handled) {
        return handled;
      }
    }
    return {};
  }

  // Reads and handles frames until `bytes` fit the connection's send window.
  std::expected<void, std::string> AwaitWindow(size_t bytes) {
    bool unused = false;
    while (send_window_ < static_cast<int64_t>(bytes)) {
      auto handled = HandleFrame(0, &unused);
      if (!handled) {
        return handled;
      }
    }
    return {};
  }

  void Spend(size_t bytes) { send_window_ -= static_cast<int64_t>(bytes); }

 private:
  std::expected<void, std::string> Fill(size_t wanted) {
    if (begin_ > 0 && in_.size() - begin_ < wanted) {
      std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (in_.size() < wanted) {
      in_.resize(wanted);
    }
    while (end_ - begin_ < wanted) {
      ssize_t n = read(fd_, in_.data() + end_, in_.size() - end_);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::unexpected(std::string("read: ") + std::strerror(errno));
      }
      if (n == 0) {
        return std::unexpected("the provider closed the connection");
      }
      end_ += static_cast<size_t>(n);
    }
    return {};
  }

  // One frame; sets *ended when it ends `stream` (0 never ends).
  std::expected<void, std::string> HandleFrame(uint32_t stream, bool* ended) {
    auto filled = Fill(9);
    if (!filled) {
      return filled;
    }
    const unsigned char* h = in_.data() + begin_;
    const size_t length = size_t{h[0]} << 16 | size_t{h[1]} << 8 | size_t{h[2]};
    const uint8_t type = h[3];
    const uint8_t flags = h[4];
    const uint32_t id = (uint32_t{h[5]} << 24 | uint32_t{h[6]} << 16 |
                         uint32_t{h[7]} << 8 | uint32_t{h[8]}) &
                        0x7FFFFFFF;
    filled = Fill(9 + length);
    if (!filled) {
      return filled;
    }
    const unsigned char* payload = in_.data() + begin_ + 9;
    begin_ += 9 + length;

    switch (type) {
      case kData:
        received_ += length;
        if (received_ > kWindowRaise / 2) {
          // Never reached in the benchmark's runs; here so a long run stays
          // correct rather than stalling.
          std::string update;
          PutFrameHeader(&update, 4, kWindowUpdate, 0, 0);
          PutUint32(&update, static_cast<uint32_t>(received_));
          received_ = 0;
          auto written = Write(update);
          if (!written) {
            return written;
          }
        }
        if (id == stream && (flags & kEndStream) != 0) {
          *ended = true;
        }
        break;
      case kHeaders:
        if (id == stream && (flags & kEndStream) != 0) {
          // Trailers split into CONTINUATION frames end the stream only
          // with the last of them.
          if ((flags & kEndHeaders) != 0) {
            *ended = true;
          } else {
            stream_ends_after_headers_ = true;
          }
        }
        break;
      case kContinuation:
        if (id == stream && stream_ends_after_headers_ &&
            (flags & kEndHeaders) != 0) {
          stream_ends_after_headers_ = false;
          *ended = true;
        }
        break;
      case kSettings:
        if ((flags & kAck) == 0) {
          settings_seen_ = true;
          std::string ack;
          PutFrameHeader(&ack, 0, kSettings, kAck, 0);
          auto written = Write(ack);
          if (!written) {
            return written;
          }
        }
        break;
      case kPing:
        if ((flags & kAck) == 0) {
          std::string pong;
          PutFrameHeader(&pong, length, kPing, kAck, 0);
          pong.append(reinterpret_cast<const char*>(payload), length);
          auto written = Write(pong);
          if (!written) {
            return written;
          }
        }
        break;
      case kWindowUpdate:
        if (id == 0 && length == 4) {
          send_window_ +=
              (uint32_t{payload[0]} << 24 | uint32_t{payload[1]} << 16 |
               uint32_t{payload[2]} << 8 | uint32_t{payload[3]}) &
              0x7FFFFFFF;
        }
        break;
      case kRstStream:
        if (id == stream) {
          return std::unexpected("the provider reset stream " +
                                 std::to_string(id));
        }
        break;
      case kGoaway:
        return std::unexpected("the provider sent GOAWAY");
      default:
        break;
    }
    return {};
  }

  const int fd_;
  std::vector<unsigned char> in_;
  size_t begin_ = 0;
  size_t end_ = 0;
  int64_t send_window_ = kDefaultWindow;
  uint64_t received_ = 0;
  bool stream_ends_after_headers_ = false;
  bool settings_seen_ = false;
};

std::expected<int, std::string> Connect() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(std::string("socket: ") + std::strerror(errno));
  }
  // Without it the second request of a connection waits for the delayed
  // ACK of the first answer; every gRPC client sets it.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int saved = errno;
    close(fd);
    return std::unexpected(std::string("connect 127.0.0.1:5557: ") +
                           std::strerror(saved));
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  bool wait_for_settings =
      argc == 3 && std::string_view(argv[1]) == "--wait-for-settings";
  if (argc != 2 && !wait_for_settings) {
    std::fputs("usage: floor_client [--wait-for-settings] FILE\n", stderr);
    return 2;
  }
  auto entries = ReadEntries(argv[argc - 1]);
  if (!entries) {
    std::fprintf(stderr, "floor_client: %s\n", entries.error().c_str());
    return 1;
  }

  const std::string block = HeaderBlock();
  std::string wire;
  std::vector<Request> requests;
  requests.reserve(entries->size());
  uint32_t stream = 1;
  for (const Entry& entry : *entries) {
    Request request{wire.size(), 0, 0};
    PutFrameHeader(&wire, block.size(), kHeaders, kEndHeaders, stream);
    wire.append(block);
    std::string message = GrpcMessage(entry);
    PutFrameHeader(&wire, message.size(), kData, kEndStream, stream);
    wire.append(message);
    request.size = wire.size() - request.offset;
    request.data_bytes = message.size();
    requests.push_back(request);
    stream += 2;
  }

  std::string opening(kPreface);
  PutFrameHeader(&opening, 6, kSettings, 0, 0);
  opening.append("\x00\x02\x00\x00\x00\x00", 6);  // ENABLE_PUSH = 0
  PutFrameHeader(&opening, 4, kWindowUpdate, 0, 0);
  PutUint32(&opening, kWindowRaise);

  auto fd = Connect();
  if (!fd) {
    std::fprintf(stderr, "floor_client: %s\n", fd.error().c_str());
    return 1;
  }
  Connection connection(*fd);
  if (wait_for_settings) {
    auto ready = connection.Write(opening);
    if (ready) {
      ready = connection.AwaitSettings();
    }
    if (!ready) {
      std::fprintf(stderr, "floor_client: %s\n", ready.error().c_str());
      return 1;
    }
    opening.clear();
  }
  const std::string_view all = wire;
  stream = 1;
  for (size_t i = 0; i < requests.size(); ++i, stream += 2) {
    const Request& request = requests[i];
    auto ready = connection.AwaitWindow(request.data_bytes);
    if (!ready) {
      std::fprintf(stderr, "floor_client: %s\n", ready.error().c_str());
      return 1;
    }
    connection.Spend(request.data_bytes);
    std::string_view bytes = all.substr(request.offset, request.size);
    // The opening rides in the first request's write: one segment fewer.
    std::expected<void, std::string> written;
    if (i == 0 && !opening.empty()) {
      written = connection.Write(opening + std::string(bytes));
    } else {
      written = connection.Write(bytes);
    }
    if (written) {
      written = connection.AwaitEnd(stream);
    }
    if (!written) {
      std::fprintf(stderr, "floor_client: call %zu: %s\n", i + 1,
                   written.error().c_str());
      return 1;
    }
  }
  return 0;
}
