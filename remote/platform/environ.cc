/*
 * Scans the environment block linearly and returns views into it, copying nothing.
 */
#include "remote/platform/environ.h"

namespace platform {

std::string_view Environment::Lookup(std::string_view name) const {
  if (envp_ == nullptr || name.empty() ||
      name.find('=') != std::string_view::npos) {
    return {};
  }
  for (char** entry = envp_; *entry != nullptr; ++entry) {
    std::string_view text = *entry;
    // The size test keeps the index in range; for name "H", "HOME=x" fails at 'O'.
    if (text.size() > name.size() && text[name.size()] == '=' &&
        text.substr(0, name.size()) == name) {
      return text.substr(name.size() + 1);
    }
  }
  return {};
}

}  // namespace platform
