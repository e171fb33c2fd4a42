/*
 * Runs a provider program as a child and reads back the requests it recorded. Start creates a
 * temporary directory for the record file, spawns the child with its standard output on a pipe and
 * waits there for "ready". The object then owns the child and the directory, and its destructor
 * stops the one before removing the other.
 */
#include "tests/support/provider_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace testsupport {
namespace {

// Two digits make one byte, so "0aff" gives 0x0a and 0xff. An empty line gives an empty string,
// which stands for an empty message.
std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace

std::unique_ptr<ProviderProcess> ProviderProcess::Start(
    const std::string& binary, const std::vector<std::string>& args) {
  std::string dir_pattern =
      (std::filesystem::temp_directory_path() / "provider-XXXXXX").string();
  // mkdtemp replaces the X's in place, so dir_pattern holds the real path from here on.
  if (mkdtemp(dir_pattern.data()) == nullptr) {
    return nullptr;
  }
  std::string record = dir_pattern + "/requests";
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("--record=" + record);
  std::vector<char*> cargs;
  for (std::string& a : argv) {
    cargs.push_back(a.data());
  }
  cargs.push_back(nullptr);

  int ready_pipe[2];
  if (pipe2(ready_pipe, O_CLOEXEC) != 0) {
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicate on descriptor 1 loses O_CLOEXEC; the original pipe ends close on exec.
  posix_spawn_file_actions_adddup2(&actions, ready_pipe[1], 1);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, cargs.data(),
                       environ);
  posix_spawn_file_actions_destroy(&actions);
  // With our copy of the writing end open, a child that dies early would never show up as end of
  // file below.
  close(ready_pipe[1]);
  if (rc != 0) {
    close(ready_pipe[0]);
    return nullptr;
  }
  std::unique_ptr<ProviderProcess> process(
      new ProviderProcess(pid, record, dir_pattern));

  std::string said;
  pollfd fd{ready_pipe[0], POLLIN, 0};
  while (said.find("ready\n") == std::string::npos) {
    // The ten seconds apply to each wait, not to the whole start.
    int n = poll(&fd, 1, 10000);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    char buffer[256];
    ssize_t got = n > 0 ? read(ready_pipe[0], buffer, sizeof buffer) : -1;
    if (got <= 0) {
      close(ready_pipe[0]);
      return nullptr;  // the destructor stops what was started
    }
    said.append(buffer, static_cast<size_t>(got));
  }
  close(ready_pipe[0]);
  return process;
}

ProviderProcess::~ProviderProcess() {
  Stop();
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

void ProviderProcess::Stop() {
  // Makes a second call harmless, as when the destructor follows an explicit Stop; the pid may
  // belong to another process once it has been reaped.
  if (pid_ <= 0) {
    return;
  }
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::vector<std::string> ProviderProcess::Requests() const {
  std::vector<std::string> requests;
  std::ifstream in(record_path_);
  std::string line;
  while (std::getline(in, line)) {
    requests.push_back(FromHex(line));
  }
  return requests;
}

std::string StandInProviderPath() { return STAND_IN_PROVIDER_BINARY; }
std::string FaultProviderPath() { return FAULT_PROVIDER_BINARY; }

}  // namespace testsupport
