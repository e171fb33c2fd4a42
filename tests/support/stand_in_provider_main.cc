// stand_in_provider: the identity provider's UpdatePassword, served by the
// gRPC C++ library on 127.0.0.1:5557, so that our own client is held against
// the reference server rather than against a server of our own making.
//
//   stand_in_provider [--rule=EMAIL=OUTCOME]... [--record=FILE] [--show]
//
// OUTCOME is "ok" (an empty reply, the default for every e-mail),
// "not_found" (a reply with not_found set) or "error:CODE:MESSAGE" (CODE a
// number or a name such as NotFound). The rule's e-mail ends at the first
// '=', so "--rule==..." is the rule for the empty e-mail. Every request is
// appended to FILE as one line, the hex of the message's bytes, before it is
// answered; --show also prints each request readably on standard output.
// "ready" goes to standard output once the port is bound; SIGTERM or SIGINT
// shuts the server down.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <grpc/support/log.h>
#include <grpcpp/grpcpp.h>

#include "api.grpc.pb.h"

namespace {

constexpr char kAddress[] = "127.0.0.1:5557";

struct Outcome {
  enum class Kind { kOk, kNotFound, kError };
  Kind kind = Kind::kOk;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
};

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "stand_in_provider: %s\n", why.c_str());
  std::exit(2);
}

// Status code names as clients print them, indexed by code.
const char* const kCodeNames[] = {"OK",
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

bool ParseCode(const std::string& text, grpc::StatusCode* code) {
  for (int i = 0; i < static_cast<int>(std::size(kCodeNames)); ++i) {
    if (text == kCodeNames[i]) {
      *code = static_cast<grpc::StatusCode>(i);
      return true;
    }
  }
  // A bare number, also one outside the known codes: the client must cope
  // with whatever a provider sends. The library keeps the code in its enum,
  // which holds values up to 31 only.
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos ||
      text.size() > 2 || std::stoi(text) > 31) {
    return false;
  }
  *code = static_cast<grpc::StatusCode>(std::stoi(text));
  return true;
}

Outcome ParseOutcome(const std::string& text) {
  Outcome outcome;
  if (text == "ok") {
    return outcome;
  }
  if (text == "not_found") {
    outcome.kind = Outcome::Kind::kNotFound;
    return outcome;
  }
  if (text.rfind("error:", 0) == 0) {
    std::string rest = text.substr(6);
    size_t colon = rest.find(':');
    if (colon != std::string::npos &&
        ParseCode(rest.substr(0, colon), &outcome.code)) {
      outcome.kind = Outcome::Kind::kError;
      outcome.message = rest.substr(colon + 1);
      return outcome;
    }
  }
  Die("bad outcome \"" + text + "\": want ok, not_found or error:CODE:MESSAGE");
}

std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

// Readable enough for the demo: printable ASCII as is, everything else as
// \xhh, so a hash or an e-mail can't garble the terminal.
std::string Readable(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out.append(escaped);
    }
  }
  out.push_back('"');
  return out;
}

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      Die(std::string("cannot write the record: ") + std::strerror(errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class StandInDex final : public api::Dex::Service {
 public:
  StandInDex(std::map<std::string, Outcome> rules, int record_fd, bool show)
      : rules_(std::move(rules)), record_fd_(record_fd), show_(show) {}

  grpc::Status UpdatePassword(grpc::ServerContext*,
                              const api::UpdatePasswordReq* request,
                              api::UpdatePasswordResp* reply) override {
    Outcome outcome;
    auto rule = rules_.find(request->email());
    if (rule != rules_.end()) {
      outcome = rule->second;
    }
    {
      // The server may run calls on several threads; lines must not mix.
      std::lock_guard<std::mutex> lock(mu_);
      // Recorded before the answer leaves, so a test that has seen the
      // client's call end always finds the request in the file.
      if (record_fd_ >= 0) {
        WriteAll(record_fd_, Hex(request->SerializeAsString()) + "\n");
      }
      if (show_) {
        std::string line = "UpdatePassword email " +
                           Readable(request->email()) + " new_hash " +
                           Readable(request->new_hash());
        if (!request->new_username().empty()) {
          line += " new_username " + Readable(request->new_username());
        }
        line += " -> " + Describe(outcome) + "\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
      }
    }
    switch (outcome.kind) {
      case Outcome::Kind::kOk:
        return grpc::Status::OK;
      case Outcome::Kind::kNotFound:
        reply->set_not_found(true);
        return grpc::Status::OK;
      case Outcome::Kind::kError:
        break;
    }
    return grpc::Status(outcome.code, outcome.message);
  }

 private:
  static std::string Describe(const Outcome& outcome) {
    switch (outcome.kind) {
      case Outcome::Kind::kOk:
        return "ok";
      case Outcome::Kind::kNotFound:
        return "not_found";
      case Outcome::Kind::kError:
        break;
    }
    const int code = static_cast<int>(outcome.code);
    std::string name =
        code >= 0 && code < static_cast<int>(std::size(kCodeNames))
            ? kCodeNames[code]
            : "Code(" + std::to_string(code) + ")";
    return "error " + name + " " + Readable(outcome.message);
  }

  const std::map<std::string, Outcome> rules_;
  const int record_fd_;
  const bool show_;
  std::mutex mu_;
};

// The library's own log lines would land in the tests' output; the stand-in
// reports through its record and its exit status instead.
void DropLog(gpr_log_func_args*) {}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, Outcome> rules;
  std::string record_path;
  bool show = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("--rule=", 0) == 0) {
      std::string rule = arg.substr(7);
      size_t eq = rule.find('=');
      if (eq == std::string::npos) {
        Die("bad rule \"" + rule + "\": want EMAIL=OUTCOME");
      }
      rules[rule.substr(0, eq)] = ParseOutcome(rule.substr(eq + 1));
    } else if (arg.rfind("--record=", 0) == 0) {
      record_path = arg.substr(9);
    } else if (arg == "--show") {
      show = true;
    } else {
      Die("unknown argument \"" + arg + "\"");
    }
  }

  int record_fd = -1;
  if (!record_path.empty()) {
    record_fd = open(record_path.c_str(),
                     O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (record_fd < 0) {
      Die("cannot open " + record_path + ": " + std::strerror(errno));
    }
  }

  gpr_set_log_function(DropLog);
  // A parent that stopped reading our standard output must not kill us.
  signal(SIGPIPE, SIG_IGN);
  // Blocked before the library starts its threads, so they all inherit the
  // mask and the signals wait for sigwait below instead of ending us midway.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  StandInDex service(std::move(rules), record_fd, show);
  grpc::ServerBuilder builder;
  int bound_port = 0;
  // The library binds with SO_REUSEPORT by default, which would let us share
  // the port with a real provider that does the same, and take half of its
  // traffic or hand it ours. Binding must fail when the port is taken.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(kAddress, grpc::InsecureServerCredentials(),
                           &bound_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound_port == 0) {
    Die(std::string("cannot listen on ") + kAddress);
  }
  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Calls still running get a moment, then are cancelled: stopping must be
  // quick, the tests wait for it.
  server->Shutdown(std::chrono::system_clock::now() +
                   std::chrono::milliseconds(200));
  server->Wait();
  if (record_fd >= 0) {
    close(record_fd);
  }
  return 0;
}
