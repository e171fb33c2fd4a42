#include "remote/platform/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

struct QuoteCase {
  const char* label;
  std::string text;
  std::string want;
};

void CheckQuotes(const QuoteCase* begin, const QuoteCase* end) {
  for (const QuoteCase* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->label);
    EXPECT_EQ(Quote(c->text), c->want);
  }
}

// What would break the failure line or make it lie: quotes and backslashes
// unescaped, a raw control character, a line break.
TEST(Quote, AsciiEscapes) {
  const QuoteCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "a@x", R"("a@x")"},
      {"space stays", "a b", R"("a b")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"single quote stays", "o'neil@x", R"("o'neil@x")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"newline", "a\nb", R"("a\nb")"},
      {"tab", "a\tb", R"("a\tb")"},
      {"named controls", "\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"NUL", std::string("a\0b", 3), R"("a\x00b")"},
      {"escape", "\x1b[31m", R"("\x1b[31m")"},
      {"unit separator", "\x1f", R"("\x1f")"},
      {"DEL", "\x7f", R"("\x7f")"},
  };
  CheckQuotes(std::begin(cases), std::end(cases));
}

// Each byte that is not part of valid UTF-8 is escaped on its own, and the
// next byte starts afresh, so a valid character right after one survives.
TEST(Quote, InvalidUtf8) {
  const QuoteCase cases[] = {
      {"lone continuation", "a\x80z", R"("a\x80z")"},
      {"0xff", "\xff", R"("\xff")"},
      {"0xfe", "\xfe", R"("\xfe")"},
      {"overlong slash, 2 bytes", "\xc0\xaf", R"("\xc0\xaf")"},
      {"overlong, lead c1", "\xc1\xbf", R"("\xc1\xbf")"},
      {"overlong, 3 bytes", "\xe0\x80\xaf", R"("\xe0\x80\xaf")"},
      {"overlong, 4 bytes", "\xf0\x8f\xbf\xbf", R"("\xf0\x8f\xbf\xbf")"},
      {"surrogate U+D800", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"surrogate U+DFFF", "\xed\xbf\xbf", R"("\xed\xbf\xbf")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"lead f5", "\xf5\x80\x80\x80", R"("\xf5\x80\x80\x80")"},
      {"cut at the end", "a\xf0\x9f\x98", R"("a\xf0\x9f\x98")"},
      {"cut before ASCII", "\xe2\x82z", R"("\xe2\x82z")"},
      {"cut before a valid character", "\xe2\x82\xc3\xa9",
       "\"\\xe2\\x82\xc3\xa9\""},
      {"Latin-1 e-acute", "jos\xe9@x", R"("jos\xe9@x")"},
  };
  CheckQuotes(std::begin(cases), std::end(cases));
}

// Printable means a letter, mark, number, punctuation or symbol; spaces and
// format characters beyond ASCII are escaped.
TEST(Quote, Unicode) {
  const QuoteCase cases[] = {
      {"accented Latin", "jos\xc3\xa9@m\xc3\xbcller.de",
       "\"jos\xc3\xa9@m\xc3\xbcller.de\""},
      {"Cyrillic", "\xd0\xb8\xd0\xbc\xd1\x8f@x",
       "\"\xd0\xb8\xd0\xbc\xd1\x8f@x\""},
      {"CJK", "\xe7\x94\xa8\xe6\x88\xb7@x", "\"\xe7\x94\xa8\xe6\x88\xb7@x\""},
      {"emoji (So, 4 bytes)", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"combining acute (Mn)", "e\xcc\x81", "\"e\xcc\x81\""},
      {"superscript two (No)", "\xc2\xb2", "\"\xc2\xb2\""},
      {"euro sign (Sc)", "\xe2\x82\xac", "\"\xe2\x82\xac\""},
      {"C1 control U+0085", "\xc2\x85", R"("\u0085")"},
      {"no-break space U+00A0", "a\xc2\xa0@x", R"("a\u00a0@x")"},
      {"soft hyphen U+00AD (Cf)", "\xc2\xad", R"("\u00ad")"},
      {"unassigned U+0378", "\xcd\xb8", R"("\u0378")"},
      {"zero width space U+200B", "\xe2\x80\x8b", R"("\u200b")"},
      {"line separator U+2028", "\xe2\x80\xa8", R"("\u2028")"},
      {"ideographic space U+3000", "\xe3\x80\x80", R"("\u3000")"},
      {"private use U+E000", "\xee\x80\x80", R"("\ue000")"},
      {"BOM U+FEFF", "\xef\xbb\xbf", R"("\ufeff")"},
      {"language tag U+E0001", "\xf3\xa0\x80\x81", R"("\U000e0001")"},
      {"last code point U+10FFFF", "\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},
  };
  CheckQuotes(std::begin(cases), std::end(cases));
}

}  // namespace
}  // namespace platform
