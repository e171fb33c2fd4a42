// The push end to end: the built hashpush against the stand-in provider (the
// gRPC C++ server), the connection-level fault provider, and bare listeners
// on 127.0.0.1:5557, inside the test binary's private network.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_network.h"
#include "tests/support/provider_process.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ProviderProcess;
using testsupport::RunResult;

// Well-formed bcrypt hashes (cost 10) and the base64 form of the second.
constexpr std::string_view kHashA =
    "$2a$10$nRwEHKsFZCJ1zGcJ0FNaFwEaDPjzQNlVLWtKGFY90m54skdVdIk9p";
constexpr std::string_view kHashB =
    "$2a$10$3iHNzTpR8zDHmpq94GJg6GFl3ivqA5rTM9FZiOdww9IT3xhP1hzru";
constexpr std::string_view kHashBBase64 =
    "JDJhJDEwJDNpSE56VHBSOHpESG1wcTk0R0pnNkdGbDNpdnFBNXJUTTlGWmlPZHd3OUlUM3hoUD"
    "FoenJ1";
constexpr std::string_view kHashC =
    "$2a$10$bRIURbb/8Vfi.QztmOE4wwxwL7xFWGY2SMpEL.RKsBHYuReqs6NM8";
constexpr std::string_view kHashD =
    "$2a$10$577lIQLpf7SAYsQBkJfsTraoaWcxbX9rBBh6fWq3qsIaLb6XpY7.7";

constexpr std::string_view kRefused =
    "rpc error: code = Unavailable desc = connection error: desc = "
    "\"transport: Error while "
    "dialing dial tcp 127.0.0.1:5557: connect: connection refused\"";

// One entry of a configuration file, with the hash written as given.
std::string Entry(std::string_view email, std::string_view hash) {
  return "- email: \"" + std::string(email) + "\"\n  hash: \"" +
         std::string(hash) + "\"\n";
}

// The request's wire bytes, built by hand so the check leans on nothing of
// the encoder under test: email (1) and new_hash (2) as length-delimited
// fields, an empty one left out, and never a new_username (3).
std::string Encoded(std::string_view email, std::string_view hash) {
  std::string out;
  auto field = [&out](unsigned char tag, std::string_view value) {
    if (value.empty()) {
      return;
    }
    out.push_back(static_cast<char>(tag));
    size_t length = value.size();
    while (length >= 0x80) {
      out.push_back(static_cast<char>((length & 0x7F) | 0x80));
      length >>= 7;
    }
    out.push_back(static_cast<char>(length));
    out.append(value);
  };
  field(0x0A, email);
  field(0x12, hash);
  return out;
}

// The e-mail of a recorded request, for tests that check order only. Only
// what Encoded() produces need be read.
std::string EmailOf(const std::string& request) {
  if (request.size() < 2 || request[0] != 0x0A) {
    return "";
  }
  return request.substr(2, static_cast<unsigned char>(request[1]));
}

std::string Failure(std::string_view quoted_email, std::string_view error) {
  return "failed update password for " + std::string(quoted_email) + ": " +
         std::string(error);
}

// The stderr lines with their date and time taken off.
std::vector<std::string> Lines(const RunResult& result) {
  std::vector<std::string> lines;
  std::istringstream in(testsupport::StripLogStamps(result.err));
  std::string line;
  while (std::getline(in, line)) {
    lines.push_back(line);
  }
  return lines;
}

// A bare TCP listener on the provider's port that accepts every connection
// and closes it before sending a byte, and counts them: it shows whether a
// run connected at all, and how often.
class BareListener {
 public:
  // Null if the port can't be bound.
  static std::unique_ptr<BareListener> Open() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(5557);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int stop[2];
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0 || pipe2(stop, O_CLOEXEC) != 0) {
      close(fd);
      return nullptr;
    }
    return std::unique_ptr<BareListener>(
        new BareListener(fd, stop[0], stop[1]));
  }

  ~BareListener() {
    StopAndCount();
    close(listen_fd_);
    close(stop_read_);
    close(stop_write_);
  }
  BareListener(const BareListener&) = delete;
  BareListener& operator=(const BareListener&) = delete;

  // Stops accepting and returns how many connections were made, counting
  // those still waiting in the backlog: a client that has exited may have
  // connected before our thread got round to it.
  int StopAndCount() {
    if (thread_.joinable()) {
      char byte = 0;
      (void)!write(stop_write_, &byte, 1);
      thread_.join();
    }
    while (AcceptAndClose()) {
    }
    return accepted_;
  }

 private:
  BareListener(int listen_fd, int stop_read, int stop_write)
      : listen_fd_(listen_fd), stop_read_(stop_read), stop_write_(stop_write) {
    thread_ = std::thread([this] {
      pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
      while (poll(fds, 2, -1) >= 0 && (fds[1].revents & POLLIN) == 0) {
        while (AcceptAndClose()) {
        }
      }
    });
  }

  bool AcceptAndClose() {
    int conn = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      return false;
    }
    close(conn);
    ++accepted_;
    return true;
  }

  const int listen_fd_;
  const int stop_read_;
  const int stop_write_;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class PushTest : public testing::Test {
 protected:
  // Every test here uses the provider's port.
  void SetUp() override { REQUIRE_PROVIDER_PORT(); }

  // Writes `yaml` as the configuration file and runs hashpush on it.
  RunResult Push(std::string_view yaml,
                 std::vector<std::string> env = {"TZ=UTC"}) {
    std::string path = dir_.Write("config.yaml", yaml);
    testsupport::RunOptions options;
    options.env = std::move(env);
    return testsupport::RunHashpush({path}, options);
  }

  // The stand-in provider answering by `rules` ("EMAIL=OUTCOME" each).
  static std::unique_ptr<ProviderProcess> StandIn(
      const std::vector<std::string>& rules = {}) {
    std::vector<std::string> args;
    for (const std::string& rule : rules) {
      args.push_back("--rule=" + rule);
    }
    return ProviderProcess::Start(testsupport::StandInProviderPath(), args);
  }

  static std::unique_ptr<ProviderProcess> Fault(const std::string& mode) {
    return ProviderProcess::Start(testsupport::FaultProviderPath(),
                                  {"--mode=" + mode});
  }

  testsupport::TempDir dir_;
};

// Plain, base64 and environment hashes all reach the provider as the hash
// text itself; duplicates are sent twice; user name and id never travel.
TEST_F(PushTest, SendsEveryEntryInFileOrderWithItsExactBytes) {
  auto provider = StandIn();
  ASSERT_NE(provider, nullptr);
  const std::string unicode_email =
      "j\xc3\xb6s\xc3\xa9@\xe4\xbe\x8b\xe5\xad\x90.cn";
  RunResult result =
      Push("staticPasswords:\n" + Entry("a@example.com", kHashA) +
               Entry("b@example.com", kHashBBase64) +
               "- email: \"c@example.com\"\n  hashFromEnv: \"C_HASH\"\n" +
               Entry("a@example.com", kHashD) +
               "- email: \"d@example.com\"\n  hash: \"" + std::string(kHashA) +
               "\"\n  username: \"dee\"\n  userID: "
               "\"5d2b6a3e-8c41-4f0b-9e7a-1c3f2d4b6a80\"\n" +
               Entry(unicode_email, kHashC),
           {"TZ=UTC", "C_HASH=" + std::string(kHashC)});

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "");
  std::vector<std::string> want = {
      Encoded("a@example.com", kHashA), Encoded("b@example.com", kHashB),
      Encoded("c@example.com", kHashC), Encoded("a@example.com", kHashD),
      Encoded("d@example.com", kHashA), Encoded(unicode_email, kHashC),
  };
  EXPECT_EQ(provider->Requests(), want);
}

// A list of one entry makes one call; without an e-mail the field is left
// out, and the failure line shows the empty address as "".
TEST_F(PushTest, EntryWithoutEmailIsSentWithAnEmptyOne) {
  auto provider = StandIn({"=error:Internal:boom"});
  ASSERT_NE(provider, nullptr);
  RunResult result =
      Push("staticPasswords:\n- hash: \"" + std::string(kHashA) + "\"\n");

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(Lines(result),
            std::vector<std::string>{
                Failure(R"("")", "rpc error: code = Internal desc = boom")});
  EXPECT_EQ(provider->Requests(),
            std::vector<std::string>{Encoded("", kHashA)});
}

// Each failed update leaves exactly one line, in entry order, and the run
// goes on to the end: an error status gives the provider's code and message,
// not_found its own line, a success nothing.
TEST_F(PushTest, FailedUpdatesLogOneLineEach) {
  const std::string odd_email = "q\"b\\s\nx@x";
  auto provider = StandIn({
      "b@x=not_found",
      "c@x=error:NotFound:no such user",
      "d@x=error:17:from the future",
      // The message travels percent-encoded; it must come back as sent.
      "e@x=error:Unavailable:50% off, caf\xc3\xa9 \"closed\"",
      odd_email + "=error:PermissionDenied:denied",
  });
  ASSERT_NE(provider, nullptr);
  RunResult result =
      Push("staticPasswords:\n" + Entry("a@x", kHashA) + Entry("b@x", kHashA) +
           Entry("c@x", kHashA) + Entry("d@x", kHashA) + Entry("e@x", kHashA) +
           Entry(R"(q\"b\\s\nx@x)", kHashA) + Entry("f@x", kHashA));

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> want = {
      Failure(R"("b@x")", "not found"),
      Failure(R"("c@x")", "rpc error: code = NotFound desc = no such user"),
      Failure(R"("d@x")", "rpc error: code = Code(17) desc = from the future"),
      Failure(R"("e@x")",
              "rpc error: code = Unavailable desc = 50% off, caf\xc3\xa9 "
              "\"closed\""),
      Failure(R"("q\"b\\s\nx@x")",
              "rpc error: code = PermissionDenied desc = denied"),
  };
  EXPECT_EQ(Lines(result), want);
  std::vector<std::string> emails;
  for (const std::string& request : provider->Requests()) {
    emails.push_back(EmailOf(request));
  }
  EXPECT_EQ(emails, (std::vector<std::string>{"a@x", "b@x", "c@x", "d@x", "e@x",
                                              odd_email, "f@x"}));
}

// Every entry is tested before the connection exists, so one bad entry,
// wherever it stands, means not even a TCP connection.
TEST_F(PushTest, BadEntryAnywhereMeansNoConnection) {
  const std::string good = Entry("a@x", kHashA);
  const std::string bad = Entry("bad@x", "$2a$10$tooshort");
  struct Case {
    const char* label;
    std::string entries;
  };
  const Case cases[] = {
      {"first", bad + good + good},
      {"middle", good + bad + good},
      {"last", good + good + bad},
      {"no hash at all, last", good + "- email: \"nohash@x\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto listener = BareListener::Open();
    ASSERT_NE(listener, nullptr);
    RunResult result = Push("staticPasswords:\n" + c.entries);
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> lines = Lines(result);
    ASSERT_EQ(lines.size(), 1u) << result.err;
    EXPECT_EQ(lines[0].rfind("error parse config file ", 0), 0u) << lines[0];
    EXPECT_EQ(listener->StopAndCount(), 0);
  }
}

// With nothing listening every call fails with the dial error, and the run
// still ends with status 0. Only the first call waits for an attempt, and a
// refused connection ends that at once, so the run is quick.
TEST_F(PushTest, NothingListening) {
  auto start = std::chrono::steady_clock::now();
  RunResult result = Push("staticPasswords:\n" + Entry("a@x", kHashA) +
                          Entry("b@x", kHashB) + Entry("a@x", kHashC));
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  std::vector<std::string> want = {Failure(R"("a@x")", kRefused),
                                   Failure(R"("b@x")", kRefused),
                                   Failure(R"("a@x")", kRefused)};
  EXPECT_EQ(Lines(result), want);
  EXPECT_LT(elapsed, std::chrono::seconds(5));
}

// After a failed attempt the client backs off for a second: the calls made
// in that second fail at once with the attempt's error and open nothing.
TEST_F(PushTest, CallsDuringTheBackOffFailWithoutConnecting) {
  auto listener = BareListener::Open();
  ASSERT_NE(listener, nullptr);
  auto start = std::chrono::steady_clock::now();
  RunResult result =
      Push("staticPasswords:\n" + Entry("a@x", kHashA) + Entry("b@x", kHashA) +
           Entry("c@x", kHashA) + Entry("d@x", kHashA));
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(listener->StopAndCount(), 1);
  std::vector<std::string> lines = Lines(result);
  ASSERT_EQ(lines.size(), 4u) << result.err;
  const std::string prefix = Failure(R"("a@x")", "");
  ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  const std::string error = lines[0].substr(prefix.size());
  EXPECT_EQ(error.rfind("rpc error: code = Unavailable desc = ", 0), 0u)
      << error;
  EXPECT_EQ(lines[1], Failure(R"("b@x")", error));
  EXPECT_EQ(lines[2], Failure(R"("c@x")", error));
  EXPECT_EQ(lines[3], Failure(R"("d@x")", error));
  EXPECT_LT(elapsed, std::chrono::seconds(1));
}

// A provider that accepts the connection and never speaks: the first call
// waits for the 20-second preface deadline, the second falls in the back-off
// that follows and fails at once.
TEST_F(PushTest, SilentProviderFailsAtThePrefaceDeadline) {
  auto provider = Fault("silent");
  ASSERT_NE(provider, nullptr);
  auto start = std::chrono::steady_clock::now();
  RunResult result =
      Push("staticPasswords:\n" + Entry("a@x", kHashA) + Entry("b@x", kHashB));
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.out, "");
  const std::string_view error =
      "rpc error: code = Unavailable desc = failed to receive server preface "
      "within timeout";
  std::vector<std::string> want = {Failure(R"("a@x")", error),
                                   Failure(R"("b@x")", error)};
  EXPECT_EQ(Lines(result), want);
  EXPECT_GE(elapsed, std::chrono::milliseconds(19900));
  // A second wait would take the run past 40 seconds.
  EXPECT_LT(elapsed, std::chrono::seconds(30));
}

// The connection-level faults end to end: each gives its outcome and exactly
// one line per failed entry. A refused stream and a GOAWAY are retried by
// the client on its own; a dropped connection fails the call in flight, and
// the next entry connects afresh.
TEST_F(PushTest, ConnectionFaults) {
  struct Case {
    const char* mode;
    const char* error;  // of every entry; empty when both succeed
    size_t requests;    // that the provider saw
  };
  const Case cases[] = {
      {"close-before-settings",
       "rpc error: code = Unavailable desc = connection closed before server "
       "preface received",
       0},
      {"refuse-first-stream", "", 2},
      {"goaway", "", 2},
      {"drop-during-call",
       "rpc error: code = Unavailable desc = error reading from server: EOF",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto provider = Fault(c.mode);
    ASSERT_NE(provider, nullptr);
    RunResult result = Push("staticPasswords:\n" + Entry("a@x", kHashA) +
                            Entry("b@x", kHashB));
    EXPECT_EQ(result.exit_status, 0);
    EXPECT_EQ(result.out, "");
    std::vector<std::string> want;
    if (*c.error != '\0') {
      want = {Failure(R"("a@x")", c.error), Failure(R"("b@x")", c.error)};
    }
    EXPECT_EQ(Lines(result), want);
    EXPECT_EQ(provider->Requests().size(), c.requests);
  }
}

}  // namespace
