// The bcrypt form test and the base64 decoder see the raw bytes of every
// hash a configuration file gives; neither may fail on any of them.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/platform/base64.h"
#include "remote/platform/bcrypt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cost = platform::ParseBcryptCost(text);
  if (cost && (*cost < 4 || *cost > 31 || size < 59)) {
    std::abort();
  }
  auto decoded = platform::DecodeBase64(text);
  if (decoded) {
    // Three bytes out for every four symbols in, at most.
    if (decoded->size() > size / 4 * 3) {
      std::abort();
    }
    platform::ParseBcryptCost(*decoded);
  }
  return 0;
}
