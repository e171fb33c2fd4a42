// The command line and the run, held to their contract by running the built
// binary: what reaches standard error, the exit status, and an empty
// standard output every time.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::RunHashpush;
using testsupport::RunResult;
using testsupport::StripLogStamps;

const char kNeedOne[] = "Need one argument: the new config file\n";

std::string Usage() {
  return "Usage of " + testsupport::HashpushPath() + ":\n";
}

// Parser lines carry no stamp; log lines carry exactly one at their start.
bool IsOneLogLine(const std::string& err, const std::string& message) {
  static const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  return err.size() > 20 && std::regex_match(err.substr(0, 20), kStamp) &&
         err.substr(20) == message;
}

TEST(CommandLine, ParserAnswers) {
  // A path that names nothing: had the file been read, the message would say
  // so.
  const std::string missing = "/nonexistent/hashpush-config.yaml";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // exact, parser lines have no stamp
  };
  const Case cases[] = {
      {{"-h"}, 0, Usage()},
      {{"--h"}, 0, Usage()},
      {{"-help"}, 0, Usage()},
      {{"--help"}, 0, Usage()},
      {{"-h=x"}, 0, Usage()},
      {{"--help="}, 0, Usage()},
      {{"-h", missing}, 0, Usage()},
      {{"--help", "-x"}, 0, Usage()},
      {{"-x"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"--verbose"}, 2, "flag provided but not defined: -verbose\n" + Usage()},
      {{"-config=" + missing},
       2,
       "flag provided but not defined: -config\n" + Usage()},
      {{"--H"}, 2, "flag provided but not defined: -H\n" + Usage()},
      {{"-x", "-h"}, 2, "flag provided but not defined: -x\n" + Usage()},
      {{"---h"}, 2, "bad flag syntax: ---h\n" + Usage()},
      {{"-=h"}, 2, "bad flag syntax: -=h\n" + Usage()},
      {{"--=x", missing}, 2, "bad flag syntax: --=x\n" + Usage()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    RunResult r = RunHashpush(c.args);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, NotExactlyOnePositional) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--"},
      {"a.yaml", "b.yaml"},
      {"a.yaml", "-h"},
      {"--", "a.yaml", "--"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    RunResult r = RunHashpush(args);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(IsOneLogLine(r.err, kNeedOne)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, ReadErrors) {
  testsupport::TempDir dir;
  const std::string missing = dir.path() + "/missing.yaml";
  const std::string newline = dir.path() + "/two\nlines.yaml";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{missing},
       "failed to read config file " + missing + ": open " + missing +
           ": no such file or directory\n"},
      {{"--", missing},
       "failed to read config file " + missing + ": open " + missing +
           ": no such file or directory\n"},
      {{dir.path()},
       "failed to read config file " + dir.path() + ": read " + dir.path() +
           ": is a directory\n"},
      // The path is shown unchanged, line break and all, under one stamp.
      {{newline},
       "failed to read config file " + newline + ": open " + newline +
           ": no such file or directory\n"},
      // A lone "-" and an empty argument are paths like any other.
      {{"-"},
       "failed to read config file -: open -: no such file or directory\n"},
      {{""}, "failed to read config file : open : no such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testsupport::RunOptions options;
    options.cwd = dir.path();
    RunResult r = RunHashpush(c.args, options);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_TRUE(IsOneLogLine(r.err, c.message)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, PermissionDenied) {
  testsupport::TempDir dir;
  std::string path = dir.Write("locked.yaml", "staticPasswords: []\n");
  chmod(path.c_str(), 0);
  std::vector<std::string> argv = {testsupport::HashpushPath(), path};
  if (geteuid() == 0) {
    // Root reads any file: run as nobody instead, which only the machine's
    // real root can become (a user namespace maps no other user).
    std::ifstream map("/proc/self/uid_map");
    std::string inside, outside, count;
    map >> inside >> outside >> count;
    if (count != "4294967295") {
      GTEST_SKIP() << "root of a user namespace reads any file it can see";
    }
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534",
                               "--regid=65534", "--clear-groups"});
  }
  RunResult r = testsupport::RunBinary(argv);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(StripLogStamps(r.err), "failed to read config file " + path +
                                       ": open " + path +
                                       ": permission denied\n");
}

// A line that can't be written changes nothing, except that a pipe nobody
// reads ends the process through SIGPIPE, as it would any program.
TEST(CommandLine, StderrThatCantBeWritten) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{}, 1}, {{"-h"}, 0}, {{"-x"}, 2}, {{"/nonexistent"}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    testsupport::RunOptions options;
    options.stderr_to = testsupport::StderrTo::kClosed;
    RunResult r = RunHashpush(c.args, options);
    EXPECT_EQ(r.exit_status, c.status);
    EXPECT_EQ(r.out, "");

    options.stderr_to = testsupport::StderrTo::kBrokenPipe;
    r = RunHashpush(c.args, options);
    EXPECT_EQ(r.signal, SIGPIPE);
  }
}

// A lone "-" names a file in the working directory, never standard input.
TEST(CommandLine, DashIsAFileNotStdin) {
  testsupport::TempDir dir;
  dir.Write("-", "staticPasswords: []\n");
  testsupport::RunOptions options;
  options.cwd = dir.path();
  options.stdin_text = "staticPasswords:\n- email: a\n  hash: x\n";
  RunResult r = RunHashpush({"-"}, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(StripLogStamps(r.err), "no password in config file. Aborting\n");
  EXPECT_EQ(r.out, "");
}

// A pipe reports no size; it must still be read whole.
TEST(CommandLine, ReadsFilesThatReportNoSize) {
  std::string padding(200000, '#');
  testsupport::RunOptions options;
  options.stdin_text = padding + "\nstaticPasswords: []\n";
  RunResult r = RunHashpush({"/dev/stdin"}, options);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(StripLogStamps(r.err), "no password in config file. Aborting\n");
}

}  // namespace
