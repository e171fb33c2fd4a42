// Whole configuration files, from bytes to a Config or an error. Entries may
// name variables of a small fixed environment.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/hashpush/config.h"
#include "remote/platform/bcrypt.h"
#include "remote/platform/environ.h"

namespace {

char kHash[] = "H=$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
char kEmpty[] = "E=";
char* kEnv[] = {kHash, kEmpty, nullptr};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  platform::Environment env(kEnv);
  auto config = hashpush::DecodeConfig(std::move(bytes), env);
  if (config) {
    // Whatever the file held, an accepted entry has a hash of bcrypt form.
    for (const hashpush::password& entry : config->StaticPasswords) {
      if (!platform::ParseBcryptCost(entry.Hash)) {
        std::abort();
      }
    }
  }
  return 0;
}
