#include "core/redaction/redaction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string input;
  std::string expected;
};

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(RedactText, EveryRuleAndTheirInteractions) {
  const std::vector<Case> cases = {
      // A bearer header: the scheme and token go first, then the value after the colon.
      {"bearer header", "Authorization: Bearer abc.def-123/x=", "Authorization: [redacted] [redacted]"},
      {"bearer any case", "sent bearer tok_9 ok", "sent Bearer [redacted] ok"},
      {"share token", "link qmshare_AbC-12_x done", "link qmshare_[redacted] done"},
      {"invite token", "(qminvite_zz9)", "(qminvite_[redacted])"},
      {"webhook secret", "whsec_abc.def~1 end", "whsec_[redacted] end"},
      {"service token", "use qm_abc~+.x now", "use qm_[redacted] now"},
      {"further service tokens", "qma_x1 qmr_y qmh_z", "qma_[redacted] qmr_[redacted] qmh_[redacted]"},
      {"jwt", "id eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl!", "id [redacted-jwt]!"},
      {"jwt needs three parts", "eyJhbGciOi.eyJzdWIi", "eyJhbGciOi.eyJzdWIi"},
      {"supabase json member", R"({"SUPABASE_URL": "https://x.supabase.co", "a": 1})",
       R"({"SUPABASE_URL":"[redacted]", "a": 1})"},
      // The opening quote is consumed, the closing one stays.
      {"supabase assignment keeps closing quote", R"(SUPABASE_ANON_KEY="abc")", R"(SUPABASE_ANON_KEY=[redacted]")"},
      {"secret json member", R"({"OPENAI_API_KEY" : "x y"})", R"({"OPENAI_API_KEY":"[redacted]"})"},
      {"secret assignment", "GITHUB_TOKEN=abc123 next", "GITHUB_TOKEN=[redacted] next"},
      {"secret assignment with colon", "AWS_SECRET_ACCESS_CREDENTIALS: zz,",
       "AWS_SECRET_ACCESS_CREDENTIALS: [redacted],"},
      {"two-word suffix", "X_SERVICE_ROLE = v", "X_SERVICE_ROLE = [redacted]"},
      {"not a secret variable", "PATH=/usr/bin KEY=1 A__KEY=2 A_KEY_=3 A_KEYS=4",
       "PATH=/usr/bin KEY=1 A__KEY=2 A_KEY_=3 A_KEYS=4"},
      {"openai key", "key sk-abcdefghijklmnop1234 end", "key [redacted-secret] end"},
      {"openai key too short", "sk-short1234", "sk-short1234"},
      {"slack token", "xoxb-1234-abcd-efgh", "[redacted-secret]"},
      {"github token", "ghp_0123456789abcdefghijABCDEFGHIJ", "[redacted-secret]"},
      {"aws key id", "id AKIAIOSFODNN7EXAMPLE.", "id [redacted-secret]."},
      {"supabase api key", "sb_secret_abcdefghij12 sb_publishable_0123456789", "[redacted-secret] [redacted-secret]"},
      {"url credentials", "clone https://user:pa55@example.com/path", "clone https://[redacted]@example.com/path"},
      {"url fragment", "see https://example.com/cb#access=xyz now", "see https://example.com/cb#[redacted] now"},
      {"credentials and fragment", "HTTP://u:p@host/x#frag", "HTTP://[redacted]@host/x#[redacted]"},
      {"token json member keeps other spacing", R"({"refresh_token": "r1", "scope":  "a b"})",
       R"({"refresh_token":"[redacted]", "scope":  "a b"})"},
      {"field assignment", "password=hunter2, next", "password=[redacted], next"},
      {"field assignment stops at brace", "{token: abc}", "{token: [redacted]}"},
      {"cookie header to end of line", "Cookie: a=b; c=d\r\nnext", "Cookie: [redacted]\r\nnext"},
      {"set-cookie header", "Set-Cookie: sid=1; Path=/", "Set-Cookie: [redacted]"},
      {"overlap: service token after bearer", "Bearer qm_abc", "Bearer [redacted]"},
      {"nothing to redact", "plain text, naïve café — 100% fine\n", "plain text, naïve café — 100% fine\n"},
      {"empty", "", ""},
      // Unicode white space counts as white space.
      {"no-break space after bearer", "Bearer\u00a0tok123", "Bearer [redacted]"},
      {"ideographic space before value", "token:\u3000abc", "token:\u3000[redacted]"},
      // A letter outside ASCII is a word character: no word boundary before the prefix.
      {"unicode word boundary", "éqm_abc", "éqm_abc"},
      {"word boundary after punctuation", "«qm_abc»", "«qm_[redacted]»"},
      {"invalid utf-8 is kept", "\xff qm_abc \xc3", "\xff qm_[redacted] \xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::redact_text(c.input), c.expected) << c.name;
  }
}

TEST(RedactText, IsIdempotentOnItsOwnOutput) {
  const std::string once = qm::redact_text(
      "Authorization: Bearer x\n{\"token\": \"t\"}\nCookie: a\nhttps://u:p@h/#f qm_1 eyJa.b.c SUPABASE_KEY='v'");
  EXPECT_EQ(qm::redact_text(once), once);
}

// Inputs full of would-be matches that never complete, and many that do: each
// must finish (a quadratic scan of these sizes would take minutes).
TEST(RedactText, LongRepetitiveInputsFinish) {
  const std::size_t n = 64 * 1024;
  const std::vector<std::string> unchanged = {
      repeat("eyJ-", n),       repeat("http://", n),     repeat("https://a", n),
      repeat("A_", n) + "KEY", repeat("SUPABASE_A ", n), repeat("Bearer ,", n),
  };
  for (const auto& input : unchanged) {
    EXPECT_EQ(qm::redact_text(input), input) << input.substr(0, 16);
  }
  EXPECT_EQ(qm::redact_text(repeat("Bearer ", n)), repeat("Bearer [redacted] ", n / 2));
  EXPECT_EQ(qm::redact_text(repeat("xoxb--", n)), "[redacted-secret]--");
  EXPECT_EQ(qm::redact_text(repeat("qm_a ", n)), repeat("qm_[redacted] ", n));
  const std::string fragment = qm::redact_text(repeat("http://", n) + "#x");
  EXPECT_EQ(fragment, repeat("http://", n) + "#[redacted]");
  EXPECT_EQ(qm::redact_text(repeat("eyJ-", n) + ".a.b"), "[redacted-jwt]");
}

TEST(RedactText, TableIsBuiltOnceForConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i] { results[i] = qm::redact_text("token=abc"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "token=[redacted]");
  EXPECT_EQ(qm::redaction_rules().size(), 17U);
  EXPECT_EQ(&qm::redaction_rules(), &qm::redaction_rules());
}

TEST(RedactJsonValue, RedactsEveryStringAndKeepsStructure) {
  auto parsed = qm::json::parse(R"({"a": ["Bearer x", 1.50, {"b": "password=p"}], "token=k": true})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(qm::json::write_compact(qm::redact_json_value(*parsed)),
            R"({"a":["Bearer [redacted]",1.50,{"b":"password=[redacted]"}],"token=k":true})");
}

TEST(DisplaySafeIdentity, Table) {
  const std::vector<Case> cases = {
      {"plain server name", "GitHub MCP Server 1.2", "GitHub MCP Server 1.2"},
      {"accented letter", "Café", "Caf?"},
      {"control character", "name\x01x", "name?x"},
      {"cut to 128 characters", std::string(200, 'a'), std::string(128, 'a')},
      {"empty", "", "<untrusted-identity>"},
      {"too long", std::string(257, 'a'), "<untrusted-identity>"},
      {"url", "see https://x", "<untrusted-identity>"},
      {"question mark", "a?b", "<untrusted-identity>"},
      {"redacted by the rules", "qm_abc", "<untrusted-identity>"},
      {"refused word any case", "My Token Server", "<untrusted-identity>"},
      {"refused word inside another", "encoder", "<untrusted-identity>"},
      {"refused phrase", "Tool Result viewer", "<untrusted-identity>"},
      {"white space only", "   ", "<untrusted-identity>"},
      {"kept characters", " a._/@+-b ", " a._/@+-b "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::display_safe_identity(c.input), c.expected) << c.name;
  }
}

TEST(SanitizeIdentityChars, CountsCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 130; ++i) text += "é";
  EXPECT_EQ(qm::sanitize_identity_chars(text), std::string(128, '?'));
  EXPECT_EQ(qm::sanitize_identity_chars("a\xffz"), "a?z");
}

}  // namespace
