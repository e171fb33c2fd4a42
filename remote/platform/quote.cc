#include "remote/platform/quote.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <utf8proc.h>

namespace platform {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// One decoded character; when `valid` is false, one byte to escape.
struct Decoded {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// Strict UTF-8: overlong forms, surrogates, values above U+10FFFF and cut
// sequences are invalid, and then only the first byte is given up, so the
// bytes after it get their own chance to start a character.
Decoded DecodeRune(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const Decoded invalid{0, 1, false};
  const unsigned char lead = byte(at);
  std::size_t width = 0;
  char32_t rune = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    return {lead, 1, true};
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    width = 2;
    rune = lead & 0x1Fu;
    min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    width = 3;
    rune = lead & 0x0Fu;
    min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    width = 4;
    rune = lead & 0x07u;
    min = 0x10000;
  } else {
    // A continuation byte, or a lead byte that only overlong forms or values
    // above U+10FFFF start.
    return invalid;
  }
  if (text.size() - at < width) {
    return invalid;
  }
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char next = byte(at + i);
    if ((next & 0xC0u) != 0x80u) {
      return invalid;
    }
    rune = (rune << 6) | (next & 0x3Fu);
  }
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) {
    return invalid;
  }
  return {rune, width, true};
}

bool IsPrintable(char32_t rune) {
  if (rune == U' ') {
    return true;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(rune))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// Appends `prefix` and the low `digits` hex digits of `value`.
void AppendHex(std::string* out, const char* prefix, std::uint32_t value,
               int digits) {
  out->append(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out->push_back(kHexDigits[(value >> shift) & 0xFu]);
  }
}

void AppendAsciiEscaped(std::string* out, unsigned char c) {
  switch (c) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    default:
      break;
  }
  if (c < 0x20 || c == 0x7F) {
    AppendHex(out, "\\x", c, 2);
  } else {
    out->push_back(static_cast<char>(c));
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t at = 0;
  while (at < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    // Addresses are nearly always plain ASCII: no decoding or table lookup.
    if (c < 0x80) {
      AppendAsciiEscaped(&out, c);
      ++at;
      continue;
    }
    const Decoded d = DecodeRune(text, at);
    if (!d.valid) {
      AppendHex(&out, "\\x", c, 2);
    } else if (IsPrintable(d.rune)) {
      out.append(text.substr(at, d.width));
    } else if (d.rune <= 0xFFFF) {
      AppendHex(&out, "\\u", d.rune, 4);
    } else {
      AppendHex(&out, "\\U", d.rune, 8);
    }
    at += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace platform
