// `redact_text` skips most of the text with byte scans before the regex engine
// runs. These tests hold it to the plain meaning of the rule table: each
// pattern searched with PCRE2 from left to right, each match replaced, rule
// after rule. The reference below does exactly that and nothing more.
#include "core/redaction/redaction.hpp"
#include "core/redaction/start_scans.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <pcre2.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

class Reference {
 public:
  Reference() {
    for (const auto& rule : qm::redaction_rules()) {
      int error = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rule.pattern.data()), rule.pattern.size(),
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
      m_codes.emplace_back(code, &pcre2_code_free);
      m_replacements.push_back(rule.replacement);
    }
  }

  [[nodiscard]] bool ready() const {
    for (const auto& code : m_codes) {
      if (!code) return false;
    }
    return !m_codes.empty();
  }

  [[nodiscard]] std::string redact(std::string text) const {
    for (std::size_t r = 0; r < m_codes.size(); ++r) text = apply(m_codes[r].get(), m_replacements[r], text);
    return text;
  }

 private:
  static std::string apply(pcre2_code* code, const std::string& replacement, const std::string& text) {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    std::string out;
    std::size_t copied = 0;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      const int rc =
          pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), pos, 0, data.get(), nullptr);
      if (rc < 0) break;
      const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
      out.append(text, copied, ov[0] - copied);
      for (std::size_t i = 0; i < replacement.size(); ++i) {
        if (replacement.compare(i, 2, "${") == 0) {
          const std::size_t close = replacement.find('}', i);
          const int group = std::stoi(replacement.substr(i + 2, close - i - 2));
          if (group < rc && ov[2 * group] != PCRE2_UNSET)
            out.append(text, ov[2 * group], ov[2 * group + 1] - ov[2 * group]);
          i = close;
        } else {
          out.push_back(replacement[i]);
        }
      }
      copied = ov[1];
      pos = ov[1] > ov[0] ? ov[1] : ov[1] + 1;
    }
    out.append(text, std::min(copied, text.size()));
    return out;
  }

  std::vector<std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)>> m_codes;
  std::vector<std::string> m_replacements;
};

const Reference& reference() {
  static const Reference r;
  return r;
}

// Names, separators and characters outside ASCII that sit where the scans
// decide: case partners of ASCII letters (KELVIN SIGN, LONG S), Unicode
// white space before ":", letters before a would-be name, invalid bytes.
const std::vector<std::string>& edge_cases() {
  static const std::vector<std::string> cases = {
      "\xC5\xBF"
      "et-Cookie: sid=1",
      "Set-Coo\xE2\x84\xAA"
      "ie: sid=1",
      "to\xE2\x84\xAA"
      "en: abc",
      "api_\xE2\x84\xAA"
      "ey=abc",
      "X-Api-Key: abc",
      "x-a-b-c-d-e-f-g-h-i-j-api-key: v",
      "Proxy-Authorization: Basic abc def",
      "token\xC2\xA0: abc",
      "token:\xE3\x80\x80"
      "abc",
      "GITHUB_TOKEN\xE3\x80\x80= abc",
      "\xC3\xA9GITHUB_TOKEN=abc",
      "\xFFGITHUB_TOKEN=abc",
      "my_token: abc primary_key=1 API_KEY =\n  zz",
      "{\"OPENAI_API_KEY\" : \"a\\\"b\"}",
      "{\"refresh-token\"\n:\n\"x\"}",
      "{\"\xC5\xBF"
      "ecret\": \"x\"}",
      "http\xC5\xBF://host/cb#frag",
      "xhttp://a/http://b#frag",
      "\xC3\xA9https://h/x#y",
      "HTTPS://u:p@h/x#f",
      "git+ssh://user:pw@host/repo",
      "a\xE2\x84\xAA"
      "b://u:p@h",
      "1http://u:p@h",
      "http://u:8080/x",
      "Bearer\ntok",
      "BEARER x bearer y",
      "ghp_0123456789abcdefghijABCDEFGHIJ github_pat_0123456789abcdefghijAB xapp-1-ABCDEFGH",
      "AKIAIOSFODNN7EXAMPLE ASIAIOSFODNN7EXAMPL sk-proj-abcdefghijklmnopqrstuv",
      "10:00:00Z a=b c: d",
      ":=: = :",
      "Cookie : sid=1",
      "cookie\t= sid=1",
      "Authorization  :  Basic abc def",
      "authorizatioN\r\n: Basic abc def",
      "Set-Cookie\xC2\xA0: sid=1",
      "Cooki\xC3\xA9: sid=1",
      "",
  };
  return cases;
}

TEST(RedactTextScans, AgreeWithThePlainRuleTableOnEdgeCases) {
  ASSERT_TRUE(reference().ready());
  const std::vector<std::string>& cases = edge_cases();
  for (const auto& text : cases) EXPECT_EQ(qm::redact_text(text), reference().redact(text)) << text;
  // The same in the middle of longer text, where the scans read many bytes
  // at a time.
  const std::string padding(40, '.');
  for (const auto& text : cases) {
    const std::string padded = padding + " " + text + " " + padding;
    EXPECT_EQ(qm::redact_text(padded), reference().redact(padded)) << padded;
  }
}

// Names, prefixes, separators and characters outside ASCII from every rule,
// to be strung together at random.
const std::vector<std::string>& generated_pieces() {
  static const std::vector<std::string> pieces = {"token",
                                                  "Token",
                                                  "api",
                                                  "_",
                                                  "-",
                                                  "KEY",
                                                  "SECRET",
                                                  "GITHUB",
                                                  "SUPABASE_",
                                                  "cookie",
                                                  "Set-",
                                                  "Cookie",
                                                  "Authorization",
                                                  "Proxy-",
                                                  "Bearer",
                                                  "bearer ",
                                                  "password",
                                                  "client",
                                                  "access",
                                                  "refresh",
                                                  ":",
                                                  "=",
                                                  " ",
                                                  "\t",
                                                  "\n",
                                                  "\r\n",
                                                  "\"",
                                                  "'",
                                                  ",",
                                                  "}",
                                                  "{",
                                                  "#",
                                                  "@",
                                                  "/",
                                                  "//",
                                                  "://",
                                                  "http",
                                                  "https",
                                                  "ftp",
                                                  "+",
                                                  ".",
                                                  "eyJ",
                                                  "abc",
                                                  "XYZ",
                                                  "123",
                                                  "qm_",
                                                  "Xy7k_Q2mN9-pR4sT6vW8zA1b",
                                                  "sk-",
                                                  "ghp_",
                                                  "xoxb-",
                                                  "AKIA",
                                                  "sb_secret_",
                                                  "\xC5\xBF",
                                                  "\xE2\x84\xAA",
                                                  "\xC2\xA0",
                                                  "\xE3\x80\x80",
                                                  "\xC3\xA9",
                                                  "\xFF",
                                                  "\\",
                                                  "-----BEGIN ",
                                                  "PRIVATE KEY",
                                                  "-----",
                                                  "-----END ",
                                                  "github_pat_",
                                                  "xoxe.xoxp-",
                                                  "xapp-",
                                                  "whsec_",
                                                  "qmshare_",
                                                  "qminvite_",
                                                  "qma_",
                                                  "0123456789abcdefghijABCDEFGHIJ",
                                                  "sk-proj-",
                                                  "gho_",
                                                  "ASIA",
                                                  "OPENAI_API_KEY",
                                                  "access_token",
                                                  "X-Api-Key",
                                                  "'api_key'",
                                                  ": |",
                                                  "\n  ",
                                                  " -u ",
                                                  "_authToken=",
                                                  "https://hooks.slack.com/services/"};
  return pieces;
}

TEST(RedactTextScans, AgreeWithThePlainRuleTableOnGeneratedText) {
  ASSERT_TRUE(reference().ready());
  const std::vector<std::string>& pieces = generated_pieces();
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int n = 0; n < 4000; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    ASSERT_EQ(qm::redact_text(text), reference().redact(text)) << text;
  }
}

// Longer texts, in which one rule replaces many matches (side by side too)
// before the next rule scans the result.
TEST(RedactTextScans, AgreeWithThePlainRuleTableOnLongGeneratedText) {
  ASSERT_TRUE(reference().ready());
  const std::vector<std::string>& pieces = generated_pieces();
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(100, 600);
  for (int n = 0; n < 300; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    ASSERT_EQ(qm::redact_text(text), reference().redact(text)) << text;
  }
}

// URLs and JWTs around the characters that decide them without the engine:
// what ends a user name or a URL, the "#" and "." a match needs after a
// run, and characters outside ASCII (Unicode spaces, letters, invalid bytes)
// that send the decision back to the engine.
TEST(RedactTextScans, AgreeWithThePlainRuleTableOnGeneratedUrlsAndJwts) {
  ASSERT_TRUE(reference().ready());
  const std::vector<std::string> pieces = {
      "http",     "https",    "HTTP", "ftp",  "git+ssh",    "x",    "://", ":", "/", "//",       "@",
      "#",        "?",        "8080", "user", "pw",         "host", ".",   "-", "_", "eyJ",      "abc",
      "Z9",       " ",        "\t",   "\n",   "\x0B",       "\"",   "'",   "<", ">", "\xC2\xA0", "\xE3\x80\x80",
      "\xC3\xA9", "\xC5\xBF", "\xFF", "\x85", "eyJhbGciOi", "=",    "+"};
  std::mt19937 random(26121602);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 60);
  for (int n = 0; n < 6000; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    ASSERT_EQ(qm::redact_text(text), reference().redact(text)) << text;
  }
}

// The scans built for AVX2 report the same windows as the portable ones, at
// every offset of short texts and at the offsets a redaction walks through
// in long ones (where the wide rounds and the plain loop at the end split
// the text at other places).
void expect_same_windows(const qm::redaction_scan::ScanSet& wide, std::string_view text, bool every_offset) {
  const qm::redaction_scan::ScanSet& portable = qm::redaction_scan::portable_scans();
  for (std::size_t s = 0; s < portable.size(); ++s) {
    for (std::size_t pos = 0; pos <= text.size();) {
      const qm::redaction_scan::Window want = portable[s](text, pos);
      const qm::redaction_scan::Window got = wide[s](text, pos);
      ASSERT_EQ(got.kind, want.kind) << "scan " << s << " at " << pos << " in " << text;
      ASSERT_EQ(got.end, want.end) << "scan " << s << " at " << pos << " in " << text;
      ASSERT_EQ(got.count, want.count) << "scan " << s << " at " << pos << " in " << text;
      for (std::size_t i = 0; i < want.count; ++i)
        ASSERT_EQ(got.starts[i], want.starts[i]) << "scan " << s << " at " << pos << " in " << text;
      if (want.kind == qm::redaction_scan::Window::Kind::none) break;
      if (every_offset) {
        ++pos;
      } else {
        pos = std::max(pos + 1, want.end);
      }
    }
  }
}

TEST(RedactTextScans, WideScansGiveThePortableWindows) {
  const qm::redaction_scan::ScanSet* wide = qm::redaction_scan::avx2_scans();
  if (wide == nullptr) GTEST_SKIP() << "this processor has no AVX2";
  const std::string padding(40, '.');
  for (const auto& text : edge_cases()) {
    expect_same_windows(*wide, text, true);
    expect_same_windows(*wide, padding + " " + text + " " + padding, true);
  }
  const std::vector<std::string>& pieces = generated_pieces();
  std::mt19937 random(20261217);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 40);
  for (int n = 0; n < 1000; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    expect_same_windows(*wide, text, n < 100);
  }
  for (int n = 0; n < 100; ++n) {
    std::string text;
    for (int i = 2000; i > 0; --i) text += pieces[pick(random)];
    expect_same_windows(*wide, text, false);
  }
}

}  // namespace

// Texts strung together at random from `pieces`, redacted as the plain rule
// table redacts them.
void expect_agreement_on_generated_text(const std::vector<std::string>& pieces, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(1, 30);
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += pieces[pick(random)];
    ASSERT_EQ(qm::redact_text(text), reference().redact(text)) << text;
  }
}

// Secret variable assignments around what the quick matcher decides without
// the engine: name words and suffixes in both cases, separators (white space
// across lines, vertical tab, Unicode spaces), quoted and unquoted values
// with "," and "}" inside or at their end, control characters, characters
// outside ASCII and invalid bytes, and values past the longest it takes.
TEST(RedactTextScans, AgreeWithThePlainRuleTableOnGeneratedSecretAssignments) {
  ASSERT_TRUE(reference().ready());
  const std::vector<std::string> pieces = {"OPENAI",
                                           "API",
                                           "_",
                                           "KEY",
                                           "_KEY",
                                           "_SECRET",
                                           "_TOKEN",
                                           "_PASSWORD",
                                           "_CREDENTIALS",
                                           "_SERVICE_ROLE",
                                           "_PASSPHRASE",
                                           "A",
                                           "Z9",
                                           "9",
                                           "api_key",
                                           "_token",
                                           "x",
                                           "-",
                                           "=",
                                           ":",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r\n",
                                           "\x0B",
                                           "\x1C",
                                           "\x01",
                                           "\x7F",
                                           "\"",
                                           "'",
                                           ",",
                                           "}",
                                           "{",
                                           ",x",
                                           "}y",
                                           "sk-abc",
                                           "v4lue",
                                           "\\",
                                           "\xC2\xA0",
                                           "\xE3\x80\x80",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "\x85",
                                           ".",
                                           "$"};
  expect_agreement_on_generated_text(pieces, 26121603);
  // Values at and past the longest the quick matcher takes, ending at the
  // end of the text, before white space and before a "," or "}".
  for (const std::size_t size : {4095U, 4096U, 4097U, 4098U, 10000U}) {
    for (const std::string end : {"", " tail", ",", "}", ",more", "\xC3\xA9"}) {
      const std::string text = "x GITHUB_TOKEN=" + std::string(size, 'v') + end;
      ASSERT_EQ(qm::redact_text(text), reference().redact(text)) << size << end;
    }
  }
}

// Authorization headers around what the quick matcher decides without the
// engine: the optional "Proxy-" in any case, separators across lines, a
// scheme ended by "," or "}", blanks that are line breaks or Unicode
// spaces, control characters, and characters outside ASCII in the rest of
// the line.
TEST(RedactTextScans, AgreeWithThePlainRuleTableOnGeneratedAuthorizationHeaders) {
  ASSERT_TRUE(reference().ready());
  const std::vector<std::string> pieces = {"Authorization",
                                           "authorization",
                                           "AUTHORIZATION",
                                           "Proxy-",
                                           "proxy-",
                                           "X-",
                                           "x",
                                           "_",
                                           "-",
                                           ":",
                                           "=",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\r\n",
                                           "\r",
                                           "\x0B",
                                           "\x0C",
                                           "\x1C",
                                           "\x01",
                                           "\x7F",
                                           ",",
                                           "}",
                                           "\"",
                                           "'",
                                           "Basic",
                                           "Bearer",
                                           "token",
                                           "abc",
                                           "def==",
                                           "[redacted]",
                                           "\xC2\xA0",
                                           "\xE3\x80\x80",
                                           "\xC3\xA9",
                                           "\xFF",
                                           "\x85",
                                           "\xE2\x80\xA8",
                                           "\xE2\x84\xAA",
                                           "9",
                                           "."};
  expect_agreement_on_generated_text(pieces, 26121604);
}
