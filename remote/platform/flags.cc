#include "remote/platform/flags.h"

#include <cstdlib>
#include <string_view>

#include "remote/platform/log.h"

namespace platform {
namespace {

[[noreturn]] void UsageAndExit(std::string_view program, std::string_view error,
                               int status) {
  std::string text;
  if (!error.empty()) {
    text.append(error);
    text.push_back('\n');
  }
  text.append("Usage of ");
  text.append(program);
  text.append(":\n");
  WriteStderr(text);
  std::exit(status);
}

}  // namespace

std::vector<std::string> ParseFlagsOrExit(int argc, char** argv) {
  // With no argument vector at all there is no name to show; use ours.
  std::string_view program =
      argc > 0 && argv[0] != nullptr ? argv[0] : "hashpush";
  int i = 1;
  for (; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') {
      break;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {
        ++i;  // "--" ends the options and is dropped.
        break;
      }
      dashes = 2;
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') {
      UsageAndExit(program, "bad flag syntax: " + std::string(arg), 2);
    }
    // The value, if any, is never used: no option takes one.
    name = name.substr(0, name.find('='));
    if (name == "h" || name == "help") {
      UsageAndExit(program, "", 0);
    }
    UsageAndExit(program,
                 "flag provided but not defined: -" + std::string(name), 2);
  }
  std::vector<std::string> positional;
  for (; i < argc; ++i) {
    positional.emplace_back(argv[i]);
  }
  return positional;
}

}  // namespace platform
