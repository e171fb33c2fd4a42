#include "remote/platform/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "remote/platform/base64.h"

namespace platform::yaml {
namespace {

using json::Kind;
using json::Node;

// Notes on scalar nodes, kept in Node::flags.
constexpr std::uint8_t kMergeFlag = 1;      // may act as the merge key "<<"
constexpr std::uint8_t kNonFiniteFlag = 2;  // NaN or an infinity: no JSON form
constexpr std::uint8_t kBigUintFlag = 4;    // integer in [2^63, 2^64-1]

// Stand-ins on the pending stack in place of a key's node.
constexpr std::uint32_t kMergeKey = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t kDroppedKey = kMergeKey - 1;
// Anchor of a collection that has not ended yet.
constexpr std::uint32_t kOpenAnchor = kMergeKey;
// Node indices stay below the stand-ins.
constexpr std::uint32_t kMaxNodes = kMergeKey - 2;
constexpr std::uint32_t kNoNode = kMergeKey;

// Key texts shared between mappings: short ones, and not without end, so a
// file of unique keys costs no more than it would unshared.
constexpr std::size_t kMaxInternedKey = 64;
constexpr std::size_t kMaxInternedKeys = 4096;

// Work allowed for merge copies and the decoder's walk: a floor for small
// files plus a share per event, far above what any real file needs (one pass
// over its own events) and far below what an alias bomb asks for.
constexpr std::uint64_t kBaseWork = 1'000'000;
constexpr std::uint64_t kWorkPerEvent = 8;

constexpr std::string_view kPrefix = "error converting YAML to JSON: ";

// yaml_parser_t is set up in place and must be deleted exactly once.
class YamlParser {
 public:
  YamlParser() : ok_(yaml_parser_initialize(&parser_) == 1) {}
  ~YamlParser() {
    if (ok_) {
      yaml_parser_delete(&parser_);
    }
  }
  YamlParser(const YamlParser&) = delete;
  YamlParser& operator=(const YamlParser&) = delete;

  bool ok() const { return ok_; }
  yaml_parser_t* get() { return &parser_; }

 private:
  yaml_parser_t parser_;
  bool ok_;  // Must follow parser_: its initialiser sets parser_ up.
};

// Owns what one yaml_parser_parse call puts in an event.
class YamlEvent {
 public:
  YamlEvent() { std::memset(&event_, 0, sizeof(event_)); }
  ~YamlEvent() { yaml_event_delete(&event_); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;

  yaml_event_t* get() { return &event_; }
  const yaml_event_t& operator*() const { return event_; }

 private:
  yaml_event_t event_;
};

std::string_view View(const yaml_char_t* text) {
  return text == nullptr
             ? std::string_view()
             : std::string_view(reinterpret_cast<const char*>(text));
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// What a scalar resolves to.
enum class Resolved {
  kNull,
  kBool,
  kInt,
  kBigUint,
  kFloat,
  kNonFinite,
  kString
};

std::string_view TagName(Resolved r) {
  switch (r) {
    case Resolved::kNull:
      return "!!null";
    case Resolved::kBool:
      return "!!bool";
    case Resolved::kInt:
    case Resolved::kBigUint:
      return "!!int";
    case Resolved::kFloat:
    case Resolved::kNonFinite:
      return "!!float";
    case Resolved::kString:
      break;
  }
  return "!!str";
}

int DigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return 99;
}

// `s` (underscores already gone) as an integer: kInt, kBigUint, or kString
// when it is not one or does not fit 64 bits.
Resolved ResolveInteger(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) {
    return Resolved::kString;
  }
  unsigned base = 10;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = s[1];
    if (p == 'x' || p == 'X') {
      base = 16;
      s.remove_prefix(2);
    } else if (p == 'o' || p == 'O') {
      base = 8;
      s.remove_prefix(2);
    } else if (p == 'b' || p == 'B') {
      base = 2;
      s.remove_prefix(2);
    } else {
      base = 8;  // a leading zero means octal
      s.remove_prefix(1);
    }
    if (s.empty()) {
      return Resolved::kString;
    }
  }
  std::uint64_t magnitude = 0;
  for (char c : s) {
    const int d = DigitValue(c);
    if (d >= static_cast<int>(base)) {
      return Resolved::kString;
    }
    const auto digit = static_cast<std::uint64_t>(d);
    if (magnitude >
        (std::numeric_limits<std::uint64_t>::max() - digit) / base) {
      return Resolved::kString;
    }
    magnitude = magnitude * base + digit;
  }
  constexpr std::uint64_t kInt64Max = std::numeric_limits<std::int64_t>::max();
  if (negative) {
    return magnitude <= kInt64Max + 1 ? Resolved::kInt : Resolved::kString;
  }
  return magnitude <= kInt64Max ? Resolved::kInt : Resolved::kBigUint;
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool HasFloatForm(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && IsDigit(s[i])) {
      ++i;
    }
    return i - from;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) {
      return false;
    }
  } else {
    if (digits() == 0) {
      return false;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (digits() == 0) {
      return false;
    }
  }
  return i == s.size();
}

// A plain scalar's kind by the YAML 1.1 words and number forms that our
// configuration files have always been read with.
Resolved ResolvePlain(std::string_view s) {
  if (s.empty()) {
    return Resolved::kNull;
  }
  const char c = s[0];
  // Most scalars are addresses and hashes: settle them on the first byte.
  if (!IsDigit(c) &&
      std::string_view("~nNyYtTfFoO.+-").find(c) == std::string_view::npos) {
    return Resolved::kString;
  }
  if (s.size() <= 5) {
    if (OneOf(s, {"~", "null", "Null", "NULL"})) {
      return Resolved::kNull;
    }
    if (OneOf(s,
              {"y",     "Y",     "yes",   "Yes", "YES", "true", "True", "TRUE",
               "on",    "On",    "ON",    "n",   "N",   "no",   "No",   "NO",
               "false", "False", "FALSE", "off", "Off", "OFF"})) {
      return Resolved::kBool;
    }
    if (OneOf(s, {".nan", ".NaN", ".NAN", ".inf", ".Inf", ".INF", "+.inf",
                  "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF"})) {
      return Resolved::kNonFinite;
    }
  }
  if (!IsDigit(c) && c != '+' && c != '-' && c != '.') {
    return Resolved::kString;
  }
  std::string plain;
  if (s.find('_') != std::string_view::npos) {
    plain.reserve(s.size());
    for (char ch : s) {
      if (ch != '_') {
        plain.push_back(ch);
      }
    }
    s = plain;
  }
  if (c != '.') {
    const Resolved r = ResolveInteger(s);
    if (r != Resolved::kString) {
      return r;
    }
  }
  if (!HasFloatForm(s)) {
    return Resolved::kString;
  }
  // A form like 1e400 that overflows stays a text.
  const std::string terminated(s);
  errno = 0;
  const double v = std::strtod(terminated.c_str(), nullptr);
  if (errno == ERANGE && std::isinf(v)) {
    return Resolved::kString;
  }
  return Resolved::kFloat;
}

// YAML 1.1 timestamps: a date, or a date and time with optional fraction and
// zone.
bool IsTimestamp(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (i < s.size() && n < max && IsDigit(s[i])) {
      ++i;
      ++n;
    }
    return n >= min;
  };
  auto take = [&](char ch) {
    if (i < s.size() && s[i] == ch) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(4, 4) || !take('-')) {
    return false;
  }
  const std::size_t month_at = i;
  if (!digits(1, 2) || !take('-')) {
    return false;
  }
  const std::size_t day_at = i;
  if (!digits(1, 2)) {
    return false;
  }
  if (i == s.size()) {
    // A bare date wants two-digit month and day.
    return day_at - month_at == 3 && i - day_at == 2;
  }
  if (!take('T') && !take('t')) {
    if (i >= s.size() || (s[i] != ' ' && s[i] != '\t')) {
      return false;
    }
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
      ++i;
    }
  }
  if (!digits(1, 2) || !take(':') || !digits(2, 2) || !take(':') ||
      !digits(2, 2)) {
    return false;
  }
  if (take('.')) {
    digits(0, s.size());
  }
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
    ++i;
  }
  if (i == s.size()) {
    return true;
  }
  if (take('Z')) {
    return i == s.size();
  }
  if (!take('+') && !take('-')) {
    return false;
  }
  if (!digits(1, 2)) {
    return false;
  }
  if (take(':') && !digits(2, 2)) {
    return false;
  }
  return i == s.size();
}

constexpr std::string_view kStdTag = "tag:yaml.org,2002:";

std::string LinePrefix(const yaml_mark_t& mark) {
  return "yaml: line " + std::to_string(mark.line + 1) + ": ";
}

// One collection being read.
struct Frame {
  bool mapping;
  bool want_key;               // mapping: the next node is a key
  std::size_t start;           // its first pending child on the stack
  std::uint32_t* anchor_slot;  // its anchor's entry, or nullptr
  bool flow;                   // written in flow style
};

// A member while a mapping is resolved.
struct Member {
  std::string_view key;
  std::uint32_t key_node;
  std::uint32_t value_node;
  std::uint64_t order;  // later written (or merged in later) is larger
};

class Builder {
 public:
  Builder() { frames_.reserve(64); }

  // Feeds one event; sets done() after the first document.
  std::expected<void, std::string> Add(const yaml_event_t& e);
  bool done() const { return done_; }
  json::Document Finish();

 private:
  std::expected<void, std::string> AddScalar(const yaml_event_t& e);
  std::expected<void, std::string> AddAlias(const yaml_event_t& e);
  std::expected<void, std::string> Open(const yaml_event_t& e, bool mapping);
  std::expected<void, std::string> CloseSequence(const yaml_event_t& e);
  std::expected<void, std::string> CloseMapping(const yaml_event_t& e);
  // The frame of the collection that `e` ends, taken off the stack.
  Frame PopFrame();
  // Gives the node of a finished collection its children, resolves the
  // anchor that named it and places it in its parent.
  std::expected<void, std::string> Finish(std::uint32_t index,
                                          const Frame& frame, Kind kind,
                                          std::uint32_t* children,
                                          std::size_t size,
                                          const yaml_event_t& e);
  std::expected<void, std::string> Place(std::uint32_t index,
                                         const yaml_event_t& e);
  std::expected<std::uint32_t, std::string> NewNode(const yaml_event_t& e);
  std::expected<void, std::string> Spend(std::uint64_t work);
  std::uint64_t Allowance() const {
    return kBaseWork + kWorkPerEvent * events_;
  }
  void SetAnchor(const yaml_char_t* anchor, std::uint32_t index);
  void AppendMembers(std::uint32_t object, std::uint64_t& order);
  void SortMembers();

  json::Document doc_;
  std::vector<Frame> frames_;
  std::size_t flow_depth_ = 0;          // open frames written in flow style
  std::vector<std::uint32_t> pending_;  // children of the open collections
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::unordered_map<std::string_view, std::uint32_t>
      interned_keys_;  // views into the arena
  std::uint32_t merge_key_node_ = kNoNode;
  std::vector<Member> members_;  // scratch for CloseMapping
  std::vector<Member> merged_;
  std::vector<std::size_t> run_starts_;
  std::uint64_t events_ = 0;
  std::uint64_t spent_ = 0;
  bool have_root_ = false;
  bool done_ = false;
};

std::expected<std::uint32_t, std::string> Builder::NewNode(
    const yaml_event_t& e) {
  if (doc_.node_count() >= kMaxNodes) {
    return std::unexpected(LinePrefix(e.start_mark) +
                           "document has too many nodes");
  }
  return doc_.AddNode();
}

std::expected<void, std::string> Builder::Spend(std::uint64_t work) {
  spent_ += work;
  if (spent_ > Allowance()) {
    return std::unexpected(
        std::string("yaml: document contains excessive aliasing"));
  }
  return {};
}

void Builder::SetAnchor(const yaml_char_t* anchor, std::uint32_t index) {
  if (anchor != nullptr) {
    anchors_[std::string(View(anchor))] = index;
  }
}

std::expected<void, std::string> Builder::Add(const yaml_event_t& e) {
  ++events_;
  switch (e.type) {
    case YAML_SCALAR_EVENT:
      return AddScalar(e);
    case YAML_ALIAS_EVENT:
      return AddAlias(e);
    case YAML_SEQUENCE_START_EVENT:
      return Open(e, false);
    case YAML_MAPPING_START_EVENT:
      return Open(e, true);
    case YAML_SEQUENCE_END_EVENT:
      return CloseSequence(e);
    case YAML_MAPPING_END_EVENT:
      return CloseMapping(e);
    case YAML_DOCUMENT_END_EVENT:
    case YAML_STREAM_END_EVENT:
      done_ = true;
      return {};
    case YAML_NO_EVENT:
    case YAML_STREAM_START_EVENT:
    case YAML_DOCUMENT_START_EVENT:
      return {};
  }
  return {};
}

std::expected<void, std::string> Builder::AddScalar(const yaml_event_t& e) {
  const auto& sc = e.data.scalar;
  std::string_view text(reinterpret_cast<const char*>(sc.value), sc.length);
  const std::string_view tag = View(sc.tag);

  Kind kind = Kind::kString;
  std::uint8_t flags = 0;
  std::string decoded;  // holds a !!binary scalar's bytes
  auto set_kind = [&](Resolved r) {
    switch (r) {
      case Resolved::kNull:
        kind = Kind::kNull;
        break;
      case Resolved::kBool:
        kind = Kind::kBool;
        break;
      case Resolved::kInt:
      case Resolved::kFloat:
        kind = Kind::kNumber;
        break;
      case Resolved::kBigUint:
        kind = Kind::kNumber;
        flags = kBigUintFlag;
        break;
      case Resolved::kNonFinite:
        kind = Kind::kNumber;
        flags = kNonFiniteFlag;
        break;
      case Resolved::kString:
        kind = Kind::kString;
        break;
    }
  };

  if (tag.empty()) {
    // Quoted and block scalars are texts whatever they look like.
    if (sc.style == YAML_PLAIN_SCALAR_STYLE) {
      set_kind(ResolvePlain(text));
      if (text == "<<") {
        flags = kMergeFlag;
      }
    }
  } else if (tag.starts_with(kStdTag)) {
    const std::string_view name = tag.substr(kStdTag.size());
    auto mismatch = [&](Resolved got) {
      return std::unexpected(LinePrefix(e.start_mark) + "cannot decode " +
                             std::string(TagName(got)) + " `" +
                             std::string(text) + "` as a !!" +
                             std::string(name));
    };
    if (name == "binary") {
      auto bytes = DecodeBase64(text);
      if (!bytes) {
        return std::unexpected(LinePrefix(e.start_mark) +
                               "cannot decode !!binary: " + bytes.error());
      }
      decoded = std::move(*bytes);
      text = decoded;
    } else if (name == "merge") {
      flags = kMergeFlag;
    } else if (name == "null" || name == "bool" || name == "int" ||
               name == "float") {
      const Resolved r = ResolvePlain(text);
      const bool fits =
          (name == "null" && r == Resolved::kNull) ||
          (name == "bool" && r == Resolved::kBool) ||
          (name == "int" && (r == Resolved::kInt || r == Resolved::kBigUint)) ||
          (name == "float" && r != Resolved::kNull && r != Resolved::kBool &&
           r != Resolved::kString);
      if (!fits) {
        return mismatch(r);
      }
      set_kind(r);
    } else if (name == "timestamp") {
      if (!IsTimestamp(text)) {
        return mismatch(ResolvePlain(text));
      }
    }
    // !!str and every other standard tag: a text.
  }
  // Any other tag, "!" included, leaves a text.

  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LinePrefix(e.start_mark) + "scalar is too long");
  }
  // Keys repeat in every entry of a big file: one node serves each short key
  // text. Nodes never change once made, so sharing them is safe; a key with
  // an anchor gets its own node all the same, to keep anchors simple.
  const bool internable = kind == Kind::kString && sc.anchor == nullptr &&
                          text.size() <= kMaxInternedKey && !frames_.empty() &&
                          frames_.back().mapping && frames_.back().want_key;
  std::uint32_t* interned = nullptr;
  if (internable) {
    if (flags == kMergeFlag) {
      interned = &merge_key_node_;
    } else if (auto it = interned_keys_.find(text);
               it != interned_keys_.end()) {
      interned = &it->second;
    }
    if (interned != nullptr && *interned != kNoNode) {
      return Place(*interned, e);
    }
  }
  auto index = NewNode(e);
  if (!index) {
    return std::unexpected(std::move(index.error()));
  }
  Node& n = doc_.node(*index);
  n.kind = kind;
  n.flags = flags;
  if (kind != Kind::kNull) {
    const std::string_view stored = doc_.texts().Store(text);
    n.text = stored.data();
    n.size = static_cast<std::uint32_t>(text.size());
    if (internable && interned == nullptr && flags == 0 &&
        interned_keys_.size() < kMaxInternedKeys) {
      interned_keys_.emplace(stored, *index);
    } else if (interned != nullptr) {
      *interned = *index;
    }
  }
  SetAnchor(sc.anchor, *index);
  return Place(*index, e);
}

std::expected<void, std::string> Builder::AddAlias(const yaml_event_t& e) {
  const std::string name(View(e.data.alias.anchor));
  auto it = anchors_.find(name);
  if (it == anchors_.end()) {
    return std::unexpected(LinePrefix(e.start_mark) + "unknown anchor '" +
                           name + "' referenced");
  }
  if (it->second == kOpenAnchor) {
    return std::unexpected(LinePrefix(e.start_mark) + "anchor '" + name +
                           "' value contains itself");
  }
  return Place(it->second, e);
}

std::expected<void, std::string> Builder::Open(const yaml_event_t& e,
                                               bool mapping) {
  if (!frames_.empty() && frames_.back().mapping && frames_.back().want_key) {
    return std::unexpected(LinePrefix(e.start_mark) + "invalid map key: " +
                           (mapping ? "a mapping" : "a sequence"));
  }
  if (frames_.size() >= kMaxDepth) {
    return std::unexpected(LinePrefix(e.start_mark) + "exceeded max depth of " +
                           std::to_string(kMaxDepth));
  }
  const bool flow =
      mapping ? e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE
              : e.data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE;
  if (flow && flow_depth_ >= kMaxFlowDepth) {
    return std::unexpected(LinePrefix(e.start_mark) +
                           "exceeded max flow depth of " +
                           std::to_string(kMaxFlowDepth));
  }
  flow_depth_ += flow ? 1 : 0;
  const yaml_char_t* anchor =
      mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
  std::uint32_t* slot = nullptr;
  if (anchor != nullptr) {
    // Marked open until the collection ends, so an alias inside it fails
    // instead of building a cycle.
    slot = &(anchors_[std::string(View(anchor))] = kOpenAnchor);
  }
  frames_.push_back(Frame{mapping, mapping, pending_.size(), slot, flow});
  return {};
}

Frame Builder::PopFrame() {
  const Frame frame = frames_.back();
  frames_.pop_back();
  flow_depth_ -= frame.flow ? 1 : 0;
  return frame;
}

std::expected<void, std::string> Builder::Finish(std::uint32_t index,
                                                 const Frame& frame, Kind kind,
                                                 std::uint32_t* children,
                                                 std::size_t size,
                                                 const yaml_event_t& e) {
  Node& n = doc_.node(index);
  n.kind = kind;
  n.children = children;
  n.size = static_cast<std::uint32_t>(size);
  if (frame.anchor_slot != nullptr) {
    *frame.anchor_slot = index;
  }
  return Place(index, e);
}

std::expected<void, std::string> Builder::CloseSequence(const yaml_event_t& e) {
  const Frame frame = PopFrame();
  auto index = NewNode(e);
  if (!index) {
    return std::unexpected(std::move(index.error()));
  }
  const std::size_t count = pending_.size() - frame.start;
  if (count > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LinePrefix(e.start_mark) + "sequence is too long");
  }
  std::uint32_t* children = doc_.AddChildren(count);
  std::copy(pending_.begin() + static_cast<std::ptrdiff_t>(frame.start),
            pending_.end(), children);
  pending_.resize(frame.start);
  return Finish(*index, frame, Kind::kArray, children, count, e);
}

void Builder::SortMembers() {
  // Byte order of the keys; of equal keys the last in `order` comes last.
  auto less = [](const Member& a, const Member& b) {
    if (a.key != b.key) {
      return a.key < b.key;
    }
    return a.order < b.order;
  };
  // A merged mapping arrives already sorted, so the members are a few long
  // sorted runs: merging the runs keeps a merge-heavy document linear where
  // a fresh sort would pay a logarithm on every copied key.
  run_starts_.clear();
  for (std::size_t i = 0; i < members_.size(); ++i) {
    if (i == 0 || less(members_[i], members_[i - 1])) {
      run_starts_.push_back(i);
    }
  }
  while (run_starts_.size() > 1) {
    merged_.clear();
    std::size_t kept = 0;
    for (std::size_t r = 0; r < run_starts_.size(); r += 2) {
      const std::size_t begin = run_starts_[r];
      const std::size_t middle =
          r + 1 < run_starts_.size() ? run_starts_[r + 1] : members_.size();
      const std::size_t end =
          r + 2 < run_starts_.size() ? run_starts_[r + 2] : members_.size();
      run_starts_[kept++] = merged_.size();
      std::merge(members_.begin() + static_cast<std::ptrdiff_t>(begin),
                 members_.begin() + static_cast<std::ptrdiff_t>(middle),
                 members_.begin() + static_cast<std::ptrdiff_t>(middle),
                 members_.begin() + static_cast<std::ptrdiff_t>(end),
                 std::back_inserter(merged_), less);
    }
    run_starts_.resize(kept);
    members_.swap(merged_);
  }
}

void Builder::AppendMembers(std::uint32_t object, std::uint64_t& order) {
  const json::Value v(&doc_, object);
  const Node& n = doc_.node(object);
  for (std::size_t i = 0; i < n.size; ++i) {
    members_.push_back(
        Member{v.key(i), n.children[2 * i], n.children[2 * i + 1], order++});
  }
}

std::expected<void, std::string> Builder::CloseMapping(const yaml_event_t& e) {
  const Frame frame = PopFrame();
  auto index = NewNode(e);
  if (!index) {
    return std::unexpected(std::move(index.error()));
  }
  const std::size_t pairs = (pending_.size() - frame.start) / 2;
  const std::uint32_t* pending = pending_.data() + frame.start;
  auto key_text = [&](std::uint32_t key) {
    const Node& k = doc_.node(key);
    return std::string_view(k.text, k.size);
  };

  // The usual entry is a few text keys already in order: copy them through.
  bool in_order = true;
  for (std::size_t i = 0; i < pairs && in_order; ++i) {
    const std::uint32_t key = pending[2 * i];
    if (key == kMergeKey || key == kDroppedKey ||
        (i > 0 && !(key_text(pending[2 * i - 2]) < key_text(key)))) {
      in_order = false;
    }
  }

  std::uint32_t* children = nullptr;
  std::size_t members = pairs;
  if (in_order) {
    children = doc_.AddChildren(2 * pairs);
    std::copy(pending, pending + 2 * pairs, children);
  } else {
    members_.clear();
    std::uint64_t order = 0;
    for (std::size_t i = 0; i < pairs; ++i) {
      const std::uint32_t key = pending[2 * i];
      const std::uint32_t value = pending[2 * i + 1];
      if (key == kDroppedKey) {
        continue;
      }
      if (key != kMergeKey) {
        members_.push_back(Member{key_text(key), key, value, order++});
        continue;
      }
      // The merged keys take this place: keys written before the merge give
      // way to them, keys written after it win over them.
      const Node& merged = doc_.node(value);
      if (merged.kind == Kind::kObject) {
        if (auto spent = Spend(merged.size); !spent) {
          return spent;
        }
        AppendMembers(value, order);
        continue;
      }
      // A list of mappings: the earlier ones win, so they go in last.
      for (std::size_t j = merged.size; j-- > 0;) {
        const std::uint32_t element = merged.children[j];
        if (auto spent = Spend(1 + doc_.node(element).size); !spent) {
          return spent;
        }
        AppendMembers(element, order);
      }
    }
    SortMembers();
    // Of equal keys only the last stays.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (i + 1 == members_.size() || members_[i + 1].key != members_[i].key) {
        members_[kept++] = members_[i];
      }
    }
    members = kept;
    children = doc_.AddChildren(2 * members);
    for (std::size_t i = 0; i < members; ++i) {
      children[2 * i] = members_[i].key_node;
      children[2 * i + 1] = members_[i].value_node;
    }
  }
  pending_.resize(frame.start);
  if (members > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(LinePrefix(e.start_mark) + "mapping is too long");
  }
  return Finish(*index, frame, Kind::kObject, children, members, e);
}

std::expected<void, std::string> Builder::Place(std::uint32_t index,
                                                const yaml_event_t& e) {
  const Node& n = doc_.node(index);
  const bool as_key =
      !frames_.empty() && frames_.back().mapping && frames_.back().want_key;
  if (as_key) {
    frames_.back().want_key = false;
    switch (n.kind) {
      case Kind::kString:
        pending_.push_back((n.flags & kMergeFlag) != 0 ? kMergeKey : index);
        return {};
      case Kind::kBool:
      case Kind::kNumber:
        // Such a key becomes a text no field is named by: validate and drop.
        if ((n.flags & kBigUintFlag) != 0) {
          return std::unexpected(
              LinePrefix(e.start_mark) +
              "invalid map key: " + std::string(n.text, n.size) +
              " is out of range for a signed integer");
        }
        pending_.push_back(kDroppedKey);
        return {};
      case Kind::kNull:
        return std::unexpected(LinePrefix(e.start_mark) +
                               "invalid map key: null");
      case Kind::kArray:
        return std::unexpected(LinePrefix(e.start_mark) +
                               "invalid map key: a sequence");
      case Kind::kObject:
        return std::unexpected(LinePrefix(e.start_mark) +
                               "invalid map key: a mapping");
    }
  }
  if (n.kind == Kind::kNumber && (n.flags & kNonFiniteFlag) != 0) {
    return std::unexpected(LinePrefix(e.start_mark) + "unsupported value: " +
                           std::string(n.text, n.size) + " has no JSON form");
  }
  if (frames_.empty()) {
    doc_.set_root(index);
    have_root_ = true;
    return {};
  }
  Frame& frame = frames_.back();
  if (frame.mapping) {
    if (pending_.back() == kMergeKey) {
      bool fits = n.kind == Kind::kObject;
      if (n.kind == Kind::kArray) {
        fits = true;
        for (std::size_t i = 0; i < n.size && fits; ++i) {
          fits = doc_.node(n.children[i]).kind == Kind::kObject;
        }
        if (auto spent = Spend(n.size); !spent) {
          return spent;
        }
      }
      if (!fits) {
        return std::unexpected(
            LinePrefix(e.start_mark) +
            "map merge requires map or sequence of maps as the value");
      }
    }
    frame.want_key = true;
  }
  pending_.push_back(index);
  return {};
}

json::Document Builder::Finish() {
  if (!have_root_) {
    doc_.set_root(doc_.AddNode());  // an empty stream is null
  }
  doc_.set_work_left(Allowance() - spent_);
  return std::move(doc_);
}

std::string ParserError(const yaml_parser_t& parser) {
  const std::string problem = parser.problem != nullptr
                                  ? std::string(parser.problem)
                                  : std::string("unknown problem");
  switch (parser.error) {
    case YAML_MEMORY_ERROR:
      return "yaml: out of memory";
    case YAML_READER_ERROR:
      return "yaml: " + problem;
    case YAML_SCANNER_ERROR:
    case YAML_PARSER_ERROR:
      return LinePrefix(parser.problem_mark) + problem;
    default:
      return "yaml: " + problem;
  }
}

}  // namespace

std::expected<json::Document, std::string> ParseDocument(
    std::string_view bytes) {
  YamlParser parser;
  if (!parser.ok()) {
    return std::unexpected(std::string(kPrefix) + "yaml: out of memory");
  }
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
      bytes.size());
  Builder builder;
  while (!builder.done()) {
    YamlEvent event;
    if (yaml_parser_parse(parser.get(), event.get()) == 0) {
      return std::unexpected(std::string(kPrefix) + ParserError(*parser.get()));
    }
    auto added = builder.Add(*event);
    if (!added) {
      return std::unexpected(std::string(kPrefix) + added.error());
    }
  }
  return builder.Finish();
}

}  // namespace platform::yaml
