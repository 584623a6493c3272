/*
 * Checks how the words after setup plan and setup apply turn into a tool list and options, or into
 * an error that the caller can print. A table runs the accepted and refused forms against a
 * machine with no tools, so "all" has nothing to narrow itself to. Two further tests install tools
 * to see which ones "all" keeps, and look at the apply options as JSON. The parser receives the
 * subcommand name and the extra flags it may accept, so the same words can pass for apply and fail
 * for plan.
 */
#include "core/setup/setup_options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/setup/setup_apply.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

constexpr std::array<std::string_view, 2> kApplyFlags{"--plan", "--accept-owner-migration"};

// A machine with the tools `installed` on PATH and nothing else of theirs.
class SetupOptionsTest : public testing::SandboxTest {
 protected:
  // PATH is replaced, not extended, so tools of the machine that runs the tests stay out of sight.
  // An empty list still has to be installed for that reason: it is what makes "nothing installed"
  // true.
  void install(std::initializer_list<const char*> installed) {
    for (const char* tool : installed) {
      const std::string path = sandbox.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n");
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    sandbox.set_env("PATH", sandbox.path("bin"));
  }
};

TEST_F(SetupOptionsTest, ParseTable) {
  install({});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string_view subcommand;
    bool apply_flags;
    // Success: the clients; failure: the code and message.
    std::vector<std::string> clients;
    std::string code;
    std::string message;
    bool json;
  };
  const std::string unknown_tool = "(use claude, codex, grok, opencode, hermes, openclaw, or none)";
  const std::vector<std::string> kAllTools = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};
  // Errors quote the offending word exactly. Names are not trimmed, so "claude, codex" fails on '
  // codex' with its space, and "claude," fails on the empty name after the comma. Repeated names
  // collapse to their first place, while a repeated --clients replaces the earlier list: grok,
  // then hermes, leaves hermes.
  const Case cases[] = {
      {"none_json", {"--clients", "none", "--json"}, "plan", false, {}, "", "", true},
      {"duplicate_once", {"--clients", "claude,codex,claude"}, "plan", false, {"claude", "codex"}, "", "", false},
      {"later_clients_wins", {"--clients", "grok", "--clients", "hermes"}, "plan", false, {"hermes"}, "", "", false},
      {"plan_refused_for_plan",
       {"--clients", "claude", "--plan", "abc"},
       "plan",
       false,
       {},
       "invalid_arguments",
       "unknown flag for setup plan: --plan",
       false},
      {"accept_refused_for_plan",
       {"--accept-owner-migration", "--clients", "claude"},
       "plan",
       false,
       {},
       "invalid_arguments",
       "unknown flag for setup plan: --accept-owner-migration",
       false},
      {"plan_needs_value",
       {"--clients", "claude", "--plan"},
       "apply",
       true,
       {},
       "invalid_arguments",
       "setup apply: --plan needs a value",
       false},
      {"clients_needs_value",
       {"--json", "--clients"},
       "plan",
       false,
       {},
       "invalid_arguments",
       "setup plan: --clients needs a value",
       true},
      {"space_after_comma",
       {"--clients", "claude, codex"},
       "plan",
       false,
       {},
       "invalid_clients",
       "unknown tool ' codex' " + unknown_tool,
       false},
      {"trailing_comma",
       {"--clients", "claude,"},
       "plan",
       false,
       {},
       "invalid_clients",
       "unknown tool '' " + unknown_tool,
       false},
      // An unset shell variable: no way to ask for the removal of every tool.
      {"empty_list",
       {"--clients", ""},
       "apply",
       true,
       {},
       "invalid_clients",
       "setup apply: --clients needs a tool list; 'quillmesh setup apply --clients none' removes every tool",
       false},
      {"none_inside_list",
       {"--clients", "claude,none"},
       "plan",
       false,
       {},
       "invalid_clients",
       "unknown tool 'none' " + unknown_tool,
       false},
      // With no tool installed "all" keeps the six, which the plan then refuses as not installed.
      {"all_for_apply", {"--clients", "all"}, "apply", true, kAllTools, "", "", false},
      {"all_for_plan", {"--clients", "all", "--json"}, "plan", false, kAllTools, "", "", true},
      {"all_after_a_tool", {"--clients", "hermes,all"}, "plan", false, {"hermes"}, "", "", false},
      {"all_with_an_unknown_tool",
       {"--clients", "all,vim"},
       "plan",
       false,
       {},
       "invalid_clients",
       "unknown tool 'vim' " + unknown_tool,
       false},
      {"joined_form",
       {"--clients=claude"},
       "plan",
       false,
       {},
       "invalid_arguments",
       "unknown flag for setup plan: --clients=claude",
       false},
      {"needs_clients_json",
       {"--json"},
       "plan",
       false,
       {},
       "invalid_arguments",
       "setup plan needs --clients <list>|none",
       true},
  };
  for (const Case& c : cases) {
    // The permitted extra flags come from the caller. With the empty span, --plan and
    // --accept-owner-migration are unknown words, which the two refused rows for plan rely on.
    const std::span<const std::string_view> flags =
        c.apply_flags ? std::span<const std::string_view>(kApplyFlags) : std::span<const std::string_view>();
    auto parsed = parse_setup_options(c.args, c.subcommand, flags);
    if (c.code.empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << parsed.error().message;
      EXPECT_EQ(parsed->clients, c.clients) << c.name;
      EXPECT_EQ(parsed->json, c.json) << c.name;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error().code, c.code) << c.name;
      EXPECT_EQ(parsed.error().message, c.message) << c.name;
      // The error carries the JSON choice too, as far as it was read: "--json --clients" fails on
      // the missing value, yet the failure is still marked for JSON output.
      EXPECT_EQ(parsed.error().json, c.json) << c.name;
      // Wrong words on the command line share exit code 2 and are not retryable, whether the code
      // is invalid_arguments or invalid_clients.
      EXPECT_EQ(parsed.error().exit_code, 2) << c.name;
      EXPECT_FALSE(parsed.error().retryable) << c.name;
    }
  }
}

TEST_F(SetupOptionsTest, AllStandsForTheInstalledToolsAndNamesTheOthers) {
  install({"claude", "codex"});
  const std::vector<std::string> all{"--clients", "all"};
  auto parsed = parse_setup_options(all, "plan", {});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(parsed->clients, (std::vector<std::string>{"claude", "codex"}));
  // What "all" dropped is returned beside the clients, in the fixed tool order, so that the user
  // can be told. Two installed tools out of six leave four names here.
  EXPECT_EQ(parsed->left_out_not_installed, (std::vector<std::string>{"grok", "opencode", "hermes", "openclaw"}));
  EXPECT_EQ(left_out_not_installed_line("--clients", parsed->left_out_not_installed),
            "--clients all left out Grok, OpenCode, Hermes and OpenClaw: not installed on this machine");
  // A tool named by its key stays, installed or not: the plan refuses it.
  const std::vector<std::string> named{"--clients", "hermes,all"};
  parsed = parse_setup_options(named, "plan", {});
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  // Named tools come first and "all" appends the installed ones after them: "hermes,all" gives
  // hermes, claude, codex. Since hermes was named, it is absent from the left-out list as well.
  EXPECT_EQ(parsed->clients, (std::vector<std::string>{"hermes", "claude", "codex"}));
  EXPECT_EQ(parsed->left_out_not_installed, (std::vector<std::string>{"grok", "opencode", "openclaw"}));
  // A list without "all" leaves nothing out.
  const std::vector<std::string> plain{"--clients", "claude,grok"};
  parsed = parse_setup_options(plain, "plan", {});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->clients, (std::vector<std::string>{"claude", "grok"}));
  EXPECT_TRUE(parsed->left_out_not_installed.empty());
}

TEST(SetupOptions, ApplyOptionsAreKeptInOrderAndBecomeErrorDetails) {
  const std::vector<std::string> ok{"--accept-owner-migration", "--plan", "p1", "--clients", "codex,grok"};
  auto parsed = parse_setup_options(ok, "apply", kApplyFlags);
  ASSERT_TRUE(parsed.has_value());
  // Dashes turn into underscores in the option names. A flag without a value is stored as true,
  // one with a value as its text, and both keep the order in which they were given.
  EXPECT_EQ(json::write_compact(json::Value(parsed->options)), R"({"accept_owner_migration":true,"plan":"p1"})");
  EXPECT_EQ(parsed->clients, (std::vector<std::string>{"codex", "grok"}));

  // What was gathered before the bad word travels with the error.
  const std::vector<std::string> bad{"--plan", "p2", "--verbose"};
  auto failed = parse_setup_options(bad, "apply", kApplyFlags);
  ASSERT_FALSE(failed.has_value());
  // The unknown --verbose stops the parse after --plan p2 was read, so the details hold that one
  // option and nothing of the bad word.
  EXPECT_EQ(json::write_compact(json::Value(failed.error().details)), R"({"plan":"p2"})");
}

}  // namespace
}  // namespace qm
