#include "core/redaction/redaction_split.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/redaction/redaction.hpp"

namespace qm {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

// The rule table that the cut rules were checked against (see the last test).
constexpr std::size_t kArguedRuleCount = 24;
constexpr std::uint64_t kArguedRulesFingerprint = 13566433164211533481ULL;

// Every cut the splitter accepts in `text` taken from its start.
std::vector<std::size_t> cuts_of(std::string_view text) {
  std::vector<std::size_t> cuts;
  for (std::size_t from = 0;;) {
    const std::size_t cut = find_redaction_split(text, 0, from);
    if (cut == kNone) break;
    cuts.push_back(cut);
    from = cut + 1;
  }
  return cuts;
}

// `text` redacted piece by piece, each cut the first one at least `step`
// bytes after the previous.
std::string piecewise(std::string_view text, std::size_t step) {
  std::string out;
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t cut = find_redaction_split(text, begin, begin + step);
    const std::size_t end = cut == kNone ? text.size() : cut;
    out += redact_text(text.substr(begin, end - begin));
    begin = end;
  }
  return out;
}

// Each accepted cut alone, and all of them at once, keep the whole text's
// result; returns the number of cuts checked.
std::size_t expect_cuts_keep_result(std::string_view text, const std::string& label) {
  const std::string whole = redact_text(text);
  const std::vector<std::size_t> cuts = cuts_of(text);
  for (const std::size_t cut : cuts) {
    EXPECT_EQ(redact_text(text.substr(0, cut)) + redact_text(text.substr(cut)), whole)
        << label << "\ncut at " << cut << " of:\n"
        << text;
  }
  EXPECT_EQ(piecewise(text, 1), whole) << label << "\n" << text;
  return cuts.size();
}

struct Uncut {
  const char* name;
  std::string text;
  std::string span;  // a part of `text` that holds one match over lines
};

TEST(RedactionSplit, NeverCutsAMatchThatSpansLines) {
  const std::string key =
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nq83vEi+/=\nZm9v:bar,baz.\n-----END RSA PRIVATE KEY-----";
  const std::vector<Uncut> cases = {
      {"private key block", "start line\n" + key + "\nnext line\n", key},
      {"private key cut short", "start line\n-----BEGIN PRIVATE KEY-----\nAAAA\nBBBB\n(after)\nnext\n",
       "-----BEGIN PRIVATE KEY-----\nAAAA\nBBBB\n"},
      {"private key with escaped breaks", "a\n-----BEGIN EC PRIVATE KEY-----\\nAAA\\\\nBBB\nCCC\\/D\n)\nz\n",
       "-----BEGIN EC PRIVATE KEY-----\\nAAA\\\\nBBB\nCCC\\/D\n"},
      {"two blocks, the first open", "a\n-----BEGIN PRIVATE KEY-----\nAA\n-----BEGIN X-----\nBB\nCC\n(\nz\n",
       "-----BEGIN PRIVATE KEY-----\nAA\n-----BEGIN X-----\nBB\nCC\n"},
      {"json value over lines", "a\n{\"password\": \"abc\ndef\nghi\"}\nz\n", "\"password\": \"abc\ndef\nghi\""},
      {"json value with an escaped quote", "a\n{\"api_key\": \"x\\\"y\nzz\nw\"}\nz\n",
       "\"api_key\": \"x\\\"y\nzz\nw\""},
      {"secret variable member", "a\n\"GITHUB_TOKEN\" : \"one\ntwo\"\nz\n", "\"GITHUB_TOKEN\" : \"one\ntwo\""},
      {"supabase member", "a\n\"SUPABASE_URL\":\"h\nt\"\nz\n", "\"SUPABASE_URL\":\"h\nt\""},
      {"bearer then a line break", "a\nsent Bearer\nabc.def\nz\n", "Bearer\nabc.def"},
      {"assignment sign at the end of a line", "a\nAPI_KEY=\nsecret-value\nz\n", "API_KEY=\nsecret-value"},
      {"assignment sign at the start of a line", "a\nAPI_KEY\n=secret-value\nz\n", "API_KEY\n=secret-value"},
      {"field over a line break", "a\npassword:\nhunter2\nz\n", "password:\nhunter2"},
      {"cookie over a line break", "a\nCookie:\nsid=1\nz\n", "Cookie:\nsid=1"},
      {"authorization over a line break", "a\nAuthorization=\nBasic abc\nz\n", "Authorization=\nBasic abc"},
      {"yaml block scalar", "a\npassword: |\n  line one\n\n  line two\nnext: 1\n",
       "password: |\n  line one\n\n  line two"},
      {"crlf lines", "a\r\npassword:\r\nhunter2\r\nz\r\n", "password:\r\nhunter2"},
  };
  for (const auto& c : cases) {
    const std::size_t at = c.text.find(c.span);
    ASSERT_NE(at, std::string::npos) << c.name;
    ASSERT_NE(redact_text(c.text), c.text) << c.name;
    for (const std::size_t cut : cuts_of(c.text)) {
      EXPECT_FALSE(cut > at && cut < at + c.span.size()) << c.name << ": cut at " << cut;
    }
    expect_cuts_keep_result(c.text, c.name);
  }
}

TEST(RedactionSplit, CutsOrdinaryLines) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t from;
    std::size_t cut;
  };
  const std::vector<Case> cases = {
      {"plain lines", "one\ntwo\nthree\n", 0, 4},
      {"from inside a line", "one\ntwo\nthree\n", 5, 8},
      {"from a line start", "one\ntwo\nthree\n", 4, 4},
      {"json lines", "{\"a\":\"b\",\"n\":1}\n{\"a\":\"c\"}\n", 0, 16},
      {"after a closed secret value", "{\"password\": \"x\"}\nnext\n", 0, 18},
      {"after a private key block", "-----BEGIN PRIVATE KEY-----\nAA\n-----END PRIVATE KEY-----\nnext\n", 0, 57},
      {"not before an indented line", "one\n  two\nthree\n", 0, 10},
      {"not after a blank line", "one\n\ntwo\n", 0, kNone},
      {"not before the last byte", "one\n", 0, kNone},
      {"no line break", "one two three", 0, kNone},
      {"not inside an open value", "{\"token\": \"a\nb\"}\nc\n", 0, 17},
      {"crlf", "one\r\ntwo\r\n", 0, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_redaction_split(c.text, 0, c.from), c.cut) << c.name;
    expect_cuts_keep_result(c.text, c.name);
  }
  // From a cut further on: the text before `begin` is not looked at.
  const std::string text = "{\"password\": \"a\nb\nc\"}\nd\ne\n";
  EXPECT_EQ(find_redaction_split(text, 0, 0), 22U);
  EXPECT_EQ(find_redaction_split(text, 22, 22), 24U);
}

// Texts made of pieces of every rule and of the characters the proof turns
// on, joined at random: every cut the splitter takes keeps the result.
TEST(RedactionSplit, RandomTextsKeepTheWholeResult) {
  const std::vector<std::string> pieces = {
      "\n",
      "\n",
      "\n",
      "\r\n",
      "\n\n",
      " ",
      "\t",
      "  ",
      "x",
      "word",
      "2026-12-16 INFO ok",
      ":",
      ": ",
      "=",
      "\"",
      "\"",
      "'",
      "\\",
      "\\\"",
      ",",
      "}",
      "{",
      "|",
      ">",
      "#",
      "-",
      "@",
      "/",
      "\"password\"",
      "\"api_key\": \"",
      "\"SUPABASE_KEY\"",
      "\"GITHUB_TOKEN\": ",
      "password",
      "API_KEY",
      "SUPABASE_URL",
      "token",
      "Bearer",
      "bearer ",
      "abc.def-123",
      "Authorization",
      "Cookie",
      "Set-Cookie",
      "_authToken",
      "-u",
      "--user ",
      "user:pw",
      "https://",
      "http://u:p\"w@host/",
      "x://",
      "#frag",
      "-----BEGIN RSA PRIVATE KEY-----",
      "-----END RSA PRIVATE KEY-----",
      "MIIEabc+/=",
      "-----BEGIN ",
      "eyJhbGciOi.eyJzdWIi.c2ln",
      "qm_Xy7k_Q2mN9-pR4sT6vW8zA1b",
      "sk-abcdefghijklmnopqrst",
      "'secret_key'",
      "SECRET_KEY='",
      "\xc3\xa9",
      "\xc2\xa0",
      "\xe2\x80\xa8",
      "17",
  };
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(4, 40);
  std::size_t cuts = 0;
  for (int n = 0; n < 8000; ++n) {
    std::string text;
    for (int k = length(random); k > 0; --k) text += pieces[pick(random)];
    cuts += expect_cuts_keep_result(text, "text " + std::to_string(n));
    if (::testing::Test::HasFailure()) return;
  }
  // The texts give the splitter cuts to take, not only texts it refuses.
  EXPECT_GT(cuts, 500U);
}

// A log of many lines with secrets of every kind, some over lines: pieces
// of any size give the whole text's result.
TEST(RedactionSplit, LongLogInPieces) {
  const std::vector<std::string> secrets = {
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl\n",
      "{\"client_secret\": \"s3cr3t-value-here\", \"id\": 4}\n",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\nQyNTUxOQAAACB=\n-----END OPENSSH PRIVATE "
      "KEY-----\n",
      "{\"password\": \"first line\nsecond line\"}\n",
      "api:\n  token: |\n    abc\n    def\nnext: 1\n",
      "export API_KEY=\nsk-abcdefghijklmnopqrst\n",
      "sent Bearer\nabc.def\n",
      "url https://user:p\"w@db.example.com/app\n",
  };
  std::string text;
  for (std::size_t i = 0; text.size() < (std::size_t{1} << 20); ++i) {
    text += i % 7 == 3 ? secrets[(i / 7) % secrets.size()]
                       : "2026-12-16T09:00:00Z INFO request " + std::to_string(i) + " served in 12 ms\n";
  }
  const std::string whole = redact_text(text);
  for (const std::size_t step : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, std::size_t{65536}}) {
    EXPECT_EQ(piecewise(text, step), whole) << "pieces of " << step;
  }
}

// The buffers kept from one text to the next give what `redact_text` gives.
TEST(RedactionSplit, ReusedBuffersGiveTheSameResult) {
  const std::vector<std::string> texts = {"password=hunter2 and more text here", "", "nothing to hide",
                                          "Cookie: a=b\nx", "token: Bearer abc.def-123\n"};
  RedactionBuffers buffers;
  for (int round = 0; round < 2; ++round) {
    for (const auto& text : texts) EXPECT_EQ(redact_text_with(text, buffers), redact_text(text)) << text;
  }
  EXPECT_FALSE(buffers.failed_closed);
}

// The cut rules in redaction_split.cpp are argued from the rules as they
// are: which white space runs may span lines, which characters replacements
// begin and end with, which matches may hold a line break. A rule added or
// changed must be checked against that argument (and the splitter changed
// where it no longer holds) before this fingerprint is updated; otherwise a
// cut could fall inside a secret and leave both halves unredacted.
TEST(RedactionSplit, TheRulesAreTheOnesTheCutsWereArguedFrom) {
  std::uint64_t hash = 14695981039346656037ULL;
  const auto mix = [&](std::string_view text) {
    for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    hash = (hash ^ 0xFFU) * 1099511628211ULL;
  };
  for (const RedactionRule& rule : redaction_rules()) {
    mix(rule.pattern);
    mix(rule.replacement);
  }
  EXPECT_EQ(redaction_rules().size(), kArguedRuleCount);
  EXPECT_EQ(hash, kArguedRulesFingerprint)
      << "the redaction rules changed: check the cut rules of redaction_split.cpp against them, then update the "
         "fingerprint to "
      << hash;
}

}  // namespace
}  // namespace qm
