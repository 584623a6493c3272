// `tray repair`: which launchers, wrappers and temporary files the plan may
// name, and the command's refusals and plan.
#include "cli/commands/tray/tray_repair.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/process/process.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

// Gives each test its own home, install root, launcher directories and temporary directory, so the
// plan is built from paths the test controls. install() lays down a valid managed install,
// leftovers() adds removable files next to decoys, and expected_targets() is the exact plan for
// the two together.
class TrayRepair : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The production origin, which the release feeds fall back to, is a
    // closed port on loopback here: no test reaches another host.
    sandbox.set_env("QM_ENV_PRODUCTION_URL", std::string("http://127.0.0.1:9/mcp"));
    apps = sandbox.home() + "/.local/share/applications";
    autostart = sandbox.home() + "/.config/autostart";
    sandbox.set_env("QM_TRAY_OPT_DIR", opt());
    sandbox.set_env("QM_TRAY_APPS_DIR", apps);
    sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
    sandbox.set_env("QM_TRAY_AUTOSTART_DIR", autostart);
    // The applications directory is listed first and last on purpose: a scan that kept repeats
    // would name its leftover launcher twice and fail the exact comparison of targets.
    sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", apps + ":" + sandbox.path("usr-apps") + ":" + autostart + ":" + apps);
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    // An inherited value would also break the end of CommandRefusalsAndPlan, which expects both
    // repair variables to be unset.
    sandbox.set_env("QM_TRAY_REPAIR_TMP_DIR", std::nullopt);
    sandbox.set_env("QM_TRAY_REPAIR_WORK", std::nullopt);
    sandbox.set_env("QM_TRAY_OS", std::nullopt);
    sandbox.set_env("QM_TRAY_ARCH", std::nullopt);
    sandbox.set_env("QM_QUIET", std::nullopt);
    sandbox.set_env("QM_TRAY_DISTRO_FAMILY", std::string("debian"));
    sandbox.set_env("PATH", std::string("/usr/bin:/bin"));
    fs::create_directories(sandbox.path("tmp"));
    fs::create_directories(autostart);
  }
  std::string opt() { return sandbox.path("opt"); }
  std::string executable() { return opt() + "/Quillmesh-Tray.AppImage"; }
  // An AppImage install whose files are in place.
  void install() {
    const std::string image = sandbox.write("opt/Quillmesh-Tray.AppImage", "img");
    // Plain bytes with the execute bit are enough for most tests here; the running-tray test swaps
    // in a real program.
    fs::permissions(image, fs::perms::owner_all);
    sandbox.write("opt/quillmesh", "toolkit");
    sandbox.write("home/.local/share/applications/quillmesh-tray.desktop",
                  "[Desktop Entry]\nExec=" + executable() + "\n");
    TrayProvenance record;
    record.version = "1.0.0";
    record.os = "linux";
    record.format = "appimage";
    record.asset_kind = "appimage";
    record.root = opt();
    // File names are relative to the root and joined by a semicolon, while the desktop entry below
    // is a full path. That recorded launcher belongs to the current install, so it is never among
    // the expected targets.
    record.files = "Quillmesh-Tray.AppImage;quillmesh";
    record.desktop_entry = apps + "/quillmesh-tray.desktop";
    sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  }
  ManagedTrayLayout layout() {
    auto l = current_tray_layout();
    EXPECT_TRUE(l);
    return *l;
  }
  // Leftovers of earlier installs, next to things the repair must not touch.
  void leftovers() {
    // Launcher and wrapper form a pair: Exec names the script of the same name in ~/.local/bin,
    // and both are expected in the plan.
    sandbox.write("home/.local/share/applications/quillmesh-tray-webkit.desktop",
                  "[Desktop Entry]\nExec=" + sandbox.home() + "/.local/bin/quillmesh-tray-webkit %u\n");
    // Shares a directory with the leftover but starts an unrelated program, so lying in a scanned
    // directory must not be enough for removal.
    sandbox.write("home/.local/share/applications/editor.desktop", "[Desktop Entry]\nExec=/usr/bin/gedit\n");
    // Has the leftover's file name, but lies outside the user's own applications directory and
    // starts a program in /usr/bin; the plan must leave it out.
    sandbox.write("usr-apps/quillmesh-tray-webkit.desktop", "[Desktop Entry]\nExec=/usr/bin/quillmesh-tray-webkit\n");
    sandbox.write("home/.local/bin/quillmesh-tray-webkit", "#!/bin/sh\nexec env WebKit_DISABLE=1 true\n");
    sandbox.write("home/.local/bin/real-sandbox", "#!/bin/sh\nsandbox\n");
    // A tray-like name that is a link to another script. Neither the link nor the script it leads
    // to is expected in the plan, unlike the regular wrapper file above.
    fs::create_symlink(sandbox.home() + "/.local/bin/real-sandbox",
                       sandbox.home() + "/.local/bin/quillmesh-tray-sandbox");
    sandbox.write("tmp/qm-tray-status.abc", "x");
    sandbox.write("tmp/qm-tray-repair.zzz", "x");
    // Differs from the two files above only by its prefix, which is what must keep it out of the
    // plan.
    sandbox.write("tmp/other.abc", "x");
    sandbox.write("opt/.quillmesh-tray.part1", "x");
  }
  // Order matters, because callers compare whole vectors: launcher, wrapper, then temporary files.
  // Without the temporary files there are 2 paths, with them 5, the number the dry run prints.
  std::vector<std::string> expected_targets(bool with_temp) {
    std::vector<std::string> out = {apps + "/quillmesh-tray-webkit.desktop",
                                    sandbox.home() + "/.local/bin/quillmesh-tray-webkit"};
    if (with_temp) {
      out.push_back(sandbox.path("tmp/qm-tray-status.abc"));
      out.push_back(sandbox.path("tmp/qm-tray-repair.zzz"));
      out.push_back(opt() + "/.quillmesh-tray.part1");
    }
    return out;
  }
  std::string apps, autostart;
};

TEST_F(TrayRepair, TargetsAreOnlyInstallerOwnedLeftoversEachOnce) {
  install();
  leftovers();
  auto targets = collect_tray_repair_targets(layout());
  ASSERT_TRUE(targets) << targets.error();
  // One comparison catches a missing path, an extra one, a repeat and a changed order.
  EXPECT_EQ(*targets, expected_targets(true));
}

TEST_F(TrayRepair, AnUnremovableTrayLauncherRefusesTheWholePlan) {
  install();
  leftovers();
  // The autostart directory is a link to elsewhere: its tray entry cannot be
  // removed safely, so nothing is.
  fs::remove_all(autostart);
  // Exec names the managed executable, so this entry counts as the tray's own and cannot simply be
  // skipped as a stranger's.
  sandbox.write("elsewhere/quillmesh-tray.desktop", "[Desktop Entry]\nExec=" + executable() + "\n");
  fs::create_symlink(sandbox.path("elsewhere"), autostart);
  const auto targets = collect_tray_repair_targets(layout());
  ASSERT_FALSE(targets);
  // With --yes given, the refusal cannot be put down to a missing confirmation.
  const CommandOutput out = cmd_tray_repair({"--format", "appimage", "--yes"}, false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text, "error: could not build a verified repair cleanup plan; nothing was changed.\n");
  for (const auto& path : expected_targets(true)) EXPECT_TRUE(fs::exists(path)) << path;
}

// The steps share one sandbox and depend on their order: refusals before any install, then a
// converged install, then one with leftovers. Calling install() earlier would lose the
// missing-record refusal.
TEST_F(TrayRepair, CommandRefusalsAndPlan) {
  CommandOutput out = cmd_tray_repair({"--force"}, false);
  EXPECT_EQ(out.stderr_text, "error: unknown flag for tray repair: --force\n");
  EXPECT_EQ(out.exit_code, 2);
  // The value may follow an equals sign or, as with --tag below, be the next word; either way the
  // message quotes only the value.
  out = cmd_tray_repair({"--format=deb"}, false);
  EXPECT_EQ(out.stderr_text, "error: invalid --format: deb (use auto, native, or appimage)\n");
  out = cmd_tray_repair({"--tag", "v1/2"}, false);
  EXPECT_EQ(out.stderr_text, "error: invalid --tag: v1/2\n");
  out = cmd_tray_repair({}, false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text,
            "error: tray repair requires a managed provenance record at " + sandbox.state_dir() +
                "/tray/install.provenance; refusing to guess which launcher or executable is yours.\n");
  // There is still no record, yet the answer now concerns the platform and the code is 2 instead
  // of 1: the platform is checked before the record.
  sandbox.set_env("QM_TRAY_OS", std::string("macos"));
  out = cmd_tray_repair({}, false);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text,
            "error: tray repair is currently supported only on Linux; use 'quillmesh tray install' on macos.\n");
  sandbox.set_env("QM_TRAY_OS", std::nullopt);

  install();
  // Without --format the repair keeps the installed AppImage.
  out = cmd_tray_repair({"--dry-run"}, false);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("\n  target:   appimage -> " + executable() + "\n"), std::string::npos)
      << out.stdout_text;
  // Neither --yes nor --dry-run is given and the run still succeeds, because an empty plan has
  // nothing to confirm.
  out = cmd_tray_repair({"--format", "appimage"}, false);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "Quillmesh tray repair plan\n  current:  appimage -> " + executable() +
                                 "\n  target:   appimage -> " + executable() +
                                 "\n  migrate:  no managed executable replacement needed\n"
                                 "  remove:   no additional installer-owned launcher/temp paths\n"
                                 "  preserve: unrelated user and system launchers (including unmanaged autostart "
                                 "entries)\n  ok   tray repair already converged; no changes were needed.\n");

  leftovers();
  out = cmd_tray_repair({"--format", "appimage", "--dry-run"}, false);
  EXPECT_EQ(out.exit_code, 0);
  // The 5 is one launcher, one wrapper and three temporary files. The launcher leads the list, so
  // its path directly follows the count.
  EXPECT_NE(out.stdout_text.find("  remove:   5 additional installer-owned launcher/temp path(s)\n    " + apps +
                                 "/quillmesh-tray-webkit.desktop\n"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_TRUE(out.stdout_text.ends_with("  [dry-run] no files, launchers, or processes would be changed.\n"));

  // The test has no terminal: without --yes nothing happens.
  out = cmd_tray_repair({"--format", "appimage"}, false);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stderr_text,
            "error: tray repair requires explicit confirmation; re-run with --yes after reviewing the plan.\n");
  for (const auto& path : expected_targets(true)) EXPECT_TRUE(fs::exists(path)) << path;
  // Every run removed its work directory and its variables.
  for (const auto& e : fs::directory_iterator(sandbox.path("tmp"))) EXPECT_FALSE(e.is_directory()) << e.path();
  // The command runs inside the test process, so a variable it left set would show up here and
  // reach later calls.
  EXPECT_EQ(std::getenv("QM_TRAY_REPAIR_WORK"), nullptr);
  EXPECT_EQ(std::getenv("QM_TRAY_REPAIR_TMP_DIR"), nullptr);
}

TEST_F(TrayRepair, ConfirmationAnswers) {
  for (const char* yes : {"y", "Y", "yes", "YES"}) EXPECT_TRUE(is_repair_confirmation(yes)) << yes;
  // Matching is exact: mixed case and surrounding spaces are refused, and an empty answer means
  // no.
  for (const char* no : {"Yes", "yes ", " y", "", "n"}) EXPECT_FALSE(is_repair_confirmation(no)) << no;
}

// While the managed tray runs, its temporary files may be in use.
class TrayRepairRunningTray : public TrayRepair {
 protected:
  // Also runs when an ASSERT ends the test early, so the two-minute child does not outlive it.
  void TearDown() override { stop(); }
  // Waiting after the kill reaps the child, so it is gone from /proc before the next scan. A
  // second call does nothing.
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  // Means that no child is held. The check in stop() matters because kill() takes -1 as every
  // process the caller may signal.
  pid_t pid = -1;
};

TEST_F(TrayRepairRunningTray, TemporaryFilesWaitUntilTheTrayQuits) {
  install();
  leftovers();
  // install() wrote bytes that cannot run, and copy_file without an overwrite option fails if the
  // target exists.
  fs::remove(executable());
  fs::copy_file("/bin/sleep", executable());
  auto started = start_process({.program = executable(), .args = {"120"}});
  ASSERT_TRUE(started);
  pid = *started;
  // Until the child has switched to the new program, its exe link may still name the test binary
  // and the scan would miss it. The wait is bounded at 200 rounds of 10 ms, about 2 seconds.
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != fs::path(executable()); ++i) {
    ::usleep(10000);
  }
  auto targets = collect_tray_repair_targets(layout());
  ASSERT_TRUE(targets) << targets.error();
  // A running tray holds back only the three temporary files; the old launcher and wrapper stay in
  // the plan.
  EXPECT_EQ(*targets, expected_targets(false));
  stop();
  targets = collect_tray_repair_targets(layout());
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, expected_targets(true));
}

}  // namespace
}  // namespace qm::cli
