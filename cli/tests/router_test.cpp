#include "cli/router.hpp"

#include <gtest/gtest.h>

#include <set>

#include "cli/pending.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

CommandOutput stderr_output(std::string text, int code) {
  return CommandOutput{.stdout_text = {}, .stderr_text = std::move(text), .exit_code = code};
}

CommandOutput json_envelope(std::string_view message, int code) {
  return CommandOutput{.stdout_text = "{\n  \"error\": \"" + std::string(message) +
                                      "\",\n  \"exit_code\": " + std::to_string(code) + "\n}\n",
                       .stderr_text = {},
                       .exit_code = code};
}

TEST(Router, UsageErrorsOwnedByTheRouter) {
  struct Case {
    Words args;
    CommandOutput expected;
  };
  const std::vector<Case> cases = {
      {{"rooms", "list", "--room", "7"}, stderr_output("error: unknown flag for rooms list: --room\n", 2)},
      {{"rooms", "list", "--room", "7", "--json"}, json_envelope("error: unknown flag for rooms list: --room", 2)},
      {{"rooms", "list", "--runtime"}, stderr_output("error: rooms list: --runtime needs a value.\n", 2)},
      {{"rooms", "events", "--room", "r1", "--json"},
       json_envelope("error: rooms events needs --room and --after-event-id.", 2)},
      {{"rooms", "events", "--room", "--after-event-id", "5"},
       stderr_output("error: unknown flag for rooms events: 5\n", 2)},
      {{"rooms", "events", "--after-event-id"},
       stderr_output("error: rooms events: --after-event-id needs a value.\n", 2)},
      {{"rooms", "events", "--runtime", "x"}, stderr_output("error: unknown flag for rooms events: --runtime\n", 2)},
      {{"setup"}, stderr_output("error: setup needs a subcommand: status | plan | apply\n", 2)},
      {{"setup", "foo", "--json"}, stderr_output("error: unknown setup command: foo\n", 2)},
      {{"__app-remove-helper", "--wait-pid", "12", "--bundle"},
       stderr_output("error: the remove helper needs --bundle\n", 2)},
      {{"__app-remove-helper", "--bundle", "/A.app"},
       stderr_output("error: the remove helper only runs on macOS\n", 2)},
      {{"__app-remove-helper", "--cask", "x"}, stderr_output("error: unknown helper option: --cask\n", 2)},
      {{"__homebrew-remove-helper", "--brew", "b", "--bundle", "x", "--cask", "c"},
       stderr_output("error: the Homebrew remove helper only runs on macOS\n", 2)},
      {{"__homebrew-remove-helper", "--brew", "b", "--cask"},
       stderr_output("error: the Homebrew remove helper needs --brew, --bundle, and --cask\n", 2)},
      {{"__homebrew-remove-helper", "b"}, stderr_output("error: unknown Homebrew helper option: b\n", 2)},
      {{"version", "--verbose"}, stderr_output("error: unknown flag for version: --verbose\n", 2)},
      {{"version", "--json", "--verbose"}, json_envelope("error: unknown flag for version: --verbose", 2)},
  };
  for (const auto& c : cases) {
    const auto out = dispatch_command(c.args, false);
    ASSERT_TRUE(out) << c.args.front();
    EXPECT_EQ(*out, c.expected) << c.args.front() << " " << (c.args.size() > 1 ? c.args[1] : "");
  }
}

TEST(Router, FormsItDoesNotOwnYieldNothing) {
  const std::vector<Words> cases = {
      {},
      {"update"},
      {"update", "foo"},
      {"skills"},
      {"skills", "foo"},
      {"workspace"},
      {"workspace", "status"},
      {"env", "status"},
      {"onboarding", "wake"},
      {"onboarding", "wake", "nope"},
      {"document-import", "wake", "claim-failure"},
      {"rooms", "status", "--require-final"},
      {"rooms", "remember"},
      {"protocol-diagnostic"},
      {"protocol-diagnostic", "--json", "--verbose"},
      {"tray", "status"},
      {"tray", "status", "--json", "--verbose"},
      {"auth"},
      {"nosuch"},
      {"Version"},
  };
  for (const auto& args : cases) {
    EXPECT_FALSE(dispatch_command(args, false)) << (args.empty() ? "(empty)" : args.front());
  }
}

// One command line for every row of the pending table, with the words it must report.
const std::vector<std::pair<Words, std::string_view>>& pending_routes() {
  static const std::vector<std::pair<Words, std::string_view>> routes = {};
  return routes;
}

TEST(Router, PendingHandlersAnswerWithAnErrorNeverSuccess) {
  for (const auto& [args, words] : pending_routes()) {
    ASSERT_TRUE(is_pending_command(words)) << words;
    const auto out = dispatch_command(args, true);
    ASSERT_TRUE(out) << words;
    EXPECT_EQ(*out, pending_output(words, std::find(args.begin(), args.end(), "--json") != args.end())) << words;
    EXPECT_EQ(out->exit_code, 1);
  }
}

TEST(Router, PendingTableHasNoDuplicatesAndKnownForms) {
  const auto table = pending_commands();
  std::set<std::string_view> unique(table.begin(), table.end());
  EXPECT_EQ(unique.size(), table.size());
  // Every row is reached by the router, or by the entry's own handlers and fallback table.
  std::set<std::string_view> routed;
  for (const auto& [args, words] : pending_routes()) routed.insert(words);
  for (const std::string_view entry_only : {"agent", "rooms watch", "tray", "docs", "update", "telemetry"}) {
    routed.insert(entry_only);
  }
  for (const auto row : table) EXPECT_TRUE(routed.contains(row)) << row;
}

TEST(Router, PendingTextsAndJsonEnvelope) {
  EXPECT_EQ(pending_output("skills sync", false),
            stderr_output("error: `skills sync` is not available in this build yet\n", 1));
  EXPECT_EQ(pending_output("inbox", true).stdout_text,
            "{\n  \"error\": \"error: `inbox` is not available in this build yet\",\n  \"code\": \"not_available\",\n"
            "  \"exit_code\": 1\n}\n");
}

class RouterVersion : public qm::testing::SandboxTest {};

TEST_F(RouterVersion, TextAndJsonRecord) {
  sandbox.set_env("QM_DEVKIT_BUILD_SHA", std::string("abc"));
  sandbox.write("state/manifest.json", R"({"url":"https://x","devkit_updated_at":"2026-12-01T00:00:00Z"})");
  const auto text = dispatch_command({"version"}, false);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->stdout_text, "quillmesh (Quillmesh bridge) 0.5.92\n");
  const auto json = dispatch_command({"version", "--json", "--json"}, false);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->stdout_text,
            "{\n  \"version\": \"0.5.92\",\n  \"source\": \"Local Quillmesh CLI / devkit\",\n  \"build\": \"abc\",\n"
            "  \"build_sha\": \"abc\",\n  \"last_updated_at\": \"2026-12-01T00:00:00Z\",\n"
            "  \"installation_owner\": \"unknown\"\n}\n");
  EXPECT_EQ(json->exit_code, 0);
}

TEST_F(RouterVersion, BuiltInIdentifierWithoutOverrideAndEmptyWithoutManifest) {
  sandbox.set_env("QM_DEVKIT_BUILD_SHA", std::nullopt);
  const auto json = dispatch_command({"version", "--json"}, false);
  ASSERT_TRUE(json);
  const auto value = json::parse(json->stdout_text);
  ASSERT_TRUE(value);
  const std::string build(value->find("build")->as_string());
  EXPECT_EQ(build.size(), 40U);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(value->find("last_updated_at")->as_string(), "");

  sandbox.set_env("QM_DEVKIT_BUILD_SHA", std::string());
  EXPECT_NE(dispatch_command({"version", "--json"}, false)->stdout_text.find("\"build\": \"\","), std::string::npos);
}

}  // namespace
}  // namespace qm::cli
