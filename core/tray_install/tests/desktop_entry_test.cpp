#include "core/tray_install/desktop_entry.hpp"

#include <gtest/gtest.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

TEST(TrayDesktopEntry, NativeAndAppImageTexts) {
  EXPECT_EQ(render_tray_desktop_entry("/h/opt/quillmesh-tray", "native"),
            "[Desktop Entry]\nType=Application\nName=Quillmesh\n"
            "Comment=Skill-update notifications for the Quillmesh CLI\n"
            "Exec=/h/opt/quillmesh-tray %u\nIcon=quillmesh-tray\nX-Quillmesh-Managed=true\n"
            "X-Quillmesh-Format=native\nTerminal=false\nCategories=Development;\n"
            "MimeType=x-scheme-handler/quillmesh;x-scheme-handler/quillmesh-v2;x-scheme-handler/quillmesh-v3;\n");
  const std::string appimage = render_tray_desktop_entry("/h/opt/Quillmesh-Tray.AppImage", "appimage");
  EXPECT_EQ(appimage.find("Icon="), std::string::npos);
  EXPECT_NE(appimage.find("\nX-Quillmesh-Format=appimage\n"), std::string::npos);
  // An AppImage install that placed the image's icons names them too.
  const std::string with_icons = render_tray_desktop_entry("/h/opt/Quillmesh-Tray.AppImage", "appimage", true);
  EXPECT_NE(with_icons.find("\nIcon=quillmesh-tray\n"), std::string::npos);
}

TEST(TrayDesktopEntry, ExecArgumentQuoting) {
  EXPECT_EQ(desktop_exec_argument("/plain/path"), "/plain/path");
  EXPECT_EQ(desktop_exec_argument("/with space/t"), "\"/with space/t\"");
  // The quoting backslashes are themselves escaped by the string rule.
  EXPECT_EQ(desktop_exec_argument("/a$b\"c"), "\"/a\\\\$b\\\\\"c\"");
  // A backslash is escaped by the quoting rule and again by the string rule.
  EXPECT_EQ(desktop_exec_argument("/a\\b"), "\"/a\\\\\\\\b\"");
  // A literal percent sign is never taken for a field code.
  EXPECT_EQ(desktop_exec_argument("/100%/t"), "/100%%/t");
}

class TrayDesktopEntryValidate : public qm::testing::SandboxTest {};

TEST_F(TrayDesktopEntryValidate, DesktopFileValidateAcceptsQuotedExec) {
  const std::string entry = sandbox.path("quillmesh-tray.desktop");
  ASSERT_TRUE(write_file_atomic(entry, render_tray_desktop_entry("/opt/with space (1)/quillmesh-tray", "native")));
  const auto result = run_process(ProcessSpec{.program = "desktop-file-validate", .args = {entry}});
  if (!result) GTEST_SKIP() << "desktop-file-validate is not installed";
  EXPECT_TRUE(result->success()) << result->out << result->err;
}

}  // namespace
}  // namespace qm
