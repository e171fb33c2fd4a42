#include "remote/platform/base64.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> MakeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& v : table) {
    v = kInvalid;
  }
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] =
        static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kTable = MakeTable();

bool IsLineEnd(char c) { return c == '\r' || c == '\n'; }

std::unexpected<std::string> Illegal(std::size_t offset) {
  return std::unexpected("illegal base64 data at input byte " +
                         std::to_string(offset));
}

}  // namespace

std::expected<std::string, std::string> DecodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t group = 0;  // the symbols of the group so far, 6 bits each
  int filled = 0;           // symbols in `group`
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLineEnd(c)) {
      continue;
    }
    if (c == '=') {
      break;
    }
    const std::uint8_t v = kTable[static_cast<unsigned char>(c)];
    if (v == kInvalid) {
      return Illegal(i);
    }
    group = (group << 6) | v;
    if (++filled == 4) {
      out.push_back(static_cast<char>(group >> 16));
      out.push_back(static_cast<char>(group >> 8));
      out.push_back(static_cast<char>(group));
      group = 0;
      filled = 0;
    }
  }
  if (i == text.size()) {
    // Without padding only whole groups may end the text.
    if (filled != 0) {
      return Illegal(text.size());
    }
    return out;
  }
  // text[i] is the first "=": a group of two symbols takes two pads, one of
  // three takes one; a pad earlier in a group is never valid.
  if (filled < 2) {
    return Illegal(i);
  }
  int pads_needed = 4 - filled;
  for (; i < text.size() && pads_needed > 0; ++i) {
    const char c = text[i];
    if (IsLineEnd(c)) {
      continue;
    }
    if (c != '=') {
      return Illegal(i);
    }
    --pads_needed;
  }
  if (pads_needed > 0) {
    return Illegal(text.size());
  }
  for (; i < text.size(); ++i) {
    if (!IsLineEnd(text[i])) {
      return Illegal(i);
    }
  }
  if (filled == 2) {
    out.push_back(static_cast<char>(group >> 4));
  } else {
    out.push_back(static_cast<char>(group >> 10));
    out.push_back(static_cast<char>(group >> 2));
  }
  return out;
}

}  // namespace platform
