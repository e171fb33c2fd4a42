// The command-line parser. The program defines no option of its own, so the
// parser only answers help requests and rejects every other option, in the
// manner of the usual Unix flag parsers: "-name", "--name", "-name=value".

#ifndef REMOTE_PLATFORM_FLAGS_H_
#define REMOTE_PLATFORM_FLAGS_H_

#include <string>
#include <vector>

namespace platform {

// Returns the positional arguments of argv[1..argc), in order. On a help
// request it writes the usage line and exits with status 0; on an undefined
// or malformed option it writes the error and the usage line and exits with
// status 2. Its lines carry no date or time.
std::vector<std::string> ParseFlagsOrExit(int argc, char** argv);

}  // namespace platform

#endif  // REMOTE_PLATFORM_FLAGS_H_
