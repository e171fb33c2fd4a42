// A stand-in provider running as a child process: the gRPC C++ server
// (stand_in_provider) or one of the connection-level fault servers
// (fault_provider). Both listen on 127.0.0.1:5557, print "ready" on their
// standard output once they do, and append each request they receive to a
// record file, one line per request: the request message's bytes in hex.

#ifndef TESTS_SUPPORT_PROVIDER_PROCESS_H_
#define TESTS_SUPPORT_PROVIDER_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class ProviderProcess {
 public:
  // Starts `binary` with `args` and "--record=FILE" appended, and waits until
  // it says it is ready. Null when it fails to start in time.
  static std::unique_ptr<ProviderProcess> Start(
      const std::string& binary, const std::vector<std::string>& args);
  ~ProviderProcess();  // stops the process
  ProviderProcess(const ProviderProcess&) = delete;
  ProviderProcess& operator=(const ProviderProcess&) = delete;

  // The raw bytes of every request message received so far, in order.
  std::vector<std::string> Requests() const;

  // Stops the process now (SIGTERM, then waits).
  void Stop();

 private:
  ProviderProcess(pid_t pid, std::string record_path, std::string dir)
      : pid_(pid), record_path_(std::move(record_path)), dir_(std::move(dir)) {}

  pid_t pid_;
  std::string record_path_;
  std::string dir_;
};

// Paths of the two built provider programs.
std::string StandInProviderPath();
std::string FaultProviderPath();

}  // namespace testsupport

#endif  // TESTS_SUPPORT_PROVIDER_PROCESS_H_
