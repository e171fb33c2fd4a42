// yaml_parse_bare FILE: reads FILE whole, as hashpush does, and pulls every
// libyaml event out of it, deleting each at once. No tree, no conversion,
// no output: the least any YAML-reading program can do with the file, and
// so the floor that hashpush's decode is held against. Exits 1 when the
// file cannot be read or is not YAML.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <yaml.h>

namespace {

// A reading loop with the same shape and allocation as hashpush's, so the
// two differ in what they do with the bytes, not in how they get them.
bool ReadWholeFile(const char* path, std::string* contents) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "yaml_parse_bare: open %s: %s\n", path,
                 std::strerror(errno));
    return false;
  }
  struct stat st {};
  size_t capacity = 64 * 1024;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<size_t>(st.st_size) + 1;
  }
  contents->resize(capacity);
  size_t used = 0;
  for (;;) {
    if (used == contents->size()) {
      contents->resize(contents->size() * 2);
    }
    ssize_t n = read(fd, contents->data() + used, contents->size() - used);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      std::fprintf(stderr, "yaml_parse_bare: read %s: %s\n", path,
                   std::strerror(errno));
      close(fd);
      return false;
    }
    if (n == 0) {
      break;
    }
    used += static_cast<size_t>(n);
  }
  close(fd);
  contents->resize(used);
  return true;
}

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

class YamlEvent {
 public:
  YamlEvent() = default;
  ~YamlEvent() { Reset(); }
  YamlEvent(const YamlEvent&) = delete;
  YamlEvent& operator=(const YamlEvent&) = delete;

  // Fills the event from the parser; the previous one is deleted first.
  bool Parse(yaml_parser_t* parser) {
    Reset();
    filled_ = yaml_parser_parse(parser, &event_) == 1;
    return filled_;
  }
  yaml_event_type_t type() const { return event_.type; }

 private:
  void Reset() {
    if (filled_) {
      yaml_event_delete(&event_);
      filled_ = false;
    }
  }

  yaml_event_t event_{};
  bool filled_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: yaml_parse_bare FILE\n", stderr);
    return 2;
  }
  std::string contents;
  if (!ReadWholeFile(argv[1], &contents)) {
    return 1;
  }
  YamlParser parser;
  if (!parser.ok()) {
    std::fputs("yaml_parse_bare: cannot set up the parser\n", stderr);
    return 1;
  }
  yaml_parser_set_input_string(
      parser.get(), reinterpret_cast<const unsigned char*>(contents.data()),
      contents.size());
  YamlEvent event;
  for (;;) {
    if (!event.Parse(parser.get())) {
      std::fprintf(stderr, "yaml_parse_bare: %s\n",
                   parser.get()->problem != nullptr ? parser.get()->problem
                                                    : "parse error");
      return 1;
    }
    if (event.type() == YAML_STREAM_END_EVENT) {
      return 0;
    }
  }
}
