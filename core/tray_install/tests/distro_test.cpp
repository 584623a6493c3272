/*
 * Checks how the distribution family is chosen from environment overrides and os-release text, and
 * how single os-release keys are read. Each table row sets or clears the same four variables
 * before detection runs, so no row depends on the one before it.
 */
#include "core/tray_install/distro.hpp"

#include <gtest/gtest.h>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

class TrayDistro : public qm::testing::SandboxTest {};

TEST_F(TrayDistro, FamilyFromOverridesAndOsRelease) {
  struct Case {
    std::optional<std::string> family, id, like, content;
    DistroFamily expected;
  };
  // The id from the environment replaces the one in os-release even when it matches no family:
  // "Ubuntu" with ID=fedora gives Unknown, not Rpm. Ids are compared whole, so "almalinux-9" is
  // not recognised either.
  const Case cases[] = {
      {"debian", {}, {}, "ID=fedora\n", DistroFamily::Deb},
      {"rpm", {}, {}, "ID=fedora\n", DistroFamily::Rpm},  // not an override word: os-release decides
      {"Debian", {}, {}, "ID=opensuse\n", DistroFamily::Unknown},
      {{}, {}, {}, "ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", DistroFamily::Deb},
      {{}, {}, {}, "ID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n", DistroFamily::Unknown},
      {{}, {}, {}, "ID=almalinux-9\n", DistroFamily::Unknown},
      {{}, {}, {}, "ID=\"Fedora\"\r\n", DistroFamily::Rpm},      // os-release values are lower-cased
      {{}, "Ubuntu", {}, "ID=fedora\n", DistroFamily::Unknown},  // environment values are not
      {{}, "centos", {}, "ID=debian\n", DistroFamily::Rpm},
  };
  for (const auto& c : cases) {
    sandbox.set_env("QM_TRAY_DISTRO_FAMILY", c.family);
    sandbox.set_env("QM_TRAY_DISTRO_ID", c.id);
    sandbox.set_env("QM_TRAY_DISTRO_ID_LIKE", c.like);
    sandbox.set_env("QM_TRAY_OS_RELEASE_CONTENT", c.content);
    EXPECT_EQ(detect_distro_family(), c.expected) << c.content.value_or("");
  }
}

TEST_F(TrayDistro, OsReleaseKeyRules) {
  // With the inline content cleared, the values can come from the file named next.
  sandbox.set_env("QM_TRAY_OS_RELEASE_CONTENT", std::nullopt);
  sandbox.set_env(
      "QM_TRAY_OS_RELEASE_FILE",
      sandbox.write("os-release", " ID=indented\nNAME=''\nPRETTY=\"one-sided\nVERSION_CODENAME=BookWorm\n"));
  // A key must start its line, so the indented ID is not found. Quotes are removed as a pair,
  // which is why the one-sided quote stays in the value.
  EXPECT_EQ(read_os_release("ID"), "");
  EXPECT_EQ(read_os_release("NAME"), "");
  EXPECT_EQ(read_os_release("PRETTY"), "\"one-sided");
  EXPECT_EQ(read_os_release("VERSION_CODENAME"), "bookworm");
  EXPECT_EQ(distro_family_label(DistroFamily::Rpm), "fedora");
}

}  // namespace
}  // namespace qm
