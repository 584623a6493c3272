// `update` in-process: its options, the legacy clean-up, the owner routes and
// a standalone self-update from a signed file: feed.
#include "cli/commands/update/update.hpp"
#include "cli/commands/common/version.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <filesystem>

#include "cli/output.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/self_update/tests/self_update_fixture.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/updates/cli_release_feed.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

struct UpdateRun {
  int code = 0;
  std::vector<std::string> errors;
};

class UpdateCommand : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // The production origin, which the release feeds fall back to, is a
    // closed port on loopback here: no test reaches another host.
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("http://127.0.0.1:9/mcp"));
    for (const char* name : {"QM_MCP_URL", "QUILLMESH_MCP_URL", "QM_CLI_SIGNING_KEY_ID_NEXT",
                             "QM_CLI_SIGNING_PUBKEY_NEXT", "QM_DRY_RUN", "QM_DEVKIT_BUILD_SHA"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.write("tmp/.keep", "");
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    feed.pin();
  }

  UpdateRun update(std::vector<std::string_view> args) {
    begin_output_capture();
    UpdateRun run;
    run.code = cmd_update(args, true);
    run.errors = take_output_capture();
    return run;
  }

  // The standalone layout with a toolkit that reports `version`, run from there.
  void run_standalone(const std::string& version = "0.5.0") {
    const std::string path = sandbox.write("state/cli/bin/quillmesh", testing::release_binary(version, "0"));
    ::chmod(path.c_str(), 0755);
    running.emplace(path);
  }

  testing::CliFeed feed{sandbox};
  std::optional<ScopedRunningProgram> running;
};

TEST_F(UpdateCommand, UsageErrorsComeBeforeTheCleanUp) {
  sandbox.write("state/.qm-rooms-cursor", "old");
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--help", "--dry-run"}, "unknown flag for update: --help"},
      {{"--server"}, "--server requires a URL"},
      {{"--server="}, "--server requires a URL"},
      {{"--yes"},
       "update does not prompt for confirmation, so this option is not accepted. Run 'quillmesh update' "
       "without it"},
      {{"-y"},
       "update does not prompt for confirmation, so this option is not accepted. Run 'quillmesh update' "
       "without it"},
      {{"--no-sync"},
       "update no longer syncs skills, so --no-sync is not accepted. Run 'quillmesh update', then run "
       "'quillmesh skills sync' separately when needed"},
      {{"--no-sync=1"}, "unknown flag for update: --no-sync=1"},
      {{"--mcp-url=https://x"}, "update renamed this option to --server. Run 'quillmesh update --server URL'"},
      {{"--clients=claude"},
       "update no longer installs client files or syncs skills and does not accept this "
       "option. Run 'quillmesh skills sync --install-clients LIST' separately"},
  };
  for (const auto& c : cases) {
    const UpdateRun run = update(c.args);
    EXPECT_EQ(run.code, 2) << c.message;
    EXPECT_EQ(run.errors, std::vector<std::string>{c.message});
  }
  EXPECT_EQ(sandbox.read("state/.qm-rooms-cursor"), "old");
  EXPECT_EQ(update({"--help"}).code, 0);
}

TEST_F(UpdateCommand, StandaloneSelfUpdateWritesTheOwnerRecordOnce) {
  run_standalone();
  sandbox.write("state/.qm-rooms-cursor", "old");
  const std::string victim = sandbox.write("elsewhere.txt", "not mine");
  fs::create_symlink(victim, sandbox.path("state/.qm-rooms-link"));
  feed.publish({.version = "0.7.0", .build_sha = std::string(40, 'b'), .sequence = 2});

  // A dry run plans and changes nothing.
  EXPECT_EQ(update({"--dry-run"}).code, 0);
  EXPECT_FALSE(fs::exists(sandbox.path("state/installation.json")));
  EXPECT_TRUE(fs::exists(sandbox.path("state/.qm-rooms-cursor")));

  const UpdateRun run = update({});
  ASSERT_EQ(run.code, 0) << (run.errors.empty() ? "" : run.errors[0]);
  EXPECT_FALSE(fs::exists(sandbox.path("state/.qm-rooms-cursor")));
  EXPECT_TRUE(fs::is_symlink(sandbox.path("state/.qm-rooms-link")));  // a link is left alone
  EXPECT_EQ(sandbox.read("elsewhere.txt"), "not mine");
  const std::string record_text = sandbox.read("state/installation.json");
  const auto record = nlohmann::json::parse(record_text);
  EXPECT_EQ(record["owner"], "standalone");
  EXPECT_EQ(record["version"], "0.7.0");
  EXPECT_EQ(record["build_sha"], std::string(40, 'b'));
  EXPECT_TRUE(record["last_successful_update"].get<std::string>().ends_with("+00:00"));
  struct stat st {};
  ASSERT_EQ(::stat(sandbox.path("state/installation.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);

  // Up to date: the record stays as it was.
  EXPECT_EQ(update({}).code, 0);
  EXPECT_EQ(sandbox.read("state/installation.json"), record_text);
}

TEST_F(UpdateCommand, OwnersThatAreNotStandaloneAreHandedOff) {
  const std::string exe = sandbox.write("pkg/usr/bin/quillmesh", testing::release_binary("0.5.0", "0"));
  ::chmod(exe.c_str(), 0755);
  running.emplace(exe);
  InstallationRecord record;
  record.owner = InstallOwner::LinuxDeb;
  record.channel = "stable";
  record.version = "0.5.0";
  record.build_sha = std::string(40, 'a');
  record.executable_path = exe;
  record.install_root = sandbox.path("pkg/usr");
  ASSERT_TRUE(commit_installation_record(sandbox.path("sys/installation.json"), record));

  UpdateRun run = update({});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.errors,
            std::vector<std::string>{
                "linux-deb owns this update and requires explicit elevation. Run: quillmesh update package"});
  EXPECT_EQ(update({"--dry-run"}).code, 0);

  // A record for another program than the running one is refused.
  running.emplace(sandbox.path("other/quillmesh"));
  sandbox.write("other/quillmesh", "");
  run = update({"--dry-run"});
  EXPECT_EQ(run.code, 1);
  ASSERT_EQ(run.errors.size(), 1U);
  EXPECT_TRUE(run.errors[0].ends_with("Stop and reinstall Quillmesh with one owner")) << run.errors[0];
}

TEST_F(UpdateCommand, AManagedTrayGoesThroughTheTrayInstaller) {
  const std::string root = sandbox.path("opt/quillmesh-tray");
  // The managed roots are the install's own, so that its records are trusted.
  sandbox.set_env("QM_TRAY_OPT_DIR", root);
  sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
  sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
  std::string icons;
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    icons += (icons.empty() ? "" : ";") + sandbox.path("icons/hicolor/") + size + "/apps/quillmesh-tray.png";
  }
  const std::string exe = sandbox.write("opt/quillmesh-tray/quillmesh", testing::release_binary("0.5.0", "0"));
  ::chmod(exe.c_str(), 0755);
  running.emplace(exe);
  InstallationRecord record;
  record.owner = InstallOwner::LinuxAppimage;
  record.channel = "stable";
  record.version = "0.5.0";
  record.build_sha = std::string(40, 'a');
  record.executable_path = exe;
  record.install_root = root;
  ASSERT_TRUE(commit_installation_record(sandbox.path("state/installation.json"), record));
  const std::string before = sandbox.read("state/installation.json");

  // The installer's failure is the command's, and the record stays as it was.
  const UpdateRun run = update({});
  EXPECT_EQ(run.code, 1);
  ASSERT_EQ(run.errors.size(), 1U);
  // A feed that cannot be reached stops the tray installer before it touches anything.
  EXPECT_NE(run.errors[0].find("download failed: http://127.0.0.1:9/tray/releases/latest/download/SHA256SUMS"),
            std::string::npos)
      << run.errors[0];
  EXPECT_EQ(sandbox.read("state/installation.json"), before);

  // The plan reads the tray's feed as the tray's dry run does, with the
  // real run's checks: one that cannot be reached fails it, one without the
  // signed manifest fails it as the real update would, and that mirror with
  // its explicit opt-in passes it.
  EXPECT_EQ(update({"--dry-run"}).code, 1);
  sandbox.write("feed/SHA256SUMS", std::string(64, 'a') + "  Quillmesh-Tray-linux-x86_64.AppImage\n" +
                                       std::string(64, 'a') + "  Quillmesh-Tray-linux-x86_64.deb\n");
  sandbox.set_env("QM_TRAY_BASE_URL", "file://" + sandbox.path("feed"));
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::nullopt);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(update({"--dry-run"}).code, 1);
  const std::string refused = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(refused.find("publishes no signed APPLICATION-UPDATE.json"), std::string::npos) << refused;
  EXPECT_NE(refused.find("the install would stop at the check above; nothing would be installed."), std::string::npos)
      << refused;
  sandbox.set_env("QM_TRAY_ALLOW_UNSIGNED_MIRROR", std::string("1"));
  EXPECT_EQ(update({"--dry-run"}).code, 0);
  // The plan names the tray route, with the rollback of the installed form,
  // and the update keeps that form: an AppImage install is planned from the
  // feed's AppImage, a native one from its package.
  const auto plan = [&] {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(update({"--dry-run", "--no-relaunch"}).code, 0);
    return ::testing::internal::GetCapturedStdout();
  };
  EXPECT_NE(plan().find("\nrollback: restore the previous install if the replacement fails\n"), std::string::npos);
  TrayProvenanceInput image;
  image.version = "0.5.0";
  image.os = "linux";
  image.arch = "x86_64";
  image.asset = "Quillmesh-Tray-linux-x86_64.AppImage";
  image.root = root;
  image.files = "Quillmesh-Tray.AppImage;quillmesh";
  image.format = "appimage";
  image.executable = root + "/Quillmesh-Tray.AppImage";
  image.desktop_entry = sandbox.path("apps/quillmesh-tray.desktop");
  sandbox.write("state/tray/install.provenance", render_tray_provenance(build_tray_provenance(image)));
  const std::string image_plan = plan();
  EXPECT_NE(image_plan.find("\nrollback: restore the previous AppImage install if the replacement fails\n"),
            std::string::npos)
      << image_plan;
  EXPECT_NE(image_plan.find("asset:   Quillmesh-Tray-linux-x86_64.AppImage (linux/"), std::string::npos) << image_plan;
  EXPECT_EQ(image_plan.find(".deb"), std::string::npos) << image_plan;
  TrayProvenanceInput native;
  native.version = "0.5.0";
  native.os = "linux";
  native.arch = "x86_64";
  native.asset = "Quillmesh-Tray-linux-x86_64.deb";
  native.root = root;
  native.files = "quillmesh-tray;quillmesh";
  native.format = "native";
  native.executable = root + "/quillmesh-tray";
  native.desktop_entry = sandbox.path("apps/quillmesh-tray.desktop");
  native.icons = icons;
  sandbox.write("state/tray/install.provenance", render_tray_provenance(build_tray_provenance(native)));
  const std::string native_plan = plan();
  EXPECT_NE(native_plan.find("\nrollback: restore the previous native install if the replacement fails\n"),
            std::string::npos)
      << native_plan;
  EXPECT_EQ(native_plan.find("AppImage"), std::string::npos) << native_plan;
  EXPECT_NE(native_plan.find("asset:   Quillmesh-Tray-linux-x86_64.deb (linux/"), std::string::npos) << native_plan;
  EXPECT_EQ(sandbox.read("state/installation.json"), before);
}

TEST_F(UpdateCommand, VersionReportsTheResolvedOwner) {
  running.emplace(sandbox.path("run/quillmesh"));
  EXPECT_EQ(version_info(), "unknown");  // nothing proves an owner
  run_standalone();
  EXPECT_EQ(version_info(), "standalone");

  InstallationRecord record;
  record.owner = InstallOwner::LinuxDeb;
  record.channel = "stable";
  record.version = "0.5.0";
  record.build_sha = std::string(40, 'a');
  record.executable_path = sandbox.write("pkg/usr/bin/quillmesh", "");
  record.install_root = sandbox.path("pkg/usr");
  ASSERT_TRUE(commit_installation_record(sandbox.path("sys/installation.json"), record));
  EXPECT_EQ(version_info(), "linux-deb");
  sandbox.write("sys/installation.json", "{broken");
  EXPECT_EQ(version_info(), "unknown");  // no standalone inference behind a corrupt record
}

// `update --help` (or -h) alone is the command's one help text, the same as
// `help update`; beside another option it is an unknown option.
TEST_F(UpdateCommand, E2eTheHelpOptionShowsTheOneHelpText) {
  const testing::RunResult topic = testing::run({.argv = {QM_CLI_PROGRAM, "help", "update"}});
  EXPECT_EQ(topic.exit_code, 0);
  EXPECT_TRUE(topic.out.starts_with("usage: quillmesh update\n  quillmesh update [--dry-run]")) << topic.out;
  EXPECT_GT(std::count(topic.out.begin(), topic.out.end(), '\n'), 5) << topic.out;
  for (const char* help : {"--help", "-h"}) {
    const testing::RunResult alone = testing::run({.argv = {QM_CLI_PROGRAM, "update", help}});
    EXPECT_EQ(alone.exit_code, 0) << help << alone.err;
    EXPECT_EQ(alone.out, topic.out) << help;
    const testing::RunResult beside = testing::run({.argv = {QM_CLI_PROGRAM, "update", help, "--dry-run"}});
    EXPECT_EQ(beside.exit_code, 2) << help;
    EXPECT_EQ(beside.err, fmt::format("error: unknown flag for update: {}\n", help));
  }
}

// The real program, updating itself from its managed root: whatever step a
// signal or a kill cuts the update at, `quillmesh version` still answers
// afterwards, and the next `quillmesh update` completes it.
TEST_F(UpdateCommand, E2eAnInterruptedSelfUpdateLeavesAWorkingQuillmesh) {
  const std::string program = sandbox.path("state/cli/bin/quillmesh");
  fs::create_directories(sandbox.path("state/cli/bin"));
  fs::copy_file(QM_CLI_PROGRAM, program);
  const std::string original = sandbox.read("state/cli/bin/quillmesh");
  const auto version_of = [&] { return testing::run({.argv = {program, "version", "--json"}}); };
  const testing::RunResult before = version_of();
  ASSERT_EQ(before.exit_code, 0) << before.err;
  const auto reported = nlohmann::json::parse(before.out);
  // The release: the same program with bytes appended, so that it runs and
  // reports the same build but is told apart from the installed one.
  const std::string asset = original + "\n# release 2\n";
  feed.publish({.version = reported["version"].get<std::string>(),
                .build_sha = reported["build_sha"].get<std::string>(),
                .sequence = 2,
                .asset = asset});

  for (const int sig : {SIGKILL, SIGTERM}) {
    // The steps after the swap; the library's test kills at every step.
    for (const std::string step : {"swapped", "probed"}) {
      const std::string where = step + " with signal " + std::to_string(sig);
      testing::RunSpec spec{.argv = {program, "update"}};
      spec.env["QM_TEST_SELF_UPDATE_KILL_AT"] = step;
      spec.env["QM_TEST_SELF_UPDATE_KILL_SIGNAL"] = std::to_string(sig);
      const testing::RunResult killed = testing::run(spec);
      EXPECT_EQ(killed.term_signal, sig) << where << ": " << killed.out << killed.err;

      const testing::RunResult after = version_of();
      EXPECT_EQ(after.exit_code, 0) << where << ": " << after.err;
      EXPECT_EQ(after.out, before.out) << where;
      // The binary that was never accepted is not left active.
      EXPECT_TRUE(sandbox.read("state/cli/bin/quillmesh") == original) << where;

      const testing::RunResult next = testing::run({.argv = {program, "update"}});
      EXPECT_EQ(next.exit_code, 0) << where << ": " << next.err;
      EXPECT_NE(next.out.find("updated to"), std::string::npos) << where << ": " << next.out;
      EXPECT_TRUE(sandbox.read("state/cli/bin/quillmesh") == asset) << where;
      std::vector<std::string> left;
      for (const auto& entry : fs::directory_iterator(sandbox.path("tmp"))) left.push_back(entry.path().filename());
      EXPECT_EQ(left, std::vector<std::string>{".keep"}) << where;

      ASSERT_TRUE(write_file_atomic(program, original, AtomicWriteOptions{.mode = 0755}));
      ASSERT_TRUE(write_sequence_floor(sandbox.path("state/cli/sequence.floor"), 1));
      fs::remove(sandbox.path("state/installation.json"));
    }
  }
}

// The real program, updating itself: a signal that comes once the new binary
// is accepted and the owner record written (held until then) ends the
// command as the signal says, with one line that says the update is whole;
// the next update has nothing left to do.
TEST_F(UpdateCommand, E2eASignalAfterTheSelfUpdateIsWholeSaysItIsInstalled) {
  const std::string program = sandbox.path("state/cli/bin/quillmesh");
  fs::create_directories(sandbox.path("state/cli/bin"));
  fs::copy_file(QM_CLI_PROGRAM, program);
  const std::string original = sandbox.read("state/cli/bin/quillmesh");
  const testing::RunResult before = testing::run({.argv = {program, "version", "--json"}});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  const auto reported = nlohmann::json::parse(before.out);
  const std::string version = reported["version"].get<std::string>();
  const std::string asset = original + "\n# release 2\n";
  feed.publish(
      {.version = version, .build_sha = reported["build_sha"].get<std::string>(), .sequence = 2, .asset = asset});

  for (const auto& [sig, name] : {std::pair{SIGINT, "INT"}, std::pair{SIGTERM, "TERM"}}) {
    SCOPED_TRACE(name);
    testing::RunSpec spec{.argv = {program, "update"}};
    spec.env["QM_TEST_SELF_UPDATE_KILL_AT"] = "recorded";
    spec.env["QM_TEST_SELF_UPDATE_KILL_SIGNAL"] = std::to_string(sig);
    const testing::RunResult cut = testing::run(spec);
    EXPECT_EQ(cut.term_signal, sig) << cut.out << cut.err;
    EXPECT_NE(cut.out.find("updated to " + version + " (sequence 2)"), std::string::npos) << cut.out;
    EXPECT_EQ(cut.err, fmt::format("error: the update was interrupted ({}) after it was complete: quillmesh {} is "
                                   "installed and recorded.\n",
                                   name, version));
    EXPECT_TRUE(sandbox.read("state/cli/bin/quillmesh") == asset);
    const auto record = nlohmann::json::parse(sandbox.read("state/installation.json"));
    EXPECT_EQ(record["version"], version);
    EXPECT_TRUE(record.contains("last_successful_update")) << record.dump();

    const testing::RunResult next = testing::run({.argv = {program, "update"}});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_NE(next.out.find("already up to date"), std::string::npos) << next.out;
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(sandbox.path("tmp"))) left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{".keep"});
    for (const auto& entry : fs::directory_iterator(sandbox.path("state/cli/bin"))) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("quillmesh.staged")) << entry.path();
    }

    ASSERT_TRUE(write_file_atomic(program, original, AtomicWriteOptions{.mode = 0755}));
    ASSERT_TRUE(write_sequence_floor(sandbox.path("state/cli/sequence.floor"), 1));
    fs::remove(sandbox.path("state/installation.json"));
  }
}

// The real program, updating itself from a server that goes silent during
// the download: SIGTERM then ends it at once, as the signal says (128 + 15
// in a shell), with one line that says what it left: nothing installed, the
// active binary unchanged, the partial download removed.
TEST_F(UpdateCommand, E2eSigtermDuringAStalledDownloadSaysWhatItLeft) {
  const std::string program = sandbox.path("state/cli/bin/quillmesh");
  fs::create_directories(sandbox.path("state/cli/bin"));
  fs::copy_file(QM_CLI_PROGRAM, program);
  const std::string original = sandbox.read("state/cli/bin/quillmesh");
  feed.publish({.version = "9.0.0", .sequence = 2});
  const auto [path, base] = feed.stalling_downloader();
  std::vector<std::string> env;
  for (std::string& entry : current_environment()) {
    if (!entry.starts_with("PATH=") && !entry.starts_with("QM_CLI_RELEASE_BASE_URL=")) env.push_back(std::move(entry));
  }
  env.push_back("PATH=" + path + ":" + env_var("PATH").value_or("/usr/bin:/bin"));
  env.push_back("QM_CLI_RELEASE_BASE_URL=" + base);
  ProcessSpec spec{.program = program, .args = {"update"}, .env = env};
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  spec.stdout_file = sandbox.path("update.out");
  spec.stderr_file = sandbox.path("update.err");
  auto child = spawn_piped_process(spec);
  ASSERT_TRUE(child);
  const bool stalled =
      testing::wait_until([&] { return fs::exists(sandbox.path("stall.started")); }, std::chrono::milliseconds(30000));
  EXPECT_TRUE(stalled);
  std::string downloader_pid;
  ASSERT_TRUE(testing::wait_until([&] {
    downloader_pid = sandbox.read("stall.started");
    return downloader_pid.ends_with('\n');
  }));
  ::kill(child->pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
  // The download ended with the command: its child is gone, not left to run
  // on into the removed work folder.
  const pid_t downloader = std::stoi(downloader_pid);
  const bool downloader_left = ::kill(downloader, 0) == 0;
  if (downloader_left) ::kill(downloader, SIGKILL);
  EXPECT_FALSE(downloader_left) << "the downloader " << downloader << " outlived the update: "
                                << qm::read_file("/proc/" + std::to_string(downloader) + "/status").value_or("");
  sandbox.write("stall.release", "");
  ASSERT_TRUE(WIFSIGNALED(status)) << status << " " << sandbox.read("update.err");
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_NE(sandbox.read("update.out").find("downloading quillmesh-linux-x86_64 ("), std::string::npos)
      << sandbox.read("update.out");
  EXPECT_EQ(sandbox.read("update.err"),
            "error: the update was interrupted (TERM) while it downloaded the new binary; nothing was installed, the "
            "active binary was not changed, and the partial download was removed.\n");
  EXPECT_TRUE(sandbox.read("state/cli/bin/quillmesh") == original);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(sandbox.path("tmp"))) left.push_back(entry.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{".keep"});
}

}  // namespace
}  // namespace qm::cli
