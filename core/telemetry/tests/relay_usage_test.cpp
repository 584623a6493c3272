/*
 * Pins down how a telemetry payload becomes a relay body: which records in it are read, how many
 * of them, and which error comes back when none yields a usage event. The tests send JSON text
 * through one helper that fixes the configuration and the fallback time, then look into the events
 * of the returned body. Small payloads are written inline around a minimal complete record, and
 * larger exports are read from fixture files.
 */
#include "core/telemetry/relay_usage.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace qm {
namespace {

json::Value J(std::string_view text) { return json::parse(text).value(); }

const json::Value& config() {
  static const json::Value c = J(R"({"workspaceId":"ws-1","deviceIdentityHash":"dev-hash-0123456789"})");
  return c;
}

// The fixed time is the fallback for records without an accepted timestamp, so results do not
// depend on the clock.
auto extract(const json::Value& payload, std::string_view client = "codex") {
  return extract_relay_usage_events(payload, config(), client, "2025-06-01T12:00:00Z");
}

// A record needs both counts to become an event; with either one missing it is dropped.
std::string counts(int in, int out) {
  return "{\"input_tokens\":" + std::to_string(in) + ",\"output_tokens\":" + std::to_string(out) + "}";
}

// The first two inputs are wrong in two ways at once, which fixes the order of the checks. With
// "[]" and "1" both arguments are unusable and the payload is reported; with "{}" and "[]" the
// payload also has no usage, yet the configuration is reported.
TEST(RelayUsage, FailureOrder) {
  EXPECT_EQ(extract_relay_usage_events(J("[]"), J("1"), "codex", "t").error(),
            "telemetry payload must be a JSON object");
  EXPECT_EQ(extract_relay_usage_events(J("{}"), J("[]"), "codex", "t").error(),
            "relay config provenance or schema is invalid");
  EXPECT_EQ(extract(J(R"({"foo":1})")).error(), "telemetry payload contains no complete usage metadata");
}

// Attributes reach a record from the resource and from the scope. Both set "session.id" and the
// scope's value must win, while "service.name", set on the resource alone, must still arrive. The
// third record brings an "_inherited" of its own, which must not displace what is passed down from
// outside.
TEST(RelayUsage, LogsWithScopeOverResource) {
  const auto body = extract(J(R"({"resourceLogs":[{
      "resource":{"attributes":[{"key":"service.name","value":{"stringValue":"codex"}},
                                {"key":"session.id","value":{"stringValue":"from-resource"}}]},
      "scopeLogs":[{"scope":{"name":"codex.scope","attributes":[{"key":"session.id","value":{"stringValue":"from-scope"}}]},
                    "logRecords":[
        {"attributes":[{"key":"gen_ai.usage.input_tokens","value":{"intValue":"1"}},{"key":"gen_ai.usage.output_tokens","value":{"intValue":"2"}}]},
        {"attributes":[{"key":"gen_ai.usage.input_tokens","value":{"intValue":"3"}},{"key":"gen_ai.usage.output_tokens","value":{"intValue":"4"}}]},
        {"_inherited":{"stale":1},"attributes":[{"key":"gen_ai.usage.input_tokens","value":{"intValue":"5"}},{"key":"gen_ai.usage.output_tokens","value":{"intValue":"6"}}]}
      ]}]}]})"));
  ASSERT_TRUE(body.has_value()) << body.error();
  const auto& events = body->find("events")->as_array();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The inputs are 1, 3 and 5 for i = 0, 1 and 2, so this checks the order of the events as well
    // as their counts.
    EXPECT_EQ(events[i].find("inputTokens")->to_u64(), 2 * i + 1);
    EXPECT_EQ(events[i].find("sessionId")->as_string(), "from-scope");
    EXPECT_EQ(events[i].find("attributes")->find("service.name")->as_string(), "codex");
    // The scope's "name" becomes the event name when nothing closer names it.
    EXPECT_EQ(events[i].find("attributes")->find("relay_event_name")->as_string(), "codex.scope");
  }
  // For this client the body carries no "source" and its events no "name"; ClaudeBodyShape checks
  // the client that gets both.
  EXPECT_EQ(body->find("source"), nullptr);
  EXPECT_EQ(events[0].find("name"), nullptr);
}

// The first payload holds one record inside a scope and two directly on the resource entry. One
// event, not three, shows that the direct records are passed over and not added. A null
// "scopeLogs" is no array, so there the two direct records count, and they still inherit the
// resource's "session.id".
TEST(RelayUsage, ScopeArrayWinsOverDirectRecords) {
  const std::string rec = R"({"input_tokens":1,"output_tokens":1})";
  const auto both =
      extract(J(R"({"resourceLogs":[{"resource":{"attributes":{"session.id":"r"}},"scopeLogs":[{"logRecords":[)" + rec +
                R"(]}],"logRecords":[)" + rec + "," + rec + "]}]}"));
  EXPECT_EQ(both->find("events")->as_array().size(), 1u);
  const auto null_scope =
      extract(J(R"({"resourceLogs":[{"resource":{"attributes":{"session.id":"r"}},"scopeLogs":null,"logRecords":[)" +
                rec + "," + rec + "]}]}"));
  ASSERT_EQ(null_scope->find("events")->as_array().size(), 2u);
  EXPECT_EQ(null_scope->find("events")->as_array()[0].find("sessionId")->as_string(), "r");
}

TEST(RelayUsage, Limits) {
  std::string events = "[";
  // The first record has an input count of 0, which is a valid count, so it takes a place among
  // the hundred like the others.
  for (int i = 0; i < 150; ++i) events += (i ? "," : "") + counts(i, 1);
  events += "]";
  EXPECT_EQ(extract(J(R"({"events":)" + events + "}"))->find("events")->as_array().size(), 100u);

  // A non-object among the first hundred uses up one place.
  std::string mixed = "[7";
  // The places go to the 7 and to the records with counts 0 to 98, which leaves 99 events; the
  // limit applies to elements looked at, not to events produced.
  for (int i = 0; i < 150; ++i) mixed += "," + counts(i, 1);
  mixed += "]";
  const auto m = extract(J(R"({"events":)" + mixed + "}"));
  ASSERT_EQ(m->find("events")->as_array().size(), 99u);

  // A hundred usage objects leave no room for the logs.
  std::string hundred = "[";
  for (int i = 0; i < 100; ++i) hundred += (i ? "," : "") + counts(1, 1);
  hundred += "]";
  const auto h = extract(
      J(R"({"events":)" + hundred + R"(,"resourceLogs":[{"logRecords":[{"input_tokens":9,"output_tokens":9}]}]})"));
  // The log record alone has a count of 9, so a log that got in would show up here.
  for (const auto& e : h->find("events")->as_array()) EXPECT_EQ(e.find("inputTokens")->to_u64(), 1u);
}

// Without a list of records, an "event" object is taken as the single record, and failing that the
// payload itself.
TEST(RelayUsage, SingleRecordFallbacks) {
  EXPECT_EQ(extract(J(R"({"event":)" + counts(3, 4) + "}"))->find("events")->as_array().size(), 1u);
  EXPECT_EQ(extract(J(R"({"model":"m","input_tokens":3,"output_tokens":4})"))
                ->find("events")
                ->as_array()[0]
                .find("model")
                ->as_string(),
            "m");
  // The outer model is not seen when the inner event is the record.
  EXPECT_EQ(extract(J(R"({"event":)" + counts(3, 4) + R"(,"model":"outer"})"))
                ->find("events")
                ->as_array()[0]
                .find("model")
                ->as_string(),
            "unknown");
  // Records were collected but none is complete: the top-level counts are not used.
  EXPECT_FALSE(extract(J(R"({"events":[{"x":1}],"input_tokens":3,"output_tokens":4})")).has_value());
}

// Members are written in the order they are held, so the tests look at positions and not only at
// names: "source" opens the body, and "name" follows "attributes" at the end of each event.
TEST(RelayUsage, ClaudeBodyShape) {
  const auto body = extract(J(R"({"events":[)" + counts(1, 2) + "]}"), "claude");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->members()[0].first, "source");
  EXPECT_EQ(body->find("source")->as_string(), "quillmesh-local-relay");
  const auto& event = body->find("events")->as_array()[0].as_object();
  EXPECT_EQ(event.members().back().first, "name");
  EXPECT_EQ(event.members()[event.size() - 2].first, "attributes");
  EXPECT_EQ(event.find("name")->as_string(), "api_request");
}

// QM_OTLP_FIXTURES is the directory of the fixture files and must be defined by the build. A file
// that cannot be opened gives an empty text, which is not valid JSON.
json::Value fixture(const std::string& name) {
  std::ifstream in(std::string(QM_OTLP_FIXTURES) + "/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return J(text.str());
}

TEST(RelayUsage, ExporterLogsBody) {
  // Two log records: the api_request carries counts, the user_prompt does not.
  const auto body = extract(fixture("logs.json"), "claude");
  ASSERT_TRUE(body.has_value()) << body.error();
  const auto& events = body->find("events")->as_array();
  ASSERT_EQ(events.size(), 1u);
  const auto& e = events[0];
  EXPECT_EQ(e.find("model")->as_string(), "claude-sonnet-4");
  EXPECT_EQ(e.find("inputTokens")->to_u64(), 1200u);
  EXPECT_EQ(e.find("outputTokens")->to_u64(), 345u);
  EXPECT_EQ(e.find("cacheReadTokens")->to_u64(), 800u);
  EXPECT_EQ(e.find("sessionId")->as_string(), "sess-1");  // the record's own id over the resource's
  EXPECT_EQ(e.find("occurredAt")->as_string(), "2025-06-01T12:00:00Z");
  EXPECT_EQ(e.find("attributes")->find("relay_event_name")->as_string(), "api_request");
  EXPECT_EQ(e.find("attributes")->find("service.name")->as_string(), "claude-code");
  // Nothing of the prompt or the body leaves.
  const std::string text = json::write_compact(json::Value(*body));
  // The search covers the whole serialized body, so a leak into any member would show. The event
  // name "api_request" is shorter than the second text and does not trip it.
  EXPECT_EQ(text.find("secret module"), std::string::npos);
  EXPECT_EQ(text.find("claude_code.api_request"), std::string::npos);
}

// The session check rests on the order of the aliases, not on the level that supplied the
// attribute: "session.id" is first in its list and "thread.id" third, so the former decides even
// when it is only inherited.
TEST(RelayUsage, ExporterTracesBody) {
  const auto body = extract(fixture("traces.json"), "codex");
  ASSERT_TRUE(body.has_value()) << body.error();
  const auto& e = body->find("events")->as_array().at(0);
  EXPECT_EQ(e.find("provider")->as_string(), "openai");
  EXPECT_EQ(e.find("model")->as_string(), "gpt-5");
  EXPECT_EQ(e.find("inputTokens")->to_u64(), 900u);
  // "session.id" comes before "thread.id" among the aliases, wherever it stands.
  EXPECT_EQ(e.find("sessionId")->as_string(), "res-session");
  EXPECT_EQ(e.find("attributes")->find("relay_event_name")->as_string(), "codex.api_request");
}

// Such an export fails as a whole, with the same error as a payload without any records, instead
// of giving events with zero counts.
TEST(RelayUsage, ExporterMetricsBodyHasNoRecordCounts) {
  // The exporter puts attributes on data points, which the walk does not read.
  EXPECT_EQ(extract(fixture("metrics.json"), "grok").error(), "telemetry payload contains no complete usage metadata");
}

// An element of "events" has no resource or scope around it, so its own "_inherited" object is
// read, unlike that of a log record.
TEST(RelayUsage, UsageObjectKeepsOwnInherited) {
  const auto body =
      extract(J(R"({"events":[{"_inherited":{"session.id":"own"},"input_tokens":1,"output_tokens":1}]})"));
  EXPECT_EQ(body->find("events")->as_array()[0].find("sessionId")->as_string(), "own");
}

}  // namespace
}  // namespace qm
