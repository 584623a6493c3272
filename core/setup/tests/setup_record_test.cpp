/*
 * Pins how the setup record is stored in state/setup.json, which input reading accepts, and how a
 * setup failure becomes JSON. The record tests run in a sandbox, where writing and reading meet
 * through one file and the build identifier comes from an environment variable. The envelope test
 * uses no files: it builds a failure in memory and searches its compact JSON. Reading is strict
 * about schema, clients and completed_at but lenient about version.
 */
#include "core/setup/setup_record.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using SetupRecordTest = testing::SandboxTest;

TEST_F(SetupRecordTest, WritesTheRecordLayoutAndReadsItBack) {
  // completed_without_tools is false here and still has to show up in the file, so the writer may
  // not leave out default values.
  const SetupRecord record{.clients = "claude,codex",
                           .completed_at = "2026-01-02T03:04:05Z",
                           .version = "0.5.92",
                           .build_sha = "abc",
                           .completed_without_tools = false};
  ASSERT_TRUE(write_setup_record(record).has_value());
  // Compares the whole text, so field order, the two-space indent and the final newline are all
  // part of the format.
  EXPECT_EQ(sandbox.read("state/setup.json"),
            "{\n  \"schema\": 1,\n  \"clients\": \"claude,codex\",\n  \"completed_at\": \"2026-01-02T03:04:05Z\",\n"
            "  \"version\": \"0.5.92\",\n  \"build_sha\": \"abc\",\n  \"completed_without_tools\": false\n}\n")
      << setup_record_path();
  EXPECT_EQ(read_setup_record(), record);
}

TEST_F(SetupRecordTest, ReadTable) {
  struct Case {
    const char* name;
    const char* text;
    bool record;
  };
  // The schema must be the integer 1: 1.0 is refused although it is numerically equal, and so is
  // the text "1". An empty clients string is accepted, but a missing completed_at is not.
  const Case cases[] = {
      {"minimal", R"({"schema":1,"clients":"","completed_at":"t"})", true},
      {"schema_two", R"({"schema":2,"clients":"","completed_at":"t"})", false},
      {"schema_fraction", R"({"schema":1.0,"clients":"","completed_at":"t"})", false},
      {"schema_text", R"({"schema":"1","clients":"","completed_at":"t"})", false},
      {"no_completed_at", R"({"schema":1,"clients":""})", false},
      {"clients_not_text", R"({"schema":1,"clients":["claude"],"completed_at":"t"})", false},
      {"array", R"([1])", false},
      {"broken", R"({"schema":1,)", false},
  };
  for (const Case& c : cases) {
    sandbox.write("state/setup.json", c.text);
    EXPECT_EQ(read_setup_record().has_value(), c.record) << c.name;
  }
  // A wrong type in version does not spoil the record: the number 7 reads as an empty string, just
  // like the absent build_sha.
  sandbox.write("state/setup.json", R"({"schema":1,"clients":"grok","completed_at":"t","version":7})");
  const auto defaulted = read_setup_record();
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->version, "");
  EXPECT_EQ(defaulted->build_sha, "");
  EXPECT_FALSE(defaulted->completed_without_tools);
}

TEST(SetupErrorEnvelope, RedactsMessageAndDetailStringsButNotKeys) {
  const std::string secret = "Bearer qm_" + std::string(40, 'a');
  json::Object details;
  details.push_back("plan", "id " + secret);
  details.push_back(secret, 3);
  const json::Object envelope = setup_error_envelope(SetupFailure{.json = true,
                                                                  .code = "apply_failed",
                                                                  .message = "boom " + secret,
                                                                  .retryable = true,
                                                                  .exit_code = 1,
                                                                  .details = details});
  const std::string text = json::write_compact(json::Value(envelope));
  EXPECT_TRUE(text.starts_with(R"({"schema":1,"error":{"code":"apply_failed","message":"boom )")) << text;
  // The brace right after exit_code makes it the last member of its object, so details may not
  // follow it there.
  EXPECT_NE(text.find(R"("retryable":true,"exit_code":1})"), std::string::npos) << text;
  // The key stays as it was; the two string values lose the token.
  EXPECT_EQ(text.find(secret), text.rfind(secret)) << text;
  // Equal first and last positions would also result from no match at all; this line proves that
  // the one remaining copy is the key.
  EXPECT_NE(text.find("\"" + secret + "\":3"), std::string::npos) << text;
}

// The build identifier comes from the environment; a value that is not valid
// UTF-8 counts as empty, and a record that cannot be written is known before
// anything is written.
TEST_F(SetupRecordTest, BuildIdentifierAndTheCheckBeforeWriting) {
  const struct {
    std::optional<std::string> value;
    std::string sha;
  } cases[] = {
      {std::nullopt, ""},
      {std::string(""), ""},
      {std::string("0123abc"), "0123abc"},
      {std::string("ab\xff"
                   "cd"),
       ""},
      {std::string("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    sandbox.set_env("QM_DEVKIT_BUILD_SHA", c.value);
    EXPECT_EQ(setup_build_sha(), c.sha) << c.value.value_or("<unset>");
  }

  SetupRecord record{.clients = "claude", .completed_at = "t", .version = "1", .build_sha = "abc"};
  EXPECT_TRUE(check_setup_record(record).has_value());
  // The literal is split because a hex escape takes in every hex digit after it: unsplit, c and d
  // would become part of the escape.
  record.build_sha =
      "ab\xff"
      "cd";
  const auto refused = check_setup_record(record);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("could not write the setup record: ")) << refused.error();
  EXPECT_NE(refused.error().find("build_sha"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace qm
