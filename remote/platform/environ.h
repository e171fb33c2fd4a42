// The process environment exactly as the process received it at start.

#ifndef REMOTE_PLATFORM_ENVIRON_H_
#define REMOTE_PLATFORM_ENVIRON_H_

#include <string_view>

namespace platform {

// A view of an environment block (the `envp` of main). It must outlive the
// view; the program never changes its environment, so the block it was
// started with does.
class Environment {
 public:
  explicit Environment(char** envp) : envp_(envp) {}

  // The value of `name`, everything after the first "=" of its entry,
  // unchanged. The first entry of that name counts; a name holding "=" never
  // matches; unset and empty both give the empty text.
  std::string_view Lookup(std::string_view name) const;

 private:
  char** envp_;
};

}  // namespace platform

#endif  // REMOTE_PLATFORM_ENVIRON_H_
