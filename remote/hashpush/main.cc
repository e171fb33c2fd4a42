// hashpush CONFIG: pushes the bcrypt hashes of a configuration file's static
// password entries into a running identity provider.

#include <string>
#include <utility>
#include <vector>

#include "remote/hashpush/config.h"
#include "remote/hashpush/push.h"
#include "remote/platform/environ.h"
#include "remote/platform/file.h"
#include "remote/platform/flags.h"
#include "remote/platform/log.h"

int main(int argc, char** argv, char** envp) {
  // Started without a standard error, the provider's socket could otherwise
  // become descriptor 2 and receive the log lines.
  platform::ReserveStandardDescriptors();
  std::vector<std::string> args = platform::ParseFlagsOrExit(argc, argv);
  if (args.size() != 1) {
    platform::LogFatal("Need one argument: the new config file");
  }
  const std::string& path = args[0];

  auto contents = platform::ReadWholeFile(path);
  if (!contents) {
    platform::LogFatal("failed to read config file " + path + ": " +
                       contents.error());
  }

  // Every entry is decoded and its hash tested here, before any connection
  // exists, so a bad file sends nothing.
  platform::Environment env(envp);
  auto config = hashpush::DecodeConfig(std::move(*contents), env);
  if (!config) {
    platform::LogFatal("error parse config file " + path + ": " +
                       config.error());
  }
  if (config->StaticPasswords.empty()) {
    platform::LogFatal("no password in config file. Aborting");
  }

  hashpush::PushPasswords(config->StaticPasswords);
  return 0;
}
