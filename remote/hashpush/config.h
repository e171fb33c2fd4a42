// The configuration records and the entry decoder. A configuration file is
// YAML whose `staticPasswords` list gives one account per entry: its e-mail
// address and a bcrypt hash, written plain, as base64, or in an environment
// variable that the entry names. Every hash is tested for the bcrypt form
// here, before anything is sent anywhere.

#ifndef REMOTE_HASHPUSH_CONFIG_H_
#define REMOTE_HASHPUSH_CONFIG_H_

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "remote/platform/environ.h"
#include "remote/platform/json.h"

namespace hashpush {

// One static password entry. Only Email and Hash are sent; Username and
// UserID are carried as written. The fields view texts owned by the Config
// that holds the record (a file may hold a million entries, and four owned
// strings each would cost more than the file): a copy of a record must not
// outlive its Config.
struct password {
  std::string_view Email;
  std::string_view Hash;  // bytes of the accepted bcrypt hash text
  std::string_view Username;
  std::string_view UserID;

  // Replaces the whole record with the entry `value` (one element of
  // `staticPasswords`), resolving the hash through `env` when the entry names
  // a variable. Texts that are not already in `texts` (a hash decoded from
  // base64 or taken from the environment) are stored there; `value`'s texts
  // must live as long as `texts`. On failure the record is left as it was,
  // except that a hash that fails its test leaves the e-mail, user name and
  // user id set and Hash empty; the error is the finished text ("no password
  // hash provided", "malformed bcrypt hash: ...", or the decoder's type
  // error).
  std::expected<void, std::string> UnmarshalJSON(
      const platform::json::Value& value, const platform::Environment& env,
      platform::json::TextArena& texts);
};

// An entry as written, inside one run of the entry decoder.
struct passwordEntry {
  std::string_view Email;
  std::string_view Username;
  std::string_view UserID;
  std::string_view Hash;
  std::string_view HashFromEnv;
};

// The configuration record. Move-only: it owns the texts its entries view.
struct Config {
  std::vector<password> StaticPasswords;  // in file order
  platform::json::TextArena texts;
};

// Decodes the configuration file's bytes, which are released as soon as the
// tree is built. The error is the reader's finished text: "error converting
// YAML to JSON: ..." or "error unmarshaling JSON: ...".
std::expected<Config, std::string> DecodeConfig(
    std::string file_bytes, const platform::Environment& env);

}  // namespace hashpush

#endif  // REMOTE_HASHPUSH_CONFIG_H_
