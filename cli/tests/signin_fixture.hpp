// What the sign-in tests share: the service double with the account's
// workspace list, a browser that follows the authorization redirect, and the
// six coding tools' home directories.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm::testing {

// The account's workspaces, as the service's workspace tool lists them.
inline constexpr const char* kAccountWorkspaces =
    R"({"workspaces":[{"id":"ws_1","slug":"acme","name":"Acme"},{"id":"ws_2","slug":"beta","name":"Beta"}]})";

// A started double that lists `kAccountWorkspaces`; null (and the test
// failed) when it could not start.
inline std::unique_ptr<ServiceDouble> start_double_with_workspaces() {
  auto started = ServiceDouble::start();
  EXPECT_TRUE(started) << (started ? "" : started.error());
  if (!started) return nullptr;
  std::unique_ptr<ServiceDouble> service = std::move(*started);
  service->add_tool("quillmesh_get_workspace_info",
                    [](const json::Value&, const DoubleRequest&) { return ToolResult::text(kAccountWorkspaces); });
  return service;
}

// BROWSER set to a script that follows the authorization redirect to the
// loopback callback, as a person's browser does after approving.
inline void install_redirect_following_browser(Sandbox& sandbox) {
  const std::string browser = sandbox.write("bin/browser", "#!/bin/sh\nexec curl -sS -o /dev/null -L \"$1\"\n");
  ::chmod(browser.c_str(), 0755);
  sandbox.set_env("BROWSER", browser);
}

// The six coding tools' home directories and programs on PATH, so that
// each is installed.
inline void create_tool_homes(Sandbox& sandbox) {
  for (const char* dir : {".claude", ".codex", ".grok", ".config/opencode", ".hermes", ".openclaw"}) {
    std::filesystem::create_directories(sandbox.home() + "/" + dir);
  }
  for (const char* program : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
    const std::string path = sandbox.write(std::string("tool-bin/") + program, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
  }
  const char* path = std::getenv("PATH");
  sandbox.set_env("PATH", sandbox.path("tool-bin") + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
}

// The built program (`QM_CLI_PROGRAM` of the test target) run with `args`,
// with `env` on top of the test's environment, for two minutes at most.
inline RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
  RunSpec request;
  request.argv = {program};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  request.env = std::move(env);
  request.deadline = std::chrono::milliseconds(120000);
  return run(request);
}

// `err` without the two lines the browser sign-in writes before it waits:
// the authorization URL and the waiting line. Each must be there once, as
// the first lines, for the rest to be returned; otherwise `err` is returned
// as it is, so that a comparison with the rest fails.
inline std::string after_sign_in_notice(const std::string& err) {
  const std::string url_line = "Open this URL to sign in: ";
  const std::string wait_line = "Waiting for the browser to finish signing in (press Ctrl-C to cancel)...\n";
  if (!err.starts_with(url_line)) return err;
  const std::size_t end = err.find('\n');
  if (end == std::string::npos || err.compare(end + 1, wait_line.size(), wait_line) != 0) return err;
  return err.substr(end + 1 + wait_line.size());
}

// A user who has Claude Code and Codex installed, each at its default home,
// and signs in to the double through the browser: `service` is the started
// double (null, and the test failed, when it could not start), and no
// variable of the test's own environment changes what the program prints or
// how long it waits.
class ClaudeAndCodexUserTest : public SandboxTest {
 protected:
  // `program` is the built program that `cli` runs.
  explicit ClaudeAndCodexUserTest(std::string program) : m_program(std::move(program)) {
    use_default_tool_homes(sandbox);
    service = start_double_with_workspaces();
    install_redirect_following_browser(sandbox);
    for (const char* tool : {"claude", "codex"}) {
      const std::string path = sandbox.write(std::string("bin/") + tool, "#!/bin/sh\nexit 0\n");
      ::chmod(path.c_str(), 0755);
    }
    sandbox.set_env("PATH", sandbox.path("bin") + ":/usr/local/bin:/usr/bin:/bin");
    for (const char* name :
         {"NO_COLOR", "QM_QUIET", "QM_DRY_RUN", "QM_LOCAL_BIN", "APPIMAGE", "QM_COMMAND_TEST_DEADLINE_MS"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }

  // The program run with `args`, with `env` on top of the sandbox's.
  RunResult cli(const std::vector<std::string>& args, std::map<std::string, std::optional<std::string>> env = {}) {
    return run_program(m_program, args, std::move(env));
  }

  // `login --server` the double with `more` after it; the test fails unless
  // it succeeds.
  void login(const std::vector<std::string>& more = {}) {
    std::vector<std::string> args = {"login", "--server", service->mcp_url()};
    args.insert(args.end(), more.begin(), more.end());
    const auto r = cli(args);
    ASSERT_EQ(r.exit_code, 0) << r.err << r.out;
  }

  std::unique_ptr<ServiceDouble> service;

 private:
  std::string m_program;
};

}  // namespace qm::testing
