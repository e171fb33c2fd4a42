// Files and descriptors: the whole-file read of the configuration, the owner
// of a descriptor, and the operating system's error texts in the lower-case
// form that every message of the tool uses ("no such file or directory").

#ifndef REMOTE_PLATFORM_FILE_H_
#define REMOTE_PLATFORM_FILE_H_

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// Owns one descriptor and closes it when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release();
  // Closes the descriptor held, if any.
  void Reset();

 private:
  int fd_ = -1;
};

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no file or socket the process opens later takes one of their numbers and
// receives what is meant for standard error. Call first thing in main.
void ReserveStandardDescriptors();

// The system's text for `errnum`, with its first letter in lower case unless
// it starts an acronym: ENOENT gives "no such file or directory".
std::string ErrnoText(int errnum);

// Every byte of the file at `path`, read to its end whatever size the file
// system reports, so pipes and /proc files come whole. The file is closed
// before this returns. The error reads "open PATH: TEXT" or "read PATH: TEXT".
std::expected<std::string, std::string> ReadWholeFile(const std::string& path);

}  // namespace platform

#endif  // REMOTE_PLATFORM_FILE_H_
