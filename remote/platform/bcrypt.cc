#include "remote/platform/bcrypt.h"

#include "remote/platform/quote.h"

namespace platform {
namespace {

// Named bytes are shown as the character of that code point, so a Latin-1
// byte such as 0xE9 reads "é" rather than breaking the message's UTF-8.
std::string CodePointText(unsigned char byte) {
  std::string out;
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<int, std::string> ParseBcryptCost(std::string_view hash) {
  // 59, not 60: a hash with a one-byte version ("$2$") is one byte shorter
  // than the usual "$2a$" form, and stored hashes of both kinds are read.
  if (hash.size() < 59) {
    return std::unexpected(
        std::string("bcrypt: hash is too short to be a bcrypt hash"));
  }
  const auto byte0 = static_cast<unsigned char>(hash[0]);
  if (byte0 != '$') {
    return std::unexpected(
        "bcrypt: bcrypt hashes must start with '$', but the hash starts with "
        "'" +
        CodePointText(byte0) + "'");
  }
  // Compared unsigned: "$" and control bytes sort below "2" and pass.
  const auto major = static_cast<unsigned char>(hash[1]);
  if (major > '2') {
    return std::unexpected("bcrypt: bcrypt algorithm version '" +
                           CodePointText(major) +
                           "' requested is newer than current version '2'");
  }
  // A minor version byte and the "$" after it are taken untested.
  const std::size_t cost_at = hash[2] == '$' ? 3 : 4;
  const std::string_view field = hash.substr(cost_at, 2);

  int cost = 0;
  if (IsDigit(field[0]) && IsDigit(field[1])) {
    cost = (field[0] - '0') * 10 + (field[1] - '0');
  } else if ((field[0] == '+' || field[0] == '-') && IsDigit(field[1])) {
    cost = field[1] - '0';
    if (field[0] == '-') {
      cost = -cost;
    }
  } else {
    return std::unexpected("bcrypt: cost: parsing " + Quote(field) +
                           ": invalid syntax");
  }
  if (cost < 4 || cost > 31) {
    return std::unexpected("bcrypt: cost " + std::to_string(cost) +
                           " is outside allowed range (4,31)");
  }
  return cost;
}

}  // namespace platform
