#include "remote/hashpush/config.h"

#include <optional>
#include <utility>

#include "remote/platform/base64.h"
#include "remote/platform/bcrypt.h"
#include "remote/platform/yaml.h"

namespace hashpush {
namespace {

using platform::json::Kind;
using platform::json::Value;

constexpr std::string_view kUnmarshalPrefix = "error unmarshaling JSON: ";

// A type error always places itself at Config.staticPasswords, also for a
// value deep inside an entry: that is the field the outer decoder was on.
std::string FieldTypeError(Kind found, std::string_view expected) {
  return "json: cannot unmarshal " +
         std::string(platform::json::KindName(found)) +
         " into Go struct field Config.staticPasswords of type " +
         std::string(expected);
}

// The decoder's walk of `root`, counted before anything is decoded: aliases
// let a small file name the same big list under many keys, and entries would
// otherwise be decoded (and their hashes stored) once per name.
bool WalkFits(const Value& root, std::uint64_t allowance) {
  if (root.kind() != Kind::kObject) {
    return true;
  }
  std::uint64_t work = root.size();
  if (work > allowance) {
    return false;
  }
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!platform::json::KeyMatches(root.key(i), "staticPasswords")) {
      continue;
    }
    const Value list = root.member(i);
    work += list.size();
    if (work > allowance) {
      return false;
    }
    for (std::size_t j = 0; j < list.size(); ++j) {
      work += list.element(j).size();
      if (work > allowance) {
        return false;
      }
    }
  }
  return true;
}

// Step 1 of the entry decoder: the entry as written.
std::expected<passwordEntry, std::string> DecodeEntry(const Value& value) {
  passwordEntry entry;
  if (value.kind() == Kind::kNull) {
    return entry;
  }
  if (value.kind() != Kind::kObject) {
    return std::unexpected(FieldTypeError(value.kind(), "passwordEntry"));
  }
  struct Field {
    std::string_view key;
    std::string_view passwordEntry::*member;
  };
  static constexpr Field kFields[] = {
      {"email", &passwordEntry::Email},
      {"username", &passwordEntry::Username},
      {"userID", &passwordEntry::UserID},
      {"hash", &passwordEntry::Hash},
      {"hashFromEnv", &passwordEntry::HashFromEnv},
  };
  // Members come in byte order, so the first type error met is the one under
  // the smallest key; nothing after it could change the outcome.
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string_view key = value.key(i);
    for (const Field& field : kFields) {
      if (!platform::json::KeyMatches(key, field.key)) {
        continue;
      }
      const Value member = value.member(i);
      if (member.kind() == Kind::kString) {
        entry.*field.member = member.text();
      } else if (member.kind() != Kind::kNull) {
        return std::unexpected(FieldTypeError(member.kind(), "string"));
      }
      break;
    }
  }
  return entry;
}

}  // namespace

std::expected<void, std::string> password::UnmarshalJSON(
    const Value& value, const platform::Environment& env,
    platform::json::TextArena& texts) {
  auto decoded = DecodeEntry(value);
  if (!decoded) {
    return std::unexpected(std::move(decoded.error()));
  }
  const passwordEntry& entry = *decoded;
  *this = password{entry.Email, {}, entry.Username, entry.UserID};

  std::string_view hash = entry.Hash;
  bool from_env = false;
  if (hash.empty() && !entry.HashFromEnv.empty()) {
    hash = env.Lookup(entry.HashFromEnv);
    from_env = true;
  }
  if (hash.empty()) {
    return std::unexpected(std::string("no password hash provided"));
  }

  auto plain = platform::ParseBcryptCost(hash);
  if (plain) {
    // The document's texts already live in `texts`; the environment's are
    // copied so the record never depends on the environment block.
    Hash = from_env ? texts.Store(hash) : hash;
    return {};
  }
  auto bytes = platform::DecodeBase64(hash);
  if (!bytes) {
    return std::unexpected("malformed bcrypt hash: " + plain.error());
  }
  auto unwrapped = platform::ParseBcryptCost(*bytes);
  if (!unwrapped) {
    return std::unexpected("malformed bcrypt hash: " + unwrapped.error());
  }
  Hash = texts.Store(*bytes);
  return {};
}

std::expected<Config, std::string> DecodeConfig(
    std::string file_bytes, const platform::Environment& env) {
  auto doc = platform::yaml::ParseDocument(file_bytes);
  // The tree holds every text it needs; the file may be as big as the tree.
  std::string().swap(file_bytes);
  if (!doc) {
    return std::unexpected(std::move(doc.error()));
  }
  const Value root = doc->root();
  if (!WalkFits(root, doc->work_left())) {
    return std::unexpected(
        std::string("error converting YAML to JSON: yaml: document contains "
                    "excessive aliasing"));
  }

  Config config;
  // The entries will view the tree's texts, so the Config takes them over.
  config.texts = std::move(doc->texts());

  if (root.kind() == Kind::kNull) {
    return config;
  }
  if (root.kind() != Kind::kObject) {
    return std::unexpected(std::string(kUnmarshalPrefix) +
                           "json: cannot unmarshal " +
                           std::string(platform::json::KindName(root.kind())) +
                           " into Go value of type Config");
  }
  // A type error lets decoding go on and is reported at the end; an entry's
  // own failure ends it at once.
  std::optional<std::string> type_error;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (!platform::json::KeyMatches(root.key(i), "staticPasswords")) {
      continue;
    }
    const Value list = root.member(i);
    if (list.kind() == Kind::kNull) {
      config.StaticPasswords.clear();
      continue;
    }
    if (list.kind() != Kind::kArray) {
      if (!type_error) {
        type_error = FieldTypeError(list.kind(), "[]password");
      }
      continue;
    }
    config.StaticPasswords.clear();
    config.StaticPasswords.reserve(list.size());
    for (std::size_t j = 0; j < list.size(); ++j) {
      password& entry = config.StaticPasswords.emplace_back();
      auto done = entry.UnmarshalJSON(list.element(j), env, config.texts);
      if (!done) {
        return std::unexpected(std::string(kUnmarshalPrefix) + done.error());
      }
    }
  }
  if (type_error) {
    return std::unexpected(std::string(kUnmarshalPrefix) + *type_error);
  }
  return config;
}

}  // namespace hashpush
