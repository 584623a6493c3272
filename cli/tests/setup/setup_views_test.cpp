// Tests of `setup plan` and `setup status` as commands: their option errors
// in both output forms, the routed rows, and the built program's JSON plan
// read back with an independent parser.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/commands/setup/setup.hpp"
#include "cli/commands/setup/setup_plan.hpp"
#include "cli/commands/setup/setup_status.hpp"
#include "cli/tests/command_line.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

// Shared sandbox fixture for two kinds of test: those here call the command line in process
// through route(), while the derived E2eSetupPlan starts the built program under the same
// environment.
class SetupViews : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // These are unset before each test, so that values inherited from the shell running the tests
    // cannot alter what the commands see.
    for (const char* name :
         {"QM_CLAUDE_CLI", "QM_GROK_CLI", "CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
          "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH", "QM_LOCAL_BIN", "SHELL", "APPIMAGE"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // PATH holds just the sandbox's bin directory, so a coding tool installed on the machine is
    // not found through it. A test that needs a tool writes an executable stub there.
    sandbox.set_env("PATH", sandbox.path("bin"));
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("system"));
  }

  static CommandOutput route(std::vector<std::string_view> line) { return run_command_line(line); }
};

// The output form decides the stream: a text error goes to stderr and leaves stdout empty, a JSON
// error does the reverse. Both exit with 2.
TEST_F(SetupViews, PlanOptionErrorsInTextAndJson) {
  const CommandOutput text = route({"setup", "plan", "--clients", "claude", "--plan", "abc"});
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_EQ(text.stdout_text, "");
  EXPECT_EQ(text.stderr_text, "error: unknown flag for setup plan: --plan\n");

  const CommandOutput json = route({"setup", "plan", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  EXPECT_EQ(json.stderr_text, "");
  const auto doc = nlohmann::ordered_json::parse(json.stdout_text);
  // ordered_json keeps members in the order they were parsed, so this pins their order as well as
  // their values. dump() without an indent drops the layout, which is therefore not compared. The
  // two adjacent literals join into "--clients <list>|none".
  EXPECT_EQ(doc.dump(), R"({"schema":1,"error":{"code":"invalid_arguments","message":"setup plan needs --clients )"
                        R"(<list>|none","retryable":false,"exit_code":2}})");
}

TEST_F(SetupViews, StatusRefusesAnyWordButJson) {
  const CommandOutput text = route({"setup", "status", "--verbose"});
  EXPECT_EQ(text.exit_code, 2);
  EXPECT_EQ(text.stderr_text, "error: unknown flag for setup status: --verbose\n");

  // The unknown word comes before --json, yet the error must still take the JSON form.
  const CommandOutput json = route({"setup", "status", "--verbose", "--json"});
  EXPECT_EQ(json.exit_code, 2);
  const auto doc = nlohmann::ordered_json::parse(json.stdout_text);
  EXPECT_EQ(doc["error"]["code"], "invalid_arguments");
  EXPECT_EQ(doc["error"]["message"], "unknown flag for setup status: --verbose");

  // Repeating --json is accepted, and the status lists six tools although this test puts no tool
  // program in bin.
  const CommandOutput ok = route({"setup", "status", "--json", "--json"});
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.stderr_text, "");
  const auto status = nlohmann::ordered_json::parse(ok.stdout_text);
  EXPECT_EQ(status["schema"], 1);
  EXPECT_EQ(status["tools"].size(), 6U);
}

TEST_F(SetupViews, JsonOutputRedactsAndTextIsKeptOtherwise) {
  const std::string secret = "Bearer qm_" + std::string(32, 'z');
  // With true the value is printed and the text argument is dropped. Redaction replaces the token
  // but keeps the word Bearer before it.
  const CommandOutput json = setup_json_output(true, json::Value(json::Object{{"k", secret}}), "ignored");
  EXPECT_EQ(json.stdout_text, "{\n  \"k\": \"Bearer [redacted]\"\n}\n");
  // With false the text comes back unchanged, double space included, and nothing of the JSON value
  // appears.
  const CommandOutput text = setup_json_output(false, json::Value(json::Object{{"k", secret}}), "plain  text\n");
  EXPECT_EQ(text.stdout_text, "plain  text\n");
  EXPECT_EQ(text.exit_code, 0);
}

// Runs the built program.
class E2eSetupPlan : public SetupViews {};

TEST_F(E2eSetupPlan, OneToolIsDeterministicJson) {
  const std::string program = sandbox.write("bin/claude", "#!/bin/sh\nexit 0\n");
  ::chmod(program.c_str(), 0755);
  sandbox.write("state/manifest.json", R"({"url":"https://mesh.example/mcp","workspace":"ws"})");
  // A valid session: without one `setup apply` refuses, and the plan says so.
  sandbox.write("state/oauth.json", R"({"url":"https://mesh.example/mcp","access_token":"qma_t","expires_at":)" +
                                        std::to_string(std::time(nullptr) + 3600) + "}");
  // An existing tool file with CRLF line ends, which the plan has to read.
  sandbox.write("home/.claude.json", "{\r\n  \"theme\": \"dark\"\r\n}\r\n");
  testing::RunSpec spec{.argv = {QM_CLI_PROGRAM, "setup", "plan", "--clients", "claude", "--json"}, .env = {}};
  const testing::RunResult first = testing::run(spec);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const auto doc = nlohmann::ordered_json::parse(first.out);
  std::vector<std::string> keys;
  // The order of the top-level members is part of the expectation; a plain nlohmann::json would
  // sort them by name and hide a change.
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "can_apply", "clients", "plan_id", "not_detected", "warnings",
                                            "conflicts", "changes"}));
  EXPECT_EQ(doc["clients"], nlohmann::json::array({"claude"}));
  EXPECT_TRUE(doc["can_apply"].get<bool>()) << first.out;
  EXPECT_EQ(doc["plan_id"].get<std::string>().size(), 64U);
  // The checks inside the loop run just for a matching row, so without this flag a plan lacking
  // that row would pass.
  bool config_row = false;
  for (const auto& change : doc["changes"]) {
    if (change["path"] == sandbox.home() + "/.claude.json") {
      config_row = true;
      EXPECT_EQ(change["tool"], "claude");
      EXPECT_EQ(change["scope"], "mcp");
    }
  }
  EXPECT_TRUE(config_row) << first.out;

  // Equal bytes, plan_id included, mean that neither the clock nor the first run itself may
  // influence the plan.
  const testing::RunResult second = testing::run(spec);
  EXPECT_EQ(second.out, first.out);

  // "none" is a valid selection that can be applied. Only the opening lines are compared, so later
  // text may vary.
  spec.argv = {QM_CLI_PROGRAM, "setup", "plan", "--clients", "none"};
  const testing::RunResult text = testing::run(spec);
  EXPECT_EQ(text.exit_code, 0);
  EXPECT_TRUE(text.out.starts_with("Quillmesh setup plan\n  clients: none\n  can apply: true\n")) << text.out;
}

}  // namespace
}  // namespace qm::cli
