// The Homebrew upgrade hand-off readers and the Cask steps, with the bundle
// and Cask checks that only macOS can make replaced by fakes.
#include "cli/commands/installation/installation_homebrew.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "cli/commands/installation/installation.hpp"
#include "core/base/json.hpp"
#include "core/install/homebrew_handoff.hpp"
#include "core/release/install_ownership.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string_view>;

// The bundle and Cask checks are replaced by functions that return the fixture's own values, so
// registration can run on any platform. Record and hand-off files are real ones in the sandbox.
class HomebrewCask : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    bundle = sandbox.path("Applications/Quillmesh.app");
    exe = sandbox.write("Applications/Quillmesh.app/Contents/MacOS/quillmesh", "toolkit");
    metadata = {.prefix = "/opt/homebrew",
                .brew_executable = "/opt/homebrew/bin/brew",
                .binary_link = "/opt/homebrew/bin/quillmesh",
                .tap = "halvorn-labs/tap",
                .cask = "quillmesh"};
    // Both fakes capture the fixture and read its fields when called, so a test could change the
    // bundle or the Cask data after set-up and registration would see it.
    checks.running_bundle = [this]() -> std::expected<RunningAppBundle, InstallerError> {
      return RunningAppBundle{exe, bundle};
    };
    // The prefix passed in is ignored; the answer is the same Cask data for any prefix.
    checks.cask = [this](const std::string&) -> std::expected<HomebrewInstallation, InstallerError> {
      return metadata;
    };
  }
  std::string handoff_path() { return sandbox.state_dir() + "/installation.json.homebrew-upgrade"; }
  // The relative path names the same file as handoff_path(), one for writing through the sandbox
  // and one for checking the disk.
  void handoff(const std::string& body) { sandbox.write("state/installation.json.homebrew-upgrade", body); }
  // The extra text goes in just before the closing brace, so it has to start with a comma. It may
  // repeat a key: the case with owner pid 0 adds a second owner_pid after the 42.
  std::string ready_body(const std::string& previous, std::string_view extra = "") {
    return R"({"schema":2,"phase":"ready","brew_prefix":"/opt/homebrew","executable_path":)" + json::quote(exe) +
           R"(,"install_root":)" + json::quote(bundle) + R"(,"owner_pid":42,"operation":"upgrade",)" +
           R"("previous_install_identity":)" + json::quote(previous) + std::string(extra) + "}";
  }
  json::Object run(Words words) {
    // Registration is called directly because cmd_installation takes no fakes. The step's name is
    // a separate argument, so the words hold flags only, and they must include --json for the
    // parse below.
    const CommandOutput out = register_homebrew_installation(words, "register-homebrew-cask", checks);
    auto parsed = json::parse(out.stdout_text);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << out.stdout_text << out.stderr_text;
      return {};
    }
    return parsed->as_object();
  }
  std::string bundle, exe;
  HomebrewInstallation metadata;
  AppBundleChecks checks;
};

// These calls go through cmd_installation and so meet the real bundle check, which fails here
// before anything is recorded.
TEST_F(HomebrewCask, OnThisPlatformTheStepsStopAtTheBundleCheck) {
  for (const char* step : {"register-homebrew-cask", "repair-homebrew-cask"}) {
    const CommandOutput out = cmd_installation({step, "--brew-prefix", "/opt/homebrew", "--json"});
    EXPECT_EQ(out.exit_code, 1);
    EXPECT_NE(out.stdout_text.find("\"not_app_bundle\""), std::string::npos) << out.stdout_text;
    // The whole output is compared. For the repair step this shows that it answers exactly as
    // registration does; for registration itself, that a second call gives the same result.
    EXPECT_EQ(out, cmd_installation({"register-homebrew-cask", "--brew-prefix", "/opt/homebrew", "--json"}));
  }
  EXPECT_EQ(cmd_installation({"repair-homebrew-cask"}), cmd_installation({"register-homebrew-cask"}));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/installation.json"));
}

// Two readers look at the same file. The full one wants a ready hand-off with an owner pid other
// than 0; the relaxed one also takes a pending one and the older schema 1 form. Both refuse a
// relative prefix, another bundle and text that isn't JSON.
TEST_F(HomebrewCask, HandoffReaders) {
  const struct {
    std::string name, body;
    bool full, relaxed;
  } cases[] = {
      {"ready with both identities", ready_body("v2:a", R"(,"install_identity":"v2:b")"), true, true},
      {"pending carrying a previous identity",
       R"({"schema":2,"phase":"pending","brew_prefix":"/opt/homebrew","executable_path":)" + json::quote(exe) +
           R"(,"install_root":)" + json::quote(bundle) +
           R"(,"owner_pid":42,"operation":"upgrade","previous_install_identity":"v2:a","install_identity":"v2:b"})",
       false, true},
      {"owner pid 0", ready_body("v2:a", R"(,"owner_pid":0)"), false, true},
      {"first form",
       R"({"schema":1,"brew_prefix":"/opt/homebrew","executable_path":)" + json::quote(exe) + R"(,"install_root":)" +
           json::quote(bundle) + "}",
       false, true},
      {"relative prefix",
       R"({"schema":1,"brew_prefix":"opt","executable_path":)" + json::quote(exe) + R"(,"install_root":)" +
           json::quote(bundle) + "}",
       false, false},
      {"another bundle",
       R"({"schema":1,"brew_prefix":"/opt/homebrew","executable_path":"/x/quillmesh","install_root":"/x"})", false,
       false},
      {"not JSON", "schema=2", false, false},
  };
  for (const auto& c : cases) {
    handoff(c.body);
    // Each body overwrites the one before, so both readers see only the current case.
    EXPECT_EQ(complete_homebrew_upgrade_handoff(sandbox.state_dir(), exe, bundle).has_value(), c.full) << c.name;
    EXPECT_EQ(read_homebrew_upgrade_handoff(sandbox.state_dir(), exe, bundle).has_value(), c.relaxed) << c.name;
  }
  // A link to the running executable names it as well.
  fs::create_symlink(exe, sandbox.path("link-to-exe"));
  handoff(ready_body("v2:a"));
  EXPECT_TRUE(complete_homebrew_upgrade_handoff(sandbox.state_dir(), sandbox.path("link-to-exe"), bundle));
  // The writer's form is read back by the full reader.
  const auto read = complete_homebrew_upgrade_handoff(sandbox.state_dir(), exe, bundle);
  // The hand-off read here is written out and read again. Equality then covers all the fields the
  // type compares, so the writer can't drop one unnoticed.
  ASSERT_TRUE(read);
  ASSERT_TRUE(write_homebrew_upgrade_handoff(sandbox.state_dir(), *read));
  EXPECT_EQ(complete_homebrew_upgrade_handoff(sandbox.state_dir(), exe, bundle), read);
  ASSERT_TRUE(remove_homebrew_upgrade_handoff(sandbox.state_dir()));
  // The file is already gone, and removing it again still succeeds, so callers need not check for
  // it first.
  EXPECT_TRUE(remove_homebrew_upgrade_handoff(sandbox.state_dir()));
}

TEST_F(HomebrewCask, RegistrationKeepsOnlyTheHandoffOfThisBundle) {
  // A hand-off belongs to this bundle when its previous identity equals the fingerprint of the
  // executable now in place. Registration keeps that one for the upgrade still under way and
  // deletes any other.
  const auto fingerprint = desktop_install_source(exe);
  ASSERT_TRUE(fingerprint);
  handoff(ready_body(*fingerprint));
  json::Object out = run({"--brew-prefix", "/opt/homebrew", "--json"});
  EXPECT_TRUE(out.find("changed")->as_bool());
  EXPECT_EQ(out.find("exposure")->find("detail")->as_string(), "/opt/homebrew/bin/quillmesh");
  EXPECT_TRUE(fs::exists(handoff_path()));
  auto record = load_installation_record(sandbox.state_dir() + "/installation.json");
  // Loading can fail, and it can also succeed without finding a record, so both levels are checked
  // before the fields are read.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->owner, InstallOwner::MacosHomebrew);
  ASSERT_TRUE((*record)->homebrew);
  EXPECT_EQ((*record)->homebrew->cask, "quillmesh");

  // Registering again writes nothing; a hand-off of another upgrade is stale.
  handoff(ready_body("v2:another"));
  out = run({"--brew-prefix", "/opt/homebrew", "--json"});
  // The flag speaks of the registration alone: it stays false although the stale hand-off was
  // deleted in the same run.
  EXPECT_FALSE(out.find("changed")->as_bool());
  EXPECT_FALSE(fs::exists(handoff_path()));
}

// A record of another owner blocks registration and is left alone by unregistration. Once the Cask
// owns the record, unregistering removes both the record and the hand-off.
TEST_F(HomebrewCask, OwnersThatBlockTheCask) {
  InstallationRecord other;
  other.owner = InstallOwner::LinuxDeb;
  other.channel = "stable";
  other.version = "1.0.0";
  other.build_sha = std::string(40, 'a');
  other.executable_path = "/usr/bin/quillmesh";
  other.install_root = "/usr";
  const std::string path = sandbox.state_dir() + "/installation.json";
  ASSERT_TRUE(store_installation_record(path, other, 0700, 0600, false));
  json::Object out = run({"--json", "--brew-prefix", "/opt/homebrew"});
  EXPECT_EQ(out.find("error")->find("code")->as_string(), "owner_platform_mismatch");
  EXPECT_EQ(out.find("error")->find("message")->as_string(),
            "the existing linux-deb installation owner must be removed before macos-homebrew registration");

  // Unregistration removes only a record of this Cask.
  CommandOutput removed = unregister_homebrew_installation({"--brew-prefix", "/opt/homebrew", "--json"}, checks);
  // The linux-deb record isn't this Cask's to remove, so the step fails with status 3 and the file
  // stays.
  EXPECT_EQ(removed.exit_code, 3);
  EXPECT_TRUE(fs::exists(path));
  // With this record in place the registration below would be refused, as it was above.
  fs::remove(path);
  ASSERT_EQ(
      register_homebrew_installation({"--brew-prefix", "/opt/homebrew"}, "register-homebrew-cask", checks).exit_code,
      0);
  // The previous identity here does not match the executable, yet unregistration deletes the
  // hand-off all the same: once the Cask is gone no upgrade is left to finish.
  handoff(ready_body("v2:a"));
  removed = unregister_homebrew_installation({"--brew-prefix", "/opt/homebrew", "--json"}, checks);
  EXPECT_EQ(removed.exit_code, 0) << removed.stdout_text;
  EXPECT_NE(removed.stdout_text.find("\"state\": \"removed\""), std::string::npos);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(handoff_path()));
}

}  // namespace
}  // namespace qm::cli
