// The e-mail rendering must keep any bytes on one line between its quotes.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "remote/platform/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string quoted = platform::Quote(text);
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') {
    std::abort();
  }
  for (char c : quoted) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      std::abort();  // a control byte would break or hide in the log line
    }
  }
  return 0;
}
