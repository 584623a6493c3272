/*
 * Tests the rules for a relay descriptor and the canonical JSON that serialize_relay_json writes.
 * The descriptor tests begin with one valid object, change a single member at a time and ask
 * validate_relay_descriptor, so a wrong verdict points at that member. The separate form checks
 * are called directly with texts that end in a line break. The writer is compared with fixed texts
 * first and then with Python's json module, which must be installed at /usr/bin/python3.
 */
#include "core/telemetry/relay_descriptor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/base/process/process.hpp"

namespace qm {
namespace {

// Returns a new object on every call, so a change made for one case does not reach the next. It
// has to stay valid: otherwise the cases that expect a refusal would pass for the wrong reason.
json::Object valid_descriptor() {
  return json::parse(R"({
    "owner": "quillmesh-local-relay",
    "schemaVersion": "quillmesh.relay.v1",
    "listenHost": "127.0.0.1",
    "listenPort": 4318,
    "workspaceId": "3f2c9d1e-8a7b-4c6d-9e0f-1a2b3c4d5e6f",
    "deviceIdentityHash": "dev_hash_0123456789",
    "nonce": "abcdefghijklmnopqrstuvwxyz012345",
    "ingestCredential": "qmi_abcdefghijklmnopqrstuvwxyz012345",
    "expiresAt": "2030-01-01T00:00:00Z",
    "ingestUrl": "https://ingest.quillmesh.example/v1/usage",
    "clients": ["claude", "codex"],
    "credentialId": "extra keys are allowed"
  })")
      .value()
      .as_object();
}

TEST(RelayDescriptor, ValidAndEachKeyRequired) {
  EXPECT_TRUE(validate_relay_descriptor(json::Value(valid_descriptor())));
  for (const char* key : {"owner", "schemaVersion", "listenHost", "listenPort", "workspaceId", "deviceIdentityHash",
                          "nonce", "ingestCredential", "expiresAt", "ingestUrl", "clients"}) {
    auto d = valid_descriptor();
    d.erase(key);
    EXPECT_FALSE(validate_relay_descriptor(json::Value(d))) << key;
  }
  EXPECT_FALSE(validate_relay_descriptor(json::Value(json::Array{})));
}

TEST(RelayDescriptor, RuleTable) {
  struct Case {
    const char* key;
    // JSON text instead of a value, so the table can tell 8080 from 8080.0 and from "8080".
    const char* value_json;
    bool valid;
  };
  const std::string nonce128(128, 'n');
  const std::string nonce129(129, 'n');
  // Some accepted rows show that texts are checked for form, not meaning: 36 hyphens pass as
  // workspaceId, and expiresAt takes a date with month 99.
  const Case cases[] = {
      {"listenPort", "0", false},
      {"listenPort", "65536", false},
      {"listenPort", "1", true},
      {"listenPort", "65535", true},
      {"listenPort", "\"8080\"", false},
      {"listenPort", "8080.0", false},
      {"listenPort", "8.08e3", false},
      {"listenPort", "-1", false},
      {"listenHost", "\"localhost\"", false},
      {"listenHost", "\"127.0.0.1 \"", false},
      {"owner", "\"Quillmesh-local-relay\"", false},
      {"schemaVersion", "\"QUILLMESH.relay.v1\"", false},
      {"workspaceId", "\"------------------------------------\"", true},
      {"workspaceId", "\"3f2c9d1e8a7b4c6d9e0f1a2b3c4d5e6f\"", false},
      {"workspaceId", "\"3F2C9D1E-8A7B-4C6D-9E0F-1A2B3C4D5E6F\"", true},
      {"nonce", "\"abcdefghijklmnopqrstuvwxyz01234\"", false},  // 31
      {"nonce", "\"abcdefghijklmnopqrstuvwxyz0123=5\"", false},
      {"nonce", "\"abcdefghijklmnopqrstuvwxyz0123.5\"", false},
      {"deviceIdentityHash", "\"0123456789abcde\"", false},
      {"deviceIdentityHash", "\"0123456789abcdef\"", true},
      {"ingestCredential", "\"qmi_abcdefghijklmnopqrstuvwxyz01234\"", false},  // 31 after the prefix
      {"ingestCredential", "\"qmx_abcdefghijklmnopqrstuvwxyz012345\"", false},
      {"expiresAt", "\"2030-01-01T00:00:00+00:00\"", false},
      {"expiresAt", "\"2030-01-01T00:00Z\"", false},
      {"expiresAt", "\"9999-99-99T99999999Z\"", true},
      {"ingestUrl", "\"ftp://ingest.example/x\"", false},
      {"ingestUrl", "\"file:///etc/passwd\"", false},
      {"ingestUrl", "\"https://user@ingest.example/x\"", false},
      {"ingestUrl", "\"https://user:pw@ingest.example/x\"", false},
      {"ingestUrl", "\"HTTPS://ingest.example/x\"", true},
      {"ingestUrl", "\"not a url\"", false},
      // The credential travels with the upload: plain http only to this machine.
      {"ingestUrl", "\"http://ingest.example/x\"", false},
      {"ingestUrl", "\"http://127.0.0.1:9/x\"", true},
      {"ingestUrl", "\"http://[::1]:9/x\"", true},
      {"ingestUrl", "\"http://localhost/x\"", true},
      {"clients", "[]", false},
      {"clients", R"(["claude","codex","grok","claude"])", false},
      {"clients", R"(["claude","claude"])", false},
      {"clients", R"(["grok","codex","claude"])", true},
      {"clients", R"(["Claude"])", false},
      {"clients", "[1]", false},
  };
  for (const auto& c : cases) {
    auto d = valid_descriptor();
    d.set(c.key, json::parse(c.value_json).value());
    EXPECT_EQ(validate_relay_descriptor(json::Value(d)), c.valid) << c.key << " = " << c.value_json;
  }
  // Bounds of the nonce length: 128 passes and 129 does not; at the lower end the table refuses
  // 31, and the 32 of valid_descriptor pass.
  auto d = valid_descriptor();
  d.set("nonce", nonce128);
  EXPECT_TRUE(validate_relay_descriptor(json::Value(d)));
  d.set("nonce", nonce129);
  EXPECT_FALSE(validate_relay_descriptor(json::Value(d)));
}

TEST(RelayDescriptor, FormChecksRefuseTrailingLineBreak) {
  EXPECT_FALSE(is_telemetry_client("claude\n"));
  EXPECT_FALSE(is_relay_nonce(std::string(32, 'a') + "\n"));
  EXPECT_FALSE(is_device_identity_hash(std::string(16, 'a') + "\n"));
  // 35 hyphens and the line break make 36 characters, the length of a UUID, so a check of the
  // length alone would let this through.
  EXPECT_FALSE(is_uuid_text(std::string(35, '-') + "\n"));
  EXPECT_FALSE(is_ingest_credential("qmi_" + std::string(32, 'a') + "\n"));
  EXPECT_TRUE(is_ingest_credential("qmi_" + std::string(500, 'a')));
  // An empty list passes this check on its own, while the rule table expects a descriptor with
  // empty clients to be refused.
  EXPECT_TRUE(validate_relay_clients(json::Array{}));
}

TEST(RelayDescriptor, CanonicalJson) {
  const auto v = json::parse(R"({"b": 1, "a": {"d": [3, 1], "c": "x"}, "Z": null})").value();
  EXPECT_EQ(serialize_relay_json(v), R"({"Z":null,"a":{"c":"x","d":[3,1]},"b":1})");
  // Keys sort by bytes: capitals before small letters, "a" before its extension "ab", and é, which
  // is C3 A9 in UTF-8, last.
  EXPECT_EQ(serialize_relay_json(json::parse(R"({"ab":1,"a":2,"\u00e9":3,"B":4})").value()),
            "{\"B\":4,\"a\":2,\"ab\":1,\"\xC3\xA9\":3}");
  // Numbers keep their spelling, so 1.50 does not become 1.5; the slash and é stay as they are,
  // and the tab is escaped.
  EXPECT_EQ(serialize_relay_json(json::parse(R"([1.50,"\u00e9/\t"])").value()), "[1.50,\"\xC3\xA9/\\t\"]");
}

// Objects of a few shapes, written again and again in turns, as a payload's
// events and their attributes are: each text is the canonical form that
// Python writes for what it reads back.
TEST(RelayDescriptor, CanonicalJsonOfRepeatedShapesAsPythonWritesIt) {
  const auto object_of = [](const std::vector<std::string>& keys, int round) {
    json::Object o;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The position picks the kind of value: number, text that needs escaping, or null. `round`
      // changes the values and leaves the keys alone, so a shape comes back with new content.
      o.push_back(keys[i], i % 3 == 0   ? json::Value(static_cast<int>(i) + round)
                           : i % 3 == 1 ? json::Value(fmt::format("v{} \"q\" \\ \t\x01\x7f \u00e9", round))
                                        : json::Value(nullptr));
    }
    return o;
  };
  std::vector<std::string> wide;
  // Keys run from k40 down to k1. In text order k10 comes before k2, so merely reversing them
  // would not sort them.
  for (int i = 40; i > 0; --i) wide.push_back(fmt::format("k{}", i));
  const std::vector<std::vector<std::string>> shapes = {
      {"schemaVersion", "workspaceId", "model", "attributes", "inputTokens"},
      {"model", "schemaVersion", "workspaceId", "attributes", "inputTokens"},   // the same keys, another order
      {"schemaVersion", "workspaceId", "model", "attributes", "outputTokens"},  // as long, one key other
      {"b", "a"},
      {"a", "b"},  // already in order
      {"z\u00e9", "Z", "z", "\x01"},
      wide,  // more members than are sorted on the stack
  };
  std::string lines;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t s = 0; s < shapes.size(); ++s) {
      json::Object o = object_of(shapes[s], round);
      // Each object holds one of the next shape, the last shape wrapping round to the first, so
      // the writer changes shape in the middle of an object.
      o.push_back("nested", json::Array{object_of(shapes[(s + 1) % shapes.size()], round), json::Object{}});
      lines += serialize_relay_json(json::Value(std::move(o))) + "\n";
    }
  }
  // Every shape inside the one before it, so that more shapes are being
  // written at once than the writer keeps the orders of.
  for (int round = 0; round < 2; ++round) {
    json::Value chain = json::Object{};
    // Built from the inside out: the last shape wraps the empty object and the first shape ends up
    // outermost.
    for (std::size_t s = shapes.size(); s-- > 0;) {
      json::Object o = object_of(shapes[s], round);
      o.push_back("inner", std::move(chain));
      chain = json::Value(std::move(o));
    }
    lines += serialize_relay_json(chain) + "\n";
  }
  // Prints a line only where Python's own text differs, so empty output means that all 3 * 7 + 2 =
  // 23 texts agree. One text per line works because line feeds inside strings are escaped.
  const char* check = R"(
import json, sys
for n, line in enumerate(sys.stdin.read().splitlines()):
    again = json.dumps(json.loads(line), sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    if again != line:
        print(n, line, again, sep='\n')
)";
  const auto result = run_process({.program = "/usr/bin/python3", .args = {"-c", check}, .stdin_data = lines});
  ASSERT_TRUE(result && result->success()) << (result ? result->err : "python3 did not start");
  EXPECT_EQ(result->out, "");
}

}  // namespace
}  // namespace qm
