// bench_stats: the order statistics that bench/run's table is made of, so
// the suite needs no scripting language beyond bash and awk.
//
//   bench_stats hyperfine FILE.json   one line per command name in
//                                     hyperfine's JSON export, the times of
//                                     every result of that name pooled:
//                                     NAME MEDIAN Q1 Q3 MIN MAX N
//   bench_stats numbers               the same figures, without NAME, for the
//                                     whitespace-separated numbers on stdin
//
// Quartiles interpolate between the closest ranks, so they are defined for
// any number of runs and stay inside the values measured.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "bench_stats: %s\n", why.c_str());
  std::exit(2);
}

double Quantile(const std::vector<double>& sorted, double q) {
  double position = q * static_cast<double>(sorted.size() - 1);
  size_t below = static_cast<size_t>(position);
  if (below + 1 >= sorted.size()) {
    return sorted.back();
  }
  double fraction = position - static_cast<double>(below);
  return sorted[below] + fraction * (sorted[below + 1] - sorted[below]);
}

void PrintFigures(std::vector<double> values) {
  if (values.empty()) {
    Die("no values");
  }
  std::sort(values.begin(), values.end());
  std::printf("%.9g %.9g %.9g %.9g %.9g %zu\n", Quantile(values, 0.5),
              Quantile(values, 0.25), Quantile(values, 0.75), values.front(),
              values.back(), values.size());
}

std::string ReadAll(std::FILE* file) {
  std::string text;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
  }
  return text;
}

// Hyperfine's export is regular enough that finding each "command" string
// and the "times" array after it is all the JSON reading needed.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool SkipPast(std::string_view token) {
    size_t at = text_.find(token, pos_);
    if (at == std::string_view::npos) {
      return false;
    }
    pos_ = at + token.size();
    return true;
  }

  void SkipSpace() {
    while (pos_ < text_.size() &&
           std::strchr(" \t\r\n", text_[pos_]) != nullptr) {
      ++pos_;
    }
  }

  // A JSON string at the cursor; escapes are kept as a backslash and the
  // escaped character, enough for the command names bench/run gives.
  std::string String() {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '"') {
      Die("expected a string in the JSON");
    }
    ++pos_;
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
        ++pos_;
      }
      out.push_back(text_[pos_++]);
    }
    ++pos_;
    return out;
  }

  std::vector<double> NumberArray() {
    SkipSpace();
    if (pos_ >= text_.size() || text_[pos_] != '[') {
      Die("expected an array in the JSON");
    }
    ++pos_;
    std::vector<double> values;
    for (;;) {
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ']') {
        ++pos_;
        return values;
      }
      std::string number;
      while (pos_ < text_.size() &&
             std::strchr("0123456789+-.eE", text_[pos_]) != nullptr) {
        number.push_back(text_[pos_++]);
      }
      if (number.empty()) {
        Die("expected a number in the JSON");
      }
      values.push_back(std::strtod(number.c_str(), nullptr));
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
      }
    }
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

void Hyperfine(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) {
    Die(std::string("cannot open ") + path + ": " + std::strerror(errno));
  }
  std::string text = ReadAll(file);
  std::fclose(file);
  Scanner scanner(text);
  // bench/run lists each command several times, interleaved with the one it
  // is compared with, so that a slow minute on the machine hits both; the
  // blocks of one name are one sample again here. Names keep their order.
  std::vector<std::pair<std::string, std::vector<double>>> pooled;
  while (scanner.SkipPast("\"command\"")) {
    scanner.SkipPast(":");
    std::string name = scanner.String();
    if (!scanner.SkipPast("\"times\"")) {
      Die("no times for " + name);
    }
    scanner.SkipPast(":");
    std::vector<double> times = scanner.NumberArray();
    auto it = std::find_if(
        pooled.begin(), pooled.end(),
        [&name](const auto& entry) { return entry.first == name; });
    if (it == pooled.end()) {
      pooled.emplace_back(name, std::move(times));
    } else {
      it->second.insert(it->second.end(), times.begin(), times.end());
    }
  }
  if (pooled.empty()) {
    Die(std::string("no results in ") + path);
  }
  for (auto& [name, times] : pooled) {
    std::printf("%s ", name.c_str());
    PrintFigures(std::move(times));
  }
}

void Numbers() {
  std::string text = ReadAll(stdin);
  std::vector<double> values;
  const char* p = text.c_str();
  for (;;) {
    char* end = nullptr;
    double v = std::strtod(p, &end);
    if (end == p) {
      break;
    }
    values.push_back(v);
    p = end;
  }
  PrintFigures(std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "hyperfine") {
    Hyperfine(argv[2]);
    return 0;
  }
  if (argc == 2 && std::string_view(argv[1]) == "numbers") {
    Numbers();
    return 0;
  }
  Die("usage: bench_stats hyperfine FILE.json | bench_stats numbers < VALUES");
}
