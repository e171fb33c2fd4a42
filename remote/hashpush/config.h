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
// UserID are carried as written.
struct password {
  std::string Email;
  std::string Hash;  // bytes of the accepted bcrypt hash text
  std::string Username;
  std::string UserID;

  // Replaces the whole record with the entry `value` (one element of
  // `staticPasswords`), resolving the hash through `env` when the entry names
  // a variable. On failure the record is left as it was, except that a hash
  // that fails its test leaves the e-mail, user name and user id set and
  // Hash empty; the error is the finished text ("no password hash provided",
  // "malformed bcrypt hash: ...", or the decoder's type error).
  std::expected<void, std::string> UnmarshalJSON(const platform::json::Value& value,
                                                 const platform::Environment& env);
};

// The configuration record.
struct Config {
  std::vector<password> StaticPasswords;  // in file order
};

// Decodes the configuration file's bytes. The error is the reader's finished
// text: "error converting YAML to JSON: ..." or "error unmarshaling JSON: ...".
std::expected<Config, std::string> DecodeConfig(std::string_view file_bytes,
                                                const platform::Environment& env);

}  // namespace hashpush

#endif  // REMOTE_HASHPUSH_CONFIG_H_
