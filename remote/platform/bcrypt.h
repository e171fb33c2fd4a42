// The bcrypt hash parser's reading of a stored hash: its form and its cost.
// Nothing is hashed or compared; the tool only refuses to send a hash that
// the identity provider could never verify against.

#ifndef REMOTE_PLATFORM_BCRYPT_H_
#define REMOTE_PLATFORM_BCRYPT_H_

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The cost of the bcrypt hash `hash`, or why `hash` does not have the form
// of one: shorter than 59 bytes, not starting with "$", a major version
// above "2", a cost field that is not a signed two-character decimal, or a
// cost outside 4..31. Salt and digest bytes are not looked at, and there is
// no upper bound on the length. Every error starts with "bcrypt: ".
std::expected<int, std::string> ParseBcryptCost(std::string_view hash);

}  // namespace platform

#endif  // REMOTE_PLATFORM_BCRYPT_H_
