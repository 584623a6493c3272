// `quillmesh uninstall` in both forms: the option checks in process, and the
// built program on a sandboxed standalone installation, handing off to the
// built uninstall finalizer.
#include "cli/commands/uninstall/uninstall.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/process_identity.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/checksum.hpp"
#include "core/uninstall/uninstall_handoff.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

TEST(UninstallOptions, ChecksEachForm) {
  // A digest is 64 characters long here. The refused values in the table, "abc" and "bad", are
  // made of hex letters too, so it is their length that fails them.
  const std::string digest(64, 'a');
  struct Case {
    std::vector<std::string_view> words;
    bool global_dry_run;
    std::string error;  // empty: accepted
  };
  // The words are what follows `uninstall` on the command line. `--json` alone is an unknown flag,
  // yet it is accepted when `--app` comes after it, so the parser can judge it only once it has
  // read all the words. The last row has a good digest after a bad one and is still refused: a
  // later value does not excuse an earlier malformed one.
  const Case cases[] = {
      {{}, false, ""},
      {{"--json"}, false, "error: unknown flag for uninstall: --json\n"},
      {{"--json", "--app", "--dry-run"}, false, ""},
      {{"--force"}, false, "error: unknown flag for uninstall: --force\n"},
      {{"--plan-digest"}, false, "error: --plan-digest needs a value\n"},
      {{"--app", "--json", "--plan-digest", "abc"}, false, "error: --plan-digest must be a SHA-256 digest\n"},
      {{"--purge", "--previous-owner"}, false, "error: --purge cannot be used with --previous-owner\n"},
      {{"--accept-remnants"}, false, "error: --plan-digest and --accept-remnants require uninstall --app\n"},
      {{"--app", "--json", "--purge", "--dry-run"},
       false,
       "error: --app cannot be used with --purge or --previous-owner\n"},
      {{"--app", "--dry-run"}, false, "error: uninstall --app requires --json\n"},
      {{"--app", "--json", "--plan-digest", digest},
       true,
       "error: --plan-digest and --accept-remnants are only valid when applying uninstall\n"},
      {{"--app", "--json", "--accept-remnants", "--dry-run"},
       false,
       "error: --plan-digest and --accept-remnants are only valid when applying uninstall\n"},
      {{"--app", "--json"}, false, "error: uninstall --app apply requires the digest from a fresh dry-run plan\n"},
      {{"--app", "--json", "--plan-digest", "bad", "--plan-digest", digest},
       false,
       "error: --plan-digest must be a SHA-256 digest\n"},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto w : c.words) label += std::string(w) + " ";
    const auto parsed = parse_uninstall_options(c.words, c.global_dry_run);
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << label;
      continue;
    }
    // This has to be fatal, since the lines below read the error, which an accepted result does
    // not hold.
    ASSERT_FALSE(parsed) << label;
    EXPECT_EQ(parsed.error().stderr_text, c.error) << label;
    EXPECT_EQ(parsed.error().stdout_text, "") << label;
    EXPECT_EQ(parsed.error().exit_code, 2) << label;
  }
  // A later digest replaces an earlier one, and either case is accepted.
  const std::string upper(64, 'B');
  const auto parsed =
      parse_uninstall_options({"--app", "--json", "--plan-digest", digest, "--plan-digest", upper}, false);
  ASSERT_TRUE(parsed);
  // The value is kept in the case it was given, not folded to lower case. Whether it matches the
  // plan is decided later, when the uninstall is applied.
  EXPECT_EQ(parsed->plan_digest, upper);
  EXPECT_FALSE(parsed->dry_run);
  // The global flag alone makes this a dry run. The same two words with the flag off are refused
  // in the table above, because applying needs a digest.
  EXPECT_TRUE(parse_uninstall_options({"--app", "--json"}, true)->dry_run);
}

// A standalone installation of the built program with Claude Code set up.
class E2eUninstall : public qm::testing::SandboxTest {
 protected:
  // Builds the state in the order the program depends on: the environment, then the program in its
  // managed root, then the record that names it, and last the files an uninstall should remove or
  // keep. Tests that need another owner or a damaged file overwrite parts of this afterwards.
  void SetUp() override {
    // These are set to no value, so that what the shell running the tests has exported cannot
    // point the program at other tool folders, owners or transactions.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR",
                             "XDG_CONFIG_HOME", "QM_DRY_RUN", "QM_UNINSTALL_OWNER_PID", "QM_DESKTOP_INSTALL_OWNER_PID",
                             "QM_UNINSTALL_TRANSACTION_ID", "APPIMAGE", "QM_SKILLS_NO_OAUTH_REFRESH"})
      sandbox.set_env(name, std::nullopt);
    // The transaction lock is written to the temporary folder. With TMPDIR inside the sandbox,
    // lock_path() can find it and snapshot() includes it.
    fs::create_directories(sandbox.path("tmp"));
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
    sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
    sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
    sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    sandbox.set_env("SHELL", std::string("/bin/bash"));

    // The program lies inside the state directory, so whatever removes that directory whole takes
    // the program with it, while a plain uninstall has to remove the program and leave the user
    // state around it.
    program = sandbox.state_dir() + "/cli/bin/quillmesh";
    fs::create_directories(fs::path(program).parent_path());
    // A link is enough where the file system allows one; a copy elsewhere.
    std::error_code linked;
    fs::create_hard_link(QM_CLI_PROGRAM, program, linked);
    if (linked) fs::copy_file(QM_CLI_PROGRAM, program);
    InstallationRecord record;
    record.owner = InstallOwner::Standalone;
    record.channel = "stable";
    record.version = this_toolkit_build().version;
    record.build_sha = "0123456789abcdef0123456789abcdef01234567";
    // The record holds paths with links resolved. A test that compares them with printed output
    // must resolve its own path as well, or it fails where the sandbox is reached through a link.
    record.executable_path = *resolve_fully(program);
    record.install_root = *resolve_fully(sandbox.state_dir() + "/cli");
    ASSERT_TRUE(commit_installation_record(sandbox.state_dir() + "/installation.json", record));

    // The environment the entry below was written for, and the choice that names its tool.
    sandbox.write("state/envs/production/manifest.json", "{\"url\": \"https://mesh.example/mcp\"}\n");
    sandbox.write("state/client-choice.json", "{\"schema\":1,\"clients\":\"claude\"}\n");
    // One entry carries the address of the manifest above and must go. The "other" server and the
    // theme belong to the user and must survive each edit of this file.
    sandbox.write("home/.claude.json",
                  "{\n  \"mcpServers\": {\n    \"quill-mesh\": {\"type\": \"http\", \"url\": "
                  "\"https://mesh.example/mcp\"},\n    \"other\": {\"type\": \"http\", \"url\": "
                  "\"https://other.example/mcp\"}\n  },\n  \"theme\": \"dark\"\n}\n");
    // The files get exactly the text of the bundle built into the program, so they stand for an
    // unmodified installed skill.
    for (const auto& file : builtin_skill_bundle())
      sandbox.write("home/.claude/skills/quillmesh/" + std::string(file.name), file.text);
    sandbox.write("home/.claude/skills/notes/SKILL.md", "# notes\n");
    // This record ties the notes skill to its folder and lists its files. The `--app` apply
    // removes the listed SKILL.md, while the plain uninstall that finishes a cut-off run leaves it
    // in place.
    sandbox.write("state/skills/notes.claude.provenance", "{\"slug\": \"notes\", \"client\": \"claude\", \"root\": \"" +
                                                              sandbox.home() +
                                                              "/.claude/skills/notes\", \"files\": \"SKILL.md\"}\n");
    // A marker for the user's state: the `--app` apply and the purge remove it, and a plain
    // uninstall keeps it.
    sandbox.write("state/logs/tray.log", "log\n");
  }
  // The guard matters: kill() with a pid of -1 signals every process the user may signal. Waiting
  // after the kill reaps the child, so no zombie is left behind.
  void TearDown() override {
    if (owner_pid > 0) {
      ::kill(owner_pid, SIGKILL);
      ::waitpid(owner_pid, nullptr, 0);
    }
  }

  // Starts whatever `program` names at the time of the call, with `env` applied to this run alone.
  // Tests that have removed the program, or need another copy, call qm::testing::run themselves.
  qm::testing::RunResult run(std::vector<std::string> args,
                             std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), program);
    return qm::testing::run({.argv = args, .env = env});
  }
  // For the `--app --json` form: the error stream must be empty even when the command fails,
  // because failures are reported in the JSON as well. Output that is not JSON makes the parser
  // throw, which fails the test.
  Json run_json(std::vector<std::string> args, int expected_exit,
                std::map<std::string, std::optional<std::string>> env = {}) {
    const auto r = run(std::move(args), std::move(env));
    EXPECT_EQ(r.exit_code, expected_exit) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return Json::parse(r.out);
  }
  // The digest belongs to the inventory at the moment of the call. Take it after the test has
  // arranged its files; a later change to the inventory makes it stale.
  std::string dry_run_digest() { return run_json({"uninstall", "--app", "--json", "--dry-run"}, 0)["plan_digest"]; }
  // A stand-in for the tray: a live process whose pid the lock records.
  std::map<std::string, std::optional<std::string>> tray_env() {
    // The process is started at the first call and shared by later calls in the same test, so each
    // run sees the same owner pid. It sleeps for 120 seconds, which has to outlast the test's use
    // of it.
    if (owner_pid <= 0) owner_pid = *start_process({.program = "/bin/sleep", .args = {"120"}});
    return {{"QM_UNINSTALL_OWNER_PID", std::to_string(owner_pid)}};
  }

  // Every file under the sandbox with its bytes (FIFOs by name only).
  std::map<std::string, std::string> snapshot() const {
    // Keyed by full path, so comparing two snapshots shows files that were added, removed or
    // changed. Folders are entered with an empty value, which makes a created or deleted empty
    // folder count as well.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(sandbox.root())) {
      // Links are tested first because is_regular_file() follows them: a link to a file would
      // otherwise be recorded as that file's bytes, and a change of its target path could go
      // unseen.
      if (e.is_symlink()) {
        out[e.path().string()] = "-> " + fs::read_symlink(e.path()).string();
      } else if (e.is_regular_file()) {
        // The program is entered under a fixed word instead of its bytes. Its removal shows in a
        // comparison, but a change of its content does not.
        out[e.path().string()] = e.path().string() == program ? "program" : *read_file(e.path().string());
      } else {
        out[e.path().string()] = "";
      }
    }
    return out;
  }
  // Json is the ordered variant, so the names come back in the order the program wrote them.
  // Comparing with a vector therefore checks the order of the fields as well as their presence.
  static std::vector<std::string> keys(const Json& object) {
    std::vector<std::string> out;
    for (const auto& [k, v] : object.items()) out.push_back(k);
    return out;
  }
  // Returns the first matching name, or an empty string when there is none, which the tests read
  // as "no transaction is held". Directory order is unspecified, so the result is definite only
  // while at most one lock exists.
  std::string lock_path() const {
    const auto lock = fs::directory_iterator(sandbox.path("tmp"));
    for (const auto& e : lock)
      if (e.path().filename().string().starts_with("quillmesh-uninstall-")) return e.path().string();
    return {};
  }
  // Reads the file anew at each call, so a value taken before a run does not show what the run
  // changed.
  Json claude_config() const { return Json::parse(*read_file(sandbox.home() + "/.claude.json")); }

  std::string program;
  pid_t owner_pid = -1;
};

// The fields of an apply envelope in their order. A run refused because of remnants has the same
// set as a successful one, with a null `native_handoff`, so a reader need not handle two shapes.
const std::vector<std::string> kApplyKeys{"schema",
                                          "ok",
                                          "mode",
                                          "owner",
                                          "plan_digest",
                                          "cleaned",
                                          "preserved",
                                          "remaining",
                                          "cli_cleanup_complete",
                                          "accepted_remaining",
                                          "delegated",
                                          "steps",
                                          "os_removal",
                                          "app_installed",
                                          "retry_safe",
                                          "native_handoff"};

TEST_F(E2eUninstall, DryRunsAgreeAndChangeNothing) {
  const auto before = snapshot();
  const Json first = run_json({"uninstall", "--app", "--json", "--dry-run"}, 0);
  // The same request in another order: the dry-run flag stands before the command, and `--json`
  // before `--app`. Neither may influence the digest, since a plan made one way may be confirmed
  // from the other.
  const Json second = run_json({"--dry-run", "uninstall", "--json", "--app"}, 0);
  EXPECT_EQ(keys(first), (std::vector<std::string>{"schema", "ok", "mode", "owner", "plan_digest", "inventory",
                                                   "planned", "preserved", "delegated", "steps", "app_installed",
                                                   "cli_cleanup_complete", "remaining"}));
  EXPECT_EQ(first["plan_digest"], second["plan_digest"]);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["mode"], "dry-run");
  EXPECT_EQ(first["owner"], "standalone");
  std::vector<std::string> phases;
  for (const auto& step : first["steps"]) {
    EXPECT_EQ(keys(step), (std::vector<std::string>{"step", "ok", "detail"}));
    phases.push_back(step["step"]);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"schedules", "telemetry", "autostart"}));
  std::size_t native = 0;
  // The comparison yields true or false, which adds 1 or 0, so this counts the items of that
  // class.
  for (const auto& item : first["inventory"]) native += item["classification"] == "native_removable";
  EXPECT_EQ(native, 4U);
  EXPECT_NE(std::find(first["planned"].begin(), first["planned"].end(),
                      "update " + sandbox.home() + "/.claude.json: remove Quillmesh MCP entry"),
            first["planned"].end());

  // The terminal form's dry run.
  const auto terminal = run({"uninstall", "--dry-run", "--purge"});
  EXPECT_EQ(terminal.exit_code, 0) << terminal.err;
  EXPECT_TRUE(terminal.out.starts_with("Quillmesh uninstall plan\n  owner: standalone\n  mode: dry run\n"))
      << terminal.out;
  EXPECT_TRUE(terminal.out.ends_with("Dry run complete. No changes were made.\n")) << terminal.out;
  // One closing line for the whole dry run, whatever its phases previewed.
  EXPECT_EQ(terminal.out.find("Dry run complete"), terminal.out.rfind("Dry run complete")) << terminal.out;
  // The snapshot was taken before the first run, so this one comparison covers both window plans
  // and the terminal's dry run.
  EXPECT_EQ(snapshot(), before);
}

// The AppImage's tray runs the toolkit inside its mount while registration
// recorded the copy in the managed root: the window's plan is made when the
// record names the running build, and refused for another build.
TEST_F(E2eUninstall, AnAppImageTrayPlansForTheToolkitCopyOfItsBuild) {
  // Stands for the copy in the managed root that the record will name. The command itself is
  // started from `program`, so the recorded path and the running path differ in both cases.
  const std::string copy = sandbox.path("opt/quillmesh-tray/quillmesh");
  fs::create_directories(fs::path(copy).parent_path());
  fs::copy_file(QM_CLI_PROGRAM, copy);
  const std::string image = sandbox.write("Applications/Quillmesh-Tray-linux-x86_64.AppImage", "image");
  const ToolkitBuild build = this_toolkit_build();
  const struct {
    std::string name, version;
    int exit_code;
  } cases[] = {{"the running build", build.version, 0}, {"another build", "0.0.1", 1}};
  // Each pass commits a new record over the last one. Only the version differs between them, as
  // the build id is the running build's in both, so the refusal in the second pass comes from the
  // version.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallationRecord record;
    record.owner = InstallOwner::LinuxAppimage;
    record.channel = "stable";
    record.version = c.version;
    record.build_sha = build.build_sha;
    record.executable_path = *resolve_fully(copy);
    record.install_root = *resolve_fully(sandbox.path("opt/quillmesh-tray"));
    ASSERT_TRUE(commit_installation_record(sandbox.state_dir() + "/installation.json", record));
    // APPIMAGE is given to this run only. It is how the command learns of the image, and the
    // refusal names that image instead of the path of the program that was started.
    const auto r = run({"uninstall", "--app", "--json", "--dry-run"}, {{"APPIMAGE", image}});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(Json::parse(r.out)["owner"], "linux-appimage") << r.out;
    } else {
      EXPECT_NE(r.out.find("but this command is running from " + image), std::string::npos) << r.out;
    }
  }
}

TEST_F(E2eUninstall, StaleConfirmationChangesNothing) {
  const std::string digest = dry_run_digest();
  const auto before = snapshot();
  std::string upper = digest;
  // The lambda takes an unsigned char because toupper() is undefined for negative values, which a
  // plain char can hold.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  // A digest made of digits alone would have no letter to change, and the run below would then
  // confirm the real plan instead of a stale one.
  ASSERT_NE(upper, digest);
  // An upper-case digest passes the option check, which accepts either case, but it is then
  // compared with the plan exactly. It thus ends with exit code 3 for a stale plan, not 2 for a
  // malformed option.
  const Json stale = run_json({"uninstall", "--app", "--json", "--plan-digest", upper}, 3, tray_env());
  // Both sides are parsed and dumped again, so spacing does not matter, while the order of the
  // fields does.
  EXPECT_EQ(stale.dump(),
            Json::parse(R"({"schema": 2, "error": {"code": "stale_uninstall_plan", "message": "the uninstall )"
                        R"(inventory changed after confirmation; review the new plan and confirm again", )"
                        R"("retryable": true, "exit_code": 3}})")
                .dump());
  EXPECT_EQ(snapshot(), before);

  // A new skill file outside the state directory after the dry run.
  sandbox.write("home/.claude/skills/notes/extra.md", "x");
  // The new file is also listed in the skill's record, so it becomes one of the files the
  // uninstall would remove and the plan is no longer the one confirmed.
  sandbox.write("state/skills/notes.claude.provenance",
                "{\"slug\": \"notes\", \"client\": \"claude\", \"root\": \"" + sandbox.home() +
                    "/.claude/skills/notes\", \"files\": \"SKILL.md;extra.md\"}\n");
  // A second snapshot is needed because the test itself has just changed two files. The first one
  // would report those as changes made by the command.
  const auto changed = snapshot();
  run_json({"uninstall", "--app", "--json", "--plan-digest", digest}, 3, tray_env());
  EXPECT_EQ(snapshot(), changed);
  // A refused confirmation must also give up its transaction. A lock left behind would name a live
  // owner and block the next command.
  EXPECT_EQ(lock_path(), "");
}

TEST_F(E2eUninstall, ApplyHandsOffToTheFinalizer) {
  const std::string link = sandbox.home() + "/.local/bin/quillmesh";
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(program, link);
  const std::string digest = dry_run_digest();
  const Json applied = run_json({"uninstall", "--app", "--json", "--plan-digest", digest}, 0, tray_env());
  EXPECT_EQ(keys(applied), kApplyKeys);
  EXPECT_EQ(applied["ok"], true);
  EXPECT_EQ(applied["cli_cleanup_complete"], true);
  EXPECT_EQ(applied["accepted_remaining"], false);
  EXPECT_EQ(applied["remaining"], Json::array());
  EXPECT_EQ(applied["os_removal"],
            Json::parse(R"({"state": "pending_finalizer", "detail": "the application closes and removes itself )"
                        R"(after local cleanup"})"));
  // The owner's program is left to the finalizer.
  for (const auto& line : applied["cleaned"])
    EXPECT_EQ(line.get<std::string>().find("owner-recorded toolkit executable"), std::string::npos) << line;
  EXPECT_TRUE(fs::exists(program));
  // So are the owner record and the command link: until the tray has exited
  // it can be relaunched from its install and the uninstall run again.
  EXPECT_TRUE(fs::exists(sandbox.state_dir() + "/installation.json"));
  EXPECT_EQ(fs::read_symlink(link), program);
  for (const auto& line : applied["remaining"]) EXPECT_EQ(line.get<std::string>().find(link), std::string::npos);
  EXPECT_FALSE(fs::exists(sandbox.home() + "/.claude/skills/quillmesh"));
  EXPECT_FALSE(fs::exists(sandbox.home() + "/.claude/skills/notes/SKILL.md"));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/logs"));
  const Json claude = claude_config();
  EXPECT_FALSE(claude["mcpServers"].contains("quill-mesh"));
  EXPECT_TRUE(claude["mcpServers"].contains("other"));
  EXPECT_EQ(claude["theme"], "dark");

  const Json& handoff = applied["native_handoff"];
  EXPECT_EQ(keys(handoff), (std::vector<std::string>{"schema", "transaction_id", "plan_digest", "owner", "install_root",
                                                     "current_cli", "state_root", "transaction_lock"}));
  EXPECT_EQ(handoff["plan_digest"], digest);
  EXPECT_EQ(handoff["current_cli"], *resolve_fully(program));
  EXPECT_EQ(handoff["state_root"], sandbox.state_dir());
  const std::string lock = handoff["transaction_lock"];
  // The envelope's lock is the one in the temporary folder. It outlives the command on purpose:
  // the finalizer takes over the transaction through it.
  EXPECT_EQ(lock, lock_path());
  const auto document = parse_uninstall_lock(*read_file(lock));
  ASSERT_TRUE(document);
  // The lock names the tray's pid, not that of the command, which has already exited. That is what
  // keeps the transaction held between the two programs.
  EXPECT_EQ(document->pid, static_cast<std::uint32_t>(owner_pid));
  EXPECT_EQ(document->transaction_id, handoff["transaction_id"].get<std::string>());

  // While the tray holds the transaction, other command lines are refused.
  EXPECT_EQ(run({"version"}).exit_code, 1);

  // The tray writes the finalizer's hand-off from the envelope and exits;
  // the finalizer then removes the program and the state root.
  uninstall_handoff::FinalizerHandoff h;
  // The values that identify the transaction are copied from the envelope, not worked out again,
  // so that the hand-off, the lock and the confirmed plan all agree. Just the tray's own details
  // below are supplied here.
  h.transaction_id = handoff["transaction_id"];
  h.plan_digest = handoff["plan_digest"];
  h.owner = InstallOwner::Standalone;
  h.install_root = handoff["install_root"];
  h.current_cli = handoff["current_cli"];
  h.state_root = handoff["state_root"];
  h.transaction_lock = lock;
  h.expected_tray_pid = static_cast<std::uint32_t>(owner_pid);
  h.tray_executable = sandbox.path("opt/quillmesh-tray/quillmesh-tray");
  // The fixture creates no such folder. The finalizer must still end with success, so a native
  // path that is absent is not a failure.
  h.native_paths = {sandbox.home() + "/.config/com.quillmesh.tray"};
  h.cli_cleanup_complete = true;
  ASSERT_TRUE(uninstall_handoff::validate_handoff_content(h)) << uninstall_handoff::validate_handoff_content(h).error();
  // The hand-off goes into a folder of mode 0700 as a file of mode 0600, readable and writable by
  // its owner alone, since it tells the finalizer which paths to delete.
  const std::string private_dir = sandbox.path("tmp/quillmesh-uninstall-handoff");
  fs::create_directories(private_dir);
  ::chmod(private_dir.c_str(), 0700);
  ASSERT_TRUE(
      write_file_atomic(private_dir + "/handoff.json", *uninstall_handoff::serialize_handoff(h), {.mode = 0600}));
  ::kill(owner_pid, SIGKILL);
  ::waitpid(owner_pid, nullptr, 0);
  // The process has been killed and reaped above, so its pid may be given to another process.
  // Without this reset TearDown would signal that pid. The reaping also comes before the finalizer
  // starts, because a zombie still counts as an existing pid.
  owner_pid = -1;
  const auto finalized = qm::testing::run({.argv = {QM_FINALIZER_PROGRAM, "--handoff", private_dir + "/handoff.json"}});
  EXPECT_EQ(finalized.exit_code, 0) << finalized.out << finalized.err;
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(lock));
  EXPECT_FALSE(fs::exists(sandbox.state_dir()));
  // symlink_status() looks at the link itself. A plain exists(link) follows it and would be false
  // as soon as the program was gone, even with the dangling link still in place.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(E2eUninstall, RemnantsNeedAcceptance) {
  // A directory that cannot be snapshotted is kept by the purge.
  fs::create_directories(sandbox.state_dir() + "/run");
  // A FIFO is neither a file nor a folder whose content can be copied, so the folder that holds it
  // has to stay. This gives a remnant that does not depend on permissions, which would not stop a
  // test run as root.
  ASSERT_EQ(::mkfifo((sandbox.state_dir() + "/run/wake.fifo").c_str(), 0600), 0);
  const std::string remnant = "Quillmesh state remains at " + sandbox.state_dir() + "/run";

  // The FIFO is already there when the digest is taken, so the plan is current. The refusal with
  // exit code 1 comes from what is left over, not from a stale confirmation, which would give 3.
  const Json refused = run_json({"uninstall", "--app", "--json", "--plan-digest", dry_run_digest()}, 1, tray_env());
  EXPECT_EQ(keys(refused), kApplyKeys);
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["cli_cleanup_complete"], false);
  EXPECT_EQ(refused["accepted_remaining"], false);
  EXPECT_EQ(refused["remaining"], Json::array({remnant}));
  EXPECT_EQ(refused["os_removal"]["state"], "failed");
  EXPECT_TRUE(refused["native_handoff"].is_null());
  // No hand-off is given, so nobody would release the lock later. The command has to remove it
  // itself, or the second attempt below could not start.
  EXPECT_EQ(lock_path(), "");
  // The owner record stays while something is left.
  EXPECT_TRUE(fs::exists(sandbox.state_dir() + "/installation.json"));

  // A second dry run is made because the refused run may already have removed other parts of the
  // inventory, and its digest would then no longer match.
  const Json accepted =
      run_json({"uninstall", "--app", "--json", "--accept-remnants", "--plan-digest", dry_run_digest()}, 0, tray_env());
  EXPECT_EQ(accepted["ok"], true);
  // Acceptance does not rewrite the result: the cleanup is still reported as incomplete, and
  // `accepted_remaining` is what allows `ok` and the hand-off.
  EXPECT_EQ(accepted["cli_cleanup_complete"], false);
  EXPECT_EQ(accepted["accepted_remaining"], true);
  EXPECT_EQ(accepted["remaining"], Json::array({remnant}));
  EXPECT_FALSE(accepted["native_handoff"].is_null());
  EXPECT_NE(lock_path(), "");
}

TEST_F(E2eUninstall, AFailedPhaseTouchesNothing) {
  // A consent record that cannot be read makes the automatic-update phase fail.
  sandbox.write("state/autoupdate.json", "[]\n");
  // The damaged record is in place before the dry run, which still succeeds and gives a digest.
  // The failure below is therefore that of the phase itself, not of the plan.
  const std::string digest = dry_run_digest();
  const std::string claude_before = *read_file(sandbox.home() + "/.claude.json");
  const Json applied = run_json({"uninstall", "--app", "--json", "--plan-digest", digest}, 1, tray_env());
  EXPECT_EQ(applied["steps"][0]["step"], "schedules");
  EXPECT_EQ(applied["steps"][0]["ok"], false);
  EXPECT_EQ(applied["steps"][0]["detail"],
            "error: could not read automatic-update consent: " + sandbox.state_dir() +
                "/autoupdate.json is damaged (not a JSON object); run 'quillmesh update auto off' to write it again "
                "(automatic updates stay off until you turn them on)");
  // The second phase still ran after the first had failed. The phases are all tried and reported,
  // and just the removal of files depends on their success.
  EXPECT_EQ(applied["steps"][1]["ok"], true);
  EXPECT_EQ(applied["cleaned"], Json::array());
  // With nothing cleaned, everything the plan would have kept is what remains, so the two lists
  // must be equal.
  EXPECT_EQ(applied["remaining"], applied["preserved"]);
  EXPECT_TRUE(applied["native_handoff"].is_null());
  EXPECT_EQ(*read_file(sandbox.home() + "/.claude.json"), claude_before);
  EXPECT_TRUE(fs::exists(sandbox.home() + "/.claude/skills/quillmesh/SKILL.md"));
  EXPECT_EQ(lock_path(), "");

  // The terminal form runs every phase and keeps every file as well.
  const auto terminal = run({"uninstall", "--purge"});
  EXPECT_EQ(terminal.exit_code, 1);
  EXPECT_NE(terminal.err.find("error: automatic updates cleanup failed\n"
                              "  warn kept local files because delegated cleanup was incomplete\n"
                              "  warn kept program files because local cleanup was incomplete\n"),
            std::string::npos)
      << terminal.err;
  EXPECT_NE(terminal.out.find("Uninstalling the Quillmesh tray app"), std::string::npos) << terminal.out;
  EXPECT_TRUE(
      terminal.err.ends_with("  warn kept the installation owner record because cleanup was incomplete\n"
                             "error: uninstall kept one or more targets. Review the diagnostics.\n"))
      << terminal.err;
  // Compared with the bytes read before the first apply, so this covers the window form and the
  // terminal form together.
  EXPECT_EQ(*read_file(sandbox.home() + "/.claude.json"), claude_before);
  EXPECT_TRUE(fs::exists(program));
}

TEST_F(E2eUninstall, TerminalApplyRemovesTheStandaloneInstallation) {
  const auto r = run({"uninstall"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.ends_with("Uninstall complete. Unrelated files were kept.\n")) << r.out;
  // The plan prints the resolved path. Resolving it after the run works because a plain uninstall
  // keeps the state directory; after a purge there would be nothing to resolve.
  EXPECT_NE(r.out.find("  remove owner-recorded toolkit executable: " + *resolve_fully(sandbox.state_dir()) +
                       "/cli/bin/quillmesh\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(fs::exists(program));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/installation.json"));
  EXPECT_FALSE(claude_config()["mcpServers"].contains("quill-mesh"));
  // Without --purge the user's own state stays.
  EXPECT_TRUE(fs::exists(sandbox.state_dir() + "/logs/tray.log"));
}

// The owner-record step: a record already gone is what its removal wanted
// (the tray cleanup removes the record of the install it removes); one that
// changed, or that an update step needs, is kept with the reason.
TEST_F(E2eUninstall, AnOwnerRecordAlreadyRemovedCountsAsRemoved) {
  // The steps are called in process, against the record the fixture committed. The `.gone` path
  // was never written, so it stands for a record that something else has removed in the meantime.
  const std::string path = sandbox.state_dir() + "/installation.json";
  const std::string bytes = *read_file(path);
  EXPECT_TRUE(store_owner_record_after_cleanup(
      OwnerRecordStep{.kind = OwnerRecordStep::Kind::Remove, .path = path + ".gone", .expected_bytes = bytes}));
  EXPECT_FALSE(store_owner_record_after_cleanup(
      OwnerRecordStep{.kind = OwnerRecordStep::Kind::Update, .path = path + ".gone", .expected_bytes = bytes}));
  // One added space is enough: the step compares the record byte for byte with what was planned,
  // and does not ask whether the two mean the same.
  EXPECT_EQ(store_owner_record_after_cleanup(
                OwnerRecordStep{.kind = OwnerRecordStep::Kind::Remove, .path = path, .expected_bytes = bytes + " "})
                .error(),
            "installation owner record changed after planning");
  EXPECT_TRUE(fs::exists(path));
}

// A managed tray install owns the toolkit inside its root: uninstalling that
// toolkit takes the tray with it, without --purge too, and the plan says
// what it keeps.
TEST_F(E2eUninstall, AManagedTrayGoesWithItsToolkit) {
  const std::string tray_root = sandbox.path("opt/quillmesh-tray");
  const std::string toolkit = tray_root + "/quillmesh";
  fs::create_directories(tray_root);
  fs::copy_file(QM_CLI_PROGRAM, toolkit);
  // Replaces the fixture's standalone record. The owner is now the tray's install, with the
  // toolkit copy as its program, and the fixture's own program is no longer named by any record.
  InstallationRecord record;
  record.owner = InstallOwner::LinuxAppimage;
  record.channel = "stable";
  record.version = this_toolkit_build().version;
  record.build_sha = "0123456789abcdef0123456789abcdef01234567";
  record.executable_path = *resolve_fully(toolkit);
  record.install_root = *resolve_fully(tray_root);
  ASSERT_TRUE(commit_installation_record(sandbox.state_dir() + "/installation.json", record));
  // Started from the copy in the tray's root, which the record names. run() would start the
  // fixture's program, which is not the recorded one.
  const auto r = qm::testing::run({.argv = {toolkit, "uninstall", "--dry-run"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Uninstalling the Quillmesh tray app"), std::string::npos) << r.out;
  // The standalone copy is not part of the recorded installation, so it is kept, and the plan has
  // to say so.
  EXPECT_NE(r.err.find("  warn kept the standalone toolkit " + program), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("  warn kept user state in "), std::string::npos) << r.err;
}

// An uninstall cut off after its installation went (its tray step takes the
// record; its program steps the toolkit) leaves a journal whose process is
// gone: `uninstall` run again, from any copy of the program, removes what is
// left and says that it finishes the earlier run.
TEST_F(E2eUninstall, AnUninstallCutOffAfterItsInstallationWentIsFinished) {
  // The cut-off run ended the sign-in before it was cut off: Claude Code's
  // entry holds a bearer that only the record of issued bearers still names.
  std::string claude_before = *read_file(sandbox.home() + "/.claude.json");
  // The closing brace is part of the searched text. Replacing both puts the headers inside the
  // same entry and keeps the file valid JSON.
  const std::string bare = R"("url": "https://mesh.example/mcp"})";
  claude_before.replace(claude_before.find(bare), bare.size(),
                        R"("url": "https://mesh.example/mcp", "headers": {"Authorization": "Bearer qmh_revoked"}})");
  // The pid is that of this live test process, but the start time is one tick off. A pid can be
  // reused, so only the pair identifies a process, and this pair names one that no longer exists.
  const std::string gone_ticks = std::to_string(this_process_identity().start_ticks + 1);
  // The record does not hold the token, only the first 16 hex digits of its SHA-256. That suffices
  // to recognise the bearer in Claude Code's file after the sign-in itself is gone.
  const std::string record = R"({"schema": 1, "bearers": [{"token_fingerprint": ")" +
                             sha256_hex("qmh_revoked").substr(0, 16) + R"(", "harness": "claude", "pid": )" +
                             std::to_string(::getpid()) + R"(, "start_ticks": ")" + gone_ticks + R"("}]})";
  // From here on run() cannot be used, as it would start the file just removed. The runs below use
  // the built program at its own path.
  fs::remove(program);
  // The toolkit went first, then the record (with the tray step); each
  // time the journal names this process's pid with another start time: a
  // writer that is gone.
  for (const char* name : {"the toolkit went, the record stayed", "the record went too"}) {
    // The first pass finds the installation record the fixture committed and removes it. The body
    // does not write it again, so the second pass starts without one. The other files are
    // rewritten each time because the pass before has removed or edited them.
    SCOPED_TRACE(name);
    sandbox.write("home/.claude.json", claude_before);
    sandbox.write("state/issued-bearers.json", record);
    for (const auto& file : builtin_skill_bundle())
      sandbox.write("home/.claude/skills/quillmesh/" + std::string(file.name), file.text);
    sandbox.write("state/.uninstall-journal.json", R"({"schema": 1, "pid": )" + std::to_string(::getpid()) +
                                                       R"(, "start_ticks": "1", "purge": false, "tray_step": false})");
    const auto r = qm::testing::run({.argv = {QM_CLI_PROGRAM, "uninstall"}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  owner: none (an earlier uninstall was cut off after it removed the installation; this run "
                         "removes what it left)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("  warn an earlier 'quillmesh uninstall' was cut off before it finished; this run finishes "
                         "it\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.ends_with("Uninstall complete. Unrelated files were kept.\n")) << r.out;
    const Json claude = claude_config();
    EXPECT_FALSE(claude["mcpServers"].contains("quill-mesh"));
    EXPECT_TRUE(claude["mcpServers"].contains("other"));
    EXPECT_EQ(claude["theme"], "dark");
    EXPECT_FALSE(fs::exists(sandbox.home() + "/.claude/skills/quillmesh"));
    // Unlike the `--app` apply, finishing a plain uninstall takes Quillmesh's own skill and leaves
    // the notes skill, whose record is part of the state that stays.
    EXPECT_TRUE(fs::exists(sandbox.home() + "/.claude/skills/notes/SKILL.md"));
    EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/installation.json"));
    // The journal must go when the work is done. If it stayed, the run after the loop would again
    // claim to finish an earlier one instead of refusing.
    EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/.uninstall-journal.json"));
    EXPECT_TRUE(fs::exists(sandbox.state_dir() + "/logs/tray.log"));
    // No tool's file holds the bearer any more: the record lets it go.
    EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/issued-bearers.json"));
  }
  // Nothing is left to finish: without a record the refusal stands again.
  const auto again = qm::testing::run({.argv = {QM_CLI_PROGRAM, "uninstall"}});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err.find("cut off"), std::string::npos) << again.err;
}

// An uninstall whose journal names a process still at work is refused: two
// runs would plan from each other's half-made changes.
TEST_F(E2eUninstall, AnUninstallUnderWayIsNotRunTwice) {
  // Here both the pid and the start time are those of this test process, so the journal names a
  // writer that is still alive. With another start time the same journal would mean a run that was
  // cut off.
  sandbox.write("state/.uninstall-journal.json",
                R"({"schema": 1, "pid": )" + std::to_string(::getpid()) + R"(, "start_ticks": ")" +
                    std::to_string(this_process_identity().start_ticks) + R"(", "purge": false, "tray_step": false})");
  const auto before = snapshot();
  const auto r = run({"uninstall"});
  EXPECT_EQ(r.exit_code, 1);
  // The whole error text is compared, so no plan, warning or partial step may come before the
  // refusal.
  EXPECT_EQ(r.err, "error: another 'quillmesh uninstall' (pid " + std::to_string(::getpid()) +
                       ") is under way; wait for it to end, then run 'quillmesh uninstall' again if it did not "
                       "finish\n");
  EXPECT_EQ(snapshot(), before);
}

// Without an installation record (and no uninstall to finish) nothing is
// removed, and the way out named is one that works: signed out, only the
// purge; signed in, also the disconnection that keeps the state.
TEST_F(E2eUninstall, WithoutARecordTheRefusalNamesACommandThatWorks) {
  // With the record gone and no journal written, the command has neither an owner to go by nor an
  // earlier run to finish.
  fs::remove(sandbox.state_dir() + "/installation.json");
  const auto signed_out = qm::testing::run({.argv = {QM_CLI_PROGRAM, "uninstall"}});
  EXPECT_EQ(signed_out.exit_code, 1);
  EXPECT_EQ(signed_out.err,
            "error: Quillmesh cannot tell how it was installed on this computer (it has no installation record), so it "
            "removed nothing. 'quillmesh uninstall --purge' removes the coding tools' Quillmesh entries, skills and "
            "hooks together with Quillmesh's state in " +
                sandbox.state_dir() + "\n");
  sandbox.write("state/manifest.json", "{\"url\": \"https://mesh.example/mcp\"}\n");
  sandbox.write("state/active", "production\n");
  // Together with the active environment named above, this session file is what makes the command
  // treat the computer as signed in. The refusal stays the same in kind, but gains a second way
  // out.
  sandbox.write("state/envs/production/oauth.json",
                R"({"url": "https://mesh.example/mcp", "access_token": "a", "expires_at": 4102444800})");
  const auto signed_in = qm::testing::run({.argv = {QM_CLI_PROGRAM, "uninstall"}});
  EXPECT_EQ(signed_in.exit_code, 1);
  EXPECT_NE(signed_in.err.find("run 'quillmesh setup apply --clients none' while signed in"), std::string::npos)
      << signed_in.err;
  // Takes the session away again, so that the purge runs in the signed-out state for which the
  // first refusal recommended it.
  fs::remove(sandbox.state_dir() + "/envs/production/oauth.json");
  // The advice works: the purge removes the tools' entries and the state.
  const auto purged = qm::testing::run({.argv = {QM_CLI_PROGRAM, "uninstall", "--purge"}});
  EXPECT_EQ(purged.exit_code, 0) << purged.out << purged.err;
  EXPECT_FALSE(claude_config()["mcpServers"].contains("quill-mesh"));
  // The log was kept by the plain uninstalls in the other tests, so its absence shows that the
  // purge took the user state although no record names an installation.
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/logs/tray.log"));
}

}  // namespace
}  // namespace qm::cli
