// The automatic-update switches against a recording fake systemctl, the
// login default, and scheduled runs against the service double's skill
// registry and a signed file: feed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "cli/commands/update/autoupdate_run.hpp"
#include "cli/commands/update/update_auto.hpp"
#include "cli/tests/skills_fixture.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/self_update/tests/self_update_fixture.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// A fake systemctl that logs its arguments and answers the state queries.
void fake_scheduler(testing::Sandbox& sandbox) {
  // The script appends each call's arguments to calls.log as one line, because "$*" joins them
  // with spaces. The case patterns match anywhere in that line, so a call containing is-enabled
  // prints "enabled" whatever other words it carries. Each call exits 0, so a test that needs an
  // unreachable scheduler has to overwrite this file.
  const std::string script =
      "#!/bin/sh\necho \"$*\" >> \"" + sandbox.path("calls.log") +
      "\"\ncase \"$*\" in *is-enabled*) echo enabled;; *is-active*) echo active;; esac\nexit 0\n";
  // A freshly written file is not executable, so the chmod has to follow before anything can run
  // it.
  const std::string path = sandbox.write("fake/systemctl", script);
  ::chmod(path.c_str(), 0755);
  // These variables steer the code under test to the fake program and to unit and bin directories
  // inside the sandbox, which keeps the developer's own user units out of the test.
  sandbox.set_env("QM_SYSTEMCTL", path);
  sandbox.set_env("QM_SCHEDULER", std::string("systemd"));
  sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
  sandbox.set_env("QM_LOCAL_BIN", sandbox.path("local/bin"));
  // std::nullopt unsets the variable. A value inherited from the calling shell could otherwise
  // turn the switches into dry runs, and no timer file would appear.
  sandbox.set_env("QM_DRY_RUN", std::nullopt);
}

// Runs from the standalone layout of the sandbox's state directory.
std::optional<ScopedRunningProgram> run_standalone(testing::Sandbox& sandbox) {
  // The path matters as much as the content: the program has to lie at cli/bin below the state
  // directory to count as the standalone layout.
  const std::string path = sandbox.write("state/cli/bin/quillmesh", testing::release_binary("0.5.0", "0"));
  ::chmod(path.c_str(), 0755);
  // std::in_place builds the override directly inside the optional, so no temporary is created and
  // moved. Callers keep the result in a local for the rest of the test, since the override is tied
  // to that object's lifetime.
  return std::optional<ScopedRunningProgram>(std::in_place, path);
}

// Reads the file afresh on each call, so an assertion sees what the latest command wrote. The
// flags in it are the strings "true" and "false", not JSON booleans, which is why the tests
// compare with quoted words.
nlohmann::json consent_file(const testing::Sandbox& sandbox) {
  return nlohmann::json::parse(sandbox.read("state/autoupdate.json"));
}

// Fixture for the on and off switches. Nothing is scheduled for real: a test runs a command line
// and then looks at the consent file and at the timer unit in the sandbox.
class AutoupdateSwitch : public testing::SandboxTest {
 protected:
  void SetUp() override {
    fake_scheduler(sandbox);
    // Owner records are also looked up in a system-wide directory. Pointing it into the sandbox
    // keeps a record on the host from deciding the result, and lets a test place its own at
    // sys/installation.json.
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.write("state/manifest.json", R"({"url":"https://svc.example/mcp"})");
  }
  // The unit file is the evidence for an installed entry. The fake systemctl answers "enabled"
  // even when nothing was installed, so asking it would prove nothing.
  [[nodiscard]] bool timer_present() const { return fs::exists(sandbox.path("units/quillmesh-autoupdate.timer")); }
};

// A plain status query has to stay read-only: it reports the disabled state as a warning on
// stderr, still exits 0, and leaves no consent file behind that could later pass for a choice.
TEST_F(AutoupdateSwitch, StatusWithoutStateWritesNothing) {
  const CommandOutput out = run_command_line({"update", "auto"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stderr_text, "  warn disabled — opt in with: quillmesh update auto on\n");
  // The fake would answer "enabled", yet the report says there is no entry, so the status cannot
  // rest on systemctl's answer alone.
  EXPECT_TRUE(out.stdout_text.starts_with("Quillmesh automatic toolkit update\n  scheduler:  systemd (entry: no"))
      << out.stdout_text;
  EXPECT_TRUE(
      out.stdout_text.ends_with("  last run:   never\n  log:        " + sandbox.state_dir() + "/logs/autoupdate.log\n"))
      << out.stdout_text;
  EXPECT_FALSE(fs::exists(sandbox.path("state/autoupdate.json")));
}

// Toolkit updates and skill refresh share one timer. The steps turn both on, then off one by one,
// and the timer may go only with the last of them.
TEST_F(AutoupdateSwitch, TheSharedEntryStaysWhileEitherOptInIsOn) {
  // Turning toolkit updates on needs an installation that may update itself; one owned by a
  // package manager is refused, as UsageErrorsChangeNothing shows.
  auto running = run_standalone(sandbox);
  CommandOutput out = run_command_line({"update", "auto", "on"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.ends_with("  ok   automatic toolkit updates enabled\n")) << out.stdout_text;
  EXPECT_TRUE(timer_present());
  EXPECT_EQ(consent_file(sandbox)["toolkit"], "true");

  // The clients are given as grok,claude but expected back as claude,grok: the stored list follows
  // a fixed order, not the order typed.
  out = run_command_line({"skills", "sync", "--auto", "on", "--interval", "2h", "--clients", "grok,claude"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  auto consent = consent_file(sandbox);
  EXPECT_EQ(consent["skills"], "true");
  EXPECT_EQ(consent["clients"], "claude,grok");
  EXPECT_EQ(consent["interval"], "2h");
  // The interval has to reach the unit file as well as the consent file, because the timer was
  // already installed by the toolkit switch and must be rewritten with the new value.
  EXPECT_NE(sandbox.read("units/quillmesh-autoupdate.timer").find("OnUnitActiveSec=2h"), std::string::npos);

  // ordered_json keeps the document's own key order. Plain nlohmann::json sorts its keys, so the
  // check for the first key would say nothing about the output.
  const auto json = nlohmann::ordered_json::parse(run_command_line({"skills", "sync", "--auto", "--json"}).stdout_text);
  EXPECT_EQ(json["enabled"], true);
  EXPECT_EQ(json.begin().key(), "enabled");

  out = run_command_line({"update", "auto", "off"});
  EXPECT_TRUE(out.stdout_text.ends_with("  ok   automatic toolkit updates disabled\n")) << out.stdout_text;
  EXPECT_TRUE(timer_present());  // reinstalled for the skill refresh
  EXPECT_EQ(consent_file(sandbox)["toolkit"], "false");
  // A second "off" is no error. It finds the toolkit opt-in already off and says so, while the
  // timer still serves the skill refresh.
  out = run_command_line({"update", "auto", "off"});
  EXPECT_TRUE(out.stdout_text.ends_with("  ok   automatic toolkit updates were not enabled — nothing to remove\n"))
      << out.stdout_text;

  // The dry run comes before the real "off" on purpose: the timer must survive it, and only the
  // same command without the flag removes it.
  out = run_command_line({"skills", "sync", "--auto", "off", "--dry-run"});
  EXPECT_TRUE(out.stdout_text.ends_with("Dry run complete — no changes were made.\n")) << out.stdout_text;
  EXPECT_TRUE(timer_present());
  out = run_command_line({"skills", "sync", "--auto", "off"});
  EXPECT_TRUE(out.stdout_text.ends_with("  ok   automatic skill refresh disabled\n")) << out.stdout_text;
  EXPECT_FALSE(timer_present());
  // Turning a feature off stores "false" instead of deleting the entry. That keeps a deliberate
  // "no" apart from "never asked", which the login check at the end of this test relies on.
  EXPECT_EQ(consent_file(sandbox)["skills"], "false");

  // With the entry gone, the skills view's JSON says disabled.
  out = run_command_line({"skills", "sync", "--auto", "--json"});
  EXPECT_EQ(nlohmann::json::parse(out.stdout_text)["enabled"], false);

  // A later login leaves the explicit choice alone.
  CommandOutput login;
  // The function reports through the output object it is handed, so an empty stdout_text shows
  // that it left the recorded "false" alone.
  enable_default_skill_refresh(login);
  EXPECT_EQ(login.stdout_text, "");
}

// A rejected command line must fail before anything is written. The second half covers a refusal
// that depends on who owns the installation rather than on the syntax.
TEST_F(AutoupdateSwitch, UsageErrorsChangeNothing) {
  struct Case {
    std::vector<std::string_view> line;
    std::string err;
  };
  // The interval cases mark the edges of the accepted form: 4m is well formed but under the floor,
  // while 1d has a unit that is not accepted at all. An empty client list is rejected rather than
  // read as "all clients".
  const std::vector<Case> cases = {
      {{"skills", "sync", "--auto", "on", "on"}, "error: unknown flag for skills sync --auto: on\n"},
      {{"skills", "sync", "--auto", "on", "--interval", "4m"}, "error: --interval 4m is below the 5m floor.\n"},
      {{"skills", "sync", "--auto", "on", "--interval", "1d"},
       "error: invalid --interval '1d' (use NNm or NNh, e.g. 30m)\n"},
      {{"skills", "sync", "--auto", "on", "--clients", ""},
       "error: automatic skill refresh needs at least one of claude,codex,grok,opencode,hermes,openclaw.\n"},
      {{"skills", "sync", "--auto", "off", "--clients", "claude"},
       "error: --interval and --clients cannot be used with 'off'.\n"},
      {{"skills", "sync", "--auto", "--interval"}, "error: --interval requires a value.\n"},
      {{"update", "auto", "on", "--interval", "5m"}, "error: unknown flag for update auto: --interval\n"},
  };
  // The whole stderr text is compared and stdout must be empty, so a command that prints progress
  // before it validates its arguments fails here.
  for (const auto& c : cases) {
    const CommandOutput out = run_command_line(c.line);
    EXPECT_EQ(out.exit_code, 2) << c.err;
    EXPECT_EQ(out.stderr_text, c.err);
    EXPECT_EQ(out.stdout_text, "");
  }
  EXPECT_FALSE(timer_present());
  // The floor is inclusive: 5m is accepted where 4m was refused. This also shows that the earlier
  // failures came from the arguments and not from a broken set-up.
  EXPECT_EQ(run_command_line({"skills", "sync", "--auto", "on", "--interval", "5m"}).exit_code, 0);

  // A package install hands toolkit updates to its package manager.
  const std::string exe = sandbox.write("pkg/usr/bin/quillmesh", "#!/bin/sh\n");
  // The running program and the record's executable_path name the same file, which ties this
  // process to the package installation described below.
  ScopedRunningProgram running(exe);
  InstallationRecord record;
  record.owner = InstallOwner::LinuxDeb;
  record.channel = "stable";
  record.version = "0.5.0";
  record.build_sha = std::string(40, 'a');
  record.executable_path = exe;
  record.install_root = sandbox.path("pkg/usr");
  // The record goes to the system directory set in SetUp, not to the state directory.
  ASSERT_TRUE(commit_installation_record(sandbox.path("sys/installation.json"), record));
  const CommandOutput out = run_command_line({"update", "auto", "on"});
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text,
            "error: linux-deb owns toolkit updates and cannot use scheduled toolkit self-update. Run: quillmesh update "
            "package\n");
}

// Login may enable the refresh only while no choice is recorded. The first call enables it and
// records "true"; the second finds that record and stays silent.
TEST_F(AutoupdateSwitch, LoginTurnsSkillRefreshOnOnlyFromNoChoice) {
  CommandOutput login;
  enable_default_skill_refresh(login);
  EXPECT_TRUE(login.stdout_text.starts_with("Enabling automatic skill refresh (on by default)\n")) << login.stdout_text;
  EXPECT_TRUE(login.stdout_text.ends_with(
      "  ok   automatic skill refresh is on by default — disable with 'quillmesh skills sync --auto off'\n"))
      << login.stdout_text;
  EXPECT_TRUE(timer_present());
  EXPECT_EQ(consent_file(sandbox)["skills"], "true");
  CommandOutput again;
  enable_default_skill_refresh(again);
  EXPECT_EQ(again.stdout_text, "");

  // Off everywhere: the entry and the consent file go.
  const CommandOutput off = disable_automatic_updates(false);
  EXPECT_TRUE(off.stdout_text.ends_with("  ok   automatic updates disabled\n")) << off.stdout_text;
  // Unlike the "off" of a single feature, this removes the consent file altogether, so no choice
  // of either kind remains recorded.
  EXPECT_FALSE(fs::exists(sandbox.path("state/autoupdate.json")));
  EXPECT_FALSE(timer_present());
}

// Covers a first login on a machine where every systemctl call fails. The sign-in must warn, name
// a command for retrying, and leave the refresh off.
TEST_F(AutoupdateSwitch, LoginThatCannotTurnSkillRefreshOnSaysWhy) {
  // Without a user session the sign-in gives the reason, not the automatic-
  // update command's own advice, and records no consent.
  const std::string no_session = sandbox.write("fake/systemctl", "#!/bin/sh\nexit 1\n");
  ::chmod(no_session.c_str(), 0755);
  CommandOutput login;
  enable_default_skill_refresh(login);
  EXPECT_TRUE(login.stdout_text.ends_with(
      "  warn automatic skill refresh could not be enabled: no systemd user session is reachable (headless SSH "
      "without lingering?) — run 'quillmesh skills sync --auto on' to retry.\n"))
      << login.stdout_text;
  EXPECT_EQ(login.stdout_text.find("loginctl"), std::string::npos) << login.stdout_text;
  // Only "true" is ruled out. A missing key reads as null and passes too, so the test does not fix
  // how the failed attempt is stored.
  EXPECT_NE(consent_file(sandbox)["skills"], "true");
  EXPECT_FALSE(timer_present());
}

// Scheduled runs.
class SkillsAutoupdateRun : public SkillsSandbox {
 protected:
  // Overriding SetUp replaces the inherited one, so the base version is called explicitly, and
  // first, before its helpers are used.
  void SetUp() override {
    SkillsSandbox::SetUp();
    fake_scheduler(sandbox);
    install_tools({"claude"});
    put_skill("demo", "1.0", "sha256:one", {{"SKILL.md", "# Demo\n"}});
  }
  // Writes the consent directly instead of running the switches, so a run can start from any
  // combination without a timer. Doubled braces are fmt's escape for literal ones: consent("true",
  // "false") yields "skills":"true" and "toolkit":"false".
  void consent(std::string_view skills, std::string_view toolkit, std::string_view clients = "claude") {
    sandbox.write("state/autoupdate.json", fmt::format(R"({{"schema":2,"skills":"{}","toolkit":"{}",)"
                                                       R"("toolkit_recorded":"true","interval":"30m","clients":"{}"}})",
                                                       skills, toolkit, clients));
  }
  // The run record has no file extension but holds JSON. It is read again on each call, so it
  // describes the most recent run that was not a dry run.
  nlohmann::json last_run() const { return nlohmann::json::parse(sandbox.read("state/autoupdate-last-run")); }
};

// The skill is installed while the registry lists sha256:one, then the registry moves to
// sha256:two. That difference in hash is the "content drift" which the run has to find and settle.
TEST_F(SkillsAutoupdateRun, RePinsDriftedSkillsAndRecordsTheRun) {
  ASSERT_EQ(run({"skills", "install", "demo", "--clients", "claude"}).exit_code, 0);
  put_skill("demo", "2.0", "sha256:two", {{"SKILL.md", "# Demo 2\n"}});
  consent("true", "false");

  // Repeating the flag is accepted. The dry run counts updated=1 for work it only announces, so
  // the missing run record and log below are what prove that nothing was written.
  CommandOutput out = run({"__autoupdate-run", "--dry-run", "--dry-run"});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text,
            "Quillmesh scheduled update run\n  [dry-run] would re-pin demo (claude): content drift\n"
            "  done: checked=1 updated=1 failed=0\n");
  EXPECT_FALSE(fs::exists(sandbox.path("state/autoupdate-last-run")));
  EXPECT_FALSE(fs::exists(sandbox.path("state/logs/autoupdate.log")));

  out = run({"__autoupdate-run"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "Quillmesh scheduled update run\n  re-pinned demo (claude): content drift\n"
            "  done: checked=1 updated=1 failed=0\n");
  // The provenance now carries the registry's hash. The next run compares equal and reports
  // updated=0.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/skills/demo.claude.provenance"))["content_hash"], "sha256:two");
  const auto record = last_run();
  EXPECT_EQ(record["outcome"], "ok");
  EXPECT_EQ(record["checked"], "1");
  EXPECT_EQ(record["updated"], "1");
  EXPECT_NE(sandbox.read("state/logs/autoupdate.log").find("re-pinned demo (claude): content drift"),
            std::string::npos);

  // In step with the registry: checked, nothing to do.
  out = run({"__autoupdate-run"});
  EXPECT_TRUE(out.stdout_text.ends_with("  done: checked=1 updated=0 failed=0\n")) << out.stdout_text;

  // No listed hash but an install intent: re-pinned while the files are intact.
  put_skill("demo", "2.0", "-", {{"SKILL.md", "# Demo 2\n"}}, {{"claude", "installing"}});
  out = run({"__autoupdate-run", "--dry-run"});
  EXPECT_NE(out.stdout_text.find("  [dry-run] would re-pin demo (claude): pending hub update intent\n"),
            std::string::npos)
      << out.stdout_text;
  // Deleting an installed file breaks the "files are intact" condition. The intent is still
  // pending, but the copy is no longer offered for re-pinning.
  fs::remove(home(".claude/skills/demo/SKILL.md"));
  out = run({"__autoupdate-run", "--dry-run"});
  EXPECT_EQ(out.stdout_text.find("would re-pin"), std::string::npos) << out.stdout_text;

  EXPECT_EQ(run({"__autoupdate-run", "--force"}).stderr_text, "error: unknown internal scheduler option: --force\n");
}

// Each case adds one obstacle and expects a skip, not a failure: the exit code stays 0 and the
// reason goes into the run record.
TEST_F(SkillsAutoupdateRun, SkipCodesEndTheRefreshWithARecord) {
  ASSERT_EQ(run({"skills", "install", "demo", "--clients", "claude"}).exit_code, 0);
  consent("true", "false");
  // The line is matched as a substring and the code is checked separately, because the first case
  // fixes only the start of its message.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string line;
    std::string outcome;
    std::string code;
  };
  // The order matters, since the unset token and the removed manifest are never restored. The
  // later cases therefore also show precedence: a missing manifest is reported ahead of the
  // missing token, and both tool-choice problems are reported although the manifest is still gone.
  const std::vector<Case> cases = {
      {"registry refuses the bearer",
       [&] { registry->override_get("/api/skills", testing::DoubleResponse{.status = 401, .body = "no"}); },
       "  skipped skill refresh: ", "registry-unreachable", "registry-auth-rejected"},
      {"not a listing",
       [&] { registry->override_get("/api/skills", testing::DoubleResponse{.status = 200, .body = "hello\n"}); },
       "  skipped skill refresh: unexpected response from the skill registry (not an qm-skills v1 listing) "
       "(registry-invalid-response)\n",
       "registry-unreachable", "registry-invalid-response"},
      {"token variable unset", [&] { sandbox.set_env("QM_TEST_BEARER", std::nullopt); },
       "  skipped skill refresh: configured token environment variable is not set (auth-token-env-missing)\n",
       "not-connected", "auth-token-env-missing"},
      {"no manifest", [&] { fs::remove(sandbox.path("state/manifest.json")); },
       "  skipped skill refresh: workspace connection manifest is missing; run 'quillmesh login' "
       "(connection-missing)\n",
       "not-connected", "connection-missing"},
      // A live process holds the tool-choice lock: the run does not wait.
      {"the tool choice is locked", [&] { sandbox.write("state/.tool-choice.lock/owner", "1\n"); },
       "  skipped skill refresh: another quillmesh command is changing the coding tools' setup; the next scheduled "
       "run refreshes the skills (tool-choice-busy)\n",
       "skipped", "tool-choice-busy"},
      {"a damaged choice record",
       [&] {
         // The lock from the case before has to go first, or this case would end with
         // tool-choice-busy again.
         fs::remove_all(sandbox.path("state/.tool-choice.lock"));
         sandbox.write("state/client-choice.json", "{");
       },
       "  skipped skill refresh: " + sandbox.path("state/client-choice.json") +
           " cannot be read; run 'quillmesh setup apply --clients <list>' to record your tools again "
           "(client-choice-damaged)\n",
       "skipped", "client-choice-damaged"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const CommandOutput out = run({"__autoupdate-run"});
    EXPECT_EQ(out.exit_code, 0) << c.name;
    EXPECT_NE(out.stdout_text.find(c.line), std::string::npos) << c.name << "\n" << out.stdout_text;
    EXPECT_NE(out.stdout_text.find("(" + c.code + ")\n"), std::string::npos) << c.name << "\n" << out.stdout_text;
    const auto record = last_run();
    EXPECT_EQ(record["outcome"], c.outcome) << c.name;
    EXPECT_EQ(record["skip_reason"], c.code) << c.name;
    // Only the registry overrides are undone between cases; changes to files and the environment
    // carry over to the next one.
    registry->clear_overrides();
  }
}

// The current choice of tools is consulted on each run, not the one in force when the copy was
// installed. The test changes it from claude to none and back, and follows the hash in the
// provenance.
TEST_F(SkillsAutoupdateRun, OnlyTheChoiceAsItStandsDecidesWhereACopyTheChoiceInstalledIsRefreshed) {
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude"})");
  // No --clients here: the target comes from the recorded choice, which is what marks the copy as
  // installed_by "choice".
  ASSERT_EQ(run({"skills", "install", "demo"}).exit_code, 0);
  put_skill("demo", "2.0", "sha256:two", {{"SKILL.md", "# Demo 2\n"}});
  consent("true", "false");
  // The choice changed while the copy is still there (a setup that removes
  // Claude Code runs beside the refresh): the copy gets nothing new.
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":""})");
  CommandOutput out = run({"__autoupdate-run"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("nothing to do"), std::string::npos) << out.stdout_text;
  // The registry already offers sha256:two, so an unchanged sha256:one proves that the copy was
  // skipped and not merely missing from the output.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/skills/demo.claude.provenance"))["content_hash"], "sha256:one");
  // Chosen again, it is refreshed, and it stays the choice's copy.
  sandbox.write("state/client-choice.json", R"({"schema":1,"clients":"claude"})");
  out = run({"__autoupdate-run"});
  EXPECT_NE(out.stdout_text.find("re-pinned demo (claude): content drift"), std::string::npos) << out.stdout_text;
  const auto provenance = nlohmann::json::parse(sandbox.read("state/skills/demo.claude.provenance"));
  EXPECT_EQ(provenance["content_hash"], "sha256:two");
  EXPECT_EQ(provenance["installed_by"], "choice");
}

// Three runs of the toolkit step in sequence: no owner record, a standalone install that can
// verify its feed, and the same install after its pinned key is taken away.
TEST_F(SkillsAutoupdateRun, ToolkitStepSelfUpdatesOrNamesTheOwner) {
  sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  // Writing a file into it makes the directory exist before TMPDIR is used.
  sandbox.write("tmp/.keep", "");
  consent("false", "true");

  // No provable owner: the toolkit step fails with the resolution's reason.
  CommandOutput out = run({"__autoupdate-run"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(last_run()["outcome"], "failed");
  EXPECT_TRUE(last_run()["toolkit_failure"].get<std::string>().starts_with("no installation owner record exists"))
      << sandbox.read("state/autoupdate-last-run");

  // A standalone install with a pinned key updates itself.
  sandbox.set_env("PATH", sandbox.path("bin") + ":/usr/bin:/bin");  // for minisign
  auto running = run_standalone(sandbox);
  testing::CliFeed feed(sandbox);
  feed.pin();
  // 0.7.0 is newer than the 0.5.0 that run_standalone put in place, so there is something to
  // install.
  feed.publish({.version = "0.7.0", .build_sha = std::string(40, 'b'), .sequence = 2});
  out = run({"__autoupdate-run"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(
      out.stdout_text.ends_with("  updated toolkit binary through verified self-update\n"
                                "  ok: automatic skill refresh is disabled\n"))
      << out.stdout_text;
  EXPECT_EQ(last_run()["updated"], "1");
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/installation.json"))["version"], "0.7.0");

  // Without a pinned key the toolkit cannot be updated: the run fails and the
  // record says why; the skill step still runs.
  sandbox.set_env("QM_CLI_SIGNING_PUBKEY", std::nullopt);
  // A newer release is published again, so the failure below cannot be mistaken for "already up to
  // date".
  feed.publish({.version = "0.8.0", .build_sha = std::string(40, 'c'), .sequence = 3});
  consent("true", "true");
  out = run({"__autoupdate-run"});
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_TRUE(out.stdout_text.starts_with(
      "Quillmesh scheduled update run\n  failed toolkit self-update: no pinned signing key: this build cannot "
      "verify an update."))
      << out.stdout_text;
  EXPECT_NE(last_run()["outcome"], "ok");
  EXPECT_TRUE(last_run()["toolkit_failure"].get<std::string>().starts_with("no pinned signing key"))
      << sandbox.read("state/autoupdate-last-run");
  // This test installs no skill, so the "nothing to do" line shows that the skill step was reached
  // after the toolkit step had failed.
  EXPECT_NE(out.stdout_text.find("ok: no hub-installed skills on this machine — nothing to do"), std::string::npos)
      << out.stdout_text;
  // The failure outlives the run: the status command shows it later from the record.
  EXPECT_NE(run_command_line({"update", "auto"}).stdout_text.find("  toolkit update failure: no pinned signing key"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::cli
