// The YAML reader: the first document of a configuration file, turned into
// the JSON data model in one pass over libyaml's events. Anchors, aliases and
// merge keys are resolved here; what the decoder sees is plain JSON.

#ifndef REMOTE_PLATFORM_YAML_H_
#define REMOTE_PLATFORM_YAML_H_

#include <expected>
#include <string>
#include <string_view>

#include "remote/platform/json.h"

namespace platform::yaml {

// The first document of `bytes` (UTF-8 with or without a byte-order mark,
// or UTF-16 with one) as a JSON tree; later documents are not read. An
// empty stream gives null. Objects hold their keys in byte order, each once.
//
// Fails on bad YAML, on a key that is null, a list, a mapping or an integer
// from 2^63 to 2^64-1, on a not-a-number or infinite value, on a standard tag
// that does not fit its scalar, on a bad merge or alias, on nesting deeper
// than 10,000 levels, and on alias and merge use so heavy that working it out
// would explode. The error is the finished text "error converting YAML to
// JSON: yaml: ...", with the line where there is one. `bytes` need not
// outlive the call.
std::expected<json::Document, std::string> ParseDocument(
    std::string_view bytes);

// How deep collections may nest.
inline constexpr std::size_t kMaxDepth = 10000;
// How deep flow collections ("[...]", "{...}") may nest: libyaml's scanner
// spends time proportional to the flow depth on every token, so a file of
// brackets alone would cost it a second long before the general bound.
inline constexpr std::size_t kMaxFlowDepth = 1000;

}  // namespace platform::yaml

#endif  // REMOTE_PLATFORM_YAML_H_
