#include "remote/platform/file.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(ErrnoText, LowerCaseExceptAcronyms) {
  EXPECT_EQ(platform::ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(platform::ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(platform::ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(platform::ErrnoText(ECONNREFUSED), "connection refused");
}

// In a child, so our own descriptors stay as they are: with 2 closed, the
// next file opened would take its number and get every log line.
TEST(ReserveStandardDescriptors, FillsClosedOnesWithDevNull) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(2);
    platform::ReserveStandardDescriptors();
    bool reserved = fcntl(2, F_GETFD) >= 0;
    int next = open("/dev/null", O_RDONLY);
    _exit(reserved && next > 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
