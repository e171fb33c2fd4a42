/*
 * Carries unary gRPC calls over one cleartext HTTP/2 connection to an IPv4 address, with nghttp2
 * doing the framing and a non-blocking socket polled on the caller's thread. A call is framed into
 * a buffer, the channel is brought to the ready state, a stream is submitted, and a pump loop then
 * alternates packing, sending, polling and reading until the call is done. The nghttp2 callbacks
 * run inside that packing and reading; they don't return errors or close anything, but record what
 * they learn in the current call and connection, which the loop checks afterwards. That shared
 * state has no lock and holds one call at a time, so calls on a channel must not overlap.
 */
#include "remote/platform/grpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <utility>

#include <google/protobuf/message_lite.h>
#include <nghttp2/nghttp2.h>

#include "remote/platform/file.h"
#include "remote/platform/quote.h"

namespace platform {
namespace {

using Clock = std::chrono::steady_clock;

// Our own name: the provider's logs should show which client spoke to it, and
// nothing of the program that uses us.
constexpr char kUserAgent[] = "grpc-c++-nghttp2/1.0";
// Compared with the length in a reply's prefix: a message of exactly 4194304 bytes is accepted,
// one of 4194305 is refused.
constexpr uint32_t kMaxReplyBytes = 4194304;
// The least time an attempt gets for the TCP connect and the server's SETTINGS together. Once the
// back-off delay grows past it, that delay is used instead.
constexpr auto kMinConnectTimeout = std::chrono::seconds(20);
// The most one recv can return. A read that fills the whole buffer means more may be waiting,
// which is how ReadAvailable decides whether to go round again.
constexpr size_t kReadChunk = 64 * 1024;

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

GrpcStatus Status(GrpcCode code, std::string message) {
  return GrpcStatus{code, std::move(message)};
}

std::string AddressText(const sockaddr_in& address) {
  char ip[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(address.sin_port));
}

// "a.b.c.d:port" and nothing else: a name would need a lookup we don't do.
std::optional<sockaddr_in> ParseTarget(std::string_view target) {
  // Splits at the last colon. A host part that still contains a colon goes on to inet_pton, which
  // rejects it.
  size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  std::string host(target.substr(0, colon));
  std::string_view port_text = target.substr(colon + 1);
  // Digits alone, and at most five of them, keep std::stoul from throwing: the largest text let
  // through is "99999", which the range check below then turns down. Signs and spaces fail here
  // too.
  if (port_text.empty() || port_text.size() > 5 ||
      port_text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long port = std::stoul(std::string(port_text));
  if (port == 0 || port > 65535) {
    return std::nullopt;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // The host was copied into a string because inet_pton needs a terminating NUL. It takes dotted
  // decimal and nothing else, so "localhost" or an empty host ends as nullopt.
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    return std::nullopt;
  }
  return address;
}

// Milliseconds for poll, rounded up so that we never wake just before the
// deadline and spin.
int MillisUntil(Clock::time_point deadline) {
  // Zero is returned just when the deadline has passed, and the callers use it as that test. With
  // 300 microseconds left the result is 1, and a very long wait is cut to INT_MAX, so a caller has
  // to look at the clock again after poll times out.
  auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) {
    return 0;
  }
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Whole seconds are shown as seconds: 10000 ms gives "10s", while 1500 ms stays "1500ms".
std::string DurationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) {
    return std::to_string(d.count() / 1000) + "s";
  }
  return std::to_string(d.count()) + "ms";
}

// nghttp2 answers "unknown" for a code it has no name for; the number is shown then, so that the
// message still tells one code from another.
std::string Http2ErrorName(uint32_t code) {
  std::string name = nghttp2_http2_strerror(code);
  if (name == "unknown") {
    return "unknown error code " + std::to_string(code);
  }
  return name;
}

// Chooses the gRPC code for a stream reset. Codes without a case of their own, NO_ERROR among
// them, count as internal errors, because a reset before the trailers leaves the call without a
// proper status.
GrpcCode CodeForRst(uint32_t code) {
  switch (code) {
    case NGHTTP2_CANCEL:
      return GrpcCode::kCanceled;
    case NGHTTP2_REFUSED_STREAM:
      return GrpcCode::kUnavailable;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return GrpcCode::kResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return GrpcCode::kPermissionDenied;
    default:
      return GrpcCode::kInternal;
  }
}

GrpcStatus RstStatus(uint32_t code) {
  return Status(CodeForRst(code),
                "stream terminated by RST_STREAM with error code: " +
                    Http2ErrorName(code));
}

// Applied to responses whose HTTP status isn't 200, typically from a proxy that answered in place
// of the gRPC server. The group ending in 504 maps to kUnavailable, which tells callers the
// condition may pass.
GrpcCode CodeForHttpStatus(int status) {
  switch (status) {
    case 400:
      return GrpcCode::kInternal;
    case 401:
      return GrpcCode::kUnauthenticated;
    case 403:
      return GrpcCode::kPermissionDenied;
    case 404:
      return GrpcCode::kUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return GrpcCode::kUnavailable;
    default:
      return GrpcCode::kUnknown;
  }
}

// The standard reason phrases; an unlisted status shows an empty one.
struct HttpReasonEntry {
  int status;
  const char* reason;
};
// Searched from the top by HttpReason, so the order has no effect on the result. The texts appear
// in the error for an unexpected HTTP status, as in "404 (Not Found)".
constexpr HttpReasonEntry kHttpReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// The view points at a string literal, so it stays valid for the whole run. For status 299 it is
// empty and the message shows "299 ()".
std::string_view HttpReason(int status) {
  for (const HttpReasonEntry& entry : kHttpReasons) {
    if (entry.status == status) {
      return entry.reason;
    }
  }
  return "";
}

// The character after the base must end the type or start a suffix or parameter:
// "application/grpc+proto" passes and "application/grpc-web" doesn't. The size test comes first so
// that the index is in range whenever it is used. The comparison is case-sensitive.
bool IsGrpcContentType(std::string_view type) {
  constexpr std::string_view kBase = "application/grpc";
  if (type.substr(0, kBase.size()) != kBase) {
    return false;
  }
  return type.size() == kBase.size() || type[kBase.size()] == '+' ||
         type[kBase.size()] == ';';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// grpc-message travels percent-encoded; a broken escape is kept as sent
// rather than losing the rest of the provider's message.
std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters, so a '%' too near the end is copied as it is. In
    // "a%20b" the '%' at index 1 yields 2 * 16 + 0 = 32, a space; i moves to 3 and the loop's own
    // step takes it to the 'b'.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Nine digits at most, since 999999999 fits an int and the sum below then can't overflow. Empty
// text, signs and spaces give nullopt, which lets callers tell a bad number from a zero.
std::optional<int> ParseDecimal(std::string_view text) {
  if (text.empty() || text.size() > 9 ||
      text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int value = 0;
  for (char c : text) {
    value = value * 10 + (c - '0');
  }
  return value;
}

nghttp2_nv Header(std::string_view name, std::string_view value) {
  // nghttp2 copies neither: both live until the frame is packed, which
  // happens inside the same call.
  return nghttp2_nv{
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(name.data())),
      const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(value.data())),
      name.size(), value.size(),
      NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE};
}

}  // namespace

// The numeric code is the index into the table, so the order of the names is fixed: 0 is "OK" and
// 14 is "Unavailable". A server may send a number beyond the table, and 17 then shows as
// "Code(17)" rather than reading past the end.
std::string GrpcCodeName(GrpcCode code) {
  static constexpr const char* kNames[] = {"OK",
                                           "Canceled",
                                           "Unknown",
                                           "InvalidArgument",
                                           "DeadlineExceeded",
                                           "NotFound",
                                           "AlreadyExists",
                                           "PermissionDenied",
                                           "ResourceExhausted",
                                           "FailedPrecondition",
                                           "Aborted",
                                           "OutOfRange",
                                           "Unimplemented",
                                           "Internal",
                                           "Unavailable",
                                           "DataLoss",
                                           "Unauthenticated"};
  int value = static_cast<int>(code);
  if (value >= 0 && value < static_cast<int>(std::size(kNames))) {
    return kNames[value];
  }
  return "Code(" + std::to_string(value) + ")";
}

std::string RenderRpcError(const GrpcStatus& status) {
  return "rpc error: code = " + GrpcCodeName(status.code) +
         " desc = " + status.message;
}

// Holds the connection state machine and the single call in progress. conn_ is set in kConnecting
// and kReady and null in kIdle and kTransientFailure; code that closes the connection must change
// state_ with it, because EnsureReady and RunCall use conn_ without testing it.
struct GrpcChannel::Impl {
  // kIdle lets the next call connect at once, while kTransientFailure makes calls fail with
  // last_error_ until failure_ends_. A failed attempt leads to the second, and the loss of a
  // working connection to the first.
  enum class State { kConnecting, kReady, kTransientFailure, kIdle };

  // How a round of socket work ended.
  enum class Io { kOk, kTimeout, kEof, kReadError, kWriteError, kBroken };

  // Everything that belongs to one TCP connection; dropped whole when the
  // connection ends, so nothing of it can leak into the next attempt.
  struct Connection {
    // Members are destroyed in reverse order, so the session below is freed before this descriptor
    // is closed.
    UniqueFd fd;
    SessionPtr session;
    bool tcp_connected = false;
    bool settings_received = false;
    bool goaway_received = false;
    bool closed = false;  // EOF, or a read or write failed
    // Saved right at the failing call, because later system calls may overwrite errno before the
    // error text is built.
    int io_errno = 0;
    // Set once nghttp2 gave up on the connection (it queues a GOAWAY of its
    // own, or a call into it failed fatally): the provider broke HTTP/2.
    bool broken = false;
    std::string broken_reason;
    std::string local_address;
    std::string out;  // packed frames not yet written
    // Bytes of `out` before this offset have been sent. Both are cleared together once everything
    // is written, so an empty `out` means nothing is pending; Pump relies on that when it decides
    // whether to wait for POLLOUT.
    size_t out_sent = 0;
  };

  // One header block of the response as it arrives.
  struct HeaderBlock {
    // Stays -1 when :status is missing or isn't a number; both are reported as a missing status.
    int status = -1;
    // Optional, so that a header that never came can be told from an empty one. A missing
    // grpc-message simply reads as empty.
    std::optional<std::string> content_type;
    std::optional<std::string> grpc_status;
    std::string grpc_message;
    std::string grpc_encoding;
  };

  // The call in progress.
  struct Call {
    // Negative until nghttp2 hands out an id, so OurStream matches no stream before the request is
    // submitted.
    int32_t stream_id = -1;
    // Owned by the caller, and may be null, in which case the reply bytes are not parsed. It is
    // written in StatusFromTrailers once the server has reported success, so other failures leave
    // it untouched.
    google::protobuf::MessageLite* reply = nullptr;
    // Offset into request_body_, counting the 5-byte prefix. It lives in the call so that a second
    // try starts again from byte 0.
    size_t body_sent = 0;
    bool done = false;
    // The provider never processed the request, so it may go once more.
    bool refused = false;
    GrpcStatus status{GrpcCode::kOk, {}};
    bool headers_done = false;
    HeaderBlock block;
    // Copied out of `block` because the trailers start a fresh block, while the encoding is needed
    // for the data that comes between the two.
    std::string grpc_encoding;
    // The reply message parser: the 5-byte prefix, then the body.
    std::array<uint8_t, 5> prefix{};
    // Goes back to 0 as soon as a prefix is complete. A value from 1 to 4 at the end of the stream
    // means it stopped inside a prefix.
    size_t prefix_len = 0;
    size_t body_left = 0;
    bool in_body = false;
    int messages = 0;
    std::string reply_bytes;
  };

  Impl(std::string target, sockaddr_in address, GrpcChannelOptions options)
      : target_text_(std::move(target)),
        remote_(address),
        remote_text_(AddressText(address)),
        opts_(options) {}

  std::expected<void, GrpcStatus> UnaryCall(
      std::string_view method, const google::protobuf::MessageLite& request,
      google::protobuf::MessageLite* reply);

  void StartAttempt();
  void OnTcpConnected();
  void WaitForAttempt();
  void FailAttempt(std::string text);
  std::string Dialing(const std::string& detail) const;
  std::chrono::nanoseconds BackoffDelay();
  std::expected<void, GrpcStatus> EnsureReady();
  bool StillUsable();
  void RunCall(std::string_view method);
  void LoseConnection(std::string reason);
  void CloseConnection();
  void ResetStreamIfOpen();

  void CollectOutput();
  Io SendOutput();
  // Reads and processes what the socket holds. With `to_the_end` it goes on
  // until the socket says it has nothing more, so that a close queued behind
  // data is seen too; otherwise a short read ends it, and poll reports more.
  Io ReadAvailable(bool to_the_end);
  template <typename Done>
  Io Pump(Clock::time_point deadline, Done done);

  // Outcome handling, from nghttp2's callbacks.
  bool OurStream(int32_t stream_id) const {
    // Also false once the call is done, so the first outcome recorded wins: frames that arrive
    // later for the same stream, or for the stream of an earlier call, change nothing.
    return call_.stream_id == stream_id && stream_id > 0 && !call_.done;
  }
  void Finish(GrpcStatus status);
  void Refuse(GrpcStatus status);
  void OnHeaderBlock(bool end_stream);
  std::optional<GrpcStatus> CheckResponseHeaders(
      const HeaderBlock& block) const;
  GrpcStatus StatusFromTrailers(const HeaderBlock& block);
  void OnReplyData(const uint8_t* data, size_t len);

  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame,
                         void* user_data);
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame,
                            void* user_data);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame,
                      const uint8_t* name, size_t namelen, const uint8_t* value,
                      size_t valuelen, uint8_t flags, void* user_data);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id,
                         const uint8_t* data, size_t len, void* user_data);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id,
                           uint32_t error_code, void* user_data);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame,
                         void* user_data);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame,
                            int lib_error_code, void* user_data);
  static int OnInvalidFrame(nghttp2_session*, const nghttp2_frame* frame,
                            int lib_error_code, void* user_data);
  static ssize_t ReadBody(nghttp2_session*, int32_t stream_id, uint8_t* buf,
                          size_t length, uint32_t* data_flags,
                          nghttp2_data_source*, void* user_data);

  const std::string target_text_;
  const sockaddr_in remote_;
  const std::string remote_text_;
  const GrpcChannelOptions opts_;

  State state_ = State::kIdle;
  // Back-off delays that ran out since the last successful connection.
  int backoff_n_ = 0;
  // Chosen when the attempt starts and used twice: it can lengthen the attempt's deadline, and it
  // is the wait after a failure.
  std::chrono::nanoseconds attempt_delay_{};
  Clock::time_point attempt_deadline_;
  Clock::time_point failure_ends_;
  std::string last_error_;
  std::optional<std::minstd_rand> jitter_;

  std::unique_ptr<Connection> conn_;
  Call call_;
  // Kept outside the call, because call_ is replaced for a second try and the framed request must
  // outlast that. ReadBody hands it to nghttp2 piece by piece.
  std::string request_body_;
  std::array<uint8_t, kReadChunk> read_buffer_;
};

// Wraps failures from before the TCP connection is up. Later ones, such as a missing SETTINGS
// frame, go to FailAttempt with plain text.
std::string GrpcChannel::Impl::Dialing(const std::string& detail) const {
  return "connection error: desc = " +
         Quote("transport: Error while dialing dial tcp " + remote_text_ +
               ": " + detail);
}

// The first delay is exactly one second; after n delays have run out the base is 1.6 to the power
// n, capped at 120 seconds. For n = 2 the base is 2.56 and the jitter gives 2.05 to 3.07 seconds.
// Jitter is applied after the cap, so the longest delay is 144 seconds.
std::chrono::nanoseconds GrpcChannel::Impl::BackoffDelay() {
  if (backoff_n_ == 0) {
    return std::chrono::seconds(1);
  }
  if (!jitter_) {
    // Seeded only once a second delay is needed, so a run that connects at
    // once never touches the system's random source.
    jitter_.emplace(std::random_device{}());
  }
  double base = std::min(std::pow(1.6, backoff_n_), 120.0);
  double factor = std::uniform_real_distribution<double>(0.8, 1.2)(*jitter_);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(base * factor));
}

void GrpcChannel::Impl::StartAttempt() {
  // The delay belongs to this attempt: it sets the deadline now and the
  // length of the back-off should the attempt fail.
  attempt_delay_ = BackoffDelay();
  // With the first delay of 1 second the attempt still gets 20 seconds to succeed, but a failure
  // blocks new attempts for just that 1 second.
  attempt_deadline_ = Clock::now() + std::max<Clock::duration>(
                                         kMinConnectTimeout, attempt_delay_);
  state_ = State::kConnecting;
  conn_ = std::make_unique<Connection>();
  // SOCK_NONBLOCK lets connect return at once, so Create doesn't wait for the handshake.
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  conn_->fd =
      UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!conn_->fd.valid()) {
    FailAttempt(Dialing("socket: " + ErrnoText(errno)));
    return;
  }
  // Turns off Nagle's delay, so that small frames such as a short request or an ack go out
  // immediately. The result is not checked, since a refusal would cost time and not correctness.
  int one = 1;
  setsockopt(conn_->fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(conn_->fd.get(), reinterpret_cast<const sockaddr*>(&remote_),
              sizeof remote_) == 0) {
    OnTcpConnected();
    return;
  }
  // EINTR leaves a non-blocking connect running, like EINPROGRESS.
  if (errno != EINPROGRESS && errno != EINTR) {
    FailAttempt(Dialing("connect: " + ErrnoText(errno)));
  }
}

// Sets up the HTTP/2 session once the TCP connection is up. It can end in FailAttempt, which
// destroys conn_, so callers must look at state_ before they touch the connection again; the loop
// in WaitForAttempt does this by going back to its condition.
void GrpcChannel::Impl::OnTcpConnected() {
  conn_->tcp_connected = true;
  // The local address is used in read and write error texts, so a failed getsockname leaves it
  // empty and the attempt goes on.
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  if (getsockname(conn_->fd.get(), reinterpret_cast<sockaddr*>(&local),
                  &local_len) == 0) {
    conn_->local_address = AddressText(local);
  }

  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&raw_callbacks) != 0) {
    FailAttempt("failed to set up HTTP/2: " +
                std::string(nghttp2_strerror(NGHTTP2_ERR_NOMEM)));
    return;
  }
  // The session keeps a copy of the callbacks.
  CallbacksPtr callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(),
                                                       OnFrameRecv);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(),
                                                          OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(),
                                                            OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(),
                                                         OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(),
                                                       OnFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks.get(),
                                                           OnFrameNotSend);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks.get(),
                                                               OnInvalidFrame);

  nghttp2_session* raw_session = nullptr;
  // `this` comes back to each callback as user_data. The address must therefore hold for as long
  // as the session lives, which it does because the channel keeps Impl behind a unique_ptr.
  int rv = nghttp2_session_client_new(&raw_session, callbacks.get(), this);
  if (rv != 0) {
    FailAttempt("failed to set up HTTP/2: " +
                std::string(nghttp2_strerror(rv)));
    return;
  }
  conn_->session.reset(raw_session);
  // A pushed stream could only be refused; saying so up front spares the
  // provider the work.
  const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  // This only queues the frame; CollectOutput packs it right after the fixed client preface that
  // nghttp2 writes first.
  nghttp2_submit_settings(conn_->session.get(), NGHTTP2_FLAG_NONE, settings,
                          std::size(settings));
  // The preface goes out now so the provider can answer while we wait.
  CollectOutput();
  // Whatever the socket won't take yet stays in `out` and is sent later by Pump, so a write error
  // is the one failure to handle here.
  if (SendOutput() == Io::kWriteError) {
    FailAttempt("connection closed before server preface received");
  }
}

// Drives an attempt to its end in two steps under one deadline: first the TCP connect, then the
// exchange up to the server's SETTINGS. On return the state is kReady or kTransientFailure.
void GrpcChannel::Impl::WaitForAttempt() {
  while (state_ == State::kConnecting) {
    if (!conn_->tcp_connected) {
      pollfd p{conn_->fd.get(), POLLOUT, 0};
      int timeout = MillisUntil(attempt_deadline_);
      // A deadline that has passed skips poll and gives 0, which takes the same branch as a poll
      // that timed out.
      int r = timeout > 0 ? poll(&p, 1, timeout) : 0;
      if (r < 0 && errno == EINTR) {
        continue;
      }
      if (r == 0) {
        // A timeout from poll alone isn't proof: the wait may have been cut to INT_MAX, so the
        // clock decides whether to go on.
        if (Clock::now() < attempt_deadline_) {
          continue;
        }
        FailAttempt(Dialing("i/o timeout"));
        return;
      }
      // Poll reports the socket ready when the connect has finished, whether it worked or not.
      // SO_ERROR holds the result, with 0 for success and otherwise the reason, such as
      // ECONNREFUSED.
      int err = 0;
      socklen_t err_len = sizeof err;
      if (r < 0) {
        err = errno;
      } else if (getsockopt(conn_->fd.get(), SOL_SOCKET, SO_ERROR, &err,
                            &err_len) != 0) {
        err = errno;
      }
      if (err != 0) {
        FailAttempt(Dialing("connect: " + ErrnoText(err)));
        return;
      }
      OnTcpConnected();
      continue;
    }
    // A TCP connection isn't enough, since a listener may accept and then say nothing or speak
    // another protocol. The server's own SETTINGS frame is taken as proof of HTTP/2.
    Io io =
        Pump(attempt_deadline_, [this] { return conn_->settings_received; });
    switch (io) {
      case Io::kOk:
        state_ = State::kReady;
        // The back-off starts over here and not at the TCP connect, so a server that accepts
        // connections and drops them still meets growing delays.
        backoff_n_ = 0;
        return;
      case Io::kTimeout:
        FailAttempt("failed to receive server preface within timeout");
        return;
      case Io::kEof:
      case Io::kReadError:
      case Io::kWriteError:
        FailAttempt("connection closed before server preface received");
        return;
      case Io::kBroken:
        FailAttempt("error reading server preface: " + conn_->broken_reason);
        return;
    }
  }
}

// The wait counts from the failure, not from the start of the attempt: after a 20-second timeout
// with a 1-second delay, calls keep failing for one more second. `text` is taken by value, so it
// survives even when it was built from the connection destroyed here.
void GrpcChannel::Impl::FailAttempt(std::string text) {
  CloseConnection();
  state_ = State::kTransientFailure;
  failure_ends_ = Clock::now() + attempt_delay_;
  last_error_ = std::move(text);
}

// Accepts a channel without a connection. It leaves state_ alone, so each caller has to set the
// state that fits.
void GrpcChannel::Impl::CloseConnection() {
  if (conn_ && conn_->fd.valid() && !conn_->closed && !conn_->out.empty()) {
    // Best effort: a GOAWAY nghttp2 queued tells the provider why we leave.
    SendOutput();
  }
  // reset() empties conn_ before it destroys the old connection, so a callback run during the
  // teardown sees null, which OnFrameRecv and OnFrameSend test for.
  conn_.reset();
}

// Leaves kIdle, so the next call reconnects without a back-off. The call isn't marked refused: the
// server may have acted on the request before the connection went, and sending it again could
// apply it twice.
void GrpcChannel::Impl::LoseConnection(std::string reason) {
  // `reason` is a copy: it often comes from the connection closed here.
  CloseConnection();
  state_ = State::kIdle;
  call_.status =
      Status(GrpcCode::kUnavailable, "error reading from server: " + reason);
}

// Needs conn_, so it is called in kReady and nowhere else. Callbacks run during the read, but the
// previous call is already done, and OurStream keeps them from touching its result.
bool GrpcChannel::Impl::StillUsable() {
  // Whatever the provider sent since the last call (a GOAWAY, a close, a
  // PING) is read now, so that a connection it has given up on costs this
  // call a new attempt rather than an error.
  // To the end: a close right behind the last data must not be missed, or
  // the call would go out on a connection that is already gone.
  Io io = ReadAvailable(/*to_the_end=*/true);
  if (io != Io::kOk || conn_->closed || conn_->broken ||
      conn_->goaway_received) {
    return false;
  }
  // When nghttp2 wants neither to read nor to write, the session is over even though the socket
  // may still be open.
  return nghttp2_session_want_read(conn_->session.get()) != 0 ||
         nghttp2_session_want_write(conn_->session.get()) != 0;
}

// The tests are ordered so that one pass can carry the state all the way: a dead connection
// becomes kIdle, kIdle starts an attempt, and kConnecting is waited out. Success means kReady with
// a live conn_, which RunCall depends on.
std::expected<void, GrpcStatus> GrpcChannel::Impl::EnsureReady() {
  if (state_ == State::kReady && !StillUsable()) {
    CloseConnection();
    state_ = State::kIdle;
  }
  if (state_ == State::kTransientFailure) {
    // Inside the back-off window the call fails at once with the error of the last attempt,
    // without any socket work.
    if (Clock::now() < failure_ends_) {
      return std::unexpected(Status(GrpcCode::kUnavailable, last_error_));
    }
    state_ = State::kIdle;
    ++backoff_n_;
  }
  if (state_ == State::kIdle) {
    StartAttempt();
  }
  // This also picks up the attempt begun in Create, whose deadline has been running since then.
  // StartAttempt may have failed already, in which case there is nothing to wait for and the check
  // below reports it.
  if (state_ == State::kConnecting) {
    WaitForAttempt();
  }
  if (state_ == State::kTransientFailure) {
    return std::unexpected(Status(GrpcCode::kUnavailable, last_error_));
  }
  return {};
}

// Frames the request once, then runs it on a ready connection, at most twice. Errors from
// connecting, from the stream and from the server all come back as a GrpcStatus.
std::expected<void, GrpcStatus> GrpcChannel::Impl::UnaryCall(
    std::string_view method, const google::protobuf::MessageLite& request,
    google::protobuf::MessageLite* reply) {
  size_t size = request.ByteSizeLong();
  // protobuf serialises at most 2 GiB into one array.
  if (size > INT32_MAX) {
    return std::unexpected(Status(GrpcCode::kResourceExhausted,
                                  "grpc: message too large to send (" +
                                      std::to_string(size) + " bytes)"));
  }
  // Builds the gRPC frame: a flag byte of 0 for uncompressed, then the length as four big-endian
  // bytes. A request of 300 bytes, 0x12C, starts with 00 00 00 01 2C.
  request_body_.resize(5 + size);
  request_body_[0] = 0;
  request_body_[1] = static_cast<char>((size >> 24) & 0xff);
  request_body_[2] = static_cast<char>((size >> 16) & 0xff);
  request_body_[3] = static_cast<char>((size >> 8) & 0xff);
  request_body_[4] = static_cast<char>(size & 0xff);
  // An empty request skips serialisation and goes out as the five zero bytes of its prefix alone.
  if (size > 0 && !request.SerializeToArray(request_body_.data() + 5,
                                            static_cast<int>(size))) {
    return std::unexpected(Status(GrpcCode::kInternal,
                                  "grpc: error while marshaling the request"));
  }

  bool retried = false;
  // Readiness is checked again for the second try, because the refusal may have cost the
  // connection: after a GOAWAY, StillUsable is false and a new one is made, while a refused stream
  // alone leaves the old one in use.
  for (;;) {
    auto ready = EnsureReady();
    if (!ready) {
      return ready;
    }
    // A fresh Call clears the reply parser, the send offset and the outcome of the try before it.
    call_ = Call{};
    call_.reply = reply;
    RunCall(method);
    // The provider never saw a refused stream, so sending it again cannot
    // apply an update twice; once is enough to ride over a GOAWAY.
    if (call_.refused && !retried) {
      retried = true;
      continue;
    }
    if (call_.status.code == GrpcCode::kOk) {
      return {};
    }
    return std::unexpected(std::move(call_.status));
  }
}

// Runs one stream from submission to outcome and leaves the result in call_.status. On return the
// connection is either kept in kReady or closed with the state at kIdle.
void GrpcChannel::Impl::RunCall(std::string_view method) {
  // HTTP/2 requires the names that start with a colon to come before the ordinary headers. "te:
  // trailers" tells the server and proxies that this client accepts trailers, which is where gRPC
  // sends its status.
  const nghttp2_nv headers[] = {
      Header(":method", "POST"),
      Header(":scheme", "http"),
      Header(":path", method),
      Header(":authority", target_text_),
      Header("content-type", "application/grpc"),
      Header("user-agent", kUserAgent),
      Header("te", "trailers"),
  };
  // nghttp2 pulls the body through ReadBody when flow control lets it send, so a large request
  // isn't packed all at once.
  nghttp2_data_provider body{};
  body.read_callback = ReadBody;
  int32_t id = nghttp2_submit_request(conn_->session.get(), nullptr, headers,
                                      std::size(headers), &body, nullptr);
  if (id < 0) {
    // No stream can start here (ids used up, session closing): the request
    // never left, so a fresh connection may take it.
    CloseConnection();
    state_ = State::kIdle;
    call_.refused = true;
    call_.status =
        Status(GrpcCode::kUnavailable, "stream could not be started: " +
                                           std::string(nghttp2_strerror(id)));
    return;
  }
  call_.stream_id = id;

  // The time limit starts here, so connecting doesn't count against it and a second try gets the
  // full time again.
  Io io =
      Pump(Clock::now() + opts_.answer_timeout, [this] { return call_.done; });
  // Looked at before `io`, so that an outcome already recorded isn't replaced by a connection
  // failure from the same round.
  if (call_.done) {
    // A call may be done while its stream is open, for example when the reply's prefix announces
    // too large a message. The reset may itself hit a write error, which is why the connection is
    // checked after it.
    ResetStreamIfOpen();
    if (conn_->closed || conn_->broken) {
      CloseConnection();
      state_ = State::kIdle;
    }
    return;
  }
  switch (io) {
    // Pump returns kOk just when the call is done, and that has been dealt with above.
    case Io::kOk:
      break;
    case Io::kTimeout:
      // The connection itself is fine; only this call is given up.
      Finish(Status(GrpcCode::kDeadlineExceeded,
                    "no answer from the server within " +
                        DurationText(opts_.answer_timeout)));
      // Finish has to come first: sending the reset makes nghttp2 close the stream, and
      // OnStreamClose would otherwise record the call as canceled instead of timed out.
      ResetStreamIfOpen();
      break;
    case Io::kEof:
      LoseConnection("EOF");
      break;
    case Io::kReadError:
      LoseConnection("read tcp " + conn_->local_address + "->" + remote_text_ +
                     ": read: " + ErrnoText(conn_->io_errno));
      break;
    case Io::kWriteError: {
      // Built before CloseConnection, which frees the address and the saved errno that it reads.
      std::string text = "write tcp " + conn_->local_address + "->" +
                         remote_text_ +
                         ": write: " + ErrnoText(conn_->io_errno);
      CloseConnection();
      state_ = State::kIdle;
      call_.status =
          Status(GrpcCode::kUnavailable, "error writing to server: " + text);
      break;
    }
    case Io::kBroken:
      LoseConnection(conn_->broken_reason);
      break;
  }
}

// Does nothing when the connection is gone or unusable, or when nghttp2 no longer knows the stream
// or has it as closed, so it may be called after any outcome.
void GrpcChannel::Impl::ResetStreamIfOpen() {
  if (!conn_ || conn_->closed || conn_->broken) {
    return;
  }
  nghttp2_stream* stream =
      nghttp2_session_find_stream(conn_->session.get(), call_.stream_id);
  if (stream == nullptr ||
      nghttp2_stream_get_state(stream) == NGHTTP2_STREAM_STATE_CLOSED) {
    return;
  }
  nghttp2_submit_rst_stream(conn_->session.get(), NGHTTP2_FLAG_NONE,
                            call_.stream_id, NGHTTP2_CANCEL);
  // Sent now, not with the next call: the provider should stop sending.
  CollectOutput();
  // The result can be ignored because a failure marks the connection closed; RunCall or the next
  // StillUsable acts on that.
  SendOutput();
}

// Moves every frame nghttp2 has ready into `out`. Packing runs ReadBody, OnFrameSend and
// OnFrameNotSend, so both `broken` and the call's outcome may have changed on return, and callers
// need to check them.
void GrpcChannel::Impl::CollectOutput() {
  if (conn_->broken) {
    return;
  }
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(conn_->session.get(), &data);
    if (n < 0) {
      conn_->broken = true;
      conn_->broken_reason = "HTTP/2 failure: " +
                             std::string(nghttp2_strerror(static_cast<int>(n)));
      return;
    }
    if (n == 0) {
      return;
    }
    // Copied because nghttp2's buffer is valid only until the next nghttp2_session_mem_send, while
    // the socket may take the bytes much later.
    conn_->out.append(reinterpret_cast<const char*>(data),
                      static_cast<size_t>(n));
  }
}

// kOk means that nothing failed, not that everything was sent. If 60 of 100 bytes are taken before
// the socket is full, out_sent stays at 60 and the next call goes on from there.
GrpcChannel::Impl::Io GrpcChannel::Impl::SendOutput() {
  while (conn_->out_sent < conn_->out.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; without it the SIGPIPE would
    // by default end the process.
    ssize_t n =
        send(conn_->fd.get(), conn_->out.data() + conn_->out_sent,
             conn_->out.size() - conn_->out_sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      conn_->out_sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return Io::kOk;
    }
    conn_->io_errno = errno;
    conn_->closed = true;
    return Io::kWriteError;
  }
  conn_->out.clear();
  conn_->out_sent = 0;
  return Io::kOk;
}

// Feeds the socket's bytes to nghttp2, which runs the receiving callbacks from inside
// nghttp2_session_mem_recv. Frames packed as a result stay in `out` until the next SendOutput.
GrpcChannel::Impl::Io GrpcChannel::Impl::ReadAvailable(bool to_the_end) {
  Io result = Io::kOk;
  for (;;) {
    ssize_t n = recv(conn_->fd.get(), read_buffer_.data(), read_buffer_.size(),
                     MSG_DONTWAIT);
    if (n > 0) {
      // After nghttp2 has failed, further bytes are read and dropped: the session can't take them,
      // but going on can still reveal a close.
      if (!conn_->broken) {
        ssize_t used = nghttp2_session_mem_recv(
            conn_->session.get(), read_buffer_.data(), static_cast<size_t>(n));
        if (used < 0) {
          conn_->broken = true;
          conn_->broken_reason =
              "HTTP/2 failure: " +
              std::string(nghttp2_strerror(static_cast<int>(used)));
        }
      }
      // A short read has almost surely emptied the socket; poll tells us
      // about more without a recv that would only say EAGAIN.
      if (!to_the_end && static_cast<size_t>(n) < read_buffer_.size()) {
        break;
      }
      continue;
    }
    // recv gives 0 when the peer has closed its sending side in good order.
    if (n == 0) {
      conn_->closed = true;
      result = Io::kEof;
      break;
    }
    if (errno == EINTR) {
      continue;
    }
    // EAGAIN just means the socket is empty, and the result stays kOk.
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      conn_->closed = true;
      conn_->io_errno = errno;
      result = Io::kReadError;
    }
    break;
  }
  // Packs what the input asked for (acks, a GOAWAY of nghttp2's own); that
  // is also how we learn that nghttp2 has given up on the connection.
  CollectOutput();
  // Outranks an EOF or read error from the same round, since a protocol failure explains more than
  // the close that often follows it.
  if (conn_->broken) {
    return Io::kBroken;
  }
  return result;
}

// Runs the connection until done() holds, the deadline passes or something fails. Each round packs
// and sends before it waits, because input from the round before may have called for an ack or
// opened the window for more of the request body.
template <typename Done>
GrpcChannel::Impl::Io GrpcChannel::Impl::Pump(Clock::time_point deadline,
                                              Done done) {
  for (;;) {
    CollectOutput();
    if (conn_->broken) {
      return Io::kBroken;
    }
    if (Io sent = SendOutput(); sent != Io::kOk) {
      return sent;
    }
    // Tested before the deadline, so an answer that is already in counts even if time has just run
    // out.
    if (done()) {
      return Io::kOk;
    }
    int timeout = MillisUntil(deadline);
    if (timeout == 0) {
      return Io::kTimeout;
    }
    // POLLOUT is asked for only while bytes are waiting. An idle socket is nearly always writable,
    // and poll would then return at once in every round.
    short events = POLLIN;
    if (!conn_->out.empty()) {
      events = static_cast<short>(events | POLLOUT);
    }
    pollfd p{conn_->fd.get(), events, 0};
    int r = poll(&p, 1, timeout);
    if (r < 0) {
      if (errno == EINTR) {
        continue;
      }
      conn_->io_errno = errno;
      conn_->closed = true;
      return Io::kReadError;
    }
    if (r == 0) {
      continue;  // the deadline check above decides
    }
    // A hang-up or socket error also goes through ReadAvailable, where recv yields the remaining
    // data first and then the EOF or the error number. If just POLLOUT is set, the next round's
    // SendOutput does the work.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      Io read = ReadAvailable(/*to_the_end=*/false);
      // An answer that arrived with the close still counts.
      if (done()) {
        return Io::kOk;
      }
      if (read != Io::kOk) {
        return read;
      }
    }
  }
}

// Overwrites whatever outcome is there, so callbacks must ask OurStream first.
void GrpcChannel::Impl::Finish(GrpcStatus status) {
  call_.done = true;
  call_.status = std::move(status);
}

// Makes UnaryCall send the request once more, so it may be used only where the server can't have
// processed the stream.
void GrpcChannel::Impl::Refuse(GrpcStatus status) {
  call_.done = true;
  call_.refused = true;
  call_.status = std::move(status);
}

// Returns nullopt for an acceptable response and otherwise joins both problems in one message. A
// 404 with content type text/html gives kUnimplemented and names the status and the type; a wrong
// type under status 200 gives kUnknown.
std::optional<GrpcStatus> GrpcChannel::Impl::CheckResponseHeaders(
    const HeaderBlock& block) const {
  if (block.status < 0) {
    return Status(GrpcCode::kInternal, "malformed header: missing HTTP status");
  }
  GrpcCode code = GrpcCode::kUnknown;
  std::string message;
  if (block.status != 200) {
    code = CodeForHttpStatus(block.status);
    message = "unexpected HTTP status code received from server: " +
              std::to_string(block.status) + " (" +
              std::string(HttpReason(block.status)) + ")";
  }
  std::string type_problem;
  if (!block.content_type) {
    type_problem = "malformed header: missing HTTP content-type";
  } else if (!IsGrpcContentType(*block.content_type)) {
    type_problem = "transport: received unexpected content-type " +
                   Quote(*block.content_type);
  }
  if (!type_problem.empty()) {
    message += message.empty() ? type_problem : "; " + type_problem;
  }
  if (message.empty()) {
    return std::nullopt;
  }
  return Status(code, std::move(message));
}

// Turns the final header block into the call's result. The server's own error is taken before the
// reply is examined, so a failed call without a message reports the server's reason and not the
// missing message.
GrpcStatus GrpcChannel::Impl::StatusFromTrailers(const HeaderBlock& block) {
  if (!block.grpc_status) {
    return Status(GrpcCode::kUnknown, "");
  }
  std::optional<int> code = ParseDecimal(*block.grpc_status);
  if (!code) {
    return Status(GrpcCode::kInternal, "transport: malformed grpc-status: " +
                                           Quote(*block.grpc_status));
  }
  // The number is kept even when it has no name in the table of GrpcCodeName, which then prints it
  // as a number.
  if (*code != 0) {
    return Status(static_cast<GrpcCode>(*code),
                  PercentDecode(block.grpc_message));
  }
  // Catches a reply cut short under a success status: a prefix announcing 10 bytes followed by 4
  // leaves in_body set with 6 to go.
  if (call_.in_body || call_.prefix_len != 0) {
    return Status(GrpcCode::kInternal,
                  "grpc: server ended the stream inside a reply message");
  }
  if (call_.messages == 0) {
    return Status(GrpcCode::kInternal, "grpc: server sent no reply message");
  }
  if (call_.reply != nullptr &&
      !call_.reply->ParseFromString(call_.reply_bytes)) {
    return Status(GrpcCode::kInternal,
                  "grpc: failed to unmarshal the received message");
  }
  return Status(GrpcCode::kOk, "");
}

// Called when a header block is complete. The first block that isn't informational is the
// response's headers, and a later one that ends the stream is the trailers; in a trailers-only
// answer one block serves as both.
void GrpcChannel::Impl::OnHeaderBlock(bool end_stream) {
  if (!call_.headers_done) {
    // An informational answer (1xx) is followed by the real one.
    if (call_.block.status >= 100 && call_.block.status < 200 && !end_stream) {
      return;
    }
    call_.headers_done = true;
    if (auto problem = CheckResponseHeaders(call_.block)) {
      Finish(std::move(*problem));
      return;
    }
    call_.grpc_encoding = call_.block.grpc_encoding;
    if (!end_stream) {
      return;
    }
    // A trailers-only answer: the status came with the headers.
  }
  if (end_stream) {
    Finish(StatusFromTrailers(call_.block));
  }
}

// DATA chunks needn't match message boundaries, so progress is kept in call_. For a 7-byte message
// that arrives as chunks of 3 and 9 bytes, the first fills 3 prefix bytes, and the second gives 2
// to complete the prefix and 7 for the body.
void GrpcChannel::Impl::OnReplyData(const uint8_t* data, size_t len) {
  while (len > 0 && !call_.done) {
    if (!call_.in_body) {
      size_t take = std::min(len, call_.prefix.size() - call_.prefix_len);
      std::memcpy(call_.prefix.data() + call_.prefix_len, data, take);
      call_.prefix_len += take;
      data += take;
      len -= take;
      if (call_.prefix_len < call_.prefix.size()) {
        return;
      }
      call_.prefix_len = 0;
      uint8_t flag = call_.prefix[0];
      // Each byte is widened to uint32_t before the shift; as a plain int, a first byte of 0x80 or
      // more would be shifted into the sign bit.
      uint32_t length = (uint32_t{call_.prefix[1]} << 24) |
                        (uint32_t{call_.prefix[2]} << 16) |
                        (uint32_t{call_.prefix[3]} << 8) |
                        uint32_t{call_.prefix[4]};
      if (flag > 1) {
        Finish(Status(GrpcCode::kInternal,
                      "grpc: received a message with an invalid flag " +
                          std::to_string(flag)));
        return;
      }
      // Checked on the prefix, before a byte of it is buffered.
      if (length > kMaxReplyBytes) {
        Finish(Status(GrpcCode::kResourceExhausted,
                      "grpc: received message larger than max (" +
                          std::to_string(length) + " vs. " +
                          std::to_string(kMaxReplyBytes) + ")"));
        return;
      }
      // The request offers no compression, so a compressed message can't be read in either case.
      // The two errors separate a server that named no real encoding from one that used an
      // encoding unknown here.
      if (flag == 1) {
        if (call_.grpc_encoding.empty() || call_.grpc_encoding == "identity") {
          Finish(Status(
              GrpcCode::kInternal,
              "grpc: compressed flag set with identity or empty encoding"));
        } else {
          Finish(
              Status(GrpcCode::kUnimplemented,
                     "grpc: Decompressor is not installed for grpc-encoding " +
                         Quote(call_.grpc_encoding)));
        }
        return;
      }
      // A unary call has exactly one reply. A second one is caught on its prefix, so its body is
      // never appended to the first.
      if (++call_.messages > 1) {
        Finish(Status(GrpcCode::kInternal,
                      "grpc: server sent more than one reply message"));
        return;
      }
      call_.reply_bytes.reserve(length);
      call_.body_left = length;
      // A message of length 0 is complete with its prefix: it counts as one message and parses as
      // an empty reply. Entering the body state for it would make StatusFromTrailers report a
      // stream cut short.
      call_.in_body = length > 0;
      continue;
    }
    // Bytes beyond the message stay in the chunk, and the loop reads them as the start of another
    // prefix.
    size_t take = std::min(len, call_.body_left);
    call_.reply_bytes.append(reinterpret_cast<const char*>(data), take);
    data += take;
    len -= take;
    call_.body_left -= take;
    call_.in_body = call_.body_left > 0;
  }
}

// Runs once a whole frame is in; the payload of DATA frames has by then passed through
// OnDataChunk. It returns 0 throughout, since another value would make nghttp2 fail the whole
// session over what concerns one call.
int GrpcChannel::Impl::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame,
                                   void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  if (!self->conn_) {
    return 0;  // the session is being torn down
  }
  const int32_t stream_id = frame->hd.stream_id;
  switch (frame->hd.type) {
    case NGHTTP2_SETTINGS:
      // An ACK merely confirms the settings this side sent. WaitForAttempt waits for the server's
      // own.
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
        self->conn_->settings_received = true;
      }
      break;
    case NGHTTP2_GOAWAY:
      self->conn_->goaway_received = true;
      // Streams above last_stream_id were not processed. With stream 5 in progress, a last id of 3
      // refuses the call, while 5 or more lets it finish on this connection; goaway_received keeps
      // later calls off it either way.
      if (self->OurStream(self->call_.stream_id) &&
          self->call_.stream_id > frame->goaway.last_stream_id) {
        self->Refuse(
            Status(GrpcCode::kUnavailable,
                   "the server sent GOAWAY before processing the stream"));
      }
      break;
    case NGHTTP2_RST_STREAM:
      if (self->OurStream(stream_id)) {
        // A refusal before any response headers means the request wasn't processed and may go
        // again. Once headers have come, the server had begun to answer, so the reset is final.
        if (frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM &&
            !self->call_.headers_done) {
          self->Refuse(RstStatus(frame->rst_stream.error_code));
        } else {
          self->Finish(RstStatus(frame->rst_stream.error_code));
        }
      }
      break;
    case NGHTTP2_HEADERS:
      if (self->OurStream(stream_id)) {
        self->OnHeaderBlock((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0);
      }
      break;
    case NGHTTP2_DATA:
      // The gRPC status travels in trailers, so a stream that ends on a DATA frame has none, even
      // if the reply message was complete.
      if (self->OurStream(stream_id) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
        self->Finish(
            Status(GrpcCode::kInternal,
                   "server closed the stream without sending trailers"));
      }
      break;
    default:
      break;
  }
  return 0;
}

int GrpcChannel::Impl::OnBeginHeaders(nghttp2_session*,
                                      const nghttp2_frame* frame,
                                      void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  if (self->OurStream(frame->hd.stream_id)) {
    // Without this, the trailers would inherit fields from the response headers, or the headers
    // from an informational block before them.
    self->call_.block = HeaderBlock{};
  }
  return 0;
}

int GrpcChannel::Impl::OnHeader(nghttp2_session*, const nghttp2_frame* frame,
                                const uint8_t* name, size_t namelen,
                                const uint8_t* value, size_t valuelen, uint8_t,
                                void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  if (!self->OurStream(frame->hd.stream_id)) {
    return 0;
  }
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  HeaderBlock& block = self->call_.block;
  // Exact comparison is enough because HTTP/2 sends header names in lower case. When a header is
  // repeated the last value stays, and headers not listed are ignored. Values are copied, as
  // nghttp2's buffers don't outlive the callback.
  if (n == ":status") {
    block.status = ParseDecimal(v).value_or(-1);
  } else if (n == "content-type") {
    block.content_type = std::string(v);
  } else if (n == "grpc-status") {
    block.grpc_status = std::string(v);
  } else if (n == "grpc-message") {
    block.grpc_message = std::string(v);
  } else if (n == "grpc-encoding") {
    block.grpc_encoding = std::string(v);
  }
  return 0;
}

int GrpcChannel::Impl::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id,
                                   const uint8_t* data, size_t len,
                                   void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  // Data that comes before acceptable headers is dropped; rejected headers have already finished
  // the call, so OurStream is false for what follows them.
  if (self->OurStream(stream_id) && self->call_.headers_done) {
    self->OnReplyData(data, len);
  }
  return 0;
}

int GrpcChannel::Impl::OnStreamClose(nghttp2_session*, int32_t stream_id,
                                     uint32_t error_code, void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  if (!self->OurStream(stream_id)) {
    return 0;
  }
  // The remote end and RST_STREAM frames are handled as they arrive; what
  // lands here is nghttp2 closing the stream itself.
  if (error_code == NGHTTP2_REFUSED_STREAM && !self->call_.headers_done) {
    self->Refuse(Status(GrpcCode::kUnavailable,
                        "the server sent GOAWAY before processing the stream"));
  } else {
    self->Finish(RstStatus(error_code));
  }
  return 0;
}

int GrpcChannel::Impl::OnFrameSend(nghttp2_session*, const nghttp2_frame* frame,
                                   void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  if (!self->conn_) {
    return 0;
  }
  // We never send a GOAWAY ourselves: this one is nghttp2 ending the
  // connection over a protocol fault of the provider's.
  if (frame->hd.type == NGHTTP2_GOAWAY && !self->conn_->broken) {
    self->conn_->broken = true;
    self->conn_->broken_reason =
        "HTTP/2 connection error: " + Http2ErrorName(frame->goaway.error_code);
  }
  return 0;
}

int GrpcChannel::Impl::OnFrameNotSend(nghttp2_session*,
                                      const nghttp2_frame* frame,
                                      int lib_error_code, void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  // A HEADERS frame that was never sent means the server knows nothing of the request, so it may
  // be tried again.
  if (frame->hd.type == NGHTTP2_HEADERS &&
      self->OurStream(frame->hd.stream_id)) {
    self->Refuse(Status(GrpcCode::kUnavailable,
                        "stream could not be started: " +
                            std::string(nghttp2_strerror(lib_error_code))));
  }
  return 0;
}

int GrpcChannel::Impl::OnInvalidFrame(nghttp2_session*,
                                      const nghttp2_frame* frame,
                                      int lib_error_code, void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  if (!self->OurStream(frame->hd.stream_id)) {
    return 0;
  }
  // A header fault before any valid :status is reported with the same words CheckResponseHeaders
  // uses for a missing one; other faults carry nghttp2's own text.
  if (lib_error_code == NGHTTP2_ERR_HTTP_HEADER && !self->call_.headers_done &&
      self->call_.block.status < 0) {
    self->Finish(
        Status(GrpcCode::kInternal, "malformed header: missing HTTP status"));
  } else {
    self->Finish(Status(GrpcCode::kInternal,
                        "malformed response from server: " +
                            std::string(nghttp2_strerror(lib_error_code))));
  }
  return 0;
}

// Copies the next piece of the framed request. A body of 40000 bytes asked for in steps of 16384
// goes out as 16384, 16384 and 7232, and the last piece sets the EOF flag, which ends the request
// side of the stream.
ssize_t GrpcChannel::Impl::ReadBody(nghttp2_session*, int32_t stream_id,
                                    uint8_t* buf, size_t length,
                                    uint32_t* data_flags, nghttp2_data_source*,
                                    void* user_data) {
  auto* self = static_cast<Impl*>(user_data);
  // request_body_ belongs to the current call, so another stream must not read from it. This error
  // makes nghttp2 reset that one stream and keep the connection.
  if (stream_id != self->call_.stream_id) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  size_t take =
      std::min(length, self->request_body_.size() - self->call_.body_sent);
  std::memcpy(buf, self->request_body_.data() + self->call_.body_sent, take);
  self->call_.body_sent += take;
  if (self->call_.body_sent == self->request_body_.size()) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
  }
  return static_cast<ssize_t>(take);
}

GrpcChannel::GrpcChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Defined here, where Impl is a complete type, because unique_ptr needs that to delete it.
// Destroying the channel drops the connection without going through CloseConnection.
GrpcChannel::~GrpcChannel() = default;

// Fails for a malformed target and not for an unreachable server: a connect error that shows up
// here is kept in the channel's state for UnaryCall to deal with.
std::expected<std::unique_ptr<GrpcChannel>, std::string> GrpcChannel::Create(
    std::string_view target, const GrpcChannelOptions& options) {
  std::optional<sockaddr_in> address = ParseTarget(target);
  if (!address) {
    return std::unexpected(
        "invalid target " + Quote(target) +
        ": want a literal IPv4 address and port, as in 127.0.0.1:5557");
  }
  auto impl = std::make_unique<Impl>(std::string(target), *address, options);
  // Starting now lets the TCP handshake proceed while the caller does other work; the first call
  // then waits for what is left of it.
  impl->StartAttempt();
  // The constructor is private, which make_unique cannot reach; the pointer
  // has its owner in the same expression.
  return std::unique_ptr<GrpcChannel>(new GrpcChannel(std::move(impl)));
}

std::expected<void, GrpcStatus> GrpcChannel::UnaryCall(
    std::string_view method, const google::protobuf::MessageLite& request,
    google::protobuf::MessageLite* reply) {
  return impl_->UnaryCall(method, request, reply);
}

}  // namespace platform
