/*
 * Runs a table of texts through DecodeBase64 and checks the decoded bytes, or only that decoding
 * fails. The rows describe a strict decoder: CR and LF are skipped even inside a group, while a
 * blank, a missing pad or anything else after the pads is an error.
 */
#include "remote/platform/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

struct Case {
  const char* label;
  std::string text;
  bool ok;
  std::string bytes;  // when ok
};

TEST(DecodeBase64, Table) {
  // Bits left over under the pads are dropped, not rejected: in "YR==" Y is 24 and R is 17, giving
  // 24 * 4 + 1 = 97, "a".
  const Case cases[] = {
      {"empty", "", true, ""},
      {"only line ends", "\r\n\n", true, ""},
      {"full group", "YWJj", true, "abc"},
      {"two pads", "YQ==", true, "a"},
      {"one pad", "YWI=", true, "ab"},
      {"both extra symbols", "+/+/", true, "\xfb\xff\xbf"},
      {"line ends inside a group and between pads", "Y\r\nQ=\n=\r\n", true,
       "a"},
      {"line end after a full group", "YWJj\n", true, "abc"},
      {"unused bits set", "YR==", true, "a"},
      {"unused bits set, one pad", "YWJ=", true, "ab"},
      {"missing pads", "YQ", false, ""},
      {"missing one pad", "YQ=", false, ""},
      {"single symbol left over", "YWJjZ", false, ""},
      {"pad first in group", "=QWE", false, ""},
      {"pad second in group", "Y===", false, ""},
      {"symbol after pad", "YQ==YWJj", false, ""},
      {"blank after pad", "YQ== ", false, ""},
      {"blank inside", "YW Jj", false, ""},
      {"url-safe alphabet", "-_-_", false, ""},
      {"dollar", "$2a$", false, ""},
      {"high byte", "YWJ\xc3", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = DecodeBase64(c.text);
    // Ends the test on a mismatch, since a failed result has no bytes to compare below.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error());
    if (c.ok) {
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

}  // namespace
}  // namespace platform
