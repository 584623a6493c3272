// `quillmesh tray` usage, unknown subcommands and the flags of the small
// subcommands the tray application runs.
#include "cli/commands/tray/tray_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

// The fixture clears variables that would change what the tray commands print or where they look,
// so a value inherited from the developer's shell cannot alter the exact texts compared in the
// tests.
class TrayCommandGroup : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The production origin, which the release feeds fall back to, is a
    // closed port on loopback here: no test reaches another host.
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("http://127.0.0.1:9/mcp"));
    for (const char* name : {"QM_QUIET", "QM_TRAY_OS", "QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR"})
      sandbox.set_env(name, std::nullopt);
  }
};

TEST_F(TrayCommandGroup, HelpAndUnknownSubcommands) {
  // Words after "help" are ignored, so the stray one neither fails the call nor changes the usage
  // text.
  auto out = cmd_tray_group({"help", "ignored"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text,
            "usage: quillmesh tray <install|repair|uninstall|status>\n"
            "  quillmesh tray install [--tag TAG] [--format auto|native|appimage] [--no-relaunch]\n"
            "  quillmesh tray repair [--tag TAG] [--format auto|native|appimage] [--yes] [--dry-run]\n"
            "  quillmesh tray uninstall\n"
            "  quillmesh tray refresh-entry\n"
            "  quillmesh tray status [--json]\n"
            "  quillmesh tray switch-outcome [--json]\n"
            "  quillmesh tray events watch [--once] [--json]\n");
  // Quiet mode empties the help text but leaves the exit code at 0. It stays set for the error
  // cases below, which shows that errors are still printed in quiet mode.
  sandbox.set_env("QM_QUIET", std::string("1"));
  out = cmd_tray_group({"help"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "");

  // Alone, the family says that it needs a subcommand and shows its usage.
  out = cmd_tray_group({});
  EXPECT_EQ(out.exit_code, 2);
  // Only the beginning is compared, so the rest of the usage may grow without breaking this check.
  // Unlike "help", the bare family writes its usage to stderr and exits with 2.
  EXPECT_TRUE(
      out.stderr_text.starts_with("error: tray needs a subcommand\nusage: quillmesh tray\n  quillmesh tray "
                                  "install "))
      << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "");
  out = cmd_tray_group({"reinstall"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text, "error: unknown tray subcommand: reinstall (try 'quillmesh tray --help')\n");
}

TEST_F(TrayCommandGroup, RuntimeReportRefusesBadInputAndWritesNothing) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{"--verbose"}, "error: unknown flag for tray runtime-report: --verbose\n"},
      {{"--api-base", "https://", "--pid", "5"}, "error: tray runtime-report requires a valid --api-base URL\n"},
      {{"--pid", "5"}, "error: tray runtime-report requires a valid --api-base URL\n"},
      {{"--api-base=https://mesh.example.com", "--pid=0"}, "error: tray runtime-report requires a positive --pid\n"},
      {{"--api-base=https://mesh.example.com"}, "error: tray runtime-report requires a positive --pid\n"},
      {{"--api-base=https://mesh.example.com", "--pid"}, "error: tray runtime-report requires a positive --pid\n"},
  };
  for (const auto& [words, error] : cases) {
    const auto out = cmd_tray_runtime_report(words);
    EXPECT_EQ(out.exit_code, 2);
    EXPECT_EQ(out.stderr_text, error);
  }
  // This must stay between the refusals and the successful call, because that call creates the
  // very file whose absence is checked here.
  EXPECT_FALSE(std::filesystem::exists(sandbox.state_dir() + "/tray/environment-cache.json"));
  // Later occurrences win; success prints nothing.
  const auto out = cmd_tray_runtime_report(
      {"--pid", "1", "--api-base", "http://127.0.0.1:8080", "--pid=007", "--api-base=https://mesh.example.com"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text + out.stderr_text, "");
  const auto cache = json::parse(sandbox.read("state/tray/environment-cache.json"));
  // A failed parse has to end the test here, since the next lines dereference the result.
  ASSERT_TRUE(cache);
  EXPECT_EQ(cache->find("api_base")->as_string(), "https://mesh.example.com");
  // The pid is stored as the text that was given: "--pid=007" replaces the earlier "1" and keeps
  // its leading zeros instead of becoming the number 7.
  EXPECT_EQ(cache->find("pid")->as_string(), "007");
}

TEST_F(TrayCommandGroup, SwitchOutcomeInTextAndJson) {
  // The unknown flag is refused although a valid --json precedes it.
  auto out = cmd_tray_switch_outcome({"--json", "--all"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text, "error: unknown flag for tray switch-outcome: --all\n");

  // The keys are deliberately out of order and include one the command does not know. The text
  // output has its own fixed order, prints the number as 42 and leaves "extra" out.
  sandbox.write("state/tray/environment-switch.json",
                R"({"finished_at":"2026-12-16T10:00:05Z","status":"succeeded","target":"prod","cli_pid":42,)"
                R"("extra":true,"started_at":"2026-12-16T10:00:00Z"})");
  out = cmd_tray_switch_outcome({});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text,
            "  status: succeeded\n  target: prod\n  cli_pid: 42\n  started_at: 2026-12-16T10:00:00Z\n"
            "  finished_at: 2026-12-16T10:00:05Z\n");
  // Showing an outcome consumes it, so a second call finds nothing. A test that needs the outcome
  // again has to write the file again, as happens further down.
  out = cmd_tray_switch_outcome({});
  EXPECT_EQ(out.stdout_text, "no pending environment switch outcome.\n");

  sandbox.set_env("QM_QUIET", std::string("1"));
  // Quiet mode does not silence --json: a caller that parses the output still gets an object, with
  // null when there is no outcome.
  out = cmd_tray_switch_outcome({"--json"});
  EXPECT_EQ(out.stdout_text, "{\"outcome\":null}\n");
  sandbox.write("state/tray/environment-switch.json", R"({"status":"failed","target":"prod","detail":"x"})");
  // Repeating --json is accepted, and "detail" reaches the JSON output.
  out = cmd_tray_switch_outcome({"--json", "--json"});
  const auto parsed = json::parse(out.stdout_text);
  ASSERT_TRUE(parsed) << out.stdout_text;
  EXPECT_EQ(parsed->find("outcome")->find("detail")->as_string(), "x");
}

}  // namespace
}  // namespace qm::cli
