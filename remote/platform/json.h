// The JSON data model in memory: the tree that the YAML reader builds from a
// document and that the configuration decoder walks. It is compact on
// purpose: a configuration may hold a million entries, so every node is 16
// bytes in blocks that never move, children are index ranges into one pool,
// and all texts live in one arena. A node reached through a YAML alias is the
// node itself, never a copy.

#ifndef REMOTE_PLATFORM_JSON_H_
#define REMOTE_PLATFORM_JSON_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace platform::json {

enum class Kind : std::uint8_t {
  kNull,
  kBool,
  kNumber,
  kString,
  kArray,
  kObject
};

// The word a type error uses for a value of `kind`: "null", "bool",
// "number", "string", "array" or "object".
std::string_view KindName(Kind kind);

// Whether an object key selects a record field whose key is `field_key`:
// equal bytes, or equal under Unicode simple case folding. `field_key` must
// be ASCII, as every key of our records is; then folding means ASCII case
// plus U+017F (long s) for "s" and U+212A (Kelvin sign) for "k".
bool KeyMatches(std::string_view key, std::string_view field_key);

// Append-only text storage. The bytes of every stored text stay where they
// are for the arena's life, moves of the arena included, so views into it
// may be kept by whoever keeps the arena.
class TextArena {
 public:
  TextArena() = default;
  TextArena(TextArena&&) noexcept = default;
  TextArena& operator=(TextArena&&) noexcept = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;

  // A copy of `text` that lives as long as the arena.
  std::string_view Store(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;  // unused tail of the newest small-text block
  std::size_t free_size_ = 0;
};

// One value of the tree. Scalars point into the arena; arrays and objects
// point to their children's node indices (an object's hold key and value in
// turn). Reserved for the reader and the document.
struct Node {
  union {
    const char* text;  // kString, kNumber, kBool: the scalar as written
    const std::uint32_t* children;  // kArray, kObject
  };
  std::uint32_t size;  // text bytes, array elements or object members
  Kind kind;
  std::uint8_t flags;  // the reader's notes on a scalar, see yaml.cc
};
static_assert(sizeof(Node) == 16);

class Document;

// A view of one node of a document; it must not outlive the document.
class Value {
 public:
  Value(const Document* doc, std::uint32_t index) : doc_(doc), index_(index) {}

  Kind kind() const;
  // The text of a string; only for kString.
  std::string_view text() const;
  // Elements of an array or members of an object; 0 for a scalar.
  std::size_t size() const;
  // The i-th element of an array.
  Value element(std::size_t i) const;
  // The key and value of an object's i-th member. Members come in byte order
  // of their keys, each key once (the value written last for it).
  std::string_view key(std::size_t i) const;
  Value member(std::size_t i) const;

 private:
  const Node& node() const;

  const Document* doc_;
  std::uint32_t index_;
};

// A whole tree with its texts. Move-only; nodes and child lists never move,
// so a Value stays good for the document's life. Built only by the YAML
// reader.
class Document {
 public:
  Document() = default;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Value root() const { return Value(this, root_); }

  // Work the decoder may still spend walking the tree (visits of elements
  // and members) before the document counts as an alias bomb.
  std::uint64_t work_left() const { return work_left_; }

  // Hands the texts over. Values keep pointing into them, so the caller must
  // keep the arena while it uses the document; texts it stores there itself
  // then share the arena's lifetime.
  TextArena& texts() { return texts_; }

  // The reader's interface.
  static constexpr std::size_t kBlockShift = 12;
  static constexpr std::uint32_t kBlockNodes = 1u << kBlockShift;
  std::uint32_t node_count() const { return node_count_; }
  Node& node(std::uint32_t i) {
    return blocks_[i >> kBlockShift][i & (kBlockNodes - 1)];
  }
  const Node& node(std::uint32_t i) const {
    return blocks_[i >> kBlockShift][i & (kBlockNodes - 1)];
  }
  // A new node, default null; its index. The reader keeps the count below
  // 2^32 - 1.
  std::uint32_t AddNode();
  // Room for `count` child indices, for the document's life.
  std::uint32_t* AddChildren(std::size_t count);
  void set_root(std::uint32_t index) { root_ = index; }
  void set_work_left(std::uint64_t work) { work_left_ = work; }

 private:
  // Fixed-size blocks rather than one vector: growing a vector of millions
  // of nodes would briefly hold the old and the new copy.
  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::uint32_t node_count_ = 0;
  // Child lists are carved from blocks too, so no list ever moves and no
  // growing buffer is copied; a long list gets a block of its own.
  std::vector<std::unique_ptr<std::uint32_t[]>> child_blocks_;
  std::uint32_t* free_children_ = nullptr;
  std::size_t free_children_size_ = 0;
  TextArena texts_;
  std::uint32_t root_ = 0;
  std::uint64_t work_left_ = 0;
};

inline const Node& Value::node() const { return doc_->node(index_); }
inline Kind Value::kind() const { return node().kind; }
inline std::string_view Value::text() const {
  return {node().text, node().size};
}
inline std::size_t Value::size() const {
  const Node& n = node();
  return n.kind == Kind::kArray || n.kind == Kind::kObject ? n.size : 0;
}
inline Value Value::element(std::size_t i) const {
  return Value(doc_, node().children[i]);
}
inline std::string_view Value::key(std::size_t i) const {
  const Node& k = doc_->node(node().children[2 * i]);
  return {k.text, k.size};
}
inline Value Value::member(std::size_t i) const {
  return Value(doc_, node().children[2 * i + 1]);
}

}  // namespace platform::json

#endif  // REMOTE_PLATFORM_JSON_H_
