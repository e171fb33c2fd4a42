#include "remote/platform/log.h"

#include <stdlib.h>
#include <time.h>

#include <gtest/gtest.h>

namespace {

// The stamp must follow the process's time zone, and the newline must be
// added exactly once.
TEST(FormatLogLine, LocalStampAndNewline) {
  const char* old_tz = getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  tzset();
  const std::time_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  EXPECT_EQ(platform::FormatLogLine(when, "hello"),
            "2023/11/14 22:13:20 hello\n");
  EXPECT_EQ(platform::FormatLogLine(when, "hello\n"),
            "2023/11/14 22:13:20 hello\n");
  EXPECT_EQ(platform::FormatLogLine(when, ""), "2023/11/14 22:13:20 \n");
  EXPECT_EQ(platform::FormatLogLine(when, "a\nb"),
            "2023/11/14 22:13:20 a\nb\n");
  setenv("TZ", "Asia/Kolkata", 1);  // +05:30, no summer time
  tzset();
  EXPECT_EQ(platform::FormatLogLine(when, "x"), "2023/11/15 03:43:20 x\n");
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
