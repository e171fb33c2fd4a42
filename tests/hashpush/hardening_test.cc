// Bad input and bad providers, end to end: no hash ever shows on standard
// error, odd files behave like ordinary ones, and a very large file decodes
// within its memory bound.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/private_network.h"
#include "tests/support/provider_process.h"
#include "tests/support/run_binary.h"
#include "tests/support/temp_dir.h"

namespace {

using testsupport::ProviderProcess;
using testsupport::RunResult;
using testsupport::StripLogStamps;

// Well-formed hashes, one sent as written and one as its base64 form.
constexpr std::string_view kPlain =
    "$2a$10$Q9dfS2xpW1mDcW0B8pXyUeOo3l9Qh7Vd0vKsl4mJ2ZbN.c8Ttx2Gq";
constexpr std::string_view kEncoded =
    "$2b$12$Zt5Hq0mC8s1Xo7kW3yLrVe9pN4gA6uD2fJ0iB5hR1wQ7.eK3nS9aO";
// Hashes that fail the form test only in their cost: everything else in
// them is what a real hash would hold.
constexpr std::string_view kBadCost =
    "$2a$99$Hk3Lm9Pq2Rs8Tv4Wx7Yz1Ab5Cd0Ef6Gh.Ij3Kl9Mn2Op8Qr4St7Uv1W";
constexpr std::string_view kBadPrefix =
    "x2a$10$Ab4Cd8Ef2Gh6Ij0Kl4Mn8Op2Qr6St0Uv4Wx8Yz2Ab6Cd0Ef4Gh8Ij2";

std::string Base64(std::string_view in) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v =
        static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16 |
        static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8 |
        static_cast<unsigned char>(in[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      out.push_back(kAlphabet[(v >> shift) & 63]);
    }
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(in[i])) << 16;
    if (i + 1 < in.size()) {
      v |= static_cast<unsigned>(static_cast<unsigned char>(in[i + 1])) << 8;
    }
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

// True when `err` holds any 12 consecutive bytes of `secret`: enough to rule
// out the whole hash, its salt and its digest, and their base64 forms.
bool Leaks(const std::string& err, std::string_view secret) {
  const size_t window = 12;
  for (size_t i = 0; i + window <= secret.size(); ++i) {
    if (err.find(secret.substr(i, window)) != std::string::npos) {
      return true;
    }
  }
  return false;
}

void ExpectNoSecret(const RunResult& r) {
  for (std::string_view secret : {kPlain, kEncoded, kBadCost, kBadPrefix}) {
    EXPECT_FALSE(Leaks(r.err, secret)) << r.err;
    EXPECT_FALSE(Leaks(r.err, Base64(secret))) << r.err;
    // Their tails alone, past the version and cost that messages may name.
    EXPECT_FALSE(Leaks(r.err, secret.substr(7))) << r.err;
  }
}

std::string Entry(std::string_view email, std::string_view hash) {
  return "- email: " + std::string(email) + "\n  hash: \"" + std::string(hash) +
         "\"\n";
}

// Files that are rejected while decoding, each carrying hashes.
TEST(Secrets, RejectedFilesShowNoHash) {
  testsupport::TempDir dir;
  const std::string good =
      Entry("a@x", kPlain) + Entry("b@x", Base64(kEncoded));
  const std::vector<std::string> files = {
      "staticPasswords:\n" + good + Entry("c@x", kBadCost),
      "staticPasswords:\n" + good + Entry("c@x", Base64(kBadCost)),
      "staticPasswords:\n" + good + Entry("c@x", kBadPrefix),
      "staticPasswords:\n" + good +
          Entry("c@x", std::string(kPlain.substr(0, 58))),
      "staticPasswords:\n" + good + "- email: c@x\n  hash: !!binary \"" +
          std::string(kBadCost) + "\"\n",
      "staticPasswords:\n" + good + "- email: c@x\n  hash: [\"" +
          std::string(kPlain) + "\"]\n",
      "staticPasswords:\n" + good + "- email: c@x\n  hash: {\"" +
          std::string(kPlain) + "\": 1}\n",
      "staticPasswords:\n" + good + "- email: c@x\n  hash: \"" +
          std::string(kPlain) + "\n",
      "staticPasswords:\n" + good +
          "- email: c@x\n  hash: " + std::string(kPlain) + ": :\n",
      "staticPasswords:\n" + good + "- email: c@x\n  ? [" +
          std::string(kPlain) + "]\n  : 1\n",
  };
  for (const std::string& yaml : files) {
    SCOPED_TRACE(yaml);
    RunResult r = testsupport::RunHashpush({dir.Write("config.yaml", yaml)});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("error parse config file "), std::string::npos)
        << r.err;
    ExpectNoSecret(r);
  }
}

// Every way a push can fail, with the hashes on the wire.
TEST(Secrets, FailedPushesShowNoHash) {
  REQUIRE_PROVIDER_PORT();
  testsupport::TempDir dir;
  const std::string config =
      dir.Write("config.yaml", "staticPasswords:\n" + Entry("a@x", kPlain) +
                                   Entry("b@x", Base64(kEncoded)));
  RunResult r = testsupport::RunHashpush({config});  // nothing listening
  EXPECT_EQ(r.exit_status, 0);
  ExpectNoSecret(r);

  struct Provider {
    std::string binary;
    std::vector<std::string> args;
  };
  const std::vector<Provider> providers = {
      {testsupport::StandInProviderPath(),
       {"--rule=a@x=error:3:bad hash", "--rule=b@x=not_found"}},
      {testsupport::FaultProviderPath(), {"--mode=drop-during-call"}},
      {testsupport::FaultProviderPath(), {"--mode=http-404"}},
      {testsupport::FaultProviderPath(), {"--mode=bad-reply"}},
      {testsupport::FaultProviderPath(), {"--mode=broken-http2"}},
      {testsupport::FaultProviderPath(), {"--mode=no-grpc-status"}},
  };
  for (const Provider& p : providers) {
    SCOPED_TRACE(p.args[0]);
    auto provider = ProviderProcess::Start(p.binary, p.args);
    ASSERT_NE(provider, nullptr);
    r = testsupport::RunHashpush({config});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(provider->Requests().size() >= 1, true);
    EXPECT_NE(r.err.find("failed update password for \"a@x\": "),
              std::string::npos)
        << r.err;
    ExpectNoSecret(r);
  }
}

// Providers that answer badly: each entry gets exactly one line saying how,
// the run goes on to the next entry and ends with status 0.
TEST(HostileProviders, OneLinePerEntry) {
  REQUIRE_PROVIDER_PORT();
  testsupport::TempDir dir;
  const std::string config =
      dir.Write("config.yaml", "staticPasswords:\n" + Entry("a@x", kPlain) +
                                   Entry("b@x", Base64(kEncoded)));
  struct Case {
    const char* mode;
    std::string error;
  };
  const Case cases[] = {
      {"http-404",
       "rpc error: code = Unimplemented desc = unexpected HTTP status code "
       "received from server: 404 (Not Found); transport: received unexpected "
       "content-type \"text/html\""},
      {"not-grpc",
       "rpc error: code = Unknown desc = transport: received unexpected "
       "content-type \"text/plain\""},
      {"no-grpc-status", "rpc error: code = Unknown desc = "},
      {"bad-reply",
       "rpc error: code = Internal desc = grpc: failed to unmarshal the "
       "received message"},
      {"huge-reply",
       "rpc error: code = ResourceExhausted desc = grpc: received message "
       "larger than max (4194305 vs. 4194304)"},
      {"compressed-reply",
       "rpc error: code = Internal desc = grpc: compressed flag set with "
       "identity or empty encoding"},
      {"broken-http2",
       "rpc error: code = Unavailable desc = error reading from server: "
       "HTTP/2 connection error: PROTOCOL_ERROR"},
      {"drop-during-call",
       "rpc error: code = Unavailable desc = error reading from server: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    auto provider = ProviderProcess::Start(testsupport::FaultProviderPath(),
                                           {std::string("--mode=") + c.mode});
    ASSERT_NE(provider, nullptr);
    RunResult r = testsupport::RunHashpush({config});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(StripLogStamps(r.err),
              "failed update password for \"a@x\": " + c.error + "\n" +
                  "failed update password for \"b@x\": " + c.error + "\n");
    EXPECT_EQ(provider->Requests().size(), 2u);
  }
}

// Text encodings and empty files: UTF-16 in either byte order decodes like
// UTF-8, and a file with no content at all, or only a byte-order mark, is a
// file without entries.
TEST(OddFiles, EncodingsAndEmptyFiles) {
  REQUIRE_PROVIDER_PORT();
  testsupport::TempDir dir;
  const std::string yaml = "staticPasswords:\n" + Entry("\xc3\xa9@x", kPlain);
  auto utf16 = [&yaml](bool big_endian) {
    std::string out = big_endian ? "\xfe\xff" : "\xff\xfe";
    for (size_t i = 0; i < yaml.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(yaml[i]);
      unsigned code = c;
      if (c == 0xc3) {  // the one two-byte character the file holds
        code = 0xc0u | (static_cast<unsigned char>(yaml[++i]) & 0x3fu);
      }
      char hi = static_cast<char>(code >> 8),
           lo = static_cast<char>(code & 0xff);
      out += big_endian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  for (const std::string& file :
       {"\xef\xbb\xbf" + yaml, utf16(false), utf16(true)}) {
    SCOPED_TRACE(file.substr(0, 2));
    auto provider =
        ProviderProcess::Start(testsupport::StandInProviderPath(), {});
    ASSERT_NE(provider, nullptr);
    RunResult r = testsupport::RunHashpush({dir.Write("config.yaml", file)});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> requests = provider->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], "\x0a\x04\xc3\xa9@x\x12\x3c" + std::string(kPlain));
  }
  for (const std::string file :
       {"", "\xef\xbb\xbf", "\xff\xfe", "\xef\xbb\xbf# only a comment\n"}) {
    RunResult r = testsupport::RunHashpush({dir.Write("empty.yaml", file)});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(StripLogStamps(r.err), "no password in config file. Aborting\n");
  }
}

// A configuration piped in through /dev/stdin is pushed like a file.
TEST(OddFiles, ConfigurationFromAPipe) {
  REQUIRE_PROVIDER_PORT();
  auto provider =
      ProviderProcess::Start(testsupport::StandInProviderPath(), {});
  ASSERT_NE(provider, nullptr);
  testsupport::RunOptions options;
  options.stdin_text = "staticPasswords:\n" + Entry("a@x", kPlain) +
                       Entry("b@x", Base64(kEncoded));
  RunResult r = testsupport::RunHashpush({"/dev/stdin"}, options);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> requests = provider->Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1],
            "\x0a\x03"
            "b@x\x12\x3c" +
                std::string(kEncoded));
}

#ifndef HASHPUSH_SANITIZE_BUILD
// A million entries, the last one malformed, so the run decodes everything
// and stops before connecting: the file must fit in three times its size.
TEST(LargeFiles, MillionEntriesWithinThreeTimesTheFileSize) {
  testsupport::TempDir dir;
  const std::string encoded = Base64(kEncoded);
  std::string yaml = "staticPasswords:\n";
  yaml.reserve(200u << 20);
  char email[64];
  for (int i = 0; i < 1000000; ++i) {
    std::snprintf(email, sizeof email, "user%07d@example.com", i);
    yaml += "- email: ";
    yaml += email;
    yaml += "\n  hash: \"";
    yaml += (i % 2 == 0) ? std::string(kPlain) : encoded;
    yaml += "\"\n  username: \"user";
    yaml += std::to_string(i);
    yaml += "\"\n";
  }
  yaml += Entry("last@example.com", kBadCost);
  const std::string path = dir.Write("large.yaml", yaml);
  RunResult r = testsupport::RunHashpush({path});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("malformed bcrypt hash"), std::string::npos) << r.err;
  const long file_kb = static_cast<long>(yaml.size() / 1024);
  EXPECT_LT(r.max_rss_kb, 3 * file_kb) << "file " << file_kb << " KiB";
}
#endif

}  // namespace
