// The desktop install transaction: when preparation keeps the user's data,
// when it cleans it and takes the transaction lock, and how completion ends it.
#include "cli/commands/installation/installation_desktop.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <signal.h>
#include <sys/wait.h>
#include "cli/commands/installation/installation.hpp"
#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/install/desktop_install.hpp"
#include "core/install/toolkit_identity.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/checksum.hpp"
#include "core/release/install_ownership.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::string_view>;

// Both are well formed: the prefix gen- with a tail that IdentityRules finds long enough. A is the
// generation that the fixture installs, and B is the one that the package upgrade test moves to.
constexpr std::string_view kGenA = "gen-aaaaaaaaaaaaaaaa";
constexpr std::string_view kGenB = "gen-bbbbbbbbbbbbbbbb";

// Every path the transaction touches is moved into the sandbox. The starting state is a linux-deb
// installation of generation A whose state directory holds user data and the receipt of an
// unrelated AppImage installation. A plain prepare therefore cleans, and a test that expects the
// data to stay has to change one of these facts first.
class DesktopInstall : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    // This has to be the platform default under the sandbox's home, because cleanup removes only
    // that directory recursively. RefusalsTakeNoLockOrLeaveNone shows what happens to another one.
    state = sandbox.home() + "/.quillmesh";
    sandbox.set_env("QM_STATE_DIR", state);
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt"));
    sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
    sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    // An APPIMAGE inherited from the developer's session would turn the running installation into
    // a linux-appimage one, and the generation file would no longer decide the identity.
    sandbox.set_env("APPIMAGE", std::nullopt);
    // The owner of the transaction is the test process itself, so the same pid holds from prepare
    // to completion. Completion refuses when this value differs from the one in the lock.
    sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", std::to_string(::getpid()));
    fs::create_directories(sandbox.path("tmp"));
    fs::create_directories(sandbox.path("pkg/usr"));
    InstallationRecord record;
    record.owner = InstallOwner::LinuxDeb;
    record.channel = "stable";
    record.version = "1.0.0";
    record.build_sha = std::string(40, 'a');
    record.executable_path = sandbox.path("pkg/usr/bin/quillmesh");
    // Completion writes this root, not the executable's path, into the receipt as the install
    // location.
    record.install_root = sandbox.path("pkg/usr");
    ASSERT_TRUE(store_installation_record(sandbox.path("sys/installation.json"), record, 0700, 0600, false));
    generation(kGenA);
    user_data = sandbox.write("home/.quillmesh/envs/work/manifest.json", "{\"url\":\"https://x\"}\n");
    // Left by an earlier, different installation: only such a receipt lets
    // a start clean the state.
    leftover_receipt("home/.quillmesh");
  }
  // The directory is relative to the sandbox root, as sandbox.write expects, so the same helper
  // serves the default state and custom-state. Owner, identity and location all differ from the
  // running package, so the receipt can't match it by accident.
  void leftover_receipt(const std::string& dir) {
    sandbox.write(
        dir + "/desktop-install-receipt.json",
        "{\n  \"schema\": 1,\n  \"owner\": \"linux-appimage\",\n  \"install_identity\": \"v2:1:2:3:4:5:0.1.0:" +
            std::string(40, 'c') + "\",\n  \"install_location\": \"/old/Quillmesh-Tray.AppImage\"\n}\n");
  }
  // The file ends in a newline, but the identity read from it does not: the receipt compared in
  // the first test holds the bare generation.
  void generation(std::string_view gen) { sandbox.write("sys/install-generation", std::string(gen) + "\n"); }
  // The words are taken by value, so putting the subcommand in front leaves the caller's list
  // alone. Without an argument the answer is JSON for answer() to parse; an empty list asks for
  // the plain text form.
  CommandOutput prepare(Words words = {"--json"}) {
    words.insert(words.begin(), "prepare-desktop-install");
    return cmd_installation(words);
  }
  // The finish flag belongs to a transaction that holds the lock. After a prepare that kept the
  // data there is no lock, and the tests then complete without the flag.
  CommandOutput complete() { return cmd_installation({"complete-desktop-install", "--finish-transaction", "--json"}); }
  // symlink_status does not follow a link, so even a dangling link at the lock's path counts as a
  // lock.
  bool locked() { return fs::exists(fs::symlink_status(uninstall_lock_path())); }
  // The ASSERT macros need a function that returns void, so a malformed answer is recorded with
  // ADD_FAILURE together with both output streams.
  json::Object answer(const CommandOutput& out) {
    auto parsed = json::parse(out.stdout_text);
    if (!parsed || !parsed->is_object()) {
      ADD_FAILURE() << out.stdout_text << out.stderr_text;
      return {};
    }
    return parsed->as_object();
  }
  std::string state;
  // Whether this file still exists tells a kept state from a cleaned one. Tests write it again
  // after each cleaning, otherwise a later check would see the earlier removal.
  std::string user_data;
};

// One installation goes through its whole life here: the foreign receipt causes a cleaning under
// the lock, completion replaces that receipt with its own and unlocks, the next start recognises
// it, and a forced start cleans regardless.
TEST_F(DesktopInstall, FreshInstallCleansTakesTheLockAndCompletionRecordsIt) {
  CommandOutput out = prepare();
  ASSERT_EQ(out.exit_code, 0) << out.stdout_text << out.stderr_text;
  // The text is compared byte for byte, so key order, indentation and the final newline are all
  // fixed by this test.
  EXPECT_EQ(out.stdout_text,
            "{\n  \"schema\": 1,\n  \"ok\": true,\n  \"fresh\": true,\n  \"cleaned\": true,\n  \"owner\": "
            "\"linux-deb\"\n}\n");
  EXPECT_FALSE(fs::exists(user_data));
  ASSERT_TRUE(locked());
  // sandbox.read wants a path relative to the root, so the root and the slash after it are cut
  // off: with the root /tmp/s, /tmp/s/home/x becomes home/x.
  const auto lock = parse_uninstall_lock(sandbox.read(uninstall_lock_path().substr(sandbox.root().size() + 1)));
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->pid, static_cast<std::uint32_t>(::getpid()));

  out = complete();
  ASSERT_EQ(out.exit_code, 0) << out.stdout_text;
  EXPECT_EQ(out.stdout_text, "{\n  \"schema\": 1,\n  \"ok\": true,\n  \"owner\": \"linux-deb\"\n}\n");
  EXPECT_FALSE(locked());
  const std::string receipt = sandbox.read("home/.quillmesh/desktop-install-receipt.json");
  EXPECT_EQ(receipt, "{\n  \"schema\": 1,\n  \"owner\": \"linux-deb\",\n  \"install_identity\": \"" +
                         std::string(kGenA) + "\",\n  \"install_location\": " + json::quote(sandbox.path("pkg/usr")) +
                         "\n}\n");

  // The next start of the same installation keeps what the user made since.
  user_data = sandbox.write("home/.quillmesh/envs/work/manifest.json", "{}\n");
  // The receipt now names generation A, which is still the installed one. Prepare sees the same
  // installation, keeps the new file and has no reason to take the lock.
  out = prepare({});
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_EQ(out.stdout_text, "Existing desktop install data was preserved.\n");
  EXPECT_TRUE(fs::exists(user_data));
  EXPECT_FALSE(locked());

  // --fresh cleans even so.
  out = prepare({"--fresh"});
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text, "Fresh desktop install data cleanup completed.\nremoved Quillmesh state: " + state + "\n");
  EXPECT_FALSE(fs::exists(user_data));
  EXPECT_TRUE(locked());
  // Abort gives up the lock that the forced cleaning took, without going through completion.
  EXPECT_EQ(cmd_installation({"abort-desktop-install", "--json"}).exit_code, 0);
  EXPECT_FALSE(locked());
}

// The marker holds two generations, one to a line: the one upgraded from and the one upgraded to.
// Data is kept only if the first equals the receipt's identity and the second the installed
// generation. With a receipt for A and package B installed, "A, B" passes, while "C, B", "A, D"
// and "B, B" do not.
TEST_F(DesktopInstall, PackageUpgradeKeepsTheUserData) {
  // This first transaction swaps the AppImage receipt of the fixture for a linux-deb receipt of
  // generation A, the starting point that each case relies on.
  ASSERT_EQ(prepare().exit_code, 0);
  ASSERT_EQ(complete().exit_code, 0);
  user_data = sandbox.write("home/.quillmesh/envs/work/manifest.json", "{}\n");
  const struct {
    std::string name;
    // No value means that the marker file is absent, which is a different case from a file with
    // the wrong lines.
    std::optional<std::string> marker;
    bool preserved;
  } cases[] = {
      {"upgrade from the receipt's generation", std::string(kGenA) + "\n" + std::string(kGenB) + "\n", true},
      {"no marker", std::nullopt, false},
      {"marker from another generation", "gen-cccccccccccccccc\n" + std::string(kGenB) + "\n", false},
      {"marker for another target", std::string(kGenA) + "\ngen-dddddddddddddddd\n", false},
      {"marker with equal lines", std::string(kGenB) + "\n" + std::string(kGenB) + "\n", false},
  };
  for (const auto& c : cases) {
    // The package is now B while the receipt still says A. The identities differ, so the marker
    // alone decides the outcome.
    generation(kGenB);
    // fs::remove returns false for a missing file instead of throwing, so the first round, where
    // no marker exists yet, passes as well.
    fs::remove(sandbox.path("sys/preserve-user-data-on-upgrade"));
    if (c.marker) sandbox.write("sys/preserve-user-data-on-upgrade", *c.marker);
    const json::Object out = answer(prepare());
    // The reported flag, the file on disk and the lock must agree: a fresh start has removed the
    // data and holds the lock, a preserved one has done neither.
    EXPECT_EQ(out.find("fresh")->as_bool(), !c.preserved) << c.name;
    EXPECT_EQ(fs::exists(user_data), c.preserved) << c.name;
    EXPECT_EQ(locked(), !c.preserved) << c.name;
    // Put the earlier installation's receipt and data back for the next case.
    if (locked()) {
      // The transaction is aborted, not completed, because completing it would write a receipt for
      // B and the next case needs one for A.
      ASSERT_EQ(cmd_installation({"abort-desktop-install"}).exit_code, 0);
    }
    // With A installed again, either outcome leads back to the same start. A preserved case still
    // has A's receipt, and a cleaned one has no receipt at all, which also lets the data stay.
    // Completion then writes A's receipt in both.
    generation(kGenA);
    fs::remove(sandbox.path("sys/preserve-user-data-on-upgrade"));
    ASSERT_EQ(prepare().exit_code, 0);
    ASSERT_EQ((locked() ? complete() : cmd_installation({"complete-desktop-install"})).exit_code, 0);
    user_data = sandbox.write("home/.quillmesh/envs/work/manifest.json", "{}\n");
  }
  // Once the upgrade completes, its receipt names the new generation.
  generation(kGenB);
  // Prepare leaves the receipt at A even when the marker allows the upgrade. Only the completion
  // that follows moves it to B.
  sandbox.write("sys/preserve-user-data-on-upgrade", std::string(kGenA) + "\n" + std::string(kGenB) + "\n");
  ASSERT_EQ(prepare().exit_code, 0);
  ASSERT_EQ(cmd_installation({"complete-desktop-install"}).exit_code, 0);
  const auto receipt = json::parse(sandbox.read("home/.quillmesh/desktop-install-receipt.json"));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->find("install_identity")->as_string(), kGenB);
  EXPECT_TRUE(fs::exists(user_data));
}

// The fixture's receipt belongs to another installation, so nothing but the pending hand-shake can
// save the data here. It has to name the running build: the second case changes just the version
// to 0.0.1, leaves the build sha correct, and is cleaned.
TEST_F(DesktopInstall, AppImageUpdateWithAPendingHandshakeKeepsTheUserData) {
  const std::string image = sandbox.write("apps-home/Quillmesh-Tray-x86_64.AppImage", "img");
  sandbox.set_env("APPIMAGE", image);
  const ToolkitBuild build = this_toolkit_build();
  const struct {
    std::string name, version;
    bool preserved;
  } cases[] = {
      {"hand-shake of this build", build.version, true},
      {"hand-shake of another build", "0.0.1", false},
  };
  // The order of the cases matters. The preserved one is never completed, so the foreign receipt
  // survives for the second case; a cleaning first would remove that receipt, and a state without
  // a receipt is kept.
  for (const auto& c : cases) {
    user_data = sandbox.write("home/.quillmesh/envs/work/manifest.json", "{}\n");
    sandbox.write("home/.quillmesh/application-updates/pending-handshake.json",
                  "{\"schema\":1,\"version\":\"" + c.version + "\",\"build_sha\":\"" + build.build_sha + "\"}\n");
    const json::Object out = answer(prepare());
    EXPECT_EQ(out.find("fresh")->as_bool(), !c.preserved) << c.name;
    // The system record still says linux-deb. With APPIMAGE set, the running image decides the
    // registration instead.
    EXPECT_EQ(out.find("registration")->as_string(), "linux-appimage") << c.name;
    EXPECT_EQ(fs::exists(user_data), c.preserved) << c.name;
    if (locked()) {
      ASSERT_EQ(cmd_installation({"abort-desktop-install"}).exit_code, 0);
    }
  }
}

// Each refusal is checked for what it leaves behind as well as for its message. The fixture's data
// has to survive the first two, because the later steps go on with the same state.
TEST_F(DesktopInstall, RefusalsTakeNoLockOrLeaveNone) {
  // A state directory elsewhere than the default is never removed wholesale.
  sandbox.set_env("QM_STATE_DIR", sandbox.path("custom-state"));
  // Without a foreign receipt in this directory, prepare would keep the state and never reach the
  // refusal.
  leftover_receipt("custom-state");
  CommandOutput out = prepare({});
  EXPECT_EQ(out.exit_code, 1);
  // The message names two ways out, removing the receipt to keep the state or emptying the
  // directory to start afresh. The end-to-end test below follows the first.
  EXPECT_EQ(out.stderr_text, "error: refusing unsafe residual-state target " + sandbox.path("custom-state") +
                                 "; fresh-install cleanup can recursively remove only the platform default " + state +
                                 ". To keep this state with the running installation, remove " +
                                 sandbox.path("custom-state/desktop-install-receipt.json") +
                                 "; to start afresh, empty " + sandbox.path("custom-state") + " yourself.\n");
  EXPECT_FALSE(locked());
  // The default directory was not touched by the refusal, so it still holds the fixture's receipt
  // and user data for the next step.
  sandbox.set_env("QM_STATE_DIR", state);

  // A tray provenance that is not this native install stops before anything is removed.
  sandbox.write("home/.quillmesh/tray/install.provenance", "version=9\n");
  const json::Object failed = answer(prepare());
  EXPECT_EQ(failed.find("error")->find("message")->as_string(),
            "current managed Linux tray provenance does not match the running native install");
  EXPECT_FALSE(locked());
  EXPECT_TRUE(fs::exists(user_data));
  // While this file is there, each prepare would stop at the provenance check, and the owner
  // mismatch below needs one that succeeds.
  fs::remove(sandbox.path("home/.quillmesh/tray/install.provenance"));

  // Completion for another owner leaves the receipt alone.
  ASSERT_EQ(prepare().exit_code, 0);
  // The lock was taken under this process's pid, so pid 1 is a valid number but the wrong owner.
  sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", std::string("1"));
  out = complete();
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stdout_text.find("the desktop install transaction owner does not match"), std::string::npos)
      << out.stdout_text;
  // The cleaning has already removed the fixture's receipt. Its absence now proves that the
  // refused completion did not write a new one.
  EXPECT_FALSE(fs::exists(sandbox.path("home/.quillmesh/desktop-install-receipt.json")));
  // The lock stays, so the rightful owner can still complete the transaction, as the last step of
  // this test does.
  EXPECT_TRUE(locked());

  // Completion reports a bad flag under the same preflight code as prepare, so a caller can treat
  // both steps alike.
  const struct {
    Words words;
    std::string message;
  } flags[] = {
      {{"prepare-desktop-install", "--json", "--fast"},
       "unknown flag for installation prepare-desktop-install: --fast"},
      {{"complete-desktop-install", "--x", "--json"}, "unknown flag for installation complete-desktop-install: --x"},
  };
  for (const auto& f : flags) {
    const json::Object e = answer(cmd_installation(f.words));
    EXPECT_EQ(e.find("error")->find("message")->as_string(), f.message);
    EXPECT_EQ(e.find("error")->find("code")->as_string(), "desktop_install_preflight_failed");
  }
  // The flags may repeat.
  sandbox.set_env("QM_DESKTOP_INSTALL_OWNER_PID", std::to_string(::getpid()));
  // With the right owner restored, the transaction that is still open completes. Neither the wrong
  // owner nor the bad flags have spoiled it.
  EXPECT_EQ(cmd_installation({"complete-desktop-install", "--finish-transaction", "--json", "--finish-transaction"})
                .exit_code,
            0);
}

// The state path is a link to a directory with the user's own file. A cleaning that followed it
// would delete things outside the state directory, so prepare has to refuse before it removes or
// locks anything.
TEST_F(DesktopInstall, AStateDirectoryThatIsALinkIsNotFollowed) {
  // create_symlink fails if the path exists, so the real directory made by the fixture has to go
  // first.
  fs::remove_all(state);
  const std::string kept = sandbox.write("elsewhere/notes.txt", "mine");
  // Read through the link, this receipt calls for a cleaning, which is the case where following
  // the link would do harm.
  leftover_receipt("elsewhere");
  fs::create_symlink(sandbox.path("elsewhere"), state);
  const json::Object out = answer(prepare());
  // The error names the link itself, the path the user knows as the state directory, and not the
  // directory it points to.
  EXPECT_EQ(out.find("error")->find("message")->as_string(),
            "the residual-state target is not a regular directory: " + state);
  EXPECT_TRUE(fs::exists(kept));
  EXPECT_FALSE(locked());
}

// The first start after `tray install`, a reinstall, `update` or `tray
// repair` keeps the sign-in and the tools' entries: nothing but a receipt of
// another installation lets a start clean them, and an installer rewriting
// the same program (a new inode) or installing a new release of its own is
// the same installation.
TEST_F(DesktopInstall, OnlyAReceiptOfAnotherInstallationCleansTheUserData) {
  const ToolkitBuild build = this_toolkit_build();
  const std::string image_path = sandbox.path("opt/Quillmesh-Tray.AppImage");
  const auto place_image = [&](const std::string& content) {
    // Removing the file first creates a new one instead of rewriting the old one in place, as an
    // installer's replacement does.
    fs::remove(image_path);
    ::chmod(sandbox.write("opt/Quillmesh-Tray.AppImage", content).c_str(), 0755);
  };
  // This records whatever image stands at the path at that moment, so it must run after APPIMAGE
  // is set and the image is placed. It overwrites the foreign receipt.
  const auto receipt_of_current = [&] {
    const auto identity = resolve_desktop_install_identity();
    EXPECT_TRUE(identity) << identity.error();
    EXPECT_TRUE(write_desktop_install_receipt(*identity));
  };
  // Only the checksum and the version vary; the other fields describe the image in the sandbox.
  // The two lead to different ends: a wrong checksum means another installation and a cleaning, a
  // wrong version stops prepare with an error.
  const auto owned_provenance = [&](const std::string& sha, const std::string& version) {
    sandbox.write("home/.quillmesh/tray/install.provenance",
                  "{\n\"schema\": 2,\n\"version\": \"" + version +
                      "\",\n\"os\": \"linux\",\n\"arch\": \"x86_64\",\n\"format\": \"appimage\",\n"
                      "\"asset_kind\": \"appimage\",\n\"sha256\": \"" +
                      sha + "\",\n\"root\": \"" + sandbox.path("opt") +
                      "\",\n\"files\": \"Quillmesh-Tray.AppImage\",\n\"executable\": \"" + image_path +
                      "\",\n\"build_sha\": \"" + build.build_sha + "\"\n}\n");
  };
  const std::string content = "an AppImage of this build";
  const std::string content_sha = sha256_hex(content);
  const struct {
    std::string name;
    std::function<void()> arrange;
    bool preserved;
    // A refused case ends in an error, yet it keeps the data and takes no lock, so it counts as
    // kept in the checks below.
    bool refused = false;
  } cases[] = {
      {"no receipt at all (signed in before the first start)",
       [&] { fs::remove(sandbox.path("home/.quillmesh/desktop-install-receipt.json")); }, true},
      {"an unreadable receipt", [&] { sandbox.write("home/.quillmesh/desktop-install-receipt.json", "{\"sch"); }, true},
      {"the same program rewritten by an installer (new inode and change time)",
       [&] {
         // The receipt comes first and the replacement second, so the receipt describes a file
         // that is no longer there. The content is the same, and that is enough to keep the data.
         receipt_of_current();
         place_image(content);
       },
       true},
      {"a receipt of the earlier fingerprint form, file unchanged",
       [&] {
         // The identity here is the bare source fingerprint of the image, and the receipt has no
         // install location.
         sandbox.write("home/.quillmesh/desktop-install-receipt.json",
                       "{\"schema\":1,\"owner\":\"linux-appimage\",\"install_identity\":" +
                           json::quote(desktop_install_source(image_path).value()) + "}");
       },
       true},
      {"a new release placed by this toolkit's installer", [&] { owned_provenance(content_sha, build.version); }, true},
      {"the installer's record of other content", [&] { owned_provenance(sha256_hex("other"), build.version); }, false},
      {"the installer's record of another version", [&] { owned_provenance(content_sha, "0.0.1"); }, false, true},
      {"the receipt of another installation", [] {}, false},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty state directory, since a receipt, provenance or lock of the
    // previous one would change the result.
    fs::remove_all(state);
    place_image(content);
    sandbox.set_env("APPIMAGE", image_path);
    // The environment's entry in Claude's file is Quillmesh's: on its origin,
    // in a tool the recorded choice names.
    user_data = sandbox.write("home/.quillmesh/envs/work/manifest.json", "{\"url\":\"https://qm.example/mcp\"}\n");
    sandbox.write("home/.quillmesh/client-choice.json", "{\"schema\":1,\"clients\":\"claude\"}\n");
    const std::string entry =
        sandbox.write("home/.claude.json", "{\"mcpServers\":{\"quill-mesh\":{\"url\":\"https://qm.example/mcp\"}}}\n");
    // The foreign receipt is written before the case arranges its own facts, so a case can delete
    // or overwrite it. A case that leaves it alone gets a cleaning unless its provenance says
    // otherwise.
    leftover_receipt("home/.quillmesh");
    c.arrange();
    const json::Object out = answer(prepare());
    const bool kept = c.preserved || c.refused;
    if (c.refused) {
      ASSERT_TRUE(out.find("error")) << c.name;
      EXPECT_EQ(out.find("error")->find("message")->as_string(),
                "current managed Linux tray provenance does not match the running native install");
    } else {
      ASSERT_TRUE(out.find("fresh")) << c.name;
      EXPECT_EQ(out.find("fresh")->as_bool(), !c.preserved) << c.name;
    }
    EXPECT_EQ(fs::exists(user_data), kept) << c.name;
    // Claude's file lies outside the state directory, so this shows that a cleaning also takes
    // Quillmesh's entry out of the tool's configuration.
    EXPECT_EQ(sandbox.read("home/.claude.json").find("quill-mesh") != std::string::npos, kept) << c.name;
    EXPECT_EQ(locked(), !kept) << c.name;
    if (locked()) {
      ASSERT_EQ(cmd_installation({"abort-desktop-install"}).exit_code, 0);
    }
    if (c.preserved) {
      // Completion records the running install, so the next start matches.
      ASSERT_EQ(cmd_installation({"complete-desktop-install", "--json"}).exit_code, 0) << c.name;
      // The installer's record is removed and the image replaced once more, so the receipt from
      // completion has to recognise the same content by itself.
      fs::remove(sandbox.path("home/.quillmesh/tray/install.provenance"));
      place_image(content);
      EXPECT_FALSE(answer(prepare()).find("fresh")->as_bool()) << c.name;
    }
  }
}

// Identity comes from APPIMAGE when it is set and otherwise from the generation file. The two bad
// image values are an absolute path with a foreign file name and a bare name without a directory;
// the bad generations have a short tail and an underscore for the hyphen.
TEST_F(DesktopInstall, IdentityRules) {
  const struct {
    std::optional<std::string> appimage;
    std::string generation;
    std::string error;
  } cases[] = {
      {sandbox.path("Other-x86_64.AppImage"), std::string(kGenA), "the APPIMAGE desktop install source is invalid"},
      {std::string("Quillmesh-Tray.AppImage"), std::string(kGenA), "the APPIMAGE desktop install source is invalid"},
      {std::nullopt, "gen-aaaaaaaaaaa", "the Linux install generation is invalid"},
      {std::nullopt, "gen_aaaaaaaaaaaaaaaa", "the Linux install generation is invalid"},
      {std::nullopt, std::string(kGenA) + "\n", ""},
  };
  for (const auto& c : cases) {
    // Without a value the variable is unset and the generation file is read. The first two cases
    // carry a valid generation, so their error can come only from APPIMAGE.
    sandbox.set_env("APPIMAGE", c.appimage);
    sandbox.write("sys/install-generation", c.generation);
    const auto identity = resolve_desktop_install_identity();
    EXPECT_EQ(identity ? std::string() : identity.error(), c.error) << c.generation;
  }
  // Replacing the AppImage file changes its identity.
  const std::string image = sandbox.write("Quillmesh-Tray-x86_64.AppImage", "one");
  sandbox.set_env("APPIMAGE", image);
  const auto first = resolve_desktop_install_identity();
  ASSERT_TRUE(first) << first.error();
  fs::remove(image);
  sandbox.write("Quillmesh-Tray-x86_64.AppImage", "two");
  const auto second = resolve_desktop_install_identity();
  ASSERT_TRUE(second);
  // The path and the file name are the same both times, so the difference comes from the file
  // itself.
  EXPECT_NE(first->install_identity, second->install_identity);
  // A receipt without a location still matches.
  EXPECT_TRUE(receipt_matches_identity({1, "linux-appimage", second->install_identity, std::nullopt}, *second));
  // A matching identity is not enough: the owner must match too, and a location, where the receipt
  // has one, must be equal.
  EXPECT_FALSE(receipt_matches_identity({1, "linux-deb", second->install_identity, std::nullopt}, *second));
  EXPECT_FALSE(receipt_matches_identity({1, "linux-appimage", second->install_identity, "/elsewhere"}, *second));
}

// The whole transaction through the built program, as the tray runs it: while
// the lock is held only the transaction's own steps pass the command gate.
class E2eDesktopInstall : public DesktopInstall {
 protected:
  void TearDown() override {
    // The check matters because kill with pid -1 signals every process the user may signal. The
    // code runs even after a failed assertion, so the sleeping process does not outlive its test,
    // and waitpid reaps it.
    if (tray > 0) {
      ::kill(tray, SIGKILL);
      ::waitpid(tray, nullptr, 0);
    }
  }
  qm::testing::RunResult run(std::vector<std::string> words) {
    qm::testing::RunSpec spec;
    spec.argv = {QM_CLI_PROGRAM};
    spec.argv.insert(spec.argv.end(), words.begin(), words.end());
    // This replaces the pid that the fixture set, so a test must start its tray before the first
    // run; until then the value would be -1.
    spec.env["QM_DESKTOP_INSTALL_OWNER_PID"] = std::to_string(tray);
    spec.deadline = std::chrono::milliseconds(30000);
    return qm::testing::run(spec);
  }
  pid_t tray = -1;
};

TEST_F(E2eDesktopInstall, TheLockHoldsOtherCommandsUntilCompletion) {
  // A sleeping process plays the tray. Each command runs in a process of its own and ends, so the
  // lock needs an owner that lives through all of them; 120 seconds leaves ample time.
  auto started = start_process({.program = "/bin/sleep", .args = {"120"}});
  ASSERT_TRUE(started);
  tray = *started;
  auto r = run({"installation", "prepare-desktop-install", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"fresh\": true"), std::string::npos) << r.out;
  EXPECT_FALSE(fs::exists(user_data));
  // An unrelated command is turned away while the transaction is open. The same command succeeds
  // after completion, so the lock was the cause.
  EXPECT_EQ(run({"version"}).exit_code, 1);
  r = run({"installation", "complete-desktop-install", "--finish-transaction", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_FALSE(locked());
  EXPECT_EQ(run({"version"}).exit_code, 0);
  r = run({"installation", "prepare-desktop-install"});
  EXPECT_EQ(r.out, "Existing desktop install data was preserved.\n");
}

// A tray whose state directory is not the default one, as the tray runs the
// transaction: its own first start keeps the state; a receipt of another
// installation is refused with an error and a status the tray can report,
// nothing removed, no lock left, and the way out it names works.
TEST_F(E2eDesktopInstall, AStateDirectoryElsewhereIsKeptOrRefusedClearly) {
  auto started = start_process({.program = "/bin/sleep", .args = {"120"}});
  ASSERT_TRUE(started);
  tray = *started;
  const std::string custom = sandbox.path("custom-state");
  // The directory has no receipt of its own, and the foreign one in the default directory no
  // longer counts. This is a first start with data already present, which is kept.
  sandbox.set_env("QM_STATE_DIR", custom);
  const std::string mine = sandbox.write("custom-state/envs/work/manifest.json", "{\"url\":\"https://x\"}\n");

  auto r = run({"installation", "prepare-desktop-install", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer) << r.out;
  EXPECT_FALSE(answer->find("fresh")->as_bool());
  // Prepare kept the data and took no lock, so there is no transaction to finish. Completion only
  // writes the receipt that the next prepare recognises.
  ASSERT_EQ(run({"installation", "complete-desktop-install", "--json"}).exit_code, 0);
  ASSERT_TRUE(fs::exists(custom + "/desktop-install-receipt.json"));
  EXPECT_EQ(run({"installation", "prepare-desktop-install"}).out, "Existing desktop install data was preserved.\n");

  // This overwrites the receipt just written, so the same directory now seems to belong to another
  // installation.
  leftover_receipt("custom-state");
  r = run({"installation", "prepare-desktop-install", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  answer = json::parse(r.out);
  ASSERT_TRUE(answer && answer->find("error")) << r.out << r.err;
  EXPECT_EQ(answer->find("error")->find("code")->as_string(), "desktop_install_preflight_failed");
  // The status is repeated inside the JSON, so a caller that has only the text can still report
  // it.
  EXPECT_EQ(answer->find("error")->find("exit_code")->to_u64(), std::optional<std::uint64_t>(1));
  const std::string message(answer->find("error")->find("message")->as_string());
  EXPECT_TRUE(message.starts_with("refusing unsafe residual-state target " + custom)) << message;
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(locked());
  EXPECT_EQ(run({"version"}).exit_code, 0);

  // The first way out from the error message: without the foreign receipt the state counts as the
  // running installation's, and prepare succeeds with the data in place.
  fs::remove(custom + "/desktop-install-receipt.json");
  r = run({"installation", "prepare-desktop-install", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(mine));
}

}  // namespace
}  // namespace qm::cli
