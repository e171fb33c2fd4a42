/*
 * Backs the in-memory JSON tree with block storage and compares object keys with record field
 * keys. Nodes, child index lists and text bytes are each carved from heap blocks that are appended
 * and never resized, so pointers handed out earlier survive later growth. AddNode yields an index,
 * AddChildren yields uninitialised room for the caller to fill, and Store copies the bytes it is
 * given. Key matching stands apart from the storage and allocates nothing.
 */
#include "remote/platform/json.h"

#include <cstring>

namespace platform::json {
namespace {

// Texts above this get a block of their own, so a big scalar never wastes
// the rest of a shared block.
constexpr std::size_t kArenaBlock = 64 * 1024;
constexpr std::size_t kOwnBlockAbove = kArenaBlock / 8;

// The next code point of `s` from `i` (advanced), or -1 for a byte that does
// not start valid UTF-8.
long NextCodePoint(std::string_view s, std::size_t& i) {
  // The caller must ensure that i is below s.size(). On failure i stays where it was.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  long cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return -1;
  }
  if (s.size() - i < len) {
    return -1;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      return -1;
    }
    // Each continuation byte adds six bits: C5 BF starts as 5, then (5 << 6) | 0x3F gives 0x17F.
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

bool KeyMatches(std::string_view key, std::string_view field_key) {
  if (key == field_key) {
    return true;
  }
  std::size_t i = 0;
  for (char want : field_key) {
    if (i >= key.size()) {
      return false;
    }
    const long cp = NextCodePoint(key, i);
    char got = 0;
    if (cp >= 0 && cp < 0x80) {
      got = static_cast<char>(cp);
    } else if (cp == 0x017F) {  // long s, whose simple fold orbit holds "s"
      got = 's';
    } else if (cp == 0x212A) {  // Kelvin sign, folding onto "k"
      got = 'k';
    } else {
      return false;
    }
    if (AsciiLower(got) != AsciiLower(want)) {
      return false;
    }
  }
  // Bytes left over mean the key is longer, so "names" does not match "name".
  return i == key.size();
}

std::string_view TextArena::Store(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  // This path leaves free_ alone, so the current shared block keeps serving later small texts.
  if (text.size() > kOwnBlockAbove) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(text.size()));
    std::memcpy(blocks_.back().get(), text.data(), text.size());
    return {blocks_.back().get(), text.size()};
  }
  if (text.size() > free_size_) {
    blocks_.push_back(std::make_unique_for_overwrite<char[]>(kArenaBlock));
    free_ = blocks_.back().get();
    free_size_ = kArenaBlock;
  }
  char* at = free_;
  std::memcpy(at, text.data(), text.size());
  free_ += text.size();
  free_size_ -= text.size();
  return {at, text.size()};
}

std::uint32_t* Document::AddChildren(std::size_t count) {
  constexpr std::size_t kBlock = 16 * 1024;
  // More than 2048 indices get an exact-size block. A count of zero takes no room and may return
  // null.
  if (count > kBlock / 8) {
    child_blocks_.push_back(
        std::make_unique_for_overwrite<std::uint32_t[]>(count));
    return child_blocks_.back().get();
  }
  if (count > free_children_size_) {
    child_blocks_.push_back(
        std::make_unique_for_overwrite<std::uint32_t[]>(kBlock));
    free_children_ = child_blocks_.back().get();
    free_children_size_ = kBlock;
  }
  std::uint32_t* at = free_children_;
  free_children_ += count;
  free_children_size_ -= count;
  return at;
}

std::uint32_t Document::AddNode() {
  // True at 0, 4096, 8192 and so on. The block must exist before node() below indexes into it.
  if ((node_count_ & (kBlockNodes - 1)) == 0) {
    blocks_.push_back(std::make_unique_for_overwrite<Node[]>(kBlockNodes));
  }
  // Block memory starts uninitialised, so every field is set here.
  Node& n = node(node_count_);
  n.children = nullptr;
  n.size = 0;
  n.kind = Kind::kNull;
  n.flags = 0;
  return node_count_++;
}

}  // namespace platform::json
