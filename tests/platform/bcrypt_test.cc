/*
 * Feeds hand-made hashes to ParseBcryptCost and checks the cost it returns or the exact error
 * text. The salt and digest are mere filler, so the rows exercise the length, the prefix, the
 * version and the two cost characters. Each row joins its own head to the shared tail, which keeps
 * the total length under the row's control.
 */
#include "remote/platform/bcrypt.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

// What follows the cost in a standard hash: "$", 22 bytes of salt and 31 of
// digest. With a minor version byte the whole is 60 bytes, without one 59.
const std::string kTail = "$" + std::string(53, 'a');

struct Case {
  const char* label;
  std::string hash;
  // 0 is free to mark failure because accepted costs run from 4 to 31.
  int cost;           // 0: fails
  const char* error;  // when it fails
};

TEST(ParseBcryptCost, Table) {
  // The minimum is 59 bytes with or without a minor version: "$2a$10" plus the 54-byte tail is 60,
  // so cutting one byte still passes, while "$2$10" with the same cut is 58 and fails. Versions
  // compare by byte value, so "$" passes and "3" doesn't. A high byte is quoted as the UTF-8 form
  // of that code point: 0xE9 appears as C3 A9. A sign counts as one of the two cost characters, so
  // "+9" gives 9, and "-5" parses but fails the range test.
  const Case cases[] = {
      {"minor version", "$2a$10" + kTail, 10, ""},
      {"no minor version, 59 bytes", "$2$10" + kTail, 10, ""},
      {"58 bytes", "$2$10" + kTail.substr(1), 0,
       "bcrypt: hash is too short to be a bcrypt hash"},
      {"minor version, 59 bytes", "$2a$10" + kTail.substr(1), 10, ""},
      {"long, trailing line end", "$2a$10" + kTail + "\n\n", 10, ""},
      {"versions 0 and 1", "$0$10" + kTail, 10, ""},
      {"version 1 with minor", "$1x$10" + kTail, 10, ""},
      {"version byte $", "$$a$10" + kTail, 10, ""},
      {"version control byte", std::string("$\x01a$10") + kTail, 10, ""},
      {"version 3", "$3a$10" + kTail, 0,
       "bcrypt: bcrypt algorithm version '3' requested is newer than current "
       "version '2'"},
      {"version high byte",
       "$\xe9"
       "a$10" +
           kTail,
       0,
       "bcrypt: bcrypt algorithm version '\xc3\xa9' requested is newer than "
       "current version '2'"},
      {"prefix", "x2a$10" + kTail, 0,
       "bcrypt: bcrypt hashes must start with '$', but the hash starts with "
       "'x'"},
      {"prefix high byte",
       "\xff"
       "2a$10" +
           kTail,
       0,
       "bcrypt: bcrypt hashes must start with '$', but the hash starts with "
       "'\xc3\xbf'"},
      {"byte after minor not tested", "$2ax10" + kTail, 10, ""},
      {"cost 04", "$2a$04" + kTail, 4, ""},
      {"cost 31", "$2a$31" + kTail, 31, ""},
      {"cost 03", "$2a$03" + kTail, 0,
       "bcrypt: cost 3 is outside allowed range (4,31)"},
      {"cost 32", "$2a$32" + kTail, 0,
       "bcrypt: cost 32 is outside allowed range (4,31)"},
      {"cost +9", "$2a$+9" + kTail, 9, ""},
      {"cost -5", "$2a$-5" + kTail, 0,
       "bcrypt: cost -5 is outside allowed range (4,31)"},
      {"cost 1a", "$2a$1a" + kTail, 0,
       "bcrypt: cost: parsing \"1a\": invalid syntax"},
      {"cost blank digit", "$2a$ 9" + kTail, 0,
       "bcrypt: cost: parsing \" 9\": invalid syntax"},
      {"cost two signs", "$2a$+-" + kTail, 0,
       "bcrypt: cost: parsing \"+-\": invalid syntax"},
      {"cost digit sign", "$2a$1+" + kTail, 0,
       "bcrypt: cost: parsing \"1+\": invalid syntax"},
      {"cost control byte", "$2a$\n9" + kTail, 0,
       "bcrypt: cost: parsing \"\\n9\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = ParseBcryptCost(c.hash);
    if (c.cost != 0) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, c.cost);
    } else {
      // Must hold before the error is read, as a successful result carries none.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

}  // namespace
}  // namespace platform
