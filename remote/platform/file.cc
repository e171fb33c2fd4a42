#include "remote/platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int UniqueFd::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::Reset() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
      continue;
    }
    // open() takes the lowest free number, which is this one; should it fail
    // there is nothing better to do than to go on.
    open("/dev/null", O_RDWR);
  }
}

std::string ErrnoText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling ours.
  std::string text = strerror_r(errnum, buffer, sizeof buffer);
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] =
        static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::expected<std::string, std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected("open " + path + ": " + ErrnoText(errno));
  }
  std::string contents;
  // The reported size is only a first guess: pipes and /proc files report
  // none, and a file may grow while we read it.
  struct stat st {};
  size_t capacity = 64 * 1024;
  if (fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  contents.resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == contents.size()) {
      contents.resize(contents.size() * 2);
    }
    ssize_t n = read(fd.get(), contents.data() + used, contents.size() - used);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected("read " + path + ": " + ErrnoText(errno));
    }
    if (n == 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  contents.resize(used);
  return contents;
}

}  // namespace platform
