/*
 * Checks how a tray is paired with its toolkit: the health check of version and build, the check
 * of who owns the toolkit link, and the registration that switches the link, with its rollback.
 * Shell scripts in the sandbox play the toolkit and leave their arguments in a file for the tests
 * to read. An empty optional error means success. The registration test is one sequence, in which
 * later steps build on the link that earlier ones left.
 */
#include "core/tray_install/toolkit_pairing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kBuild = "0123456789abcdef0123456789abcdef01234567";

// A toolkit stand-in: `version --json` prints `version_json`; the owner
// registration records its arguments and exits with `register_status`.
class ToolkitPairing : public testing::SandboxTest {
 protected:
  void SetUp() override {
    link = sandbox.path("bin/quillmesh");
    sandbox.set_env("QM_LOCAL_BIN", sandbox.path("bin"));
  }
  // Both texts go between single quotes in the script, so they must not contain one. The version
  // branch exits before the arguments are written, so the .args file holds only the registration
  // call.
  std::string toolkit(const std::string& name, const std::string& version_json, int register_status = 0,
                      const std::string& register_err = "") {
    const std::string path =
        sandbox.write(name, "#!/bin/sh\nif [ \"$1\" = version ]; then printf '%s' '" + version_json +
                                "'; exit 0; fi\necho \"$@\" > \"$0.args\"\nprintf '%s' '" + register_err +
                                "' >&2\nexit " + std::to_string(register_status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::string link;
};

TEST_F(ToolkitPairing, HealthCheckComparesVersionAndBuildExactly) {
  struct Case {
    std::string output;
    std::optional<std::string> error;
  };
  const std::string prefix = "the installed toolkit failed its version health check: ";
  // Valid JSON that is not an object reports a version mismatch, while empty output is invalid
  // JSON.
  const std::vector<Case> cases = {
      {R"({"version":"1.4.0","build":")" + std::string(kBuild) + R"("})", std::nullopt},
      {R"({"version":"1.4.0","build":"ffff"})", prefix + "build mismatch"},
      {R"({"version":"1.4.1","build":")" + std::string(kBuild) + R"("})", prefix + "version mismatch"},
      {R"(["1.4.0"])", prefix + "version mismatch"},
      {"", prefix + "invalid JSON"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(check_installed_toolkit_health(toolkit("t" + std::to_string(++n), c.output), "1.4.0", kBuild), c.error);
  }
  // Prints nothing and exits 3: the status is reported, not the invalid JSON that empty output
  // gives with status 0.
  const std::string failing = sandbox.write("failing", "#!/bin/sh\nexit 3\n");
  ::chmod(failing.c_str(), 0755);
  EXPECT_EQ(check_installed_toolkit_health(failing, "1.4.0", kBuild), prefix + "exit status 3");
  EXPECT_TRUE(check_installed_toolkit_health(sandbox.path("missing"), "1.4.0", kBuild)
                  ->starts_with("could not check the installed toolkit: "));
}

TEST_F(ToolkitPairing, LinkPreflightAcceptsOnlyWhatTheTrayMayRepoint) {
  // Nothing is created at this path, so the checks below judge where the link points, not whether
  // a toolkit exists there.
  const std::string managed = sandbox.path("opt/quillmesh");
  auto check = check_toolkit_link_owner(managed);
  EXPECT_EQ(check.link, link) << check.error;  // no link yet

  sandbox.write("bin/quillmesh", "a regular file");
  check = check_toolkit_link_owner(managed);
  EXPECT_EQ(check.link, std::nullopt);
  EXPECT_EQ(check.error, "the toolkit path " + link + " exists and is not a managed-tray symlink");

  fs::remove(link);
  fs::create_symlink("../opt/quillmesh", link);  // relative to the link's directory
  // From bin, ../opt/quillmesh resolves to the managed path, so the link counts as owned.
  EXPECT_EQ(check_toolkit_link_owner(managed).link, link);

  fs::remove(link);
  fs::create_symlink("/usr/local/bin/someone-else", link);
  check = check_toolkit_link_owner(managed);
  EXPECT_EQ(check.error, "the toolkit link " + link + " points to an installation that the managed tray does not own");
}

TEST_F(ToolkitPairing, RegistrationSwitchesTheLinkAndRollbackRestoresIt) {
  const std::string good = R"({"version":"1.4.0","build":")" + std::string(kBuild) + R"("})";
  const std::string fresh = toolkit("opt/quillmesh", good);
  fs::create_directories(sandbox.path("bin"));
  // The target need not exist, as read_symlink returns the stored text without following it.
  fs::create_symlink("/old/quillmesh", link);

  EXPECT_EQ(register_managed_tray_ownership(fresh, sandbox.path("opt"), link, "1.4.0", kBuild), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link).string(), fresh);
  EXPECT_EQ(sandbox.read("opt/quillmesh.args"),
            "installation register-unix-package --owner linux-appimage --install-root " + sandbox.path("opt") + "\n");

  // Rollback: the link goes back to what it was.
  EXPECT_EQ(restore_toolkit_link(link, fresh, "/old/quillmesh"), std::nullopt);
  EXPECT_EQ(fs::read_symlink(link).string(), "/old/quillmesh");
  // Already restored: nothing changes.
  EXPECT_EQ(restore_toolkit_link(link, fresh, "/old/quillmesh"), std::nullopt);
  // A link someone else changed meanwhile is left alone.
  fs::remove(link);
  fs::create_symlink("/third/party", link);
  // The link names neither the new target nor the previous one, so rollback reports an error
  // instead of overwriting it.
  EXPECT_EQ(restore_toolkit_link(link, fresh, "/old/quillmesh"), "the toolkit link changed during rollback");
  EXPECT_EQ(fs::read_symlink(link).string(), "/third/party");
  // No previous link: removed and not recreated.
  fs::remove(link);
  fs::create_symlink(fresh, link);
  EXPECT_EQ(restore_toolkit_link(link, fresh, std::nullopt), std::nullopt);
  EXPECT_FALSE(fs::is_symlink(link));

  // A failed registration answers its trimmed standard error; the link stays switched.
  const std::string refusing = toolkit("opt2/quillmesh", good, 1, "  error: owner locked \n");
  // The link was removed above, so this call also shows registration creating one. Exit status 1
  // comes after the switch, so an error does not mean the link is unchanged.
  EXPECT_EQ(register_managed_tray_ownership(refusing, sandbox.path("opt2"), link, "1.4.0", kBuild),
            "error: owner locked");
  EXPECT_EQ(fs::read_symlink(link).string(), refusing);
  // An unhealthy toolkit changes nothing.
  const std::string stale = toolkit("opt3/quillmesh", R"({"version":"1.3.0","build":"x"})");
  // Health is checked before the link is touched: 1.3.0 is not 1.4.0, so the link still names the
  // toolkit of the step before.
  EXPECT_TRUE(register_managed_tray_ownership(stale, sandbox.path("opt3"), link, "1.4.0", kBuild));
  EXPECT_EQ(fs::read_symlink(link).string(), refusing);
}

}  // namespace
}  // namespace qm
