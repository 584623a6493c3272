/*
 * Checks how one telemetry record becomes a usage event and what is kept out of it. Most tests
 * pass a record as JSON text to build_usage_event, under a fixed configuration and fallback time,
 * and compare members of the event in compact JSON, where order, null and the spelling of numbers
 * all show. Others call the flattening and pattern helpers directly. The last test holds
 * matches_sensitive_pattern against the regex engine on a large set of generated texts, so that
 * its quicker answer cannot drift from the pattern.
 */
#include "core/telemetry/usage_event.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/base/regex.hpp"

namespace qm {
namespace {

json::Value J(std::string_view text) { return json::parse(text).value(); }

const json::Object& config() {
  // Held by value, because the parsed value it is taken from is a temporary.
  static const json::Object c = J(R"({"workspaceId":"ws-1","deviceIdentityHash":"dev-hash-0123456789"})").as_object();
  return c;
}

// The result is empty when the record has no usable input or output count. The last argument is
// what "occurredAt" shows when the record gives no accepted timestamp.
std::optional<json::Object> event_of(std::string_view record, std::string_view client = "codex") {
  return build_usage_event(J(record), config(), client, "2025-06-01T12:00:00Z");
}

// Comparing the whole text fixes the order of the members and shows that an absent id is written
// as null, not left out. The counts arrive once as a string and once as a number, and both are
// read. "prompt" is not forwarded since it is not on the allowlist, and "body" is skipped as a
// sensitive key while the record is flattened. "event.name" appears twice: as itself, and as the
// source of "relay_event_name".
TEST(UsageEvent, FullEventShape) {
  const auto e = event_of(R"({"attributes":[{"key":"gen_ai.usage.input_tokens","value":{"intValue":"12"}},
                                             {"key":"gen_ai.usage.output_tokens","value":{"intValue":7}},
                                             {"key":"gen_ai.request.model","value":{"stringValue":"gpt-5"}},
                                             {"key":"session.id","value":{"stringValue":"s-1"}},
                                             {"key":"event.name","value":{"stringValue":"codex.api_request"}},
                                             {"key":"prompt","value":{"stringValue":"the secret plan"}}],
                              "body":{"stringValue":"user text"}})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(json::write_compact(json::Value(*e)),
            R"({"schemaVersion":"agent_usage.v1","workspaceId":"ws-1","sourceClient":"codex","provider":"openai",)"
            R"("model":"gpt-5","deviceIdentityHash":"dev-hash-0123456789","sessionId":"s-1","turnId":null,)"
            R"("requestId":null,"mcpCallId":null,"occurredAt":"2025-06-01T12:00:00Z","inputTokens":12,)"
            R"("outputTokens":7,"cacheReadTokens":null,"cacheWriteTokens":null,"estimatedCost":null,)"
            R"("sourceSchemaVersion":"quillmesh.relay.v1","attributes":{"gen_ai.request.model":"gpt-5",)"
            R"("session.id":"s-1","event.name":"codex.api_request","relay_source":"local_relay",)"
            R"("relay_event_name":"codex.api_request"}})");
}

TEST(UsageEvent, CountSources) {
  struct Case {
    const char* name;
    const char* record;
    // The expected "inputTokens", or empty when the record must give no event at all.
    std::optional<std::uint64_t> input;
  };
  // "prompt_tokens" is an alias of the input count but also matches the sensitive pattern. It is
  // skipped as a member of the record or of "usage", yet counts inside "attributes", where keys
  // are not filtered during flattening. In "first_alias_decides" the value "abc" is chosen by its
  // alias before it is parsed, so the valid 5 is never tried. Numbers are cut toward zero, so 12.9
  // gives 12 and -0.7 gives 0, whereas strings must be whole digits after trimming and an optional
  // sign.
  const Case cases[] = {
      {"sensitive_top_level_dropped", R"({"prompt_tokens":5,"output_tokens":1})", std::nullopt},
      {"same_key_in_attributes_counts", R"({"attributes":{"prompt_tokens":5},"output_tokens":1})", 5},
      {"sensitive_key_in_usage_dropped", R"({"usage":{"prompt_tokens":5},"output_tokens":1})", std::nullopt},
      {"usage_members", R"({"usage":{"input_tokens":10,"output_tokens":4}})", 10},
      {"case_insensitive_pass", R"({"Input_Tokens":7,"output_tokens":1})", 7},
      {"first_alias_decides", R"({"input_tokens":"abc","inputTokens":5,"output_tokens":1})", std::nullopt},
      {"max", R"({"input_tokens":2000000000,"output_tokens":1})", 2000000000},
      {"max_string", R"({"input_tokens":"2000000000","output_tokens":1})", 2000000000},
      {"over_max", R"({"input_tokens":2000000001,"output_tokens":1})", std::nullopt},
      {"negative", R"({"input_tokens":-1,"output_tokens":1})", std::nullopt},
      {"fraction_string", R"({"input_tokens":"12.5","output_tokens":1})", std::nullopt},
      {"fraction_truncated", R"({"input_tokens":12.9,"output_tokens":1})", 12},
      {"exponent", R"({"input_tokens":1e3,"output_tokens":1})", 1000},
      {"negative_fraction_is_zero", R"({"input_tokens":-0.7,"output_tokens":1})", 0},
      {"padded_string", R"({"input_tokens":" 42 ","output_tokens":1})", 42},
      {"minus_zero_string", R"({"input_tokens":"-0","output_tokens":1})", 0},
      {"huge_integer", R"({"input_tokens":99999999999999999999999,"output_tokens":1})", std::nullopt},
      {"bool", R"({"input_tokens":true,"output_tokens":1})", std::nullopt},
      {"missing_output", R"({"input_tokens":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto e = event_of(c.record);
    // Stops here on a mismatch, so the comparison below runs only when an event was both expected
    // and built.
    ASSERT_EQ(e.has_value(), c.input.has_value()) << c.name;
    if (e) {
      EXPECT_EQ(e->find("inputTokens")->to_u64(), c.input) << c.name;
    }
  }
}

TEST(UsageEvent, SafeTextAndDefaults) {
  // One character over the limit of 128; such a text is replaced by the default, not cut.
  const std::string long_model(129, 'm');
  struct Case {
    std::string record;
    const char* key;
    // Compact JSON rather than plain text, so that null differs from the string "null" and 9 from
    // "9".
    std::string expected_json;
  };
  // No braces, so that each case can append the one member it is about.
  const std::string counts = R"("input_tokens":1,"output_tokens":2)";
  const Case cases[] = {
      {"{" + counts + R"(,"model":")" + long_model + "\"}", "model", "\"unknown\""},
      {"{" + counts + R"(,"model":"gpt-completion"})", "model", "\"unknown\""},
      {"{" + counts + R"(,"model":"Prompt-x"})", "model", "\"unknown\""},
      {"{" + counts + R"(,"session.id":"   "})", "sessionId", "null"},
      {"{" + counts + R"(,"occurred_at":"2025-06-01T12:00:00Z"})", "occurredAt", "\"2025-06-01T12:00:00Z\""},
      {"{" + counts + R"(,"occurred_at":"2024-01-02T03:04:05Z"})", "occurredAt", "\"2024-01-02T03:04:05Z\""},
      {"{" + counts + R"(,"occurred_at":"2024-01-02 03:04:05Z"})", "occurredAt", "\"2025-06-01T12:00:00Z\""},
      {"{" + counts + R"(,"occurred_at":"2024-01-02T03:04:05+00:00"})", "occurredAt", "\"2025-06-01T12:00:00Z\""},
      {"{" + counts + R"(,"timeUnixNano":"1717243200000000000"})", "occurredAt", "\"2025-06-01T12:00:00Z\""},
      // Up to 32 characters between the date and the "Z".
      {"{" + counts + R"(,"occurred_at":"2024-01-02T)" + std::string(32, 'x') + R"(Z"})", "occurredAt",
       "\"2024-01-02T" + std::string(32, 'x') + "Z\""},
      {"{" + counts + R"(,"occurred_at":"2024-01-02T)" + std::string(33, 'x') + R"(Z"})", "occurredAt",
       "\"2025-06-01T12:00:00Z\""},
      {"{" + counts + R"(,"occurred_at":"2024-01-02TZ"})", "occurredAt", "\"2025-06-01T12:00:00Z\""},
      // Digits of other scripts are digits to the engine.
      {"{" + counts + R"(,"occurred_at":"\u0662\u0660\u0662\u0664-01-02T03:04:05Z"})", "occurredAt",
       "\"\u0662\u0660\u0662\u0664-01-02T03:04:05Z\""},
      {"{" + counts + R"(,"cache_read_tokens":"9"})", "cacheReadTokens", "9"},
      {"{" + counts + R"(,"cached_input_tokens":-3})", "cacheReadTokens", "null"},
  };
  for (const auto& c : cases) {
    const auto e = event_of(c.record);
    ASSERT_TRUE(e.has_value()) << c.record;
    // The lookup needs no null check: the builder puts every member into each event, with null
    // where it has no value.
    EXPECT_EQ(json::write_compact(*e->find(c.key)), c.expected_json) << c.record;
  }
}

// The allowlist is matched by exact case, so "Service.Name" is left out, and "environment" is
// dropped for its value, which contains "secret". An empty "event.kind" stays, since strings are
// checked only for length and pattern. The number 1.50 keeps its last zero because numbers are
// carried as their text.
TEST(UsageEvent, AttributeAllowlist) {
  const auto e = event_of(
      R"({"input_tokens":1,"output_tokens":2,"status_code":200,"environment":"my secret env","Service.Name":"x",)"
      R"("service.version":"1.50","duration_ms":1.50,"event.kind":""})");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(json::write_compact(*e->find("attributes")),
            R"({"status_code":200,"service.version":"1.50","duration_ms":1.50,"event.kind":"",)"
            R"("relay_source":"local_relay","relay_event_name":"api_request"})");
  const auto long_name =
      event_of(R"({"input_tokens":1,"output_tokens":2,"service.name":")" + std::string(129, 's') + "\"}");
  // An allowlisted value that is too long is left out altogether, without a default in its place.
  EXPECT_EQ(long_name->find("attributes")->find("service.name"), nullptr);
}

// Records wider than the few attributes a record usually has, and more
// distinct keys than the per-thread key classes keep.
TEST(UsageEvent, WideRecordsAndManyKeys) {
  // Makes filler attributes k0, k1 and so on, which are neither aliases nor allowlisted. The text
  // ends in a comma, so a further element must follow it.
  auto junk = [](int from, int count) {
    std::string out;
    for (int i = from; i < from + count; ++i)
      out += R"({"key":"k)" + std::to_string(i) + R"(","value":{"intValue":1}},)";
    return out;
  };
  // Forty attributes: a later own member replaces one in its place, and the
  // exact alias wins over an earlier one that matches ignoring case.
  const auto wide =
      event_of(R"({"attributes":[)" + junk(0, 2) + R"({"key":"service.name","value":{"stringValue":"svc"}},)" +
               junk(2, 2) + R"({"key":"session.id","value":{"stringValue":"list"}},)" + junk(4, 15) +
               R"({"key":"Model","value":{"stringValue":"folded"}},)" + junk(19, 10) +
               R"({"key":"event.name","value":{"stringValue":"ev"}},)" + junk(29, 6) +
               R"({"key":"model","value":{"stringValue":"exact"}}],"session.id":"own",)"
               R"("input_tokens":1,"output_tokens":2})");
  ASSERT_TRUE(wide.has_value());
  // The map holds 32 entries in place before it moves to an indexed vector. "Model" lies at
  // position 21, within that part, and "model" at 39, beyond it, so the choice between them spans
  // the move.
  EXPECT_EQ(wide->find("model")->as_string(), "exact");
  EXPECT_EQ(wide->find("sessionId")->as_string(), "own");
  // "session.id" stays between the other two although its final value came last: setting a key
  // again changes the value, not the position. "event.name" at position 32 is the first entry past
  // the in-place part.
  EXPECT_EQ(json::write_compact(*wide->find("attributes")),
            R"({"service.name":"svc","session.id":"own","event.name":"ev","relay_source":"local_relay",)"
            R"("relay_event_name":"ev"})");

  // An AnyValue object wider than a few members still yields its first scalar key's value.
  std::string any = R"({"key":"model","value":{)";
  for (int i = 0; i < 30; ++i) any += "\"x" + std::to_string(i) + "\":1,";
  any += R"("int_value":3,"stringValue":"m"}})";
  // With 32 members the object is over the 24 that are scanned one by one, so the scalar keys are
  // looked up in their own order. "stringValue" precedes "int_value" in that order, though not in
  // the text.
  EXPECT_EQ(event_of(R"({"input_tokens":1,"output_tokens":2,"attributes":[)" + any + "]}")->find("model")->as_string(),
            "m");

  // Hundreds of distinct keys before the ones that count: each key is still
  // read as what it is, on the first reading and on the next.
  std::string many = "{";
  // The cache keeps 256 keys and starts over when full, so 600 new keys empty it at least twice
  // before the keys that matter are reached.
  for (int i = 0; i < 600; ++i) many += "\"many" + std::to_string(i) + "\":1,";
  for (int round = 0; round < 2; ++round) {
    // The same key gives opposite results in the two records. Its remembered class is the same in
    // both; what differs is that sensitive keys are skipped among the record's own members but not
    // inside "attributes".
    EXPECT_FALSE(event_of(many + R"("prompt_tokens":9,"output_tokens":1})").has_value());
    const auto e = event_of(many + R"("attributes":{"prompt_tokens":5},"output_tokens":1,"service.name":"s",)"
                                   R"("message":"m","scope":"x"})");
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->find("inputTokens")->to_u64(), 5u);
    EXPECT_EQ(json::write_compact(*e->find("attributes")),
              R"({"service.name":"s","relay_source":"local_relay","relay_event_name":"api_request"})");
  }
}

// The provider follows from the client only because these records name none; a client without a
// known provider gives "unknown".
TEST(UsageEvent, ProvidersAndConfigCopies) {
  EXPECT_EQ(event_of(R"({"input_tokens":1,"output_tokens":2})", "grok")->find("provider")->as_string(), "xai");
  EXPECT_EQ(event_of(R"({"input_tokens":1,"output_tokens":2})", "claude")->find("provider")->as_string(), "anthropic");
  EXPECT_EQ(event_of(R"({"input_tokens":1,"output_tokens":2})", "opencode")->find("provider")->as_string(), "unknown");
  const auto bare = build_usage_event(J(R"({"input_tokens":1,"output_tokens":2})"),
                                      J(R"({"workspaceId":42})").as_object(), "codex", "2025-06-01T12:00:00Z");
  // Configuration values go into the event as they are, so a number stays a number, and a missing
  // one becomes null.
  EXPECT_EQ(json::write_compact(*bare->find("workspaceId")), "42");
  EXPECT_TRUE(bare->find("deviceIdentityHash")->is_null());
}

TEST(UsageEvent, Helpers) {
  // The scalar comes back in the type it was sent in: a string "5" is not turned into a number
  // here. That is left to parse_token_count.
  EXPECT_EQ(otlp_scalar_value(J(R"({"intValue":"5"})")), J("\"5\""));
  // Null is not a scalar, so the search goes on to the next key that holds one.
  EXPECT_EQ(otlp_scalar_value(J(R"({"stringValue":null,"int_value":3})")), J("3"));
  EXPECT_FALSE(otlp_scalar_value(J("[1]")).has_value());
  EXPECT_FALSE(otlp_scalar_value(J(R"({"arrayValue":{}})")).has_value());
  EXPECT_TRUE(matches_sensitive_pattern("X-API_KEY"));
  EXPECT_TRUE(matches_sensitive_pattern("tool_result"));
  EXPECT_TRUE(matches_sensitive_pattern("TOOLRESULT"));
  EXPECT_FALSE(matches_sensitive_pattern("tool\nresult"));  // "." does not cross a line break
  EXPECT_FALSE(matches_sensitive_pattern("model"));
  // Flattening: the attribute list, then own scalars, structural and sensitive keys skipped.
  const auto flat = flatten_telemetry_attributes(
      J(R"({"attributes":[{"key":"a","value":{"stringValue":"1"}},{"key":5,"value":1},{"key":"b"}],"a":"own",)"
        R"("resource":{"x":1},"message":"hi","n":{"doubleValue":2.5}})"));
  // "a" comes first from the list and is then overwritten by the record's own member. The elements
  // with key 5 and without a value are passed over, and "n" is reduced from an object to its
  // scalar.
  EXPECT_EQ(json::write_compact(json::Value(flat)), R"({"a":"own","n":2.5})");
}

// The pattern's answer, decided by the engine alone.
bool engine_says_sensitive(std::string_view text) {
  // Compiled once, on first use. The words here must stay in step with those
  // matches_sensitive_pattern looks for, or the comparison below fails.
  static const Regex pattern =
      Regex::compile(
          "(?:prompt|assistant|tool.?result|tool.?arguments|tool.?input|file.?content|document.?content|"
          "authorization|cookie|bearer|secret|api.?key|access.?token|refresh.?token|message|body|transcript|screen|"
          "terminal|reasoning|completion)",
          Regex::kCaseless)
          .value();
  // When the engine cannot decide, the text counts as sensitive, the same answer the invalid UTF-8
  // case expects.
  return pattern.matches(text).value_or(true);
}

TEST(UsageEvent, SensitiveTextsAreThoseThePatternMatches) {
  // The near misses matter as much as the hits: "acces_token" lacks one letter. The literal with
  // the long s is split because a hex escape takes in all hex digits after it, and the "e" and "c"
  // of "ecret" would be read as part of the byte.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"claude-sonnet-4", false},
      {"api_request", false},  // "api" alone is no word
      {"sess-1", false},
      {"", false},
      {"tool", false},
      {"acces_token", false},
      {"file--content", false},  // at most one character between
      {"xxPROMPTyy", true},
      {"Document.Content", true},
      {"filecontent", true},
      {"my-Bearer", true},
      {"refresh token", true},
      {"\xC5\xBF"
       "ecret",
       true},  // the long s folds to s
      {"coo\xE2\x84\xAA"
       "ie",
       true},  // the Kelvin sign folds to k
      {"caf\xC3\xA9 model", false},
      {"\xFF model", true},  // undecidable: invalid UTF-8
  };
  for (const auto& [text, sensitive] : cases) EXPECT_EQ(matches_sensitive_pattern(text), sensitive) << text;

  // Every text made of up to four of these pieces gets the engine's answer.
  const std::vector<std::string> pieces = {"tool", "_",    "Result", "api", "KEY", "x",   "\n", "\r", "\xC5\xBF",
                                           "e",    "cret", "acc",    "ess", "to",  "ken", "Bo", "dy", "\xC3\xA9"};
  std::vector<std::string> texts = {""};
  // Each round appends every piece to every text so far and keeps the shorter ones, so the 18
  // pieces multiply the number by 19: 1, 19, 361, 6859, 130321. Some texts occur more than once.
  for (int length = 0; length < 4; ++length) {
    // Taken before the inner loops, which grow the vector; reading the size anew each time would
    // never end.
    const std::size_t n = texts.size();
    for (std::size_t i = 0; i < n; ++i) {
      for (const std::string& piece : pieces) texts.push_back(texts[i] + piece);
    }
  }
  // Several words are cut into pieces, so a match such as "Bo" and "dy", or "acc", "ess", "to" and
  // "ken", arises only where pieces meet. The line breaks test the gap between two words, as in
  // "tool", "\n", "Result".
  for (const std::string& text : texts) EXPECT_EQ(matches_sensitive_pattern(text), engine_says_sensitive(text)) << text;
}

}  // namespace
}  // namespace qm
