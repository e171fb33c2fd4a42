// A small unary gRPC client over plaintext HTTP/2 (nghttp2), for the one
// connection the tool keeps to the identity provider.
//
// It has no threads, timers or locks of its own: the connection attempt that
// Create starts, the back-off after a failed attempt and all HTTP/2 reading
// and writing advance only inside Create and UnaryCall. The connection
// follows gRPC's connectivity states (connecting, ready, transient failure,
// idle) and its default connection back-off; calls are fail-fast, so a call
// made during the back-off after a failed attempt fails at once.

#ifndef REMOTE_PLATFORM_GRPC_CLIENT_H_
#define REMOTE_PLATFORM_GRPC_CLIENT_H_

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace google::protobuf {
class MessageLite;
}  // namespace google::protobuf

namespace platform {

// The gRPC status codes. A provider may send a code outside this list; it is
// kept as its number.
enum class GrpcCode : int {
  kOk = 0,
  kCanceled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

// The outcome of a failed call: its code and its message as the provider or
// the client gave it (already percent-decoded).
struct GrpcStatus {
  GrpcCode code;
  std::string message;
};

// "OK", "Canceled", "Unknown", ..., "Unauthenticated"; "Code(17)" for a
// number outside the list.
std::string GrpcCodeName(GrpcCode code);

// "rpc error: code = NAME desc = MESSAGE".
std::string RenderRpcError(const GrpcStatus& status);

// Knobs for tests; the program uses the defaults.
struct GrpcChannelOptions {
  // How long a call sent on a ready connection waits for its answer, counted
  // from the moment the request was written. The call then fails with
  // DeadlineExceeded and its stream is reset; the connection stays.
  std::chrono::milliseconds answer_timeout{std::chrono::seconds(60)};
};

// One client connection to one target, kept for the life of the object and
// closed by its destructor. Held by unique_ptr; neither copied nor moved.
// Calls are made one at a time from one thread.
class GrpcChannel {
 public:
  // Parses the literal IPv4 "a.b.c.d:port" target (no name lookup, no
  // proxy), starts the first connection attempt with a non-blocking connect
  // and returns at once. The error text is only for an unusable target: an
  // attempt that fails, even for want of a socket, is the first call's
  // Unavailable status.
  static std::expected<std::unique_ptr<GrpcChannel>, std::string> Create(
      std::string_view target, const GrpcChannelOptions& options = {});

  ~GrpcChannel();
  GrpcChannel(const GrpcChannel&) = delete;
  GrpcChannel& operator=(const GrpcChannel&) = delete;

  // One unary call of `method` ("/package.Service/Method"); blocks until it
  // ends. On success `reply` holds the decoded answer; on failure `reply` may
  // hold partial data and the status says why. `request` and `reply` need
  // only live for the duration of the call.
  std::expected<void, GrpcStatus> UnaryCall(
      std::string_view method, const google::protobuf::MessageLite& request,
      google::protobuf::MessageLite* reply);

 private:
  struct Impl;
  explicit GrpcChannel(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace platform

#endif  // REMOTE_PLATFORM_GRPC_CLIENT_H_
