/*
 * Checks how YAML text becomes password entries or one exact error text, first by calling
 * DecodeConfig directly and at the end through the built program. Most tests are tables of Case
 * rows handed to RunCases, which decodes each row's text against the shared Env and compares
 * either the entries in order or the whole message. The rows fix which source of a hash wins, how
 * keys fold and repeat, and which of several errors is reported. Two tests stand apart: one builds
 * a heavily aliased document to reach the work limit, the other runs the program and compares its
 * exit status and output.
 */
#include "remote/hashpush/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace hashpush {
namespace {

// A well-formed hash and its base64 form (also wrapped over lines).
const std::string kHash =
    "$2a$10$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
// The hash is 60 bytes, so its base64 form is exactly 80 characters and needs no padding.
const std::string kHashB64 =
    "JDJhJDEwJGFiY2RlZmdoaWprbG1ub3BxcnN0dXVBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWj"
    "AxMjM0";
// The four spaces after the inner line end match the indent of the block scalar this is pasted
// into. Without them the second half would fall outside the scalar; with them YAML strips the
// indent and the value keeps just the line ends, which decoding has to skip.
const std::string kHashB64Wrapped =
    "JDJhJDEwJGFiY2RlZmdoaWprbG1ub3BxcnN0dXVB\n    "
    "QkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWjAxMjM0\n";
// The same hash with cost 03, plain and in base64.
const std::string kCheapHash =
    "$2a$03$abcdefghijklmnopqrstuuABCDEFGHIJKLMNOPQRSTUVWXYZ01234";
// Differs from kHashB64 in the second group of four: "$10" encodes as JDEw and "$03" as JDAz. It
// is valid base64 of a hash whose cost lies below the allowed 4, so the error must come from the
// decoded bytes.
const std::string kCheapHashB64 =
    "JDJhJDAzJGFiY2RlZmdoaWprbG1ub3BxcnN0dXVBQkNERUZHSElKS0xNTk9QUVJTVFVWV1hZWj"
    "AxMjM0";

// The process environment that every case decodes against.
class Env {
 public:
  // Builds an envp-style array over entries_, which is already filled when this body runs. The
  // pointers refer to the strings' own buffers, so entries_ must not change afterwards, and a
  // copied Env would still point into the original.
  Env() {
    // Taken by reference on purpose: data() of a per-iteration copy would dangle as soon as the
    // iteration ended.
    for (std::string& entry : entries_) {
      pointers_.push_back(entry.data());
    }
    // The null pointer marks the end of the array, as in a real process environment; no length is
    // passed along.
    pointers_.push_back(nullptr);
  }
  platform::Environment get() {
    return platform::Environment(pointers_.data());
  }

 private:
  // Several entries are odd by design. DUP occurs twice and the first, good one must be found.
  // "A=B=" followed by the hash is a variable named A whose value starts with "B=", so asking for
  // "A=B" must find nothing. "lower" shows that LOWER does not match it.
  std::vector<std::string> entries_ = {
      "HASH=" + kHash,   "HASH_NL=" + kHash + "\n",
      "B64=" + kHashB64, "EMPTY=",
      "DUP=" + kHash,    "DUP=not a hash",
      "A=B=" + kHash,    "lower=" + kHash,
  };
  std::vector<char*> pointers_;
};

struct Entry {
  std::string email;
  std::string hash;
};

// One table row. An empty error means the text must be accepted and yield exactly these entries,
// possibly none; with a non-empty error the entries are not looked at.
struct Case {
  const char* label;
  std::string yaml;
  std::vector<Entry> entries;  // when accepted
  std::string error;           // when rejected: the whole message
};

// Wraps text in YAML double quotes without escaping, so the text must hold no quote or backslash.
// Quoting matters for values such as a run of '!', which would otherwise be read as a tag.
std::string Q(const std::string& text) { return "\"" + text + "\""; }

// A failed ASSERT returns from this function, so the remaining rows of that table are not run; a
// failed EXPECT lets them continue. SCOPED_TRACE adds the row's label to a failure.
void RunCases(const std::vector<Case>& cases) {
  Env env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto config = DecodeConfig(c.yaml, env.get());
    if (!c.error.empty()) {
      ASSERT_FALSE(config.has_value());
      EXPECT_EQ(config.error(), c.error);
      continue;
    }
    // The streamed config.error() is evaluated only when the assertion fails, which is the one
    // case where an error exists to be read.
    ASSERT_TRUE(config.has_value()) << config.error();
    // Has to stop the row on a mismatch, because the loop below indexes both lists by the same i.
    ASSERT_EQ(config->StaticPasswords.size(), c.entries.size());
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      EXPECT_EQ(config->StaticPasswords[i].Email, c.entries[i].email)
          << "entry " << i;
      EXPECT_EQ(config->StaticPasswords[i].Hash, c.entries[i].hash)
          << "entry " << i;
    }
  }
}

// Rows for accepted hashes. Text that is itself a hash is kept byte for byte, including a trailing
// line end, while base64 text is replaced by what it decodes to. A non-empty hash hides
// hashFromEnv even if that variable is unset; an empty one falls through to it. 59 bytes, one less
// than the usual 60, still pass.
TEST(DecodeConfig, HashSources) {
  RunCases({
      {"plain",
       "staticPasswords:\n- email: a@example.com\n  hash: " + Q(kHash) + "\n",
       {{"a@example.com", kHash}},
       ""},
      {"base64 gives the decoded bytes",
       "staticPasswords:\n- {email: a, hash: " + kHashB64 + "}",
       {{"a", kHash}},
       ""},
      {"base64 over lines",
       "staticPasswords:\n- email: a\n  hash: |\n    " + kHashB64Wrapped,
       {{"a", kHash}},
       ""},
      {"block scalar keeps its line end",
       "staticPasswords:\n- email: a\n  hash: |\n    " + kHash + "\n",
       {{"a", kHash + "\n"}},
       ""},
      {"!!binary",
       "staticPasswords: [{hash: !!binary " + kHashB64 + "}]",
       {{"", kHash}},
       ""},
      {"hash wins over the environment",
       "staticPasswords: [{hash: " + Q(kHash) + ", hashFromEnv: UNSET}]",
       {{"", kHash}},
       ""},
      {"environment",
       "staticPasswords: [{email: e, hashFromEnv: HASH}]",
       {{"e", kHash}},
       ""},
      {"environment keeps a line end",
       "staticPasswords: [{hashFromEnv: HASH_NL}]",
       {{"", kHash + "\n"}},
       ""},
      {"environment in base64",
       "staticPasswords: [{hashFromEnv: B64}]",
       {{"", kHash}},
       ""},
      {"empty hash falls back to the environment",
       "staticPasswords: [{hash: '', hashFromEnv: HASH}]",
       {{"", kHash}},
       ""},
      {"first of a repeated variable",
       "staticPasswords: [{hashFromEnv: DUP}]",
       {{"", kHash}},
       ""},
      {"59 bytes",
       "staticPasswords: [{hash: " + Q(kHash.substr(0, 59)) + "}]",
       {{"", kHash.substr(0, 59)}},
       ""},
      {"two entries in file order",
       "staticPasswords:\n- {email: one, hash: " + Q(kHash) +
           "}\n- {email: two, hash: " + kHashB64 + "}\n",
       {{"one", kHash}, {"two", kHash}},
       ""},
  });
}

// Keys match fields regardless of case and are applied in byte order, not file order. Capitals
// sort before small letters, so EMAIL is applied before email and the latter decides. Likewise
// StaticPasswords with two entries is decoded first and then replaced by the one entry of
// staticPasswords, although that stands earlier in the file. For an identical key repeated in one
// mapping, the last in the file wins.
TEST(DecodeConfig, Keys) {
  const std::string h = Q(kHash);
  RunCases({
      {"folded keys",
       "StaticPasswords: [{EMAIL: a, Hash: " + h + "}]",
       {{"a", kHash}},
       ""},
      {"HashFromEnv",
       "STATICPASSWORDS: [{HASHFROMENV: HASH}]",
       {{"", kHash}},
       ""},
      {"long s folds onto s",
       "\xc5\xbftaticPasswords: [{ha\xc5\xbfh: " + h + "}]",
       {{"", kHash}},
       ""},
      {"the variable name is exact",
       "staticPasswords: [{hashFromEnv: LOWER}]",
       {},
       "error unmarshaling JSON: no password hash provided"},
      {"other keys ignored at both levels",
       "version: 2\nstaticPasswords: [{email: a, hash: " + h +
           ", extra: [1, 2]}]\nmore: {x: 1}",
       {{"a", kHash}},
       ""},
      {"last key in byte order decides",
       "staticPasswords: [{email: lower, EMAIL: upper, hash: " + h + "}]",
       {{"lower", kHash}},
       ""},
      {"a null leaves the field as it was",
       "staticPasswords: [{EMAIL: upper, email: ~, hash: " + h + "}]",
       {{"upper", kHash}},
       ""},
      {"a later list replaces an earlier one",
       "staticPasswords: [{email: b, hash: " + h +
           "}]\nStaticPasswords: [{email: a, hash: " + h +
           "}, {email: a2, hash: " + h + "}]",
       {{"b", kHash}},
       ""},
      {"a null list empties it",
       "StaticPasswords: [{hash: " + h + "}]\nstaticPasswords: ~",
       {},
       ""},
      {"merged defaults",
       "d: &d {hash: " + h +
           ", email: default}\nstaticPasswords:\n"
           "- <<: *d\n  email: mine\n- *d\n",
       {{"mine", kHash}, {"default", kHash}},
       ""},
      {"repeated key in an entry",
       "staticPasswords: [{email: first, hash: " + h + ", email: last}]",
       {{"last", kHash}},
       ""},
      {"quoted digits and words are texts",
       "staticPasswords: [{userID: '123', username: 'yes',"
       " hash: " +
           h + "}]",
       {{"", kHash}},
       ""},
  });
}

// Having no entries is a successful decode with an empty list. Refusing to run on it is left to
// the program, as the last test shows.
TEST(DecodeConfig, NoEntries) {
  RunCases({
      {"empty file", "", {}, ""},
      {"comments only", "# nothing\n", {}, ""},
      {"document marker only", "---\n", {}, ""},
      {"null top level", "~", {}, ""},
      {"no staticPasswords", "other: [1]", {}, ""},
      {"null list", "staticPasswords:", {}, ""},
      {"empty list", "staticPasswords: []", {}, ""},
  });
}

// Type errors and entry failures rank differently. A type error is remembered while decoding goes
// on, and the first one is reported at the end; an entry without a usable hash stops at once. So
// with STATICPASSWORDS: 5 sorted first, a good second list leaves the number error, but a second
// list holding {} gives the missing hash error instead.
TEST(DecodeConfig, TypeErrors) {
  const std::string h = Q(kHash);
  const std::string field = "error unmarshaling JSON: json: cannot unmarshal ";
  RunCases({
      {"top level list",
       "- a",
       {},
       field + "array into Go value of type Config"},
      {"top level text",
       "just text",
       {},
       field + "string into Go value of type Config"},
      {"list is a mapping",
       "staticPasswords: {email: a}",
       {},
       field + "object into Go struct field Config.staticPasswords of type "
               "[]password"},
      {"list is a number",
       "staticPasswords: 5",
       {},
       field + "number into Go struct field Config.staticPasswords of type "
               "[]password"},
      {"element is text",
       "staticPasswords: [abc]",
       {},
       field + "string into Go struct field Config.staticPasswords of type "
               "passwordEntry"},
      {"element is a list",
       "staticPasswords: [[a]]",
       {},
       field + "array into Go struct field Config.staticPasswords of type "
               "passwordEntry"},
      {"element is a bool",
       "staticPasswords: [yes]",
       {},
       field + "bool into Go struct field Config.staticPasswords of type "
               "passwordEntry"},
      {"unquoted digits",
       "staticPasswords: [{userID: 123, hash: " + h + "}]",
       {},
       field +
           "number into Go struct field Config.staticPasswords of type string"},
      {"unquoted yes",
       "staticPasswords: [{username: yes, hash: " + h + "}]",
       {},
       field +
           "bool into Go struct field Config.staticPasswords of type string"},
      {"unquoted off",
       "staticPasswords: [{username: off, hash: " + h + "}]",
       {},
       field +
           "bool into Go struct field Config.staticPasswords of type string"},
      {"hash is a mapping",
       "staticPasswords: [{hash: {a: 1}}]",
       {},
       field +
           "object into Go struct field Config.staticPasswords of type string"},
      {"first in byte order is reported",
       "staticPasswords: [{userID: 1, email: [x]}]",
       {},
       field +
           "array into Go struct field Config.staticPasswords of type string"},
      {"a type error waits for the end",
       "STATICPASSWORDS: 5\nstaticPasswords: [{hash: " + h + "}]",
       {},
       field + "number into Go struct field Config.staticPasswords of type "
               "[]password"},
      {"an entry's failure does not wait",
       "STATICPASSWORDS: 5\nstaticPasswords: [{}]",
       {},
       "error unmarshaling JSON: no password hash provided"},
  });
}

// Which message appears depends on the text. If it starts with '$', its own error stands.
// Otherwise base64 is tried: if it decodes, the decoded bytes are judged, and if not, the error
// for the original text is kept. YWJj decodes to "abc", which is too short. A null list element
// still counts as an entry and lacks a hash.
TEST(DecodeConfig, RejectedHashes) {
  const std::string malformed =
      "error unmarshaling JSON: malformed bcrypt hash: bcrypt: ";
  const std::string none = "error unmarshaling JSON: no password hash provided";
  RunCases({
      {"no keys", "staticPasswords: [{email: a}]", {}, none},
      {"null element", "staticPasswords:\n-\n", {}, none},
      {"empty hash", "staticPasswords: [{hash: ''}]", {}, none},
      {"null hash", "staticPasswords: [{hash: ~}]", {}, none},
      {"unset variable", "staticPasswords: [{hashFromEnv: UNSET}]", {}, none},
      {"empty variable", "staticPasswords: [{hashFromEnv: EMPTY}]", {}, none},
      {"a name holding =", "staticPasswords: [{hashFromEnv: A=B}]", {}, none},
      {"dollar text fails with its own error",
       "staticPasswords: [{hash: " + Q("$3" + kHash.substr(2)) + "}]",
       {},
       malformed + "bcrypt algorithm version '3' requested is newer than "
                   "current version '2'"},
      {"not base64: the first error",
       "staticPasswords: [{hash: hello world}]",
       {},
       malformed + "hash is too short to be a bcrypt hash"},
      {"not base64, long",
       "staticPasswords: [{hash: " + Q(std::string(60, '!')) + "}]",
       {},
       malformed +
           "bcrypt hashes must start with '$', but the hash starts with '!'"},
      {"base64: the decoded bytes' error",
       "staticPasswords: [{hash: " + kCheapHashB64 + "}]",
       {},
       malformed + "cost 3 is outside allowed range (4,31)"},
      {"short base64",
       "staticPasswords: [{hash: YWJj}]",
       {},
       malformed + "hash is too short to be a bcrypt hash"},
      {"line ends only",
       "staticPasswords: [{hash: \"\\n\\r\\n\"}]",
       {},
       malformed + "hash is too short to be a bcrypt hash"},
      {"nothing trimmed",
       "staticPasswords: [{hash: ' " + kHash + "'}]",
       {},
       malformed +
           "bcrypt hashes must start with '$', but the hash starts with ' '"},
      {"cheap plain hash",
       "staticPasswords: [{hash: " + Q(kCheapHash) + "}]",
       {},
       malformed + "cost 3 is outside allowed range (4,31)"},
      {"the first bad entry counts",
       "staticPasswords:\n- {hash: " + Q(kHash) +
           "}\n- {email: b}\n- {hash: x}\n",
       {},
       none},
      {"conversion covers the document first",
       "staticPasswords: [{email: b}]\nlater: .inf\n",
       {},
       "error converting YAML to JSON: yaml: line 2: unsupported value: .inf "
       "has no JSON form"},
  });
}

// The decoder's walk is bounded like the merges: many keys naming one big
// list would otherwise decode every entry once per key.
TEST(DecodeConfig, AliasedListUnderManyKeys) {
  // The entry gets 301 keys: the hash plus 300 that decoding ignores but still has to walk past.
  std::string yaml = "e: &e {hash: " + Q(kHash);
  for (int i = 0; i < 300; ++i) {
    yaml += ", k" + std::to_string(i) + ": 1";
  }
  yaml += "}\nl: &l [*e";
  for (int i = 1; i < 1000; ++i) {
    yaml += ", *e";
  }
  yaml += "]\n";
  // Case variants of the key, each matching the field.
  const std::string key = "staticpasswords";
  // The six low bits of variant choose which letters of "static" become capitals, giving 64
  // distinct spellings. Variant 5 has bits 0 and 2 set and gives "StAticpasswords". Decoding them
  // all would visit 64 × 1000 × 301 keys, about 19 million, from a small file.
  for (int variant = 0; variant < 64; ++variant) {
    std::string k = key;
    for (int bit = 0; bit < 6; ++bit) {
      if ((variant >> bit) & 1) {
        // Subtracting 32 turns an ASCII small letter into its capital, such as 's' (115) into 'S'
        // (83).
        k[static_cast<std::size_t>(bit)] =
            static_cast<char>(k[static_cast<std::size_t>(bit)] - 32);
      }
    }
    yaml += k + ": *l\n";
  }
  Env env;
  auto config = DecodeConfig(yaml, env.get());
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error(),
            "error converting YAML to JSON: yaml: document contains excessive "
            "aliasing");

  // One key over the same list is an ordinary file.
  std::string once = yaml.substr(0, yaml.find("\nstaticpasswords")) +
                     "\nstaticPasswords: *l\n";
  // Variant 0 is all small letters and was appended first, so cutting at its line drops all 64
  // keys and keeps the anchors. What remains is about 301,000 key visits, which must stay under
  // the limit.
  auto ok = DecodeConfig(once, env.get());
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(ok->StaticPasswords.size(), 1000u);
}

// The run's own messages for a bad file, from the built binary.
TEST(DecodeConfig, FatalMessages) {
  testsupport::TempDir dir;
  struct Run {
    const char* label;
    const char* yaml;
    // A leading ":" marks a decoding error, which is printed behind a prefix and the path; other
    // messages are expected as they stand, without the path.
    std::string message;  // after "PATH" when it starts with ":"
  };
  const Run runs[] = {
      {"rejected entry", "staticPasswords: [{email: a}]",
       ": error unmarshaling JSON: no password hash provided"},
      {"bad yaml", "a: b: c",
       ": error converting YAML to JSON: yaml: line 1: mapping values are not "
       "allowed in this "
       "context"},
      {"empty list", "staticPasswords: []",
       "no password in config file. Aborting"},
      {"empty file", "", "no password in config file. Aborting"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.label);
    const std::string path = dir.Write("config.yaml", r.yaml);
    testsupport::RunResult result = testsupport::RunHashpush({path});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.out, "");
    const std::string expected =
        r.message[0] == ':'
            ? "error parse config file " + path + r.message + "\n"
            : r.message + "\n";
    // Log stamps vary from run to run, so they are removed before the whole of standard error is
    // compared; an extra line would fail the test.
    EXPECT_EQ(testsupport::StripLogStamps(result.err), expected);
  }
}

}  // namespace
}  // namespace hashpush
