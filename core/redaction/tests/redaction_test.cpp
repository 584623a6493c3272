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

// A service token body as the service issues them: random base64url text.
const std::string kTok = "Xy7k_Q2mN9-pR4sT6vW8zA1b";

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
      {"service token", "use qm_" + kTok + "~+.x now", "use qm_[redacted] now"},
      {"further service tokens", "qma_" + kTok + " qmr_" + kTok + " qmh_" + kTok,
       "qma_[redacted] qmr_[redacted] qmh_[redacted]"},
      {"jwt", "id eyJhbGciOi.eyJzdWIi.c2lnbmF0dXJl!", "id [redacted-jwt]!"},
      {"jwt needs three parts", "eyJhbGciOi.eyJzdWIi", "eyJhbGciOi.eyJzdWIi"},
      {"supabase json member", R"({"SUPABASE_URL": "https://x.supabase.co", "a": 1})",
       R"({"SUPABASE_URL":"[redacted]", "a": 1})"},
      // The opening quote is consumed, the closing one stays.
      {"supabase assignment keeps both quotes", R"(SUPABASE_ANON_KEY="abc")", R"(SUPABASE_ANON_KEY="[redacted]")"},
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
      {"unicode word boundary", "éqm_" + kTok, "éqm_" + kTok},
      {"word boundary after punctuation", "«qm_" + kTok + "»", "«qm_[redacted]»"},
      {"invalid utf-8 is kept", "\xff qm_" + kTok + " \xc3", "\xff qm_[redacted] \xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::redact_text(c.input), c.expected) << c.name;
  }
}

// Secrets in the forms they take in logs, headers, JSON bodies, environment
// dumps and URLs. The vendor keys follow each vendor's published format.
TEST(RedactText, CommonSecretForms) {
  const std::vector<Case> cases = {
      // Every Authorization scheme: the scheme and the credentials after it go.
      {"basic credentials", "Authorization: Basic dXNlcjpodW50ZXIy", "Authorization: [redacted] [redacted]"},
      {"token scheme", "Authorization: token 0123456789abcdef0123456789abcdef01234567",
       "Authorization: [redacted] [redacted]"},
      {"proxy authorization", "Proxy-Authorization: Basic dXNlcjpodW50ZXIy",
       "Proxy-Authorization: [redacted] [redacted]"},
      {"digest parameters",
       R"(authorization: Digest username="bob", realm="r", nonce="dcd98b", response="6629fae49393a053974509")",
       "authorization: [redacted] [redacted]"},
      {"header line in a trace", "> Authorization: Basic dXNl\r\n> Accept: */*",
       "> Authorization: [redacted] [redacted]\r\n> Accept: */*"},
      {"openai project key", "key sk-proj-Ab3dEf6hIj9kLm2nOp5qRs8tUv_1wXyZ-T3BlbkFJ4 end", "key [redacted-secret] end"},
      {"openai service account key", "sk-svcacct-Ab3dEf6hIj9kLm2nOp5qRs8tUvWx", "[redacted-secret]"},
      {"openai admin key", "sk-admin-Ab3dEf6hIj9kLm2nOp5qRs8tUvWx", "[redacted-secret]"},
      {"github fine-grained token",
       "github_pat_11ABCDEFG0123456789abc_defghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd",
       "[redacted-secret]"},
      {"github token kinds",
       "gho_16C7e42F292c6912E7710c838347Ae178B4a ghu_16C7e42F292c6912E7710c838347Ae178B4a "
       "ghs_16C7e42F292c6912E7710c838347Ae178B4a ghr_16C7e42F292c6912E7710c838347Ae178B4a",
       "[redacted-secret] [redacted-secret] [redacted-secret] [redacted-secret]"},
      {"slack app-level token", "xapp-1-A0123456789-1234567890123-abcdef0123456789", "[redacted-secret]"},
      {"slack refresh token", "xoxe-1-My0xLTEtMjM0NTY3ODkwMTIz", "[redacted-secret]"},
      {"slack configuration token", "xoxe.xoxp-1-Mi0yLTEtMjM0NTY3ODkw", "[redacted-secret]"},
      {"slack legacy token", "xoxo-1234567890-1234567890-abcdef", "[redacted-secret]"},
      {"aws key id kinds", "ASIAIOSFODNN7EXAMPLE ABIAIOSFODNN7EXAMPLE ACCAIOSFODNN7EXAMPLE",
       "[redacted-secret] [redacted-secret] [redacted-secret]"},
      // Secret-named variables: the value runs to its closing quote, or to
      // white space when unquoted; both quotes stay around the marker.
      {"single-quoted export", "export DB_PASSWORD='hunter2xyz'", "export DB_PASSWORD='[redacted]'"},
      {"double-quoted words", R"(DB_PASSWORD="two words" next)", R"(DB_PASSWORD="[redacted]" next)"},
      {"escaped quote in a value", R"(DB_PASSWORD="p4ss\"w0rd")", R"(DB_PASSWORD="[redacted]")"},
      {"a quote that never closes", R"(DB_PASSWORD="open)", R"(DB_PASSWORD=[redacted])"},
      {"comma inside a value", "API_SECRET=abc,def next", "API_SECRET=[redacted] next"},
      {"supabase single-quoted", "SUPABASE_SERVICE_ROLE_KEY='ey x'", "SUPABASE_SERVICE_ROLE_KEY='[redacted]'"},
      {"lower-case name", "aws_secret_access_key=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
       "aws_secret_access_key=[redacted]"},
      {"lower-case name with colon", "db_password: hunter2", "db_password: [redacted]"},
      {"lower-case json member", R"({"aws_secret_access_key": "x"})", R"({"aws_secret_access_key":"[redacted]"})"},
      {"field with quoted words", "password='two words' next", "password='[redacted]' next"},
      // A YAML header value, as Hermes' configuration holds it.
      {"quoted authorization header", R"(      Authorization: "Bearer qmh_abcdefghijklmnopqrstuvwxyz012345")",
       R"(      Authorization: "[redacted]")"},
      // JSON values.
      {"escaped quote in json", R"({"password":"p4ss\"w0rd"})", R"({"password":"[redacted]"})"},
      {"camel case members",
       R"({"accessToken": "a1", "refreshToken": "r1", "apiKey": "k", "clientSecret": "c", "privateKey": "p"})",
       R"({"accessToken":"[redacted]", "refreshToken":"[redacted]", "apiKey":"[redacted]", )"
       R"("clientSecret":"[redacted]", "privateKey":"[redacted]"})"},
      {"numeric token", R"({"token": 544643761312573127})", R"({"token":"[redacted]"})"},
      {"numeric variable", R"({"DB_PASSWORD": 12345, "a": 1})", R"({"DB_PASSWORD":"[redacted]", "a": 1})"},
      // User information in URLs of any scheme.
      {"slash in password", "https://user:pa/ss@host/x", "https://[redacted]@host/x"},
      {"empty user", "https://:secret@host", "https://[redacted]@host"},
      {"at sign in password", "https://bob:p@ss@host/x", "https://[redacted]@host/x"},
      {"postgres", "postgres://app:s3cr3t@db:5432/app", "postgres://[redacted]@db:5432/app"},
      {"mongodb srv", "mongodb+srv://u:p4ss@cluster0.example.net/db",
       "mongodb+srv://[redacted]@cluster0.example.net/db"},
      {"redis without user", "redis://:pw@localhost:6379/0", "redis://[redacted]@localhost:6379/0"},
      {"amqp", "amqp://guest:guest@rabbit:5672/", "amqp://[redacted]@rabbit:5672/"},
      {"jdbc", "jdbc:postgresql://u:p@h/db", "jdbc:postgresql://[redacted]@h/db"},
      // Headers and query parameters that carry keys.
      {"x-api-key header", "X-Api-Key: abc123", "X-Api-Key: [redacted]"},
      {"api-key header", "api-key: abc123", "api-key: [redacted]"},
      {"apikey parameter", "GET /v1/items?apikey=abc123 HTTP/1.1", "GET /v1/items?apikey=[redacted] HTTP/1.1"},
      {"api_key parameter", "/x?api_key=abc&y=1", "/x?api_key=[redacted]"},
      {"access_token parameter", "/cb?access_token=abc", "/cb?access_token=[redacted]"},
      // Private key blocks, across lines.
      {"rsa private key",
       "key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\nabc+/=\n-----END RSA PRIVATE KEY-----\nnext",
       "key:\n[redacted-private-key]\nnext"},
      {"openssh private key",
       "-----BEGIN OPENSSH PRIVATE KEY-----\r\nb3BlbnNzaC1rZXktdjEA\r\n"
       "-----END OPENSSH PRIVATE KEY-----",
       "[redacted-private-key]"},
      {"pgp private key block", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlQOYBF\n-----END PGP PRIVATE KEY BLOCK-----",
       "[redacted-private-key]"},
      {"escaped newlines in json",
       R"({"private_key": "-----BEGIN PRIVATE KEY-----\nMIIEvQ\n-----END PRIVATE KEY-----\n", "a": 1})",
       R"({"private_key":"[redacted]", "a": 1})"},
      {"key cut short", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADAN\nBgkqhkiG9w0B\n[cut]",
       "[redacted-private-key][cut]"},
      // A key inside a JSON string inside another (a log line of a log line):
      // its line breaks are escaped twice.
      {"private key escaped twice",
       R"({"msg":"{\"private_key\":\"-----BEGIN PRIVATE KEY-----\\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\\nBKcwggSjAgEAAoIBAQC7\\n)"
       R"(-----END PRIVATE KEY-----\\n\"}"})",
       R"({"msg":"{\"private_key\":\"[redacted-private-key]\\n\"}"})"},
      {"private key escaped three times",
       R"(-----BEGIN EC PRIVATE KEY-----\\\nMHcCAQEEIB\\\r\\\nab\/cd==\\\n)"
       R"(-----END EC PRIVATE KEY-----)",
       "[redacted-private-key]"},
      // Python reprs of dicts, with single-quoted keys and values.
      {"python dict", "{'api_key': 'abc123', 'name': 'demo'}", "{'api_key': '[redacted]', 'name': 'demo'}"},
      {"python dict of variables", R"({'OPENAI_API_KEY': "k-1", 'PATH': '/bin'})",
       "{'OPENAI_API_KEY': '[redacted]', 'PATH': '/bin'}"},
      {"python dict with escaped quote and bytes", R"({'password': 'it\'s', 'token': b'tok'})",
       "{'password': '[redacted]', 'token': '[redacted]'}"},
      // curl's user and password.
      {"curl -u", "curl -u alice:s3cret https://api.example.com/", "curl -u [redacted] https://api.example.com/"},
      {"curl --user quoted", "curl --user 'alice:two words' -X GET", "curl --user '[redacted]' -X GET"},
      {"curl --user=", "curl --user=alice:pw https://h/", "curl --user=[redacted] https://h/"},
      {"curl -u attached", "curl -ualice:pw https://h/", "curl -u[redacted] https://h/"},
      // .npmrc credentials.
      {"npmrc auth token", "//registry.npmjs.org/:_authToken=npm_AbCdEf0123456789\nalways-auth=true",
       "//registry.npmjs.org/:_authToken=[redacted]\nalways-auth=true"},
      {"npmrc auth and password", "//npm.example.com/:_auth=YWxpY2U6cHc=\n//npm.example.com/:_password=cHc=",
       "//npm.example.com/:_auth=[redacted]\n//npm.example.com/:_password=[redacted]"},
      // Slack webhook URLs.
      {"slack webhook", "posted to https://hooks.slack.com/services/T00000000/B00000000/XXXXXXXXXXXXXXXXXXXXXXXX ok",
       "posted to https://hooks.slack.com/services/[redacted] ok"},
      {"slack workflow trigger", "https://hooks.slack.com/triggers/T0/123/abc",
       "https://hooks.slack.com/triggers/[redacted]"},
      // Secret-named YAML keys with block scalars: every line of the value goes.
      {"yaml literal block", "password: |\n  hunter2\n  second line\nuser: bob\n", "password: [redacted]\nuser: bob\n"},
      {"yaml folded block with indicators, comment and blank line",
       "db:\n  api_key: >-  # rotated\r\n    abc\r\n\r\n    def\r\n  host: x\r\n",
       "db:\n  api_key: [redacted]\r\n  host: x\r\n"},
      {"yaml quoted key and variable name", "\"client_secret\": |\n s\nGITHUB_TOKEN: |+\n\tghx\n",
       "\"client_secret\": [redacted]\nGITHUB_TOKEN: [redacted]\n"},
      // JWTs without a signature.
      {"unsigned jwt", "token eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0. end", "token [redacted-jwt] end"},
      {"unsigned jwt at the end", R"({"id":"eyJhbGciOiJub25lIn0.eyJzdWIiOiIxIn0."})", R"({"id":"[redacted-jwt]"})"},
      // A product token by prefix, body length and alphabet.
      {"service token with underscores", "qm_" + kTok + "_More9", "qm_[redacted]"},
      {"issued token length", "qmr_AAAAAAAAAAAAAAAAAAA1", "qmr_[redacted]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::redact_text(c.input), c.expected) << c.name;
  }
}

// Ordinary log lines that look a little like secrets pass byte for byte.
TEST(RedactText, OrdinaryLinesPassUnchanged) {
  const std::vector<std::string> lines = {
      "commit 3f786850e387550fdab836ed7e6dc881de23001b",
      "Merge: 1a2b3c4 5d6e7f8 (HEAD -> main, origin/main)",
      "session 123e4567-e89b-12d3-a456-426614174000 started",
      "wrote /home/user/.config/quillmesh/tokens/cache.json and ~/.ssh/id_ed25519.pub",
      "<img "
      "src=\"data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAA"
      "AABJRU5ErkJggg==\">",
      "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "integrity sha512-z4PhNX7vuL3xVChQ1m2AB9Yg5AULVxXcg/SpIdNs6c5H0NE8XYXysP+DGNKHfuwvY7kxvUdBeoGlODJ6+SfaPg==",
      "The token is refreshed every hour; tokens expire after 90 days and the password prompt follows.",
      "Authorization required: sign in again to refresh your credentials.",
      "[12/40] Building CXX object core/CMakeFiles/qm_core.dir/redaction/redaction.cpp.o",
      "Linking CXX executable core/qm_core_tests; ctest -R qm_service_double_tests; qma_config qmr_x",
      "connected to https://mesh.example.com:8443/mcp and https://registry.npmjs.org:443/@types/node",
      "see https://mastodon.social/@user and ssh://git@github.com:22/org/repo.git or postgres://localhost:5432/app",
      "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIU\n-----END CERTIFICATE-----",
      "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----",
      "CREATE TABLE t (id INT, primary_key=id, sort_key: name, cache_key=abc)",
      "ASIA-PACIFIC region; AKIA is the prefix of a key id; sk-learn; gh_pages; xoxo and hugs",
      "PATH=/usr/local/bin:/usr/bin HOME=/home/user LANG=C.UTF-8 TERM=xterm-256color",
      "docker run -u 1000:1000 --user 0:0 img; git push -u origin main; sort -u a.txt; curl -u alice https://h/",
      "curl --user-agent 'Mozilla/5.0 (X11: Linux)' -o out.html https://example.com/a:b",
      "{'name': 'demo', 'tokens_used': 12, 'keys': ['a', 'b']}",
      "script: |\n  echo hi\n   \nmodel: x\npassword_hint: |\n  the usual\n",
      "see https://hooks.slack.com/ and https://api.slack.com/messaging/webhooks",
      "npm notice _authorization header missing; run npm login",
      "version eyJhbGciOi.eyJzdWIi and eyJhbGciOi.eyJzdWIi.- stay",
  };
  for (const auto& line : lines) {
    EXPECT_EQ(qm::redact_text(line), line);
  }
}

TEST(RedactText, IsIdempotentOnItsOwnOutput) {
  const std::string once = qm::redact_text(
      "Authorization: Bearer x\n{\"token\": \"t\"}\nCookie: a\nhttps://u:p@h/#f qm_1 eyJa.b.c SUPABASE_KEY='v'");
  EXPECT_EQ(qm::redact_text(once), once);
}

// The variant that takes over its input's storage gives the same text, whether
// no rule, one rule or many rules change it.
TEST(RedactText, OwnedTextMatchesViewedText) {
  const std::vector<std::string> inputs = {
      "",
      "plain line\nanother line\n",
      "Authorization: Bearer abc.def\n",
      repeat("ok line\n", 5000) + "token=" + kTok + "\n" + repeat("Cookie: a=b\nqm_" + kTok + "\n", 300),
      "https://u:p@h/#frag eyJa.b.c SUPABASE_KEY='v'\n-----BEGIN RSA PRIVATE KEY-----\nabc\n",
  };
  for (const std::string& input : inputs) {
    EXPECT_EQ(qm::redact_owned_text(input), qm::redact_text(input)) << input.substr(0, 80);
  }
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
  EXPECT_EQ(qm::redact_text(repeat("qm_" + kTok + " ", n)), repeat("qm_[redacted] ", n));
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
  EXPECT_EQ(qm::redaction_rules().size(), 24U);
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
      {"redacted by the rules", "qm_" + kTok, "<untrusted-identity>"},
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
