#include "remote/platform/grpc_client.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "remote/hashpush/api.pb.h"
#include "tests/support/private_network.h"
#include "tests/support/provider_process.h"

namespace platform {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testsupport::ProviderProcess;

constexpr char kTarget[] = "127.0.0.1:5557";
constexpr char kMethod[] = "/api.Dex/UpdatePassword";
constexpr char kRefused[] =
    "rpc error: code = Unavailable desc = connection error: desc = "
    "\"transport: Error while "
    "dialing dial tcp 127.0.0.1:5557: connect: connection refused\"";

api::UpdatePasswordReq Request(const std::string& email,
                               const std::string& hash) {
  api::UpdatePasswordReq request;
  request.set_email(email);
  request.set_new_hash(hash);
  return request;
}

std::unique_ptr<ProviderProcess> StartFault(const std::string& mode) {
  return ProviderProcess::Start(testsupport::FaultProviderPath(),
                                {"--mode=" + mode});
}

std::unique_ptr<GrpcChannel> MakeChannel(
    const GrpcChannelOptions& options = {}) {
  auto channel = GrpcChannel::Create(kTarget, options);
  if (!channel) {
    ADD_FAILURE() << channel.error();
    return nullptr;
  }
  return std::move(*channel);
}

// A call's outcome as one text, so a test compares code and message at once:
// "OK", or the error as the push would log it.
std::string Call(GrpcChannel& channel, const api::UpdatePasswordReq& request,
                 api::UpdatePasswordResp* reply = nullptr) {
  api::UpdatePasswordResp ignored;
  auto result =
      channel.UnaryCall(kMethod, request, reply != nullptr ? reply : &ignored);
  return result ? "OK" : RenderRpcError(result.error());
}

// Local ports of this namespace's established connections to the provider's
// port, from the kernel's own table: a new port means a new connection.
std::vector<std::string> ClientPorts() {
  std::ifstream table("/proc/self/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  std::vector<std::string> ports;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (remote == "0100007F:15B5" && state == "01") {
      ports.push_back(local.substr(local.find(':') + 1));
    }
  }
  return ports;
}

// Stops `provider` and waits, two seconds at most, until its close has
// reached our side of every connection. Without the wait, a loaded machine
// may deliver the close only after the next call went out on the dying
// connection, which then fails as any client's would.
void StopAndAwaitClose(std::unique_ptr<ProviderProcess>& provider) {
  provider = nullptr;
  const auto give_up = Clock::now() + std::chrono::seconds(2);
  while (!ClientPorts().empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(milliseconds(5));
  }
}

TEST(GrpcCodeName, NamesTheCodesAndRendersErrors) {
  struct Case {
    GrpcCode code;
    const char* name;
  };
  const Case cases[] = {
      {GrpcCode::kOk, "OK"},
      {GrpcCode::kCanceled, "Canceled"},
      {GrpcCode::kDeadlineExceeded, "DeadlineExceeded"},
      {GrpcCode::kResourceExhausted, "ResourceExhausted"},
      {GrpcCode::kUnavailable, "Unavailable"},
      {GrpcCode::kUnauthenticated, "Unauthenticated"},
      {static_cast<GrpcCode>(17), "Code(17)"},
      {static_cast<GrpcCode>(-1), "Code(-1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(GrpcCodeName(c.code), c.name);
  }
  EXPECT_EQ(RenderRpcError({GrpcCode::kNotFound, "no such user"}),
            "rpc error: code = NotFound desc = no such user");
}

// A target that would need a name lookup or is not an address fails at
// creation; the fixed one never does, whether or not anything listens.
TEST(GrpcChannelCreate, TakesOnlyALiteralIPv4Target) {
  const char* const bad[] = {
      "localhost:5557",  "127.0.0.1",    "127.0.0.1:", "127.0.0.1:0",
      "127.0.0.1:65536", "127.0.1:5557", "[::1]:5557", ""};
  for (const char* target : bad) {
    SCOPED_TRACE(target);
    auto channel = GrpcChannel::Create(target);
    ASSERT_FALSE(channel.has_value());
    EXPECT_NE(channel.error().find("want a literal IPv4 address and port"),
              std::string::npos)
        << channel.error();
  }
  EXPECT_EQ(GrpcChannel::Create("localhost:5557").error(),
            "invalid target \"localhost:5557\": want a literal IPv4 address "
            "and port, as in "
            "127.0.0.1:5557");
  EXPECT_TRUE(GrpcChannel::Create(kTarget).has_value());
}

// The gRPC C++ server is the reference our client must interoperate with.
TEST(GrpcChannel, TalksToTheReferenceServer) {
  REQUIRE_PROVIDER_PORT();
  auto provider =
      ProviderProcess::Start(testsupport::StandInProviderPath(),
                             {"--rule=gone@example.com=not_found",
                              "--rule=bad@example.com=error:InvalidArgument:"
                              "hash \"x\" is 100% na\xc3\xafve"});
  ASSERT_NE(provider, nullptr);
  auto channel = MakeChannel();
  ASSERT_NE(channel, nullptr);

  // Larger than the first flow-control window, so the request must wait for
  // the server's window updates.
  const std::string big_hash(200 * 1024, 'h');
  const std::vector<api::UpdatePasswordReq> requests = {
      Request("a@example.com", "$2a$10$abc"),
      Request("gone@example.com", "$2a$10$def"),
      Request("bad@example.com", "$2a$10$ghi"),
      Request("", big_hash),
  };
  api::UpdatePasswordResp reply;
  EXPECT_EQ(Call(*channel, requests[0], &reply), "OK");
  EXPECT_FALSE(reply.not_found());
  EXPECT_EQ(Call(*channel, requests[1], &reply), "OK");
  EXPECT_TRUE(reply.not_found());
  EXPECT_EQ(Call(*channel, requests[2]),
            "rpc error: code = InvalidArgument desc = hash \"x\" is 100% "
            "na\xc3\xafve");
  EXPECT_EQ(Call(*channel, requests[3]), "OK");

  std::vector<std::string> expected;
  for (const auto& request : requests) {
    expected.push_back(request.SerializeAsString());
  }
  EXPECT_EQ(provider->Requests(), expected);
  EXPECT_EQ(ClientPorts().size(), 1u);
}

// The exact bytes on the wire, every call on the one connection.
TEST(GrpcChannel, SendsEachRequestAsItIsOnOneConnection) {
  REQUIRE_PROVIDER_PORT();
  auto provider = StartFault("ok");
  ASSERT_NE(provider, nullptr);
  auto channel = MakeChannel();
  ASSERT_NE(channel, nullptr);

  ASSERT_EQ(Call(*channel, Request("a@example.com", "$2a$10$abc")), "OK");
  const std::vector<std::string> first_ports = ClientPorts();
  ASSERT_EQ(first_ports.size(), 1u);
  EXPECT_EQ(Call(*channel, Request("", "$2y$04$xyz")), "OK");
  EXPECT_EQ(
      Call(*channel, Request("b@example.com", std::string(300 * 1024, '\x01'))),
      "OK");
  EXPECT_EQ(ClientPorts(), first_ports);

  const std::vector<std::string> requests = provider->Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], std::string("\x0a\x0d"
                                     "a@example.com"
                                     "\x12\x0a"
                                     "$2a$10$abc"));
  // An empty e-mail is left out of the message altogether.
  EXPECT_EQ(requests[1], std::string("\x12\x0a"
                                     "$2y$04$xyz"));
  EXPECT_EQ(requests[2],
            Request("b@example.com", std::string(300 * 1024, '\x01'))
                .SerializeAsString());
}

// Nothing listens: the first call fails with the dial error; calls within the
// back-off fail at once with the same text even when a provider has come up
// meanwhile; the first call after the delay makes a new attempt. The second
// delay is 1.6 s give or take a fifth, so it outlasts the first.
TEST(GrpcChannel, NothingListeningBacksOff) {
  REQUIRE_PROVIDER_PORT();
  auto channel = MakeChannel();
  ASSERT_NE(channel, nullptr);
  const auto request = Request("a@example.com", "$2a$10$abc");

  EXPECT_EQ(Call(*channel, request), kRefused);
  auto first_failure = Clock::now();
  auto start = Clock::now();
  EXPECT_EQ(Call(*channel, request), kRefused);
  EXPECT_LT(Clock::now() - start, milliseconds(200));

  std::this_thread::sleep_until(first_failure + milliseconds(1050));
  EXPECT_EQ(Call(*channel, request), kRefused);  // the second attempt
  auto second_failure = Clock::now();

  auto provider = StartFault("ok");
  ASSERT_NE(provider, nullptr);
  start = Clock::now();
  EXPECT_EQ(Call(*channel, request), kRefused);
  EXPECT_LT(Clock::now() - start, milliseconds(200));
  std::this_thread::sleep_until(second_failure + milliseconds(1100));
  EXPECT_EQ(Call(*channel, request), kRefused);  // the delay is 1.28 s at least
  EXPECT_TRUE(provider->Requests().empty());

  std::this_thread::sleep_until(second_failure + milliseconds(2000));
  EXPECT_EQ(Call(*channel, request), "OK");
  EXPECT_EQ(provider->Requests().size(), 1u);
}

// A refused stream never reached the provider's handler, so the client sends
// it once more by itself: the call succeeds and the provider processed the
// request exactly once.
TEST(GrpcChannel, RefusedStreamIsSentOnceMore) {
  REQUIRE_PROVIDER_PORT();
  for (const char* mode : {"refuse-first-stream", "goaway"}) {
    SCOPED_TRACE(mode);
    auto provider = StartFault(mode);
    ASSERT_NE(provider, nullptr);
    auto channel = MakeChannel();
    ASSERT_NE(channel, nullptr);
    const auto request = Request("a@example.com", "$2a$10$abc");
    EXPECT_EQ(Call(*channel, request), "OK");
    EXPECT_EQ(provider->Requests(),
              std::vector<std::string>{request.SerializeAsString()});
    EXPECT_EQ(Call(*channel, request), "OK");
    EXPECT_EQ(provider->Requests().size(), 2u);
  }
}

// Each hostile answer gives one error and leaves the client able to go on:
// the same error again on the next call (on the same connection where only
// the stream was at fault), then success once a sane provider is back.
TEST(GrpcChannel, HostileProvidersGiveOneErrorEach) {
  REQUIRE_PROVIDER_PORT();
  struct Case {
    const char* mode;
    const char* error;
    bool same_connection;
  };
  const Case cases[] = {
      {"http-404",
       "rpc error: code = Unimplemented desc = unexpected HTTP status code "
       "received from server: "
       "404 (Not Found); transport: received unexpected content-type "
       "\"text/html\"",
       true},
      {"not-grpc",
       "rpc error: code = Unknown desc = transport: received unexpected "
       "content-type "
       "\"text/plain\"",
       true},
      {"no-grpc-status", "rpc error: code = Unknown desc = ", true},
      {"bad-reply",
       "rpc error: code = Internal desc = grpc: failed to unmarshal the "
       "received message",
       true},
      {"huge-reply",
       "rpc error: code = ResourceExhausted desc = grpc: received message "
       "larger than max "
       "(4194305 vs. 4194304)",
       true},
      {"compressed-reply",
       "rpc error: code = Internal desc = grpc: compressed flag set with "
       "identity or empty "
       "encoding",
       true},
      {"drop-during-call",
       "rpc error: code = Unavailable desc = error reading from server: EOF",
       false},
      {"broken-http2",
       "rpc error: code = Unavailable desc = error reading from server: HTTP/2 "
       "connection error: "
       "PROTOCOL_ERROR",
       false},
  };
  const auto request = Request("a@example.com", "$2a$10$abc");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto provider = StartFault(c.mode);
    ASSERT_NE(provider, nullptr);
    auto channel = MakeChannel();
    ASSERT_NE(channel, nullptr);

    EXPECT_EQ(Call(*channel, request), c.error);
    const std::vector<std::string> ports = ClientPorts();
    EXPECT_EQ(Call(*channel, request), c.error);
    if (c.same_connection) {
      EXPECT_EQ(ClientPorts(), ports);
    }
    EXPECT_EQ(provider->Requests().size(), 2u);

    StopAndAwaitClose(provider);
    provider = StartFault("ok");
    ASSERT_NE(provider, nullptr);
    EXPECT_EQ(Call(*channel, request), "OK");
  }
}

// A provider that restarts between two calls: the close is noticed before the
// second call, which makes a new connection instead of failing.
TEST(GrpcChannel, ConnectionClosedBetweenCallsIsMadeAgain) {
  REQUIRE_PROVIDER_PORT();
  auto provider = StartFault("ok");
  ASSERT_NE(provider, nullptr);
  auto channel = MakeChannel();
  ASSERT_NE(channel, nullptr);
  const auto request = Request("a@example.com", "$2a$10$abc");
  EXPECT_EQ(Call(*channel, request), "OK");

  StopAndAwaitClose(provider);
  provider = StartFault("ok");
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(Call(*channel, request), "OK");
  EXPECT_EQ(provider->Requests().size(), 1u);
}

TEST(GrpcChannel, CloseBeforeSettingsFailsTheAttempt) {
  REQUIRE_PROVIDER_PORT();
  auto provider = StartFault("close-before-settings");
  ASSERT_NE(provider, nullptr);
  auto channel = MakeChannel();
  ASSERT_NE(channel, nullptr);
  const auto request = Request("a@example.com", "$2a$10$abc");
  const std::string error =
      "rpc error: code = Unavailable desc = connection closed before server "
      "preface received";
  EXPECT_EQ(Call(*channel, request), error);
  auto start = Clock::now();
  EXPECT_EQ(Call(*channel, request), error);  // the back-off, not a new attempt
  EXPECT_LT(Clock::now() - start, milliseconds(200));
}

// A connection that is up but whose provider never answers: the call ends at
// the bound, its stream is reset, and the connection serves the next call.
TEST(GrpcChannel, UnansweredCallEndsAtTheBound) {
  REQUIRE_PROVIDER_PORT();
  auto provider = StartFault("no-answer");
  ASSERT_NE(provider, nullptr);
  GrpcChannelOptions options;
  options.answer_timeout = milliseconds(300);
  auto channel = MakeChannel(options);
  ASSERT_NE(channel, nullptr);
  const auto request = Request("a@example.com", "$2a$10$abc");
  const std::string error =
      "rpc error: code = DeadlineExceeded desc = no answer from the server "
      "within 300ms";

  auto start = Clock::now();
  EXPECT_EQ(Call(*channel, request), error);
  EXPECT_GE(Clock::now() - start, milliseconds(300));
  const std::vector<std::string> ports = ClientPorts();
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(Call(*channel, request), error);
  EXPECT_EQ(ClientPorts(), ports);
  EXPECT_EQ(provider->Requests().size(), 2u);
}

// A provider that accepts and never sends its settings fails the waiting
// call at the attempt's 20-second deadline: that case takes 20 seconds, so it
// is run once, end to end, with the push tests.

}  // namespace
}  // namespace platform
