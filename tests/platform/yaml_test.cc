/*
 * Feeds small YAML texts to ParseDocument and checks what comes back: the kinds, keys and texts of
 * the resulting JSON tree, or the error message. The two lookup helpers read an object by index,
 * so the tests see its members in the order they are stored. Most tests loop over a table and put
 * the row into a SCOPED_TRACE, which makes a failure name its row. An ASSERT guards each result
 * before its tree or error is read, and a failed one ends the whole test, so the rows after it do
 * not run.
 */
#include "remote/platform/yaml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::yaml {
namespace {

using json::Kind;
using json::Value;

// The tables leave this prefix out and the checks put it back in front. It is wrapped in a
// std::string there, because a string_view cannot be joined to a C string with +.
constexpr std::string_view kPrefix = "error converting YAML to JSON: ";

// The keys of an object, in stored order.
std::vector<std::string> Keys(const Value& object) {
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < object.size(); ++i) {
    // emplace_back constructs the std::string in place, which also works from a string_view;
    // push_back would need an implicit conversion that does not exist.
    keys.emplace_back(object.key(i));
  }
  return keys;
}

// The member `key` of `object`, if it has one.
std::optional<Value> Member(const Value& object, std::string_view key) {
  // A plain scan from the front, so the lookup does not depend on the keys being sorted, which is
  // itself under test. If a key were stored twice, the first one would be returned.
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object.key(i) == key) {
      return object.member(i);
    }
  }
  return std::nullopt;
}

// "v: SCALAR" and what "v" becomes: its kind and, for a text, its bytes.
TEST(ParseDocument, ScalarKinds) {
  struct Case {
    const char* scalar;
    Kind kind;
    const char* text;  // for kString
  };
  // Untagged rows show how close spellings part ways. 1e400 overflows a double and stays a text,
  // while 1e-400 underflows and is still a number. The long hex value needs more than 64 bits and
  // also stays a text, but 18446744073709551615, which is 2^64 - 1, just fits. An underscore may
  // follow a digit or a point, yet "_1" is a text. Quotes and block styles make a text of
  // something that would otherwise be a number or a boolean, unless a tag such as !!int asks for
  // the value.
  const Case cases[] = {
      {"", Kind::kNull, ""},
      {"~", Kind::kNull, ""},
      {"null", Kind::kNull, ""},
      {"NULL", Kind::kNull, ""},
      {"nULL", Kind::kString, "nULL"},
      {"y", Kind::kBool, ""},
      {"Yes", Kind::kBool, ""},
      {"ON", Kind::kBool, ""},
      {"n", Kind::kBool, ""},
      {"off", Kind::kBool, ""},
      {"FALSE", Kind::kBool, ""},
      {"yEs", Kind::kString, "yEs"},
      {"0", Kind::kNumber, ""},
      {"-12", Kind::kNumber, ""},
      {"+12", Kind::kNumber, ""},
      {"1_000", Kind::kNumber, ""},
      {"1__0_", Kind::kNumber, ""},
      {"_1", Kind::kString, "_1"},
      {"0x1F", Kind::kNumber, ""},
      {"0X1f", Kind::kNumber, ""},
      {"-0x1F", Kind::kNumber, ""},
      {"0o17", Kind::kNumber, ""},
      {"0O17", Kind::kNumber, ""},
      {"0b101", Kind::kNumber, ""},
      {"0B1", Kind::kNumber, ""},
      {"017", Kind::kNumber, ""},
      {"08", Kind::kNumber, ""},  // not octal, but a float
      {"0x", Kind::kString, "0x"},
      {"0b2", Kind::kString, "0b2"},
      {"0xFFFFFFFFFFFFFFFFF", Kind::kString, "0xFFFFFFFFFFFFFFFFF"},
      {"18446744073709551615", Kind::kNumber, ""},
      {"1.5", Kind::kNumber, ""},
      {"1.", Kind::kNumber, ""},
      {".5", Kind::kNumber, ""},
      {"-.5", Kind::kNumber, ""},
      {"._5", Kind::kNumber, ""},
      {"+1.5e+3", Kind::kNumber, ""},
      {"1E-5", Kind::kNumber, ""},
      {"1e-400", Kind::kNumber, ""},
      {"1e400", Kind::kString, "1e400"},
      {"1e", Kind::kString, "1e"},
      {"1.5.5", Kind::kString, "1.5.5"},
      {".", Kind::kString, "."},
      {"+", Kind::kString, "+"},
      {".Nan", Kind::kString, ".Nan"},
      {"2001-12-14", Kind::kString, "2001-12-14"},
      {"12:30:00", Kind::kString, "12:30:00"},
      {"<<", Kind::kString, "<<"},
      {"'12'", Kind::kString, "12"},
      {"\"true\"", Kind::kString, "true"},
      {"\"\"", Kind::kString, ""},
      {"|\n  12\n", Kind::kString, "12\n"},
      {"|-\n  12\n", Kind::kString, "12"},
      {">\n  a\n  b\n", Kind::kString, "a b\n"},
      {"!!str 12", Kind::kString, "12"},
      {"!!str ~", Kind::kString, "~"},
      {"!!int 12", Kind::kNumber, ""},
      {"!!int '0x1F'", Kind::kNumber, ""},
      {"!<tag:yaml.org,2002:int> 7", Kind::kNumber, ""},
      {"!!float 12", Kind::kNumber, ""},
      {"!!bool yes", Kind::kBool, ""},
      {"!!null ~", Kind::kNull, ""},
      {"!!null ''", Kind::kNull, ""},
      {"!!timestamp 2001-12-14", Kind::kString, "2001-12-14"},
      {"!!timestamp 2001-12-14t21:59:43.10-05:00", Kind::kString,
       "2001-12-14t21:59:43.10-05:00"},
      {"!!timestamp '2001-1-2 3:04:05 Z'", Kind::kString, "2001-1-2 3:04:05 Z"},
      {"!!binary YWJj", Kind::kString, "abc"},
      {"!!binary |\n  YW\n  Jj\n", Kind::kString, "abc"},
      {"! 12", Kind::kString, "12"},
      {"!foo true", Kind::kString, "true"},
      {"!!map 12", Kind::kString, "12"},
      {"!!merge x", Kind::kString, "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scalar);
    // The scalar is the last thing in the document, so the empty row becomes "v: " with no value,
    // and the block scalar rows can bring their own line breaks and indentation.
    auto doc = ParseDocument(std::string("v: ") + c.scalar);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto v = Member(doc->root(), "v");
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->kind(), c.kind);
    // Only text rows have bytes to compare. For the others the kind is the whole expectation, so
    // the number rows do not check which number was read.
    if (c.kind == Kind::kString) {
      EXPECT_EQ(v->text(), c.text);
    }
  }
}

// Documents that fail the conversion, with the whole message.
TEST(ParseDocument, ConversionFailures) {
  struct Case {
    const char* yaml;
    const char* error;  // after the prefix
  };
  const Case cases[] = {
      {"v: !!int abc", "yaml: line 1: cannot decode !!str `abc` as a !!int"},
      {"v: !!int 1.5", "yaml: line 1: cannot decode !!float `1.5` as a !!int"},
      {"v: !!float yes",
       "yaml: line 1: cannot decode !!bool `yes` as a !!float"},
      {"v: !!bool 1", "yaml: line 1: cannot decode !!int `1` as a !!bool"},
      {"v: !!null x", "yaml: line 1: cannot decode !!str `x` as a !!null"},
      {"v: !!timestamp 2001-13",
       "yaml: line 1: cannot decode !!str `2001-13` as a !!timestamp"},
      {"v: !!binary YQ",
       "yaml: line 1: cannot decode !!binary: illegal base64 data at input "
       "byte 2"},
      {"a:\n  b: .nan",
       "yaml: line 2: unsupported value: .nan has no JSON form"},
      {"a: [1, -.INF]",
       "yaml: line 1: unsupported value: -.INF has no JSON form"},
      {"a: !!float +.inf",
       "yaml: line 1: unsupported value: +.inf has no JSON form"},
      {"? &n .inf\n: 1\nb: *n",
       "yaml: line 3: unsupported value: .inf has no JSON form"},
      {"~: x", "yaml: line 1: invalid map key: null"},
      {"? \n: x", "yaml: line 1: invalid map key: null"},
      {"? [a]\n: x", "yaml: line 1: invalid map key: a sequence"},
      {"? {a: 1}\n: x", "yaml: line 1: invalid map key: a mapping"},
      {"a: &m {x: 1}\n*m : y", "yaml: line 2: invalid map key: a mapping"},
      {"9223372036854775808: x",
       "yaml: line 1: invalid map key: 9223372036854775808 is out of range for "
       "a signed integer"},
      {"18446744073709551615: x",
       "yaml: line 1: invalid map key: 18446744073709551615 is out of range "
       "for a signed integer"},
      {"0x8000000000000000: x",
       "yaml: line 1: invalid map key: 0x8000000000000000 is out of range for "
       "a signed integer"},
      {"m: {<<: 1}",
       "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"m: {<<: }",
       "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"m: {<<: [{a: 1}, 2]}",
       "yaml: line 1: map merge requires map or sequence of maps as the value"},
      {"a: &a [*a]", "yaml: line 1: anchor 'a' value contains itself"},
      {"a: &a {b: {c: *a}}", "yaml: line 1: anchor 'a' value contains itself"},
      {"a: *nowhere", "yaml: line 1: unknown anchor 'nowhere' referenced"},
      {"a: b: c",
       "yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\n  b: 2\n",
       "yaml: line 2: mapping values are not allowed in this context"},
      {"a: [1,\n", "yaml: line 2: did not find expected node content"},
      {"a: \"\xff\"", "yaml: invalid leading UTF-8 octet"},
      {"ignored: [1, .nan]\nstaticPasswords: []",
       "yaml: line 1: unsupported value: .nan has no JSON form"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = ParseDocument(c.yaml);
    ASSERT_FALSE(doc.has_value());
    // The full string is compared, so a change to the wording, the line number or the prefix fails
    // here.
    EXPECT_EQ(doc.error(), std::string(kPrefix) + c.error);
  }
}

// Keys are stored in byte order, each once, with the value written last; a
// number or boolean key matches no field and is left out; a key that only
// looks special stays a text.
TEST(ParseDocument, Keys) {
  struct Case {
    const char* yaml;
    std::vector<std::string> keys;
  };
  // Byte order puts capitals first: "B" (0x42) comes before "a" (0x61), and "userID" before
  // "username" because "I" sorts below "n". Integer keys are dropped only if they fit a signed
  // 64-bit integer, which both extremes here do. 18446744073709551616 is 2^64, too big for any
  // 64-bit integer, so it is a float and is dropped too, whereas 2^64 - 1 is an error in the
  // failure table. 1e400 is a text, and so remains a key.
  const Case cases[] = {
      {"b: 1\na: 2\n", {"a", "b"}},
      {"b: 1\nB: 2\na: 3\nA: 4\n", {"A", "B", "a", "b"}},
      {"userID: 1\nusername: 2\n", {"userID", "username"}},
      {"1: a\ntrue: b\n1.5: c\n.nan: d\n1e400: e\ns: f\n", {"1e400", "s"}},
      {"9223372036854775807: a\n-9223372036854775808: b\n18446744073709551616: "
       "c\n",
       {}},
      {"'9223372036854775808': a\n'~': b\n", {"9223372036854775808", "~"}},
      {"'<<': 1\n", {"<<"}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto doc = ParseDocument(c.yaml);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(Keys(doc->root()), c.keys);
  }

  // The list of keys cannot show which of two duplicates won, so this document also has its value
  // read.
  auto doc = ParseDocument("a: first\nb: x\na: last\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  EXPECT_EQ(Keys(doc->root()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Member(doc->root(), "a")->text(), "last");
}

// Each case's mapping "m", member by member (key=value, values texts).
TEST(ParseDocument, MergeKeys) {
  struct Case {
    const char* label;
    const char* yaml;
    std::vector<std::string> members;
  };
  // Members are written in document order, and a merge writes its keys at its own place. In the
  // first row a=m is stored, the merge overwrites it with a=d and adds b=d and c=d, then b=m
  // replaces b=d. Within one list the order of precedence is reversed: [*x, *y] keeps a=x, while
  // two separate merge keys for x and y end with a=y.
  const Case cases[] = {
      {"before the merge gives way, after it wins",
       "d: &d {a: d, b: d, c: d}\n"
       "m: {a: m, <<: *d, b: m}",
       {"a=d", "b=m", "c=d"}},
      {"earlier mappings of a list win",
       "x: &x {a: x}\ny: &y {a: y, b: y}\n"
       "m: {<<: [*x, *y]}",
       {"a=x", "b=y"}},
      {"inline mapping", "m: {<<: {a: i}, b: m}", {"a=i", "b=m"}},
      {"merged mapping had merged itself",
       "d: &d {a: d}\ne: &e {<<: *d, b: e}\n"
       "m: {<<: *e}",
       {"a=d", "b=e"}},
      {"two merge keys, each at its place",
       "x: &x {a: x}\ny: &y {a: y}\n"
       "m: {<<: *x, <<: *y}",
       {"a=y"}},
      {"tagged merge key", "m: {!!merge any: {a: t}}", {"a=t"}},
      {"empty list", "m: {<<: [], a: m}", {"a=m"}},
      {"block style", "d: &d\n  a: d\nm:\n  <<: *d\n  b: m\n", {"a=d", "b=m"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = ParseDocument(c.yaml);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    auto m = Member(doc->root(), "m");
    ASSERT_TRUE(m.has_value());
    // Flattening the mapping to "key=value" strings lets one comparison check the keys, the
    // values, their order and that nothing extra was merged in. It works because the values in
    // these mappings are texts.
    std::vector<std::string> members;
    for (std::size_t i = 0; i < m->size(); ++i) {
      members.push_back(std::string(m->key(i)) + "=" +
                        std::string(m->member(i).text()));
    }
    EXPECT_EQ(members, c.members);
  }
}

TEST(ParseDocument, Aliases) {
  // An alias is the node it names; the latest anchor of a name counts.
  auto doc =
      ParseDocument("a: &x one\nb: &x [two]\nc: *x\nd: &s text\ne: *s\n");
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const Value c = *Member(doc->root(), "c");
  // The kind alone tells the two anchors apart: the first &x is a text and the second a list. It
  // has to hold before element 0 is read.
  ASSERT_EQ(c.kind(), Kind::kArray);
  EXPECT_EQ(c.element(0).text(), "two");
  EXPECT_EQ(Member(doc->root(), "e")->text(), "text");
}

TEST(ParseDocument, Documents) {
  struct Case {
    const char* label;
    std::string yaml;
    Kind root;
  };
  // Input without content is not an error but a null root. The UTF-16 rows give their length, 10
  // bytes for a two-byte mark and four two-byte characters, because the string would otherwise end
  // at its first zero byte. Literals are split after a mark followed by "a", since "a" is a hex
  // digit and would be taken into the escape before it.
  const Case cases[] = {
      {"empty", "", Kind::kNull},
      {"comments only", "# one\n# two\n", Kind::kNull},
      {"marker only", "---\n", Kind::kNull},
      {"marker and end", "---\n...\n", Kind::kNull},
      {"scalar", "--- 5", Kind::kNumber},
      {"list", "- a", Kind::kArray},
      // A bad second document is never read.
      {"second document", "a: 1\n---\nb: [\n", Kind::kObject},
      {"after end marker", "a: 1\n...\n: : [\n", Kind::kObject},
      {"utf-8 byte-order mark",
       "\xef\xbb\xbf"
       "a: 1\n",
       Kind::kObject},
      {"utf-16le",
       std::string("\xff\xfe"
                   "a\0:\0 \0b\0",
                   10),
       Kind::kObject},
      {"utf-16be", std::string("\xfe\xff\0a\0:\0 \0b", 10), Kind::kObject},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto doc = ParseDocument(c.yaml);
    ASSERT_TRUE(doc.has_value()) << doc.error();
    EXPECT_EQ(doc->root().kind(), c.root);
  }
  // The rows above check only the root's kind. Here the value is U+00E9, stored as e9 00 in
  // little-endian order, and it must come out as the two UTF-8 bytes c3 a9.
  auto utf16 =
      ParseDocument(std::string("\xff\xfe"
                                "a\0:\0 \0\xe9\0",
                                10));
  ASSERT_TRUE(utf16.has_value()) << utf16.error();
  EXPECT_EQ(Member(utf16->root(), "a")->text(), "\xc3\xa9");
}

// Compact block sequences, "- - - x": libyaml handles block nesting in
// linear time, while deep flow nesting costs it quadratic time of its own.
std::string Nested(std::size_t depth) {
  // Nested(2) is "- - x": two sequences around one scalar. The scalar adds no level, which is why
  // a depth of exactly kMaxDepth passes below.
  std::string yaml;
  for (std::size_t i = 0; i < depth; ++i) {
    yaml += "- ";
  }
  return yaml + "x\n";
}

// Deep nesting is refused before it could hurt, at exactly the documented
// depth; building, merging and freeing never recurse, so the limit is ours.
TEST(ParseDocument, NestingLimit) {
  EXPECT_TRUE(ParseDocument(Nested(kMaxDepth)).has_value());
  auto deep = ParseDocument(Nested(kMaxDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(),
            std::string(kPrefix) + "yaml: line 1: exceeded max depth of 10000");

  // A mapping, sequences, and a mapping one level too deep.
  std::string maps = "a:\n" + Nested(kMaxDepth - 1);
  // The text ends in "x" and a newline, so size() - 2 is the position of the "x". Putting a
  // mapping there gives 1 outer mapping, kMaxDepth - 1 sequences and 1 inner mapping, which is
  // kMaxDepth + 1 levels.
  maps.replace(maps.size() - 2, 1, "{b: 1}");
  auto deep_map = ParseDocument(maps);
  ASSERT_FALSE(deep_map.has_value());
  EXPECT_NE(deep_map.error().find("exceeded max depth of 10000"),
            std::string::npos);

  // Flow collections have a bound of their own, before libyaml's cost grows.
  auto flow = [](std::size_t depth) {
    // flow(2) is "[[]]", with the innermost list empty, so the depth equals the number of opening
    // brackets.
    return std::string(depth, '[') + std::string(depth, ']') + "\n";
  };
  EXPECT_TRUE(ParseDocument(flow(kMaxFlowDepth)).has_value());
  auto deep_flow = ParseDocument(flow(kMaxFlowDepth + 1));
  ASSERT_FALSE(deep_flow.has_value());
  EXPECT_EQ(
      deep_flow.error(),
      std::string(kPrefix) + "yaml: line 1: exceeded max flow depth of 1000");
  // Block levels around flow ones count towards the general bound only.
  std::string mixed;
  // With the limits of 10000 and 1000 this writes 9000 block levels, and the 1000 flow levels
  // added below bring the total to exactly the general bound. It would fail if block levels were
  // also counted as flow levels.
  for (std::size_t i = 0; i < kMaxDepth - kMaxFlowDepth; ++i) {
    mixed += "- ";
  }
  EXPECT_TRUE(ParseDocument(mixed + flow(kMaxFlowDepth)).has_value());
}

// Aliases never copy, so the classic exponential document is small in
// memory; merges do copy keys, and a document that makes them explode is
// refused.
TEST(ParseDocument, AliasBombs) {
  // Each list names the one before it ten times, so a1 stands for 100 scalars and a29 for 10^30.
  // Parsing can finish only if an alias shares its node instead of expanding it.
  std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 30; ++i) {
    laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) {
      laughs += (j != 0 ? ", *a" : "*a") + std::to_string(i - 1);
    }
    laughs += "]\n";
  }
  auto doc = ParseDocument(laughs);
  ASSERT_TRUE(doc.has_value()) << doc.error();

  // 2,000 keys merged into each of 2,000 mappings: 4 million copies from a
  // 30 kB document.
  std::string merges = "d: &d {";
  // The keys k0 to k1999 are all different, so no merged key replaces another and each mapping in
  // the list would hold all 2,000.
  for (int i = 0; i < 2000; ++i) {
    merges += (i != 0 ? ", k" : "k") + std::to_string(i) + ": 1";
  }
  merges += "}\nl:\n";
  for (int i = 0; i < 2000; ++i) {
    merges += "- <<: *d\n";
  }
  auto bomb = ParseDocument(merges);
  ASSERT_FALSE(bomb.has_value());
  EXPECT_EQ(bomb.error(), std::string(kPrefix) +
                              "yaml: document contains excessive aliasing");

  // The same merges with a tenth of the copies are fine.
  std::string fine = "d: &d {";
  // 200 keys in 2,000 mappings make 400,000 copies. The number of aliases is the same as before,
  // so it is the copied keys that decide, not how often the anchor is used.
  for (int i = 0; i < 200; ++i) {
    fine += (i != 0 ? ", k" : "k") + std::to_string(i) + ": 1";
  }
  fine += "}\nl:\n";
  for (int i = 0; i < 2000; ++i) {
    fine += "- <<: *d\n";
  }
  EXPECT_TRUE(ParseDocument(fine).has_value());
}

}  // namespace
}  // namespace platform::yaml
