// `quillmesh redact` as a whole program: standard input from a regular file
// or a pipe, standard output to a pipe or a file, inputs past the size of one
// piece, and input that is not UTF-8.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/redaction/redaction.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

const std::string kProgram = QM_CLI_PROGRAM;

// A log of about `bytes` with secrets of every kind, several of them over
// lines, on about every third line: whatever the cuts, many of them fall
// next to a match that must not be cut.
std::string secret_log(std::size_t bytes) {
  const std::vector<std::string> secrets = {
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\n",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83vEi+/=\n-----END RSA PRIVATE KEY-----\n",
      "{\"password\": \"first line\nsecond line\nthird\"}\n",
      "db:\n  secret: |\n    abc\n\n    def\nnext: 1\n",
      "export API_KEY=\nsk-abcdefghijklmnopqrst\n",
      "sent Bearer\nabc.def\n",
      "SUPABASE_KEY=\"a\" {\"token\": \"b\nc\"}\n",
      "connecting to https://user:hunter2@db.example.com:5432/app\n",
      "Cookie:\nsession=abcdef0123456789\n",
      "caf\xc3\xa9 \xe2\x80\x94 naive text\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += i % 3 == 1 ? secrets[(i / 3) % secrets.size()]
                      : "2026-12-16T09:00:00Z INFO request " + std::to_string(i) + " served from shard 3\n";
  }
  return out;
}

// A value open over 700 KB of lines: no cut is possible inside it, more
// than a whole read window of the program.
std::string long_open_value() {
  std::string out = "{\"client_secret\": \"";
  for (int i = 0; out.size() < 700'000; ++i) out += "still inside the value " + std::to_string(i) + "\n";
  return out + "\"}\nafter\n";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class E2eRedact : public qm::testing::SandboxTest {
 protected:
  // Runs `redact` with `input` on standard input from a file or a pipe, and
  // its output to a pipe or a file; the output read back either way.
  qm::testing::RunResult redact(const std::string& input, bool from_file, bool to_file) {
    qm::testing::RunSpec spec;
    spec.deadline = std::chrono::milliseconds(60000);
    const std::string in_path = sandbox.write("in.log", input);
    const std::string out_path = sandbox.path("out.log");
    std::string script = "exec \"$0\" redact";
    if (from_file) script += " < \"$1\"";
    if (to_file) script += " > \"$2\"";
    spec.argv = {"/bin/sh", "-c", script, kProgram, in_path, out_path};
    if (!from_file) spec.stdin_data = input;
    qm::testing::RunResult r = qm::testing::run(spec);
    if (to_file) r.out = read_file(out_path);
    return r;
  }
};

TEST_F(E2eRedact, EveryInputAndOutputGivesTheWholeTextRedacted) {
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"empty", ""},
      {"one line", "token: Bearer abc.def-123\n"},
      {"no final line break", "password=hunter2"},
      {"one piece", secret_log(200'000)},
      // Past two read windows of a file and across a region of a pipe's text.
      {"many pieces", secret_log(2'500'000)},
      {"a value longer than a window", secret_log(600'000) + long_open_value() + secret_log(600'000)},
      {"one long line", std::string(1'500'000, 'a') + " password=hunter2 " + std::string(1'000, 'b')},
  };
  for (const auto& c : cases) {
    const std::string expected = redact_text(c.input);
    if (!c.input.empty() && c.input.size() > 100) {
      ASSERT_NE(expected, c.input) << c.name;
    }
    for (const bool from_file : {true, false}) {
      for (const bool to_file : {true, false}) {
        const auto r = redact(c.input, from_file, to_file);
        const std::string label =
            std::string(c.name) + (from_file ? ", from a file" : ", from a pipe") + (to_file ? ", to a file" : "");
        EXPECT_EQ(r.exit_code, 0) << label << "\n" << r.err;
        EXPECT_EQ(r.err, "") << label;
        EXPECT_TRUE(r.out == expected) << label << ": " << r.out.size() << " bytes, expected " << expected.size();
      }
    }
  }
}

// Input that is not UTF-8, wherever the bad byte stands, fails before a byte
// is written: nothing on standard output, so no unredacted text either.
TEST_F(E2eRedact, InvalidUtf8AnywhereWritesNothing) {
  const std::string log = secret_log(2'000'000);
  struct Case {
    const char* name;
    std::string input;
  };
  const std::vector<Case> cases = {
      {"first byte", "\xff" + log},
      {"in a later piece", log.substr(0, 1'500'000) + "\xc3(" + log.substr(1'500'000)},
      {"a cut sequence at the end", log + "\xe2\x80"},
      {"an overlong form in the middle", log.substr(0, 1'000'000) + "\xc0\xaf" + log.substr(1'000'000)},
      {"a surrogate just past a read", log.substr(0, 1 << 20) + "\xed\xa0\x80" + log.substr(1 << 20)},
      {"small input", "a\xff"},
  };
  for (const auto& c : cases) {
    for (const bool from_file : {true, false}) {
      const auto r = redact(c.input, from_file, false);
      const std::string label = std::string(c.name) + (from_file ? ", from a file" : ", from a pipe");
      EXPECT_EQ(r.exit_code, 1) << label;
      EXPECT_EQ(r.out.size(), 0U) << label;
      EXPECT_EQ(r.err, "redact could not read standard input\n") << label;
    }
  }
}

// A pipe whose writer pauses: the bytes that come before a pause sit at the
// start of a buffer region, at its end, or across regions; whatever was read
// aside while the writer paused is in its place, and the text as a whole is
// redacted. Late bytes that are not UTF-8 still fail the whole input.
TEST_F(E2eRedact, PipeWithPausesGivesTheWholeTextRedacted) {
  constexpr std::size_t kRegion = std::size_t{2} << 20;
  struct Case {
    const char* name;
    std::vector<std::string> parts;  // written with a pause between them
    bool valid = true;
  };
  const std::string log = secret_log(9'500'000);
  const std::vector<Case> cases = {
      {"a few bytes after a pause at a region's start", {log.substr(0, 2 * kRegion), "password=hunter2\n"}},
      {"a few bytes after a pause inside a region", {log.substr(0, 3'000'000), log.substr(3'000'000, 40)}},
      {"a short start, then a long text", {"token=abc ", log.substr(0, 3'000'000)}},
      {"short parts", {"Authorization: Bearer ", "abc.def\n", "Cookie: a=b\n"}},
      {"a text that moves its buffer twice", {log}},
      {"not UTF-8 after a pause", {log.substr(0, 3'000'000), "caf\xc3"}, false},
      {"not UTF-8 late in a long text", {log.substr(0, 8'500'000) + "\xff" + log.substr(8'500'000)}, false},
  };
  for (const auto& c : cases) {
    std::string input;
    std::string feed = "{";
    for (std::size_t i = 0; i < c.parts.size(); ++i) {
      input += c.parts[i];
      const std::string part = sandbox.write("part" + std::to_string(i), c.parts[i]);
      feed += (i > 0 ? " sleep 0.3; cat \"" : " cat \"") + part + "\";";
    }
    feed += " } | exec \"$0\" redact > \"$1\"";
    const std::string out_path = sandbox.path("out.log");
    qm::testing::RunSpec spec;
    spec.deadline = std::chrono::milliseconds(60000);
    spec.argv = {"/bin/sh", "-c", feed, kProgram, out_path};
    const auto r = qm::testing::run(spec);
    const std::string out = read_file(out_path);
    if (c.valid) {
      EXPECT_EQ(r.exit_code, 0) << c.name << "\n" << r.err;
      EXPECT_EQ(r.err, "") << c.name;
      EXPECT_TRUE(out == redact_text(input)) << c.name << ": " << out.size() << " bytes";
    } else {
      EXPECT_EQ(r.exit_code, 1) << c.name;
      EXPECT_EQ(out.size(), 0U) << c.name;
      EXPECT_EQ(r.err, "redact could not read standard input\n") << c.name;
    }
  }
}

// A character of several bytes across each read of the file is one
// character, not an error. The text goes on past the first read (1 MiB) in
// both passes; more of it proves nothing more.
TEST_F(E2eRedact, CharactersAcrossReadsAreValid) {
  for (const std::size_t at : {std::size_t{1} << 20, (std::size_t{1} << 20) - 1, (std::size_t{1} << 20) - 2}) {
    std::string input = secret_log(1'400'000);
    ASSERT_LT(static_cast<unsigned char>(input[at]), 0x80) << at;
    input.insert(at, "\xf0\x9f\x94\x91");
    const auto r = redact(input, true, false);
    EXPECT_EQ(r.exit_code, 0) << at << "\n" << r.err;
    EXPECT_TRUE(r.out == redact_text(input)) << at;
  }
}

}  // namespace
}  // namespace qm::cli
