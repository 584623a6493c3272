/*
 * Runs the collectors behind `status` on files written into a sandbox and compares what they
 * gather. They cover which Quillmesh files a tool has, the service URL named in a guidance file or
 * a tool's configuration, and the automatic-update summary. Inputs stay in place until a later
 * write to the same path replaces them, so steps within a test build on earlier ones and their
 * order matters.
 */
#include "cli/commands/status/status_collectors.hpp"

#include <gtest/gtest.h>

#include "core/updates/autoupdate_consent.hpp"
#include "core/updates/autoupdate_record.hpp"
#include "core/updates/autoupdate_scheduler.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

class StatusCollectors : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // Each of these could point a tool's files outside the sandbox's home, and the expectations
    // below rest on files written under `home/`.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
};

TEST_F(StatusCollectors, ClientFilePresence) {
  EXPECT_EQ(collect_client_file_presence("claude"), ClientFilePresence{});
  sandbox.write("home/.claude/skills/quillmesh/SKILL.md", "s");
  // The marker sits in the middle of a line here, with text before and after it, and still counts
  // as guidance.
  sandbox.write("home/.claude/CLAUDE.md", "intro # >>> quill-mesh devkit (managed) >>> more\n");
  // The name alone, or the user's own entry, is no connection of Quillmesh's:
  // only an entry that is Quillmesh's counts.
  sandbox.write("home/.claude.json", R"({"note":"quill-mesh in a comment"})");
  EXPECT_EQ(collect_client_file_presence("claude"), (ClientFilePresence{"yes", "yes", "no"}));
  sandbox.write("home/.claude.json", R"({"mcpServers":{"quill-mesh":{"url":"https://mine.example/mcp"}}})");
  EXPECT_EQ(collect_client_file_presence("claude").mcp, "no");
  sandbox.write("state/manifest.json", R"({"url":"https://qm.example/mcp"})");
  // The URL now equals the manifest's, but the entry carries an Authorization header of its own,
  // so a matching name and URL are not enough for "yes".
  sandbox.write(
      "home/.claude.json",
      R"({"mcpServers":{"quill-mesh":{"url":"https://qm.example/mcp","headers":{"Authorization":"Bearer mine"}}}})");
  EXPECT_EQ(collect_client_file_presence("claude").mcp, "no");
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude"})");
  sandbox.write("home/.claude.json", R"({"mcpServers":{"quill-mesh":{"url":"https://qm.example/mcp"}}})");
  EXPECT_EQ(collect_client_file_presence("claude"), (ClientFilePresence{"yes", "yes", "yes"}));

  // An empty CODEX_HOME falls back to ~/.codex. The managed block's table is Quillmesh's.
  sandbox.set_env("CODEX_HOME", std::string());
  // Only the configuration file exists for Codex, hence "no" for skill and guidance. Its URL is
  // the one in the manifest written above, which is still in place.
  sandbox.write("home/.codex/config.toml",
                "# >>> quill-mesh devkit (managed) >>>\n[mcp_servers.quill-mesh]\nurl = \"https://qm.example/mcp\"\n"
                "# <<< quill-mesh devkit (managed) <<<\n");
  EXPECT_EQ(collect_client_file_presence("codex"), (ClientFilePresence{"no", "no", "yes"}));
  sandbox.write("home/.hermes/SOUL.md", "# >>> quill-mesh devkit (managed) >>>\n");
  EXPECT_EQ(collect_client_file_presence("hermes"), (ClientFilePresence{"no", "yes", "no"}));
  EXPECT_EQ(collect_client_file_presence("cursor"), ClientFilePresence{});
}

TEST_F(StatusCollectors, GuidanceUrl) {
  struct Case {
    const char* text;
    const char* url;
  };
  const Case cases[] = {
      {"MCP server configured (https://a.example/mcp) and MCP server configured (https://b.example)\n",
       "https://a.example/mcp"},
      {"MCP server configured (https://a b) then MCP server configured (http://c.example)", "http://c.example"},
      {"MCP server configured (ftp://x)", ""},
      {"MCP server configured (https://)", ""},
      {"MCP server configured (https://unclosed", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_claude_mcp_list(sandbox.write("guide.md", c.text)), c.url) << c.text;
  }
  EXPECT_EQ(parse_claude_mcp_list(sandbox.path("missing.md")), "");
}

TEST_F(StatusCollectors, ConfigUrl) {
  struct Case {
    const char* name;
    const char* text;
    const char* url;
  };
  const Case cases[] = {
      {"c.json", R"({"mcpServers":{"quill-mesh":{"url":"https://s.example/mcp"}}})", "https://s.example/mcp"},
      {"c.json", R"({"mcpServers":{"other":{"url":"https://s.example/mcp"}}})", ""},
      {"c.json", R"({"mcpServers":{"quill-mesh":{"url":5}}})", ""},
      {"c.json", "not json", ""},
      {"c.toml", "[mcp_servers.quill-mesh]\nurl = \"https://t.example/mcp\"\n", "https://t.example/mcp"},
      {"c.toml", "x = 1\n[mcp_servers.quill-mesh]  \n\n\n  url=\"https://t.example\"\n", "https://t.example"},
      {"c.toml", "[mcp_servers.quill-mesh]\nenabled = true\nurl = \"https://t.example\"\n", ""},
      {"c.toml", "[mcp_servers.quill-mesh]\nurl = \"\"\n", ""},
      {"c.toml", "# [mcp_servers.quill-mesh]\nurl = \"https://t.example\"\n", ""},
  };
  // In TOML, `url` must be the first non-blank line after the table's heading: blank lines between
  // them are skipped, but `enabled = true` in between gives an empty string. A commented-out
  // heading does not open the table.
  for (const auto& c : cases) {
    EXPECT_EQ(client_config_mcp_url(sandbox.write(c.name, c.text)), c.url) << c.text;
  }
}

TEST_F(StatusCollectors, AutoupdateSummary) {
  sandbox.set_env("QM_SCHEDULER", std::string("none"));
  sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
  sandbox.set_env("QM_LAUNCH_AGENT_DIR", sandbox.path("agents"));
  json::Object summary = collect_autoupdate_status();
  // With no consent written yet, updates are off but the interval already reads "30m". The
  // unreadable consent file at the end gives an empty interval instead, so the two states stay
  // distinct.
  EXPECT_EQ(json::write_compact(json::Value(summary)),
            R"({"enabled":false,"interval":"30m","last_run_at":"","last_outcome":""})");
  ASSERT_TRUE(write_autoupdate_consent({"2h", "codex", true, true, false, false}).has_value());
  sandbox.write("units/quillmesh-autoupdate.timer", current_timer_text("2h"));
  // The run is recorded at time zero, which the summary prints as 1970-01-01T00:00:00Z, so the
  // expected text does not depend on the clock.
  record_scheduled_run_result("ok", 0, 1, 0, 0, "", "", 0);
  summary = collect_autoupdate_status();
  EXPECT_EQ(json::write_compact(json::Value(summary)),
            R"({"enabled":true,"interval":"2h","last_run_at":"1970-01-01T00:00:00Z","last_outcome":"ok"})");
  // A consent file that cannot be read gives the defaults.
  sandbox.write("state/autoupdate.json", "[");
  // The run recorded above is no longer reported either: an unreadable consent file blanks the
  // last run's time and outcome too.
  EXPECT_EQ(json::write_compact(json::Value(collect_autoupdate_status())),
            R"({"enabled":false,"interval":"","last_run_at":"","last_outcome":""})");
}

}  // namespace
}  // namespace qm::cli
