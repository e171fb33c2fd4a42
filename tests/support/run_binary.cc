/*
 * Spawns a program with chosen environment, directory and standard streams, then feeds its input
 * and drains its output from one poll loop. Doing both together keeps parent and child from
 * blocking on each other's full pipes. RunBinary reaps the child after the pipes are done and
 * reports its exit status or signal with its peak memory. RunHashpush only puts the binary's path
 * in front of the arguments.
 */
#include "tests/support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

namespace testsupport {

RunResult RunBinary(const std::vector<std::string>& argv,
                    const RunOptions& options) {
  int out_pipe[2], err_pipe[2], in_pipe[2];
  // O_CLOEXEC keeps the parent's pipe ends out of the child; a child holding the writing end of
  // its own input would never see it end.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(in_pipe, O_CLOEXEC) != 0) {
    return {};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (options.stderr_to == StderrTo::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  }
  // For kBrokenPipe the reader is gone before the child starts, so even its first write to
  // standard error fails. The -1 tells the later steps that there is nothing to read or close.
  if (options.stderr_to != StderrTo::kCaptured) {
    close(err_pipe[0]);
    err_pipe[0] = -1;
  }
  // We ignore SIGPIPE, and ignored signals survive exec: the child gets the
  // default back, as a shell would give it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const std::string& e : options.env) {
    env.push_back(const_cast<char*>(e.c_str()));
  }
  env.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(),
                       env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(in_pipe[0]);
  // The child must hold the only writing ends, or the reads below would never reach end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  RunResult result;
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    if (err_pipe[0] >= 0) {
      close(err_pipe[0]);
    }
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }

  // The child may not read its input at all; a closed pipe must not kill us.
  signal(SIGPIPE, SIG_IGN);
  std::string_view input = options.stdin_text;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    // A blocking write of a large input could stall while the child itself waits for us to read
    // its output.
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  int open_fds = err_pipe[0] >= 0 ? 2 : 1;
  // poll skips entries with a negative descriptor, so a stream is retired by setting its fd to -1
  // and the slots keep their meaning.
  pollfd fds[3] = {
      {out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  while (open_fds > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, since a hang-up may arrive with data still in the pipe; the
      // stream is closed only at end of file or on an error other than EINTR.
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[65536];
        ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          (i == 0 ? result.out : result.err)
              .append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_fds;
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      ssize_t n = write(fds[2].fd, input.data(), input.size());
      if (n > 0) {
        input.remove_prefix(static_cast<size_t>(n));
      }
      // Closing is what tells the child that its input has ended. An error such as EPIPE means it
      // stopped reading, so the rest of the input is dropped.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  rusage usage{};
  // wait4 and not waitpid, because it also returns the resource usage of this one child.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.max_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string HashpushPath() { return HASHPUSH_BINARY; }

RunResult RunHashpush(const std::vector<std::string>& args,
                      const RunOptions& options) {
  std::vector<std::string> argv = {HashpushPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunBinary(argv, options);
}

std::string StripLogStamps(const std::string& err) {
  static const std::regex kStamp(
      R"((^|\n)\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  // $1 puts back the newline matched before the stamp; without it, each stamped line would be
  // joined to the one before.
  return std::regex_replace(err, kStamp, "$1");
}

}  // namespace testsupport
