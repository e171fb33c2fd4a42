// peak_rss: runs a command and reports what it cost, from the kernel's own
// accounting of the child rather than from a separate timing tool.
//
//   peak_rss [--runs=N] COMMAND [ARG]...
//
// Each run prints one line on standard output,
//   WALL_SECONDS PEAK_RSS_KIB EXIT_STATUS
// where the peak is the child's ru_maxrss from wait4 and EXIT_STATUS is the
// exit code, or 128 plus the signal number. The child's standard input,
// output and error are /dev/null, so its messages can't mix with ours.
// Exits 0 once all runs were made, whatever the command returned.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Returns false only when the child could not be started or waited for.
bool RunOnce(char** command) {
  double start = Now();
  pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "peak_rss: fork: %s\n", std::strerror(errno));
    return false;
  }
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
    }
    execvp(command[0], command);
    // 127 as a shell reports a command it cannot run; stderr is gone.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  pid_t waited;
  do {
    waited = wait4(pid, &status, 0, &usage);
  } while (waited < 0 && errno == EINTR);
  double wall = Now() - start;
  if (waited < 0) {
    std::fprintf(stderr, "peak_rss: wait4: %s\n", std::strerror(errno));
    return false;
  }
  int exit_status =
      WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::printf("%.6f %ld %d\n", wall, usage.ru_maxrss, exit_status);
  std::fflush(stdout);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1;
  int first = 1;
  if (argc > 1 && std::string_view(argv[1]).starts_with("--runs=")) {
    char* end = nullptr;
    runs = std::strtol(argv[1] + 7, &end, 10);
    if (*end != '\0' || runs < 1) {
      std::fputs("peak_rss: --runs wants a positive number\n", stderr);
      return 2;
    }
    first = 2;
  }
  if (first >= argc) {
    std::fputs("usage: peak_rss [--runs=N] COMMAND [ARG]...\n", stderr);
    return 2;
  }
  for (long i = 0; i < runs; ++i) {
    if (!RunOnce(argv + first)) {
      return 1;
    }
  }
  return 0;
}
