// Standard base64 decoding for hashes that a configuration file gives in
// encoded form, and for YAML's binary scalars. Decodes only: the tool never
// writes base64.

#ifndef REMOTE_PLATFORM_BASE64_H_
#define REMOTE_PLATFORM_BASE64_H_

#include <expected>
#include <string>
#include <string_view>

namespace platform {

// The bytes that `text` encodes in the standard alphabet (A-Z a-z 0-9 + /,
// "=" padding required). Carriage returns and line feeds are skipped
// wherever they stand; any other byte outside the alphabet, a missing pad,
// or anything but line ends after the pad fails. Bits of the last symbol
// that carry no data may hold anything. The error names the offset of the
// first bad byte.
std::expected<std::string, std::string> DecodeBase64(std::string_view text);

}  // namespace platform

#endif  // REMOTE_PLATFORM_BASE64_H_
