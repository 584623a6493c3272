// The built program's doctor on a home where all six coding tools were
// connected by `login --install-clients all` against the service double:
// every check passes; then a broken Codex file and an expired session show
// the failures that a user would see.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cli/tests/signin_fixture.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/independent_parser.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

const std::string kProgram = QM_CLI_PROGRAM;

// Fixture that gives a test a signed-in home. The constructor prepares the sandbox and the service
// double, login_all() then connects the tools through the real program, and later cli() calls
// examine what that login wrote. The state lives in the sandbox's files and environment, so the
// order of calls within a test matters.
class E2eDoctor : public qm::testing::SandboxTest {
 protected:
  E2eDoctor() {
    qm::testing::use_default_tool_homes(sandbox);
    service = qm::testing::start_double_with_workspaces();
    qm::testing::install_redirect_following_browser(sandbox);
    qm::testing::create_tool_homes(sandbox);
    // Each tool's own program, so that every tool is installed.
    for (const char* name : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
      // These stubs only need to be found and to be executable; a run of one prints nothing and
      // exits 0. The chmod supplies the execute bit, without which a PATH search would pass over
      // them.
      const std::string path = sandbox.write(std::string("tools/") + name, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    // Replaces the whole PATH, so a tool the host has in, say, /usr/local/bin is not found, and
    // puts the stubs ahead of everything else.
    sandbox.set_env("PATH", sandbox.path("tools") + ":" + sandbox.path("bin") + ":/usr/bin:/bin");
  }

  // Runs the program with the given arguments after its own path, with a limit of two minutes. A
  // failing exit code is returned to the caller, not asserted here, because a doctor run may be
  // expected to fail.
  qm::testing::RunResult cli(std::vector<std::string> args) {
    qm::testing::RunSpec request;
    request.argv = {kProgram};
    request.argv.insert(request.argv.end(), args.begin(), args.end());
    request.deadline = std::chrono::milliseconds(120000);
    return qm::testing::run(request);
  }

  // Needs a non-null service. A failed ASSERT returns from this helper only, so callers must wrap
  // the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  void login_all() {
    const auto r = cli({"login", "--server", service->mcp_url(), "--install-clients", "all"});
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  // Returns whole lines, without their newline, that begin with the prefix; leading spaces count.
  // A last line with no newline is still examined, and a final newline adds no empty line: "a\nb"
  // and "a\nb\n" both yield "a" and "b" for an empty prefix.
  static std::vector<std::string> lines_with(const std::string& text, std::string_view prefix) {
    std::vector<std::string> found;
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      const auto line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      if (line.starts_with(prefix)) found.push_back(line);
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return found;
  }

  std::unique_ptr<qm::testing::ServiceDouble> service;
};

TEST_F(E2eDoctor, ConnectedSixToolHomePassesThenShowsWhatBroke) {
  // Checked here because ASSERT macros cannot be used in a constructor, and login_all()
  // dereferences the pointer.
  ASSERT_TRUE(service);
  ASSERT_NO_FATAL_FAILURE(login_all());

  const auto clean = cli({"doctor"});
  EXPECT_EQ(clean.exit_code, 0) << clean.out;
  EXPECT_EQ(clean.err, "");
  // Comparing with an empty list, not a count, makes gtest print the offending lines.
  EXPECT_EQ(lines_with(clean.out, "  FAIL "), std::vector<std::string>{}) << clean.out;
  EXPECT_TRUE(clean.out.starts_with("Quillmesh devkit doctor\n")) << clean.out;
  for (const char* heading :
       {"Environment drift:", "Workspace drift:", "System:", "Client configuration:", "Claude Code:", "Codex:",
        "Grok Build:", "opencode:", "Hermes:", "OpenClaw:", "Knackhouse installs:", "Agent Room session capture:",
        "State directory:", "Wake runtimes:", "Desktop application updates:", "Automatic updates:",
        "Telemetry relay:"}) {
    // The newlines on both sides require the heading to be a complete line, so a mention of
    // "Codex:" inside a message does not count.
    EXPECT_NE(clean.out.find(std::string("\n") + heading + "\n"), std::string::npos) << heading << "\n" << clean.out;
  }
  EXPECT_NE(clean.out.find("  ok   workspace selector is aligned (acme)\n"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("  ok   environment profiles are aligned\n"), std::string::npos) << clean.out;
  EXPECT_EQ(lines_with(clean.out, "  ok   client configuration state: configured").size(), 6U) << clean.out;
  // The prefix stops before the expiry time, which varies between runs. Five credential lines are
  // expected against six configuration lines, so the two counts must not be merged.
  EXPECT_EQ(lines_with(clean.out, "  ok   harness credential: signed in (expires ").size(), 5U) << clean.out;
  EXPECT_TRUE(clean.out.ends_with("\ndoctor: all checks passed.\n")) << clean.out;
  // No secret of the sign-in reaches the report.
  const auto claude = qm::testing::read_with_independent_parser("json", sandbox.home() + "/.claude.json");
  const std::string bearer = claude["mcpServers"]["quill-mesh"]["headers"].value("Authorization", "");
  // Must stop the test here: on a missing header the value is "", and substr(7) below would throw.
  ASSERT_TRUE(bearer.starts_with("Bearer ")) << bearer;
  // Drops the seven characters of "Bearer " so that the token is caught even if printed without
  // its scheme.
  EXPECT_EQ(clean.out.find(bearer.substr(7)), std::string::npos);

  const auto block = cli({"doctor", "--report"});
  EXPECT_EQ(block.exit_code, 0);
  EXPECT_NE(block.out.find("url:            " + service->mcp_url() + "\n"), std::string::npos) << block.out;
  EXPECT_NE(block.out.find("workspace:      acme\n"), std::string::npos) << block.out;
  EXPECT_NE(block.out.find("clients:        claude,codex,grok,opencode,hermes,openclaw\n"), std::string::npos)
      << block.out;
  EXPECT_EQ(block.out.find(bearer.substr(7)), std::string::npos);
  EXPECT_EQ(lines_with(block.out, "  ok   harness credential: signed in (expires ").size(), 5U) << block.out;
  EXPECT_NE(block.out.find("\ndoctor: all checks passed.\n\n----- status -----\n{\n"), std::string::npos) << block.out;

  // A Codex file that no longer parses, and a session past its expiry.
  const std::string codex = sandbox.home() + "/.codex/config.toml";
  std::string config = sandbox.read("home/.codex/config.toml");
  // Login already wrote this table, so the appended one makes two, and TOML does not allow a table
  // to be defined twice.
  config += "\n[mcp_servers.quill-mesh]\nurl = \"" + service->mcp_url() + "\"\n";
  sandbox.write("home/.codex/config.toml", config);
  bool expired = false;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sandbox.state_dir())) {
    if (entry.path().filename() != "oauth.json") continue;
    // sandbox.read and sandbox.write are given paths relative to the root, while the iterator
    // yields full ones. With root "/tmp/x", "/tmp/x/state/oauth.json" becomes "state/oauth.json";
    // the + 1 removes the slash.
    auto session = nlohmann::json::parse(sandbox.read(entry.path().string().substr(sandbox.root().size() + 1)));
    session["expires_at"] = 1000;
    sandbox.write(entry.path().string().substr(sandbox.root().size() + 1), session.dump());
    expired = true;
  }
  // Without a rewritten session file, the expiry checks below would be run against a session that
  // is still valid.
  ASSERT_TRUE(expired);
  sandbox.set_env("QM_SKILLS_NO_OAUTH_REFRESH", std::string("1"));
  const auto broken = cli({"doctor"});
  EXPECT_EQ(broken.exit_code, 1) << broken.out;
  // Exact equality also proves that the expired session adds no FAIL line, so exit code 1 comes
  // from the Codex file alone.
  EXPECT_EQ(lines_with(broken.out, "  FAIL "),
            std::vector<std::string>{"  FAIL duplicate [mcp_servers.quill-mesh] tables in " + codex +
                                     " (2 found — Codex rejects this config)"})
      << broken.out;
  // Searches again across the line break, since lines_with() does not return the remediation line
  // that follows a FAIL line.
  EXPECT_NE(broken.out.find("  FAIL duplicate [mcp_servers.quill-mesh] tables in " + codex +
                            " (2 found — Codex rejects this config)\n     -> run 'quillmesh login --install-clients "
                            "codex' to repair\n"),
            std::string::npos);
  // The expired session is reported, not failed; without a refresh the
  // workspace selector cannot be verified.
  EXPECT_NE(broken.out.find("  OAuth session expired (expires_at 1000)\n"), std::string::npos) << broken.out;
  // Running on into the "System:" heading shows that the unverified selector is the section's only
  // line.
  EXPECT_NE(broken.out.find("Workspace drift:\n  workspace selector not verified (sign in to run: quillmesh status "
                            "--json --workspace)\nSystem:\n"),
            std::string::npos)
      << broken.out;
  EXPECT_TRUE(broken.out.ends_with("\ndoctor: 1 check(s) failed — see remediation above.\n")) << broken.out;
}

}  // namespace
}  // namespace qm
