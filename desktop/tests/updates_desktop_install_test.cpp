// The packaged toolkit registration against a stand-in `quillmesh` beside a
// stand-in tray executable: the identity check, the preparation, the
// fresh-install cleanup, the ownership registration and the completion.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/release/install_ownership.hpp"
#include "desktop/common/identity.hpp"
#include "desktop/updates/desktop_install.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::updates {
namespace {

namespace fs = std::filesystem;

const std::string kBuild(40, 'c');

class DesktopInstallPreflight : public qm::testing::SandboxTest {
 protected:
  // `answers` is a shell `case` body over "$*" that prints each step's JSON.
  DesktopInstallInputs inputs(const std::string& answers, const std::string& version = "1.4.0",
                              const std::string& build = kBuild) {
    fs::create_directories(sandbox.path("app"));
    sandbox.write("app/quillmesh", "#!/bin/sh\necho \"$*|${QM_DESKTOP_INSTALL_OWNER_PID-unset}\" >> \"" +
                                       sandbox.path("calls") +
                                       "\"\ncase \"$*\" in\n\"version --json\") printf '{\"version\":\"" + version +
                                       "\",\"build\":\"" + build + "\",\"extra\":1}' ;;\n" + answers + "\nesac\n");
    ::chmod(sandbox.path("app/quillmesh").c_str(), 0755);
    DesktopInstallInputs in;
    in.executable = sandbox.path("app/quillmesh-tray");
    in.version = "1.4.0";
    in.build_sha = kBuild;
    in.launch_at_login_enabled = [this]() -> std::expected<bool, std::string> { return launch_at_login; };
    in.disable_launch_at_login = [this]() -> std::expected<void, std::string> {
      launch_at_login = false;
      return {};
    };
    in.application_dirs = {sandbox.path("data/com.quillmesh.tray"), sandbox.path("config/com.quillmesh.tray"),
                           sandbox.path("cache/com.quillmesh.tray"), sandbox.path("data/com.quillmesh.tray/logs")};
    return in;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::string text = sandbox.read("calls");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  std::string pid() const { return std::to_string(::getpid()); }

  bool launch_at_login = true;
};

TEST_F(DesktopInstallPreflight, AToolkitOfAnotherBuildStopsBeforeAnyInstallationStep) {
  const auto outcome =
      run_desktop_install_preflight(inputs("*) printf '{\"ok\":true}' ;;", "1.4.0", std::string(40, 'd')));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the bundled toolkit identity does not match the desktop (expected version 1.4.0, build " +
                                 kBuild + "; found version 1.4.0, build " + std::string(40, 'd') + ")");
  EXPECT_EQ(calls(), std::vector<std::string>{"version --json|unset"});
}

TEST_F(DesktopInstallPreflight, MissingOrBrokenToolkitAndPreparationFailures) {
  struct Case {
    const char* name;
    std::string answers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ok false without a reason", "*prepare-desktop-install*) printf '{\"ok\":false}' ;;",
       "desktop install cleanup failed"},
      {"the toolkit's own message",
       "*prepare-desktop-install*) printf '{\"ok\":false,\"error\":{\"code\":\"x\",\"message\":\"locked by another "
       "install\",\"retryable\":true}}'; exit 1 ;;",
       "locked by another install"},
      {"its standard error", "*prepare-desktop-install*) echo '  disk full  ' >&2; exit 1 ;;", "disk full"},
      {"unreadable answer", "*prepare-desktop-install*) echo 'done' ;;", "desktop install cleanup failed"},
      // A secret the toolkit printed is masked before it is shown.
      {"a token on standard error",
       "*prepare-desktop-install*) echo 'refresh failed: Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789' "
       ">&2; exit 1 ;;",
       ""},
  };
  for (const auto& c : cases) {
    const auto outcome = run_desktop_install_preflight(inputs(c.answers));
    ASSERT_FALSE(outcome.has_value()) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(outcome.error().find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << outcome.error();
      EXPECT_TRUE(outcome.error().starts_with("refresh failed: ")) << outcome.error();
      continue;
    }
    EXPECT_EQ(outcome.error(), c.message) << c.name;
  }
  auto in = inputs("");
  fs::remove(sandbox.path("app/quillmesh"));
  fs::create_directories(sandbox.path("app/quillmesh"));
  EXPECT_EQ(run_desktop_install_preflight(in).error(), "the desktop package does not contain quillmesh");
}

TEST_F(DesktopInstallPreflight, AFreshInstallIsCleanedRegisteredAndFinished) {
  sandbox.write("data/com.quillmesh.tray/logs/tray.log", "x");
  sandbox.write("data/com.quillmesh.tray/first-run-complete.json", "{}");
  sandbox.write("config/com.quillmesh.tray/settings.json", "{}");
  sandbox.write("data/keep.txt", "kept");
  const auto in = inputs(
      R"(*prepare-desktop-install*) printf '{"ok":true,"fresh":true,"cleaned":true,"owner":"linux-appimage","registration":"linux-appimage"}' ;;
*register-appimage*) printf '{"ok":false}'; exit 1 ;;
*) printf '{"ok":true}' ;;)");
  const auto outcome = run_desktop_install_preflight(in);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome, std::optional<std::string>("the bundled toolkit could not register the application"));
  EXPECT_FALSE(launch_at_login);
  EXPECT_FALSE(fs::exists(sandbox.path("data/com.quillmesh.tray")));
  EXPECT_FALSE(fs::exists(sandbox.path("config/com.quillmesh.tray")));
  EXPECT_EQ(sandbox.read("data/keep.txt"), "kept");
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"version --json|unset", "installation prepare-desktop-install --json|" + pid(),
                                      "installation register-appimage --json|" + pid(),
                                      "installation complete-desktop-install --json --finish-transaction|" + pid()}));
}

TEST_F(DesktopInstallPreflight, AnExistingInstallKeepsItsDataAndAnUnknownRegistrationWarns) {
  sandbox.write("config/com.quillmesh.tray/settings.json", "{}");
  const auto outcome = run_desktop_install_preflight(
      inputs(R"(*prepare-desktop-install*) printf '{"ok":true,"cleaned":null,"registration":"snap"}' ;;
*) printf '{"ok":true}' ;;)"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(*outcome,
            std::optional<std::string>("the desktop install preflight returned an unknown registration: snap"));
  EXPECT_TRUE(launch_at_login);
  EXPECT_TRUE(fs::exists(sandbox.path("config/com.quillmesh.tray/settings.json")));
  EXPECT_EQ(calls().back(), "installation complete-desktop-install --json|" + pid());
}

TEST_F(DesktopInstallPreflight, FailedCleanupOrCompletionReleasesTheTransaction) {
  struct Case {
    const char* name;
    bool symlinked_config;
    std::string complete;
    std::string abort;
    std::string message;
  };
  const std::string config = sandbox.path("config/com.quillmesh.tray");
  const std::vector<Case> cases = {
      {"a symlinked application directory", true, "printf '{\"ok\":true}'", "printf '{\"ok\":true}'",
       "could not remove " + config + ": refused a symlink directory target"},
      {"completion and release both fail", false, "echo 'journal busy' >&2; exit 1",
       "echo 'no transaction' >&2; exit 1",
       "journal busy; desktop install cleanup also failed to release its transaction: no transaction"},
  };
  for (const auto& c : cases) {
    fs::remove_all(sandbox.path("config"));
    fs::remove_all(sandbox.path("elsewhere"));
    fs::remove(sandbox.path("calls"));
    if (c.symlinked_config) {
      sandbox.write("elsewhere/settings.json", "{}");
      fs::create_directories(sandbox.path("config"));
      fs::create_directory_symlink(sandbox.path("elsewhere"), config);
    }
    const auto outcome = run_desktop_install_preflight(
        inputs("*prepare-desktop-install*) printf '{\"ok\":true,\"cleaned\":true}' ;;\n*complete-desktop-install*) " +
               c.complete + " ;;\n*abort-desktop-install*) " + c.abort + " ;;"));
    ASSERT_FALSE(outcome.has_value()) << c.name;
    if (c.message.empty()) {
      EXPECT_EQ(outcome.error().find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos) << outcome.error();
      EXPECT_TRUE(outcome.error().starts_with("refresh failed: ")) << outcome.error();
      continue;
    }
    EXPECT_EQ(outcome.error(), c.message) << c.name;
    EXPECT_EQ(calls().back(), "installation abort-desktop-install --json|" + pid()) << c.name;
    if (c.symlinked_config) {
      EXPECT_TRUE(fs::exists(sandbox.path("elsewhere/settings.json")));
    }
  }
}

// Only a tray with nothing where the package puts `quillmesh` and the
// development marker in its state directory is a developer's build that starts
// without the registration; anything else beside it, even a broken program,
// or no marker, goes through the registration and is reported.
TEST_F(DesktopInstallPreflight, OnlyATrayWithNothingBesideItAndTheMarkerIsADevelopmentBuild) {
  struct Case {
    const char* name;
    std::function<void()> make;
    bool marker;
    bool development;
  };
  const std::vector<Case> cases = {
      {"nothing there, marker", [] {}, true, true},
      {"nothing there, no marker", [] {}, false, false},
      {"the program", [this] { sandbox.write("app/quillmesh", "#!/bin/sh\n"); }, true, false},
      {"a directory", [this] { fs::create_directories(sandbox.path("app/quillmesh")); }, true, false},
      {"a dangling link", [this] { fs::create_symlink(sandbox.path("gone"), sandbox.path("app/quillmesh")); }, true,
       false},
  };
  for (const auto& c : cases) {
    fs::remove_all(sandbox.path("app"));
    fs::remove_all(sandbox.path("dev-state"));
    fs::create_directories(sandbox.path("app"));
    fs::create_directories(sandbox.path("dev-state"));
    if (c.marker) sandbox.write("dev-state/dev-cli.json", "{\"path\":\"/opt/dev/quillmesh\"}");
    c.make();
    EXPECT_EQ(is_development_tray(sandbox.path("app/quillmesh-tray"), sandbox.path("dev-state")), c.development)
        << c.name;
  }
  // A marker that is a directory, or no state directory at all, marks nothing.
  fs::remove_all(sandbox.path("app"));
  fs::create_directories(sandbox.path("app"));
  fs::remove_all(sandbox.path("dev-state"));
  fs::create_directories(sandbox.path("dev-state/dev-cli.json"));
  EXPECT_FALSE(is_development_tray(sandbox.path("app/quillmesh-tray"), sandbox.path("dev-state")));
  EXPECT_FALSE(is_development_tray(sandbox.path("app/quillmesh-tray"), std::nullopt));
  EXPECT_FALSE(is_development_tray("quillmesh-tray", sandbox.path("dev-state")));
  // The packaged tray that lost its program is refused with the package's text.
  auto in = inputs("");
  fs::remove(sandbox.path("app/quillmesh"));
  EXPECT_EQ(run_desktop_install_preflight(in).error(), "the desktop package does not contain quillmesh");
}

// A toolkit step that hangs is killed at the time limit and fails the
// preflight with a message naming the step; a repeated key in the identity is
// refused rather than read either way.
TEST_F(DesktopInstallPreflight, AHungStepIsKilledAtTheLimitAndARepeatedIdentityKeyIsRefused) {
  struct Case {
    const char* name;
    std::string answers;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"preparation hangs", "*prepare-desktop-install*) exec sleep 30 ;;",
       "desktop install cleanup failed: the bundled toolkit did not finish within 1 second"},
      {"completion hangs",
       "*prepare-desktop-install*) printf '{\"ok\":true}' ;;\n*complete-desktop-install*) exec sleep 30 ;;",
       "could not record desktop install completion: the bundled toolkit did not finish within 1 second"},
  };
  for (const auto& c : cases) {
    auto in = inputs(c.answers);
    in.step_time_limit = std::chrono::seconds(1);
    const auto outcome = run_desktop_install_preflight(in);
    ASSERT_FALSE(outcome.has_value()) << c.name;
    EXPECT_EQ(outcome.error(), c.message) << c.name;
  }

  auto in = inputs("*) printf '{\"ok\":true}' ;;");
  sandbox.write("app/quillmesh", "#!/bin/sh\necho \"$*\" >> \"" + sandbox.path("calls") +
                                     "\"\nprintf '{\"version\":\"0.1.0\",\"build\":\"" + kBuild +
                                     "\",\"version\":\"1.4.0\"}'\n");
  fs::remove(sandbox.path("calls"));
  const auto outcome = run_desktop_install_preflight(in);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "the bundled toolkit returned invalid version JSON");
  EXPECT_EQ(calls(), std::vector<std::string>{"version --json"});
}

TEST(DesktopInstallPaths, RemovalOrderAndOwnership) {
  EXPECT_EQ(removal_order({"/h/.local/share/com.quillmesh.tray", "/h/.config/com.quillmesh.tray",
                           "/h/.local/share/com.quillmesh.tray/logs", "/h/.config/com.quillmesh.tray"}),
            (std::vector<std::string>{"/h/.local/share/com.quillmesh.tray/logs", "/h/.local/share/com.quillmesh.tray",
                                      "/h/.config/com.quillmesh.tray"}));
  EXPECT_FALSE(remove_owned_native_path("/h/.config").has_value());
  EXPECT_FALSE(remove_owned_native_path("/h/.config/com.quillmesh.tray/../x").has_value());
  EXPECT_TRUE(remove_owned_native_path("/nonexistent/./com.quillmesh.tray//gone").has_value());
}

// The real command-line program of this build beside the stand-in tray, on a
// machine where a deb package owns the installation (its owner record and
// install generation in the system installation state directory).
TEST_F(DesktopInstallPreflight, TheRealToolkitOfADebInstallationSettlesAFreshInstallOnce) {
  // The fresh-install cleanup clears only the default state directory.
  sandbox.set_env("QM_STATE_DIR", sandbox.home() + "/.quillmesh");
  sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  sandbox.set_env("APPIMAGE", std::nullopt);
  fs::create_directories(sandbox.path("tmp"));
  fs::create_directories(sandbox.path("pkg/usr/bin"));
  InstallationRecord record;
  record.owner = InstallOwner::LinuxDeb;
  record.channel = "stable";
  record.version = app_version();
  record.build_sha = app_build_sha();
  record.executable_path = sandbox.path("pkg/usr/bin/quillmesh");
  record.install_root = sandbox.path("pkg/usr");
  ASSERT_TRUE(store_installation_record(sandbox.path("sys/installation.json"), record, 0700, 0600, false));
  sandbox.write("sys/install-generation", "gen-aaaaaaaaaaaaaaaa\n");
  sandbox.write("config/com.quillmesh.tray/settings.json", "{}");
  // Left by the earlier installation this one replaces; without a receipt of
  // another installation the start keeps the data.
  sandbox.write("home/.quillmesh/desktop-install-receipt.json",
                "{\"schema\":1,\"owner\":\"linux-deb\",\"install_identity\":\"gen-0000000000000000\"}\n");

  DesktopInstallInputs in = inputs("");
  fs::remove(sandbox.path("app/quillmesh"));
  fs::create_symlink(QM_CLI_PROGRAM, sandbox.path("app/quillmesh"));
  in.version = app_version();
  in.build_sha = app_build_sha();

  const auto first = run_desktop_install_preflight(in);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(*first, std::nullopt);
  EXPECT_FALSE(launch_at_login);
  EXPECT_FALSE(fs::exists(sandbox.path("config/com.quillmesh.tray")));
  const auto receipt = json::parse(sandbox.read("home/.quillmesh/desktop-install-receipt.json"));
  ASSERT_TRUE(receipt.has_value());
  EXPECT_EQ(receipt->find("owner")->as_string(), "linux-deb");

  // The same installation again: its data stays.
  sandbox.write("config/com.quillmesh.tray/settings.json", "{}");
  launch_at_login = true;
  const auto second = run_desktop_install_preflight(in);
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(fs::exists(sandbox.path("config/com.quillmesh.tray/settings.json")));
  EXPECT_TRUE(launch_at_login);

  // A toolkit of another build is refused before it touches anything.
  in.build_sha = std::string(40, 'e');
  const auto refused = run_desktop_install_preflight(in);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("the bundled toolkit identity does not match the desktop"), std::string::npos);
}

}  // namespace
}  // namespace qm::tray::updates
