// Tests of `env list`: the migration it runs first, the rows and the JSON
// document, and its failures in both output modes.
#include "cli/commands/env/env_list.hpp"
#include "cli/tests/command_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kProd = "https://prod.example/mcp";

class EnvList : public testing::SandboxTest {
 protected:
  // Only variables are set and no state file is written, so each test starts from an empty state
  // directory and adds just the files it is about. QM_QUIET is cleared because it hides the rows.
  void SetUp() override {
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string(kProd));
    sandbox.set_env("QM_ENV_STAGING_URL", "https://staging.example/mcp");
    sandbox.set_env("QM_QUIET", std::nullopt);
  }
  static CommandOutput run(std::vector<std::string_view> args) { return run_command_line({"env", "list"}, args); }
};

TEST_F(EnvList, FreshStateIsMigratedToProductionAndMarkedActive) {
  const CommandOutput out = run({});
  EXPECT_EQ(out.stdout_text, "production\thttps://prod.example/mcp (active)\n");
  EXPECT_EQ(out.stderr_text, "");
  EXPECT_EQ(out.exit_code, 0);
  // Listing is not purely a read: on a fresh state directory it also writes the pointer.
  EXPECT_EQ(sandbox.read("state/active"), "production\n");

  // Quiet mode drops the rows but still succeeds, so a script can rely on the exit code.
  sandbox.set_env("QM_QUIET", "1");
  const CommandOutput quiet = run({});
  EXPECT_EQ(quiet.stdout_text, "");
  EXPECT_EQ(quiet.exit_code, 0);
}

TEST_F(EnvList, RegistryRowsFollowInByteOrderAndJsonListsThemAll) {
  // Production leads, and the registry names follow by byte value, so "Alpha" comes before "beta"
  // because capitals sort below small letters. The registry's staging entry gets no row, which
  // leaves three of its four names and four rows in all.
  sandbox.write("state/environments.json", R"({"environments": {"zeta": {"mcpUrl": "https://z/mcp"},
  "Alpha": {"mcpUrl": "https://a/mcp"}, "beta": {"mcpUrl": "https://b/mcp"}, "staging": {"mcpUrl": "https://s/mcp"}}})");
  sandbox.write("state/active", "beta\n");
  const CommandOutput text = run({});
  EXPECT_EQ(text.stdout_text,
            "production\thttps://prod.example/mcp\nAlpha\thttps://a/mcp\nbeta\thttps://b/mcp (active)\n"
            "zeta\thttps://z/mcp\n");
  EXPECT_EQ(text.exit_code, 0);

  // Giving --json twice is accepted and means the same as giving it once.
  const CommandOutput json = run({"--json", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  // ordered_json keeps the keys in the order they were printed, so the dump below checks name,
  // url, selected. The plain json type would sort them and hide a change of order.
  const auto doc = nlohmann::ordered_json::parse(json.stdout_text);
  ASSERT_EQ(doc["profiles"].size(), 4U);
  EXPECT_EQ(doc["profiles"][2].dump(), R"({"name":"beta","url":"https://b/mcp","selected":true})");
  EXPECT_EQ(doc["profiles"][0]["selected"], false);
  // The 17 characters run up to and including the opening bracket, which pins the line break and
  // the two-space indent.
  EXPECT_EQ(json.stdout_text.substr(0, 17), "{\n  \"profiles\": [");
  EXPECT_EQ(json.stdout_text.back(), '\n');
}

// The profiles that logins to custom URLs create are listed, active or not.
TEST_F(EnvList, ProfilesOutsideTheRegistryAreListedByName) {
  // This name is neither built in nor in a registry; its URL comes from the manifest of its own
  // profile.
  sandbox.write("state/active", "legacy\n");
  sandbox.write("state/envs/legacy/manifest.json", R"({"url": "https://intranet.example/mcp"})");
  const CommandOutput text = run({});
  EXPECT_EQ(text.stdout_text, "production\thttps://prod.example/mcp\nlegacy\thttps://intranet.example/mcp (active)\n");
  EXPECT_EQ(text.exit_code, 0);
  const auto doc = nlohmann::ordered_json::parse(run({"--json"}).stdout_text);
  ASSERT_EQ(doc["profiles"].size(), 2U);
  EXPECT_EQ(doc["profiles"][1].dump(), R"({"name":"legacy","url":"https://intranet.example/mcp","selected":true})");

  // Not active, it is still listed beside the other servers signed in to; a
  // staging profile is not (staging has its own rule), nor one without a URL.
  sandbox.write("state/envs/127.0.0.1/manifest.json", R"({"url": "http://127.0.0.1:9/mcp"})");
  sandbox.write("state/envs/staging/manifest.json", R"({"url": "https://staging.example/mcp"})");
  sandbox.write("state/active", "127.0.0.1\n");
  EXPECT_EQ(run({}).stdout_text,
            "production\thttps://prod.example/mcp\n127.0.0.1\thttp://127.0.0.1:9/mcp (active)\n"
            "legacy\thttps://intranet.example/mcp\n");
  // Moving the pointer moves only the mark. The rows stay in byte order, digits ahead of letters.
  sandbox.write("state/active", "production\n");
  EXPECT_EQ(run({}).stdout_text,
            "production\thttps://prod.example/mcp (active)\n127.0.0.1\thttp://127.0.0.1:9/mcp\n"
            "legacy\thttps://intranet.example/mcp\n");
  std::filesystem::remove_all(sandbox.path("state/envs/127.0.0.1"));
  // The pointer names a profile whose manifest has no URL. That profile gets no row, and
  // production is not marked in its place, so no row is active.
  sandbox.write("state/active", "legacy\n");
  sandbox.write("state/envs/legacy/manifest.json", "{}");
  EXPECT_EQ(run({}).stdout_text, "production\thttps://prod.example/mcp\n");
}

TEST_F(EnvList, FailuresInTextAndJsonModes) {
  const CommandOutput flag = run({"--verbose"});
  EXPECT_EQ(flag.stderr_text, "error: unknown flag for env list: --verbose\n");
  EXPECT_EQ(flag.exit_code, 2);
  // The bad flag comes first, yet the --json after it still decides the form of the error. The
  // document goes to standard output and keeps the "error: " prefix inside its text.
  const CommandOutput flag_json = run({"--verbose", "--json"});
  EXPECT_EQ(flag_json.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(flag_json.stdout_text),
            nlohmann::json({{"error", "error: unknown flag for env list: --verbose"}, {"exit_code", 2}}));
  // An empty read means the pointer was never written: bad arguments are refused before the
  // migration.
  EXPECT_FALSE(sandbox.read("state/active").size());  // nothing ran

  // A bad registry entry does not hide production: its row is printed first, then the error
  // follows with exit code 2.
  sandbox.write("state/environments.json", R"({"environments": {"a": {"mcpUrl": "ftp://a/mcp"}}})");
  const CommandOutput malformed = run({});
  EXPECT_EQ(malformed.stdout_text, "production\thttps://prod.example/mcp (active)\n");
  EXPECT_EQ(malformed.stderr_text, "error: malformed environment registry: " + sandbox.path("state/environments.json") +
                                       ": the \"mcpUrl\" of environment 'a' is not an http or https URL; fix or "
                                       "remove it (the environments you signed in to keep their own settings)\n");
  EXPECT_EQ(malformed.exit_code, 2);
  const CommandOutput malformed_json = run({"--json"});
  EXPECT_EQ(malformed_json.exit_code, 2);
  EXPECT_EQ(nlohmann::json::parse(malformed_json.stdout_text)["exit_code"], 2);

  // The malformed registry from above is still in place, but the pointer's error is the one
  // reported. It prints no rows and exits with 1, not 2.
  sandbox.write("state/active", "not a name!\n");
  const CommandOutput corrupt = run({});
  EXPECT_EQ(corrupt.stdout_text, "");
  EXPECT_EQ(corrupt.stderr_text, "error: invalid persisted environment pointer in " + sandbox.path("state/active") +
                                     "; remove it and run 'quillmesh env list' to recover.\n");
  EXPECT_EQ(corrupt.exit_code, 1);
  EXPECT_EQ(nlohmann::json::parse(run({"--json"}).stdout_text)["exit_code"], 1);
}

}  // namespace
}  // namespace qm::cli
