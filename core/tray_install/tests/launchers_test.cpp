/*
 * Checks how launchers are read and judged: which program an Exec line starts, which paths a
 * repair may delete, and which desktop entries start a tray other than the managed one. The Exec
 * parser is tested on plain strings, while the other tests build files and links in a sandbox and
 * steer the lookups through environment variables.
 */
#include "core/tray_install/launchers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

TEST(TrayLaunchers, ExecProgram) {
  // Pairs of an Exec line and the program it starts. In the first one, FOO=1 and -u with its
  // argument BAR are skipped before the path is taken; env with nothing behind it gives an empty
  // program.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"env FOO=1 -u BAR /opt/q/quillmesh-tray %u", "/opt/q/quillmesh-tray"},
      {"  /usr/bin/env -i env A=b quillmesh-tray", "quillmesh-tray"},
      {"\"/opt/My Apps/Quillmesh-Tray.AppImage\" --x", "/opt/My Apps/Quillmesh-Tray.AppImage"},
      {"\"/opt/a \\\"b\\\"/tray\"", "/opt/a \"b\"/tray"},
      {"quillmesh-tray --flag", "quillmesh-tray"},
      {"env", ""},
      {"   ", ""},
  };
  for (const auto& [exec, program] : cases) EXPECT_EQ(launcher_exec_program(exec), program) << exec;
}

class TrayLauncherFiles : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // The trailing slash must not keep files directly below this directory from matching.
    sandbox.set_env("QM_TRAY_REPAIR_TMP_DIR", sandbox.path("tmp/"));
    sandbox.set_env("QM_TRAY_AUTOSTART_DIR", std::nullopt);
    layout = qm::testing::short_sandbox_layout(sandbox);
  }
  ManagedTrayLayout layout;
};

TEST_F(TrayLauncherFiles, RemovablePaths) {
  const std::string temp = sandbox.write("tmp/qm-tray-status.abc", "x");
  sandbox.write("tmp/deeper/qm-tray-status.abc", "x");
  const std::string wrapper = sandbox.write("home/.local/bin/quillmesh-tray", "#!/bin/sh\nexec quillmesh-tray\n");
  fs::create_symlink("/usr/bin/true", sandbox.home() + "/.local/bin/quillmesh-tray-webkit");
  const std::string autostart = sandbox.write("home/.config/autostart/quillmesh-tray.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(repair_may_remove_path(layout, temp));
  // Only a file directly in the temporary directory qualifies, so the same name one level deeper
  // is refused.
  EXPECT_FALSE(repair_may_remove_path(layout, sandbox.path("tmp/deeper/qm-tray-status.abc")));
  EXPECT_TRUE(repair_may_remove_path(layout, wrapper));
  EXPECT_TRUE(is_repairable_tray_launcher(layout, wrapper));
  const std::string link = sandbox.home() + "/.local/bin/quillmesh-tray-webkit";
  // A symlink is refused by both checks, even in the directory where the regular wrapper script
  // passes.
  EXPECT_FALSE(repair_may_remove_path(layout, link));
  EXPECT_FALSE(is_repairable_tray_launcher(layout, link));
  EXPECT_TRUE(repair_may_remove_path(layout, autostart));
  EXPECT_FALSE(repair_may_remove_path(layout, "/etc/passwd"));
}

TEST_F(TrayLauncherFiles, UnmanagedLaunchersAreReportedOncePerDirectory) {
  const std::string managed = sandbox.path("opt/quillmesh-tray");
  sandbox.write("opt/quillmesh-tray", "#!/bin/sh\n");
  sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\nExec=" + managed + " %u\n");
  sandbox.write("apps/old.desktop", "[Desktop Entry]\nExec=env A=1 /old/Quillmesh-Tray.AppImage\n");
  sandbox.write("apps/editor.desktop", "[Desktop Entry]\nExec=/usr/bin/vi\n");
  fs::create_symlink(sandbox.path("apps"), sandbox.path("alias"));
  // The empty item between the colons is skipped, and alias leads to the same directory as apps,
  // so old.desktop must be reported once and not twice.
  sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", sandbox.path("apps") + "::" + sandbox.path("alias"));
  auto lines = find_unmanaged_tray_launchers(fs::canonical(managed).string());
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, std::vector<std::string>{sandbox.path("apps/old.desktop") + " -> /old/Quillmesh-Tray.AppImage"});
  // With an empty setting the result is an empty list, not an error.
  sandbox.set_env("QM_TRAY_LAUNCHER_DIRS", "");
  lines = find_unmanaged_tray_launchers("");
  ASSERT_TRUE(lines);
  EXPECT_TRUE(lines->empty());
}

}  // namespace
}  // namespace qm
