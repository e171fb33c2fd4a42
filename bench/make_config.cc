// make_config: writes the configuration files that the benchmarks feed to
// hashpush, the same bytes for the same arguments on every machine.
//
//   make_config --entries=N [--malformed-last] --yaml=FILE [--lines=FILE]
//
// Entries alternate between a plain hash (even positions) and its base64
// form (odd positions), with e-mail addresses, user names and user ids of
// the shapes a real deployment has. --malformed-last makes the last entry's
// hash fail the bcrypt test, so hashpush decodes the whole file and stops
// before connecting. --lines also writes every well-formed entry as
// "EMAIL<TAB>HASH\n" with the hash decoded, for the yardstick clients,
// which should spend nothing on YAML.

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// Fixed, so two machines benchmark the same file.
constexpr uint64_t kSeed = 0x6861736870757368;  // "hashpush"

constexpr std::string_view kFirstNames[] = {
    "alice", "bruno", "chiara", "dmitri", "elena", "farid",
    "grace", "hiro",  "ines",   "jonas",  "kofi",  "lena",
    "mateo", "nadia", "oskar",  "priya",  "quinn", "rafael",
    "sofia", "tariq", "ursula", "viktor", "wen",   "yusuf"};
constexpr std::string_view kLastNames[] = {
    "anderson", "becker",   "castillo", "dubois", "eriksen",  "fischer",
    "garcia",   "hoffmann", "ivanova",  "jansen", "kowalski", "lindqvist",
    "moreau",   "nakamura", "okafor",   "petrov", "rossi",    "schmidt",
    "tanaka",   "varga",    "weber",    "zhang"};
constexpr std::string_view kDomains[] = {"example.com", "corp.example.org",
                                         "eu.example.net", "staff.example.io"};

// bcrypt's own base64 alphabet, used for the salt and the digest.
constexpr std::string_view kBcryptAlphabet =
    "./ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::string_view kBase64Alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// splitmix64: tiny, and its output is fixed by its definition, unlike the
// standard library's distributions.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

template <size_t N>
std::string_view Pick(Random& random, const std::string_view (&choices)[N]) {
  return choices[random.Below(N)];
}

std::string BcryptHash(Random& random) {
  // Costs vary as in a real user base that was migrated over the years.
  std::string hash = random.Below(4) == 0 ? "$2y$12$" : "$2a$10$";
  for (int i = 0; i < 53; ++i) {
    hash.push_back(kBcryptAlphabet[random.Below(kBcryptAlphabet.size())]);
  }
  return hash;
}

std::string Base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v =
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16 |
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8 |
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(kBase64Alphabet[(v >> 6) & 63]);
    out.push_back(kBase64Alphabet[v & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]))
                 << 16;
    if (rest == 2) {
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    }
    out.push_back(kBase64Alphabet[v >> 18]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Uuid(Random& random) {
  uint64_t high = random.Next();
  uint64_t low = random.Next();
  // Version 4, variant 1, as identity providers generate them.
  high = (high & ~uint64_t{0xF000}) | 0x4000;
  low = (low & ~(uint64_t{3} << 62)) | (uint64_t{2} << 62);
  char text[37];
  std::snprintf(text, sizeof text,
                "%08" PRIx64 "-%04" PRIx64 "-%04" PRIx64 "-%04" PRIx64
                "-%012" PRIx64,
                high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF, low >> 48,
                low & 0xFFFFFFFFFFFF);
  return text;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "make_config: %s\n", why.c_str());
  std::exit(2);
}

FilePtr OpenForWriting(const std::string& path) {
  FilePtr file(std::fopen(path.c_str(), "w"));
  if (file == nullptr) {
    Die("cannot create " + path + ": " + std::strerror(errno));
  }
  return file;
}

void Write(std::FILE* file, std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) {
    Die(std::string("write failed: ") + std::strerror(errno));
  }
}

// fclose reports the errors of the buffered writes that fwrite hid.
void Close(FilePtr file, const std::string& path) {
  if (std::fclose(file.release()) != 0) {
    Die("cannot write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  long long entries = -1;
  bool malformed_last = false;
  std::string yaml_path;
  std::string lines_path;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--entries=")) {
      char* end = nullptr;
      entries = std::strtoll(argv[i] + 10, &end, 10);
      if (*end != '\0' || entries < 1) {
        Die("--entries wants a positive number");
      }
    } else if (arg == "--malformed-last") {
      malformed_last = true;
    } else if (arg.starts_with("--yaml=")) {
      yaml_path = arg.substr(7);
    } else if (arg.starts_with("--lines=")) {
      lines_path = arg.substr(8);
    } else {
      Die("unknown argument \"" + std::string(arg) + "\"");
    }
  }
  if (entries < 1 || yaml_path.empty()) {
    Die("usage: make_config --entries=N [--malformed-last] --yaml=FILE "
        "[--lines=FILE]");
  }

  FilePtr yaml = OpenForWriting(yaml_path);
  FilePtr lines;
  if (!lines_path.empty()) {
    lines = OpenForWriting(lines_path);
  }
  Random random(kSeed);
  Write(yaml.get(),
        "# Generated by bench/make_config; entries alternate plain and base64 "
        "hashes.\n"
        "staticPasswords:\n");
  for (long long i = 0; i < entries; ++i) {
    std::string first(Pick(random, kFirstNames));
    std::string last(Pick(random, kLastNames));
    // The index keeps every e-mail unique, as the provider requires.
    std::string number = std::to_string(i);
    std::string username = first + "." + last + number;
    std::string email = username + "@" + std::string(Pick(random, kDomains));
    std::string hash = BcryptHash(random);
    std::string user_id = Uuid(random);
    bool malformed = malformed_last && i == entries - 1;
    std::string written;
    if (malformed) {
      // Cut short: the bcrypt test refuses anything under 59 bytes.
      written = hash.substr(0, 30);
    } else if (i % 2 == 0) {
      written = hash;
    } else {
      written = Base64(hash);
    }
    Write(yaml.get(), "- email: \"" + email + "\"\n  hash: \"" + written +
                          "\"\n  username: \"" + username + "\"\n  userID: \"" +
                          user_id + "\"\n");
    if (lines != nullptr && !malformed) {
      Write(lines.get(), email + "\t" + hash + "\n");
    }
  }
  Close(std::move(yaml), yaml_path);
  if (lines != nullptr) {
    Close(std::move(lines), lines_path);
  }
  return 0;
}
