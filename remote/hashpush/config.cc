#include "remote/hashpush/config.h"

namespace hashpush {

// Placeholder until the decoder lands.
std::expected<Config, std::string> DecodeConfig(std::string_view, const platform::Environment&) {
  return std::unexpected(std::string("decoder not built"));
}

}  // namespace hashpush
