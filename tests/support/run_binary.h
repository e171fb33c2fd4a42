// Runs a program as a child process and collects what it wrote and how it
// ended, so the tests can hold the built binary to its contract.

#ifndef TESTS_SUPPORT_RUN_BINARY_H_
#define TESTS_SUPPORT_RUN_BINARY_H_

#include <string>
#include <vector>

namespace testsupport {

struct RunResult {
  int exit_status = -1;  // -1 when the process ended through a signal
  int signal = 0;        // the signal that ended it, if any
  std::string out;       // everything written to standard output
  std::string err;       // everything written to standard error
  long max_rss_kb = 0;   // the child's peak resident memory
};

// Where the child's standard error goes.
enum class StderrTo {
  kCaptured,    // a pipe we read into RunResult::err
  kClosed,      // no descriptor 2 at all
  kBrokenPipe,  // a pipe whose reading end is already closed
};

struct RunOptions {
  // The child's whole environment; when unset it gets TZ=UTC only, so date
  // stamps and variable lookups never depend on the machine.
  std::vector<std::string> env = {"TZ=UTC"};
  std::string cwd;         // working directory; empty keeps ours
  std::string stdin_text;  // written to its standard input, then closed
  StderrTo stderr_to = StderrTo::kCaptured;
};

// Runs `argv` (argv[0] is the path to execute and also the name shown).
RunResult RunBinary(const std::vector<std::string>& argv,
                    const RunOptions& options = {});

// The path of the built hashpush binary.
std::string HashpushPath();

// Runs hashpush with `args` after its name.
RunResult RunHashpush(const std::vector<std::string>& args,
                      const RunOptions& options = {});

// `err` with the date and time taken off every line that starts with one,
// so tests can compare whole messages.
std::string StripLogStamps(const std::string& err);

}  // namespace testsupport

#endif  // TESTS_SUPPORT_RUN_BINARY_H_
