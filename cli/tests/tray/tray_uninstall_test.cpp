// `tray uninstall` against a sandboxed managed layout.
#include "cli/commands/tray/tray_uninstall.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "cli/tests/live_run.hpp"
#include "core/base/process/process.hpp"
#include "core/release/install_ownership.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

namespace fs = std::filesystem;

class TrayUninstall : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_TRAY_OPT_DIR", opt());
    sandbox.set_env("QM_TRAY_APPS_DIR", apps());
    sandbox.set_env("QM_TRAY_ICONS_DIR", icons());
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    sandbox.set_env("QM_QUIET", std::nullopt);
    sandbox.set_env("QM_DRY_RUN", std::nullopt);
    sandbox.set_env("PATH", std::string("/nonexistent"));
  }
  std::string opt() { return sandbox.path("opt/quillmesh-tray"); }
  std::string apps() { return sandbox.path("apps"); }
  std::string icons() { return sandbox.path("icons"); }
  std::string provenance_path() { return sandbox.state_dir() + "/tray/install.provenance"; }

  // An AppImage install with its toolkit and desktop entry on disk, and
  // the icons its image carried when `icon_sizes` names any.
  TrayProvenance appimage_install(const std::vector<std::string>& icon_sizes = {}) {
    sandbox.write("opt/quillmesh-tray/Quillmesh-Tray.AppImage", "img");
    sandbox.write("opt/quillmesh-tray/quillmesh", "toolkit");
    sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\n");
    TrayProvenance record;
    for (const auto& size : icon_sizes) {
      const std::string icon = sandbox.write("icons/hicolor/" + size + "/apps/quillmesh-tray.png", "png");
      record.icons += (record.icons.empty() ? "" : ";") + icon;
    }
    record.version = "1.0.0";
    record.os = "linux";
    record.format = "appimage";
    record.root = opt();
    record.files = "Quillmesh-Tray.AppImage;quillmesh";
    record.desktop_entry = apps() + "/quillmesh-tray.desktop";
    save(record);
    return record;
  }
  void save(const TrayProvenance& record) {
    sandbox.write("state/tray/install.provenance", render_tray_provenance(record));
  }
  std::string bin() { return sandbox.home() + "/.local/bin"; }
  // The command line's owner record, as a managed install writes it.
  void store_owner_record(const std::string& version, const std::string& executable, const std::string& root) {
    InstallationRecord owner;
    owner.owner = InstallOwner::LinuxAppimage;
    owner.channel = "stable";
    owner.version = version;
    owner.build_sha = "0123456789abcdef0123456789abcdef01234567";
    owner.executable_path = executable;
    owner.install_root = root;
    ASSERT_TRUE(store_installation_record(sandbox.state_dir() + "/installation.json", owner, 0700, 0600, false));
  }
  std::string config() { return sandbox.path("config"); }
  // What xdg-mime wrote, beside the user's own defaults.
  static constexpr std::string_view kMimeapps =
      "[Default Applications]\n"
      "x-scheme-handler/quillmesh=quillmesh-tray.desktop\n"
      "text/plain=my-editor.desktop\n"
      "x-scheme-handler/quillmesh-v2=quillmesh-tray.desktop\n"
      "x-scheme-handler/quillmesh-v3=other.desktop;quillmesh-tray.desktop;\n"
      "\n[Added Associations]\n"
      "x-scheme-handler/quillmesh=quillmesh-tray.desktop;\n"
      "image/png=viewer.desktop;\n";
  static constexpr std::string_view kMimeappsWithoutOurs =
      "[Default Applications]\n"
      "text/plain=my-editor.desktop\n"
      "x-scheme-handler/quillmesh-v3=other.desktop;\n"
      "\n[Added Associations]\n"
      "image/png=viewer.desktop;\n";

  // A managed native install as `tray install` leaves it: the tray, its
  // toolkit and finalizer, the desktop entry, icons, scheme defaults, the
  // toolkit's owner record and command link, and the first start's receipt.
  void native_install() {
    const std::string bin = this->bin();
    const std::string config = this->config();
    sandbox.set_env("XDG_CONFIG_HOME", config);
    ::chmod(sandbox.write("opt/quillmesh-tray/quillmesh-tray", "tray").c_str(), 0755);
    ::chmod(sandbox.write("opt/quillmesh-tray/quillmesh", "toolkit").c_str(), 0755);
    ::chmod(sandbox.write("opt/quillmesh-tray/quillmesh-uninstall-finalizer", "fin").c_str(), 0755);
    sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\nX-Quillmesh-Managed=true\n");
    std::string icon_list;
    for (const char* size : {"32x32", "128x128", "256x256"}) {
      const std::string icon = sandbox.write(std::string("icons/hicolor/") + size + "/apps/quillmesh-tray.png", "png");
      icon_list += (icon_list.empty() ? "" : ";") + icon;
    }
    TrayProvenance record;
    record.version = "1.0.0";
    record.os = "linux";
    record.format = "native";
    record.asset_kind = "deb";
    record.root = opt();
    record.files = "quillmesh-tray;quillmesh;quillmesh-uninstall-finalizer";
    record.desktop_entry = apps() + "/quillmesh-tray.desktop";
    record.executable = opt() + "/quillmesh-tray";
    record.icons = icon_list;
    save(record);
    store_owner_record("1.0.0", opt() + "/quillmesh", opt());
    fs::create_directories(bin);
    fs::create_symlink(opt() + "/quillmesh", bin + "/quillmesh");
    sandbox.write("config/mimeapps.list", std::string(kMimeapps));
    // What the tray's first start recorded.
    sandbox.write("state/desktop-install-receipt.json",
                  "{\n  \"schema\": 1,\n  \"owner\": \"linux-appimage\",\n  \"install_identity\": \"v3:1:ab:1.0.0:" +
                      std::string(40, 'a') + "\",\n  \"install_location\": \"" + opt() + "\"\n}\n");
  }
};

TEST_F(TrayUninstall, UnknownFlagAndNothingInstalled) {
  CommandOutput out = cmd_tray_uninstall({"--force"}, false);
  EXPECT_EQ(out.exit_code, 2);
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(out.stderr_text, "error: unknown flag for tray uninstall: --force\n");
  for (int i = 0; i < 2; ++i) {
    out = cmd_tray_uninstall({}, false);
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_EQ(out.stdout_text,
              "Uninstalling the Quillmesh tray app\n  ok   tray app is not installed (no provenance record) — nothing "
              "to remove\n");
  }
}

TEST_F(TrayUninstall, UntrustedRecoveryRecordIsDeletedButNothingItNamesIsTouched) {
  const std::string victim = sandbox.write("home/notes.txt", "mine");
  sandbox.write("state/tray/unrecovered.paths", victim + "\n");
  const CommandOutput out = cmd_tray_uninstall({}, false);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.stderr_text.find("ignoring the tray recovery record: it names a path this installer never writes (" +
                                 victim + ")"),
            std::string::npos)
      << out.stderr_text;
  EXPECT_TRUE(fs::exists(victim));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/tray/unrecovered.paths"));
}

TEST_F(TrayUninstall, StrandedFilesOfAnInterruptedInstall) {
  const std::string left = sandbox.write("opt/quillmesh-tray/quillmesh-tray", "x");
  sandbox.write("state/tray/unrecovered.paths", "\r\n" + left + "\r\n");
  CommandOutput out = cmd_tray_uninstall({"--dry-run"}, false);
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_NE(out.stdout_text.find("  [dry-run] would remove " + left + "\n"), std::string::npos) << out.stdout_text;
  EXPECT_TRUE(fs::exists(left));
  out = cmd_tray_uninstall({}, false);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  removed " + left + "\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/tray"));
}

TEST_F(TrayUninstall, DryRunListsTheProvenanceLastAndChangesNothing) {
  appimage_install();
  const CommandOutput out = cmd_tray_uninstall({}, true);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(out.stdout_text,
            "Uninstalling the Quillmesh tray app\n"
            "  [dry-run] would remove the provenance-listed files under " +
                opt() +
                "\n"
                "  [dry-run] would remove " +
                apps() +
                "/quillmesh-tray.desktop\n"
                "  [dry-run] would remove the folders the install made once they are empty\n"
                "  [dry-run] would remove " +
                provenance_path() +
                "\n"
                "Dry run complete — no changes were made.\n");
  EXPECT_TRUE(fs::exists(opt() + "/quillmesh"));
}

TEST_F(TrayUninstall, RemovesTheInstallAndItsMatchingOwnerRecordAndLink) {
  appimage_install();
  store_owner_record("0.5.92", opt() + "/quillmesh", opt());
  fs::create_directories(sandbox.home() + "/.local/bin");
  fs::create_symlink(opt() + "/quillmesh", sandbox.home() + "/.local/bin/quillmesh");
  const CommandOutput out = cmd_tray_uninstall({}, false);
  EXPECT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_TRUE(out.stdout_text.ends_with("  ok   tray app removed (app + desktop entry + provenance)\n"));
  for (const std::string& gone :
       {opt(), apps() + "/quillmesh-tray.desktop", provenance_path(), sandbox.state_dir() + "/installation.json",
        sandbox.home() + "/.local/bin/quillmesh"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
}

// An AppImage install records the icons its image carried: it is the
// installer's own, and its removal takes them with the rest.
TEST_F(TrayUninstall, AnAppImageInstallWithIconsIsOwnedAndRemovedWhole) {
  appimage_install({"32x32", "128x128", "256x256"});
  ASSERT_TRUE(installed_provenance_matches_layout(*current_tray_layout()));
  CommandOutput out = cmd_tray_uninstall({}, true);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  [dry-run] would remove the tray icons under " + icons() + "\n"), std::string::npos)
      << out.stdout_text;
  out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const std::string& gone :
       {opt(), apps() + "/quillmesh-tray.desktop", icons() + "/hicolor/32x32/apps/quillmesh-tray.png",
        icons() + "/hicolor/256x256/apps/quillmesh-tray.png", provenance_path()}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
}

// The native install registers its toolkit the same way as the AppImage,
// so its removal takes the command link and the owner record too (no
// dangling ~/.local/bin/quillmesh), drops the URL-scheme defaults naming the
// removed entry from mimeapps.list and leaves no empty folder of ours; the
// dry run names each of these first.
TEST_F(TrayUninstall, NativeRemovalLeavesNoLinkOwnerRecordSchemeDefaultOrEmptyFolder) {
  const std::string bin = this->bin();
  const std::string config = this->config();
  const std::string mimeapps(kMimeapps);
  native_install();
  CommandOutput out = cmd_tray_uninstall({}, true);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const std::string& line : std::vector<std::string>{
           "[dry-run] would remove the provenance-listed files under " + opt(),
           "[dry-run] would remove " + apps() + "/quillmesh-tray.desktop",
           "[dry-run] would remove the tray icons under " + icons(),
           "[dry-run] would remove the command link " + bin + "/quillmesh",
           "[dry-run] would remove the installation owner record " + sandbox.state_dir() + "/installation.json",
           "[dry-run] would remove the desktop install receipt " + sandbox.state_dir() +
               "/desktop-install-receipt.json",
           "[dry-run] would remove the quillmesh-tray.desktop URL-scheme defaults from " + config + "/mimeapps.list",
           "[dry-run] would remove the folders the install made once they are empty",
           "[dry-run] would remove " + provenance_path()}) {
    EXPECT_NE(out.stdout_text.find("  " + line + "\n"), std::string::npos) << line << "\n" << out.stdout_text;
  }
  EXPECT_EQ(sandbox.read("config/mimeapps.list"), mimeapps);
  EXPECT_TRUE(fs::exists(fs::symlink_status(bin + "/quillmesh")));

  out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const std::string& gone : std::vector<std::string>{
           sandbox.path("opt"), apps() + "/quillmesh-tray.desktop", icons() + "/hicolor/32x32", provenance_path(),
           sandbox.state_dir() + "/installation.json", sandbox.state_dir() + "/desktop-install-receipt.json", bin}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(sandbox.read("config/mimeapps.list"), kMimeappsWithoutOurs);
}

// The automatic updates the tray's first start set up go with the command
// they update; when the removal keeps the toolkit they stay.
TEST_F(TrayUninstall, TheAutomaticUpdateSettingsGoWithTheCommand) {
  const std::string consent = sandbox.state_dir() + "/autoupdate.json";
  const std::string settings = R"({"schema":2,"toolkit":"true","toolkit_recorded":"true"})";
  native_install();
  sandbox.write("state/autoupdate.json", settings);
  CommandOutput out = cmd_tray_uninstall({}, true);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("  [dry-run] would remove the automatic-update settings " + consent +
                                 " and their schedule\n"),
            std::string::npos)
      << out.stdout_text;
  EXPECT_TRUE(fs::exists(consent));
  out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("removed the automatic-update settings " + consent + "\n"), std::string::npos)
      << out.stdout_text;
  EXPECT_FALSE(fs::exists(consent));

  // An install whose record lists no toolkit leaves the command, and its settings.
  TrayProvenance record = appimage_install();
  record.files = "Quillmesh-Tray.AppImage";
  save(record);
  sandbox.write("state/autoupdate.json", settings);
  out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_EQ(sandbox.read("state/autoupdate.json"), settings);
}

// What the install created (its record's `created` list) goes once nothing
// else is in it; what was there before, or holds a user's or another
// program's entry, stays; a record from an installer that kept no such list
// claims nothing beyond its files.
TEST_F(TrayUninstall, WhatTheInstallCreatedGoesOnlyWhenNothingElseIsInIt) {
  // mimeapps.list as xdg-mime writes it for the tray alone.
  const std::string ours =
      "[Default Applications]\nx-scheme-handler/quillmesh=quillmesh-tray.desktop\n"
      "x-scheme-handler/quillmesh-v2=quillmesh-tray.desktop\n";
  const std::string users = ours + "text/plain=my-editor.desktop\n";
  const std::string users_group = ours + "\n[Added Associations]\nimage/png=viewer.desktop;\n";
  struct Case {
    const char* name;
    bool claims_desktop_files;  // the record lists mimeapps.list and the two caches
    bool claims_folders;        // ... and the folders of the applications and icons
    std::string mimeapps;       // its text before the removal
    bool user_entry_in_apps;    // a user's own desktop entry beside ours
    bool mimeapps_gone, apps_gone, hicolor_gone;
  };
  const Case cases[] = {
      {"created by us, now empty", true, true, ours, false, true, true, true},
      {"folders there before the install", true, false, ours, false, true, false, false},
      {"mimeapps.list there before the install", false, true, ours, false, false, false, false},
      {"a user's default in mimeapps.list", true, true, users, false, false, true, true},
      {"a user's group with entries", true, true, users_group, false, false, true, true},
      {"a user's desktop entry beside ours", true, true, ours, true, true, false, true},
      {"a record without the list", false, false, ours, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(sandbox.path("apps"));
    fs::remove_all(sandbox.path("icons"));
    fs::remove_all(sandbox.path("config"));
    native_install();
    sandbox.write("config/mimeapps.list", c.mimeapps);
    sandbox.write("apps/mimeinfo.cache", "[MIME Cache]\nx-scheme-handler/quillmesh=quillmesh-tray.desktop;\n");
    sandbox.write("icons/hicolor/icon-theme.cache", "cache");
    if (c.user_entry_in_apps) sandbox.write("apps/editor.desktop", "[Desktop Entry]\nName=Editor\n");
    auto record = parse_tray_provenance(sandbox.read("state/tray/install.provenance"));
    std::vector<std::string> claims;
    if (c.claims_desktop_files) {
      claims = {config() + "/mimeapps.list", apps() + "/mimeinfo.cache", icons() + "/hicolor/icon-theme.cache"};
    }
    if (c.claims_folders) {
      for (const std::string& dir :
           {apps(), icons(), icons() + "/hicolor", icons() + "/hicolor/32x32", icons() + "/hicolor/32x32/apps"}) {
        claims.push_back(dir);
      }
    }
    for (const auto& claim : claims) record.created += (record.created.empty() ? "" : ";") + claim;
    save(record);

    const CommandOutput dry = cmd_tray_uninstall({}, true);
    ASSERT_EQ(dry.exit_code, 0) << dry.stderr_text;
    for (const auto& claim : claims) {
      EXPECT_NE(dry.stdout_text.find("[dry-run] would remove " + claim + ", which the install created"),
                std::string::npos)
          << claim << "\n"
          << dry.stdout_text;
    }
    const CommandOutput out = cmd_tray_uninstall({}, false);
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    EXPECT_EQ(!fs::exists(config() + "/mimeapps.list"), c.mimeapps_gone);
    EXPECT_EQ(!fs::exists(apps()), c.apps_gone);
    EXPECT_EQ(!fs::exists(icons() + "/hicolor"), c.hicolor_gone);
    EXPECT_EQ(!fs::exists(icons()), c.hicolor_gone && c.claims_folders);
    // What stays keeps everything that is not ours.
    if (!c.mimeapps_gone) {
      EXPECT_EQ(sandbox.read("config/mimeapps.list").find("quillmesh-tray.desktop"), std::string::npos);
      EXPECT_NE(sandbox.read("config/mimeapps.list").find("[Default Applications]"), std::string::npos);
    }
    if (c.user_entry_in_apps) {
      EXPECT_EQ(sandbox.read("apps/editor.desktop"), "[Desktop Entry]\nName=Editor\n");
      EXPECT_TRUE(fs::exists(apps() + "/mimeinfo.cache"));
    }
    EXPECT_TRUE(fs::exists(config()));  // never claimed: it was there before
  }
}

// Run by the window's uninstall (inside its transaction), the removal leaves
// what the still running tray is started from: the program files, the
// command link, the owner record and the provenance that proves them ours.
// The finalizer removes them once the tray has exited; a tray that never
// exits can be relaunched and the uninstall run again.
TEST_F(TrayUninstall, InsideTheUninstallTransactionTheProgramStaysForTheFinalizer) {
  native_install();
  // The transaction is the one whose lock the window's uninstall holds.
  const std::string transaction(64, 'a');
  sandbox.set_env("TMPDIR", sandbox.path("tmp"));
  sandbox.write("tmp/" + uninstall_lock_path().substr(sandbox.path("tmp").size() + 1),
                "{\"schema\":2,\"pid\":" + std::to_string(::getpid()) + ",\"transaction_id\":\"" + transaction + "\"}");
  sandbox.set_env("QM_UNINSTALL_TRANSACTION_ID", transaction);
  const CommandOutput out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const std::string& kept : std::vector<std::string>{
           opt() + "/quillmesh-tray", opt() + "/quillmesh", opt() + "/quillmesh-uninstall-finalizer", provenance_path(),
           sandbox.state_dir() + "/installation.json", bin() + "/quillmesh"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_EQ(fs::read_symlink(bin() + "/quillmesh"), opt() + "/quillmesh");
  for (const std::string& gone :
       std::vector<std::string>{apps() + "/quillmesh-tray.desktop", icons() + "/hicolor/32x32"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(sandbox.read("config/mimeapps.list"), kMimeappsWithoutOurs);

  // The same without a provenance record: the installer's program files at
  // their fixed paths stay too.
  fs::remove(provenance_path());
  sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\nX-Quillmesh-Managed=true\n");
  const CommandOutput stranded = cmd_tray_uninstall({}, false);
  ASSERT_EQ(stranded.exit_code, 0) << stranded.stderr_text;
  EXPECT_TRUE(fs::exists(opt() + "/quillmesh-tray"));
  EXPECT_TRUE(fs::exists(opt() + "/quillmesh"));
  EXPECT_FALSE(fs::exists(apps() + "/quillmesh-tray.desktop"));

  // A transaction id without its lock is no transaction: everything goes.
  sandbox.set_env("QM_UNINSTALL_TRANSACTION_ID", std::string(64, 'b'));
  const CommandOutput stray = cmd_tray_uninstall({}, false);
  ASSERT_EQ(stray.exit_code, 0) << stray.stderr_text;
  EXPECT_FALSE(fs::exists(opt() + "/quillmesh-tray"));
}

// With its record lost (deleted, or an install killed before it wrote one),
// the installer's own files at their fixed paths are still removable, so a
// later install is no longer refused; files of the user's stay.
TEST_F(TrayUninstall, WithoutARecordTheInstallersFilesAtTheirFixedPathsGo) {
  const std::string tray = sandbox.write("opt/quillmesh-tray/quillmesh-tray", "tray");
  const std::string toolkit = sandbox.write("opt/quillmesh-tray/quillmesh", "toolkit");
  const std::string entry = sandbox.write("apps/quillmesh-tray.desktop", "[Desktop Entry]\nX-Quillmesh-Managed=true\n");
  const std::string icon = sandbox.write("icons/hicolor/128x128/apps/quillmesh-tray.png", "png");
  const std::string mine = sandbox.write("opt/quillmesh-tray/notes.txt", "mine");
  const std::string foreign_entry = sandbox.write("apps/other.desktop", "[Desktop Entry]\n");
  // The desktop database's cache, as update-desktop-database wrote it.
  sandbox.write("apps/mimeinfo.cache",
                "[MIME Cache]\n"
                "text/plain=other.desktop;\n"
                "x-scheme-handler/quillmesh=quillmesh-tray.desktop;\n"
                "x-scheme-handler/quillmesh-v2=other.desktop;quillmesh-tray.desktop;\n");
  CommandOutput out = cmd_tray_uninstall({}, true);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const auto& path : {tray, toolkit, entry, icon}) {
    EXPECT_NE(out.stdout_text.find("  [dry-run] would remove " + path + "\n"), std::string::npos) << out.stdout_text;
  }
  EXPECT_EQ(out.stdout_text.find(mine), std::string::npos);
  EXPECT_TRUE(fs::exists(tray));
  out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const auto& path : {tray, toolkit, entry, icon}) EXPECT_FALSE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(foreign_entry));
  // The cache names no removed entry; another program's mappings stay.
  EXPECT_EQ(sandbox.read("apps/mimeinfo.cache"),
            "[MIME Cache]\ntext/plain=other.desktop;\nx-scheme-handler/quillmesh-v2=other.desktop;\n");
}

// The owner record goes only when it registers the removed toolkit: one of
// another root stays. The command link to the removed toolkit goes either
// way, since it would dangle.
TEST_F(TrayUninstall, OwnerRecordOfAnotherRootStays) {
  const std::string link = sandbox.home() + "/.local/bin/quillmesh";
  for (const bool with_record : {true, false}) {
    fs::remove(sandbox.state_dir() + "/installation.json");
    appimage_install();
    if (with_record) {
      store_owner_record("0.5.92", sandbox.write("other/quillmesh", "x"), sandbox.path("other"));
    }
    fs::create_directories(sandbox.home() + "/.local/bin");
    fs::remove(link);
    fs::create_symlink(opt() + "/quillmesh", link);
    const CommandOutput dry = cmd_tray_uninstall({}, true);
    EXPECT_NE(dry.stdout_text.find("would remove the command link " + link), std::string::npos) << dry.stdout_text;
    EXPECT_EQ(dry.stdout_text.find("owner record"), std::string::npos) << dry.stdout_text;
    EXPECT_EQ(cmd_tray_uninstall({}, false).exit_code, 0);
    EXPECT_EQ(fs::exists(sandbox.state_dir() + "/installation.json"), with_record);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << with_record;
  }
}

TEST_F(TrayUninstall, FileReplacedByADirectoryKeepsTheProvenance) {
  appimage_install();
  fs::remove(opt() + "/quillmesh");
  sandbox.write("opt/quillmesh-tray/quillmesh/inner", "x");
  const CommandOutput out = cmd_tray_uninstall({}, false);
  EXPECT_EQ(out.exit_code, 1);
  // The record no longer fits the layout once a listed file is a directory,
  // so nothing at all is removed and the provenance stays.
  EXPECT_NE(out.stderr_text.find("refusing to remove anything"), std::string::npos) << out.stderr_text;
  EXPECT_TRUE(fs::exists(provenance_path()));
  EXPECT_TRUE(fs::exists(opt() + "/quillmesh/inner"));

  // A path of the recovery record that became a directory is refused before
  // anything goes: the install stays whole, with its provenance and record.
  fs::remove_all(opt() + "/quillmesh");
  sandbox.write("opt/quillmesh-tray/quillmesh", "toolkit");
  const std::string stuck = opt() + "/quillmesh-uninstall-finalizer";
  sandbox.write("opt/quillmesh-tray/quillmesh-uninstall-finalizer/inner", "x");
  sandbox.write("state/tray/unrecovered.paths", stuck + "\n");
  const CommandOutput second = cmd_tray_uninstall({}, false);
  EXPECT_EQ(second.exit_code, 1) << second.stdout_text << second.stderr_text;
  EXPECT_EQ(second.stderr_text,
            "error: recovery record names a path with an unsafe ancestor — refusing to remove it: " + stuck + "\n");
  EXPECT_TRUE(fs::exists(provenance_path()));
  EXPECT_TRUE(fs::exists(opt() + "/quillmesh"));
  EXPECT_TRUE(fs::exists(opt() + "/Quillmesh-Tray.AppImage"));
  EXPECT_TRUE(fs::exists(apps() + "/quillmesh-tray.desktop"));
  EXPECT_TRUE(fs::exists(stuck + "/inner"));
  EXPECT_TRUE(fs::exists(sandbox.state_dir() + "/tray/unrecovered.paths"));
}

TEST_F(TrayUninstall, ForeignDesktopEntryIsRefusedBeforeAnyRemoval) {
  TrayProvenance record = appimage_install();
  record.desktop_entry = sandbox.home() + "/.local/share/applications/other.desktop";
  save(record);
  const CommandOutput out = cmd_tray_uninstall({}, false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_EQ(out.stderr_text,
            "error: tray provenance does not match installer-owned paths (root/files/desktop entry) — refusing to "
            "remove anything.\nerror:   inspect " +
                provenance_path() +
                " and remove the install manually if it is stale.\nerror:   if the record is damaged, delete it and "
                "run 'quillmesh tray uninstall' again: it then removes only the installer's own files at their fixed "
                "paths.\n");
  EXPECT_TRUE(fs::exists(opt() + "/Quillmesh-Tray.AppImage"));
  // Following that advice removes the install.
  std::filesystem::remove(provenance_path());
  EXPECT_EQ(cmd_tray_uninstall({}, false).exit_code, 0);
  EXPECT_FALSE(fs::exists(opt() + "/Quillmesh-Tray.AppImage"));
}

// The shell profile as the tray's first start leaves it, and what each case
// must look like after the removal (nothing: the file goes).
struct ProfileCase {
  const char* name;
  std::optional<std::string> before_block;  // the user's own text; none: the block made the file
  std::optional<std::string> after;
};

std::string path_block(const std::string& bin) {
  return "# Added by Quillmesh devkit - put quillmesh on PATH\nexport PATH=\"" + bin + ":$PATH\"\n";
}

TEST_F(TrayUninstall, ThePathBlockGoesWithTheLinkAndAProfileOnlyTheBlockMadeGoesWhole) {
  const std::vector<ProfileCase> cases = {
      {"made by the block", std::nullopt, std::nullopt},
      {"the user's profile", std::string("alias ll='ls -l'\n"), std::string("alias ll='ls -l'\n")},
      {"the user's profile without a last line feed", std::string("set -o vi"), std::string("set -o vi\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    native_install();
    const std::string bashrc = sandbox.home() + "/.bashrc";
    std::string text = c.before_block.value_or("");
    if (c.before_block) text += (text.ends_with('\n') ? "\n" : "\n\n");
    sandbox.write("home/.bashrc", text + path_block(bin()));
    const CommandOutput dry = cmd_tray_uninstall({}, true);
    ASSERT_EQ(dry.exit_code, 0) << dry.stderr_text;
    const std::string named = c.after ? "would remove the Quillmesh PATH block from " + bashrc
                                      : "would remove " + bashrc + ", which holds only the Quillmesh PATH block";
    EXPECT_NE(dry.stdout_text.find(named), std::string::npos) << dry.stdout_text;
    ASSERT_TRUE(fs::exists(bashrc));

    const CommandOutput out = cmd_tray_uninstall({}, false);
    ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
    if (c.after) {
      EXPECT_EQ(sandbox.read("home/.bashrc"), *c.after);
    } else {
      EXPECT_FALSE(fs::exists(bashrc));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(bin() + "/quillmesh")));
    fs::remove(bashrc);
  }
}

// A command link of someone else keeps the folder on PATH in use: the block
// that puts it there stays, and so does the link.
TEST_F(TrayUninstall, ABlockStaysWhileAnotherCommandUsesTheFolder) {
  native_install();
  fs::remove(bin() + "/quillmesh");
  fs::create_symlink(sandbox.write("elsewhere/quillmesh", "other"), bin() + "/quillmesh");
  sandbox.write("home/.bashrc", path_block(bin()));
  ASSERT_EQ(cmd_tray_uninstall({}, false).exit_code, 0);
  EXPECT_EQ(sandbox.read("home/.bashrc"), path_block(bin()));
  EXPECT_TRUE(fs::is_symlink(bin() + "/quillmesh"));
}

// With the install's record lost, what registered its toolkit goes with the
// toolkit: the owner record, the command link and the PATH block, so that
// neither a dangling command nor a record of a deleted toolkit is left.
TEST_F(TrayUninstall, WithoutARecordTheCommandOfTheFixedPathToolkitGoesToo) {
  native_install();
  fs::remove(provenance_path());
  sandbox.write("home/.bashrc", path_block(bin()));
  const std::string record = sandbox.state_dir() + "/installation.json";
  const CommandOutput dry = cmd_tray_uninstall({}, true);
  ASSERT_EQ(dry.exit_code, 0) << dry.stderr_text;
  for (const std::string& named :
       {"would remove the command link " + bin() + "/quillmesh", "would remove the installation owner record " + record,
        "would remove " + opt() + "/quillmesh\n"}) {
    EXPECT_NE(dry.stdout_text.find(named), std::string::npos) << named << "\n" << dry.stdout_text;
  }
  const CommandOutput out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  for (const std::string& gone : {bin() + "/quillmesh", record, opt() + "/quillmesh", opt() + "/quillmesh-tray",
                                  sandbox.home() + "/.bashrc", apps() + "/quillmesh-tray.desktop"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
  // The toolkit is the last file named, after the link that leads to it.
  EXPECT_LT(out.stdout_text.find("removed " + opt() + "/quillmesh-tray"),
            out.stdout_text.find("removed " + opt() + "/quillmesh\n"));
}

// A running tray is a process whose program path is the managed executable.
class TrayUninstallRunningTray : public TrayUninstall {
 protected:
  void TearDown() override {
    if (m_child > 0) {
      ::kill(m_child, SIGKILL);
      ::waitpid(m_child, nullptr, 0);
    }
    m_child = -1;
  }
  // Starts `program` (copied to the managed tray's path) with `args`.
  void start_tray(const std::string& program, const std::vector<std::string>& args) {
    const std::string tray = opt() + "/quillmesh-tray";
    fs::remove(tray);
    fs::copy_file(program, tray);
    const std::optional<pid_t> started = qm::start_process(
        qm::ProcessSpec{.program = tray, .args = args, .capture_stdout = false, .capture_stderr = false});
    ASSERT_TRUE(started);
    m_child = *started;
    ASSERT_TRUE(qm::testing::wait_until([&] {
      std::ifstream cmdline("/proc/" + std::to_string(m_child) + "/cmdline");
      std::string first;
      std::getline(cmdline, first, '\0');
      return first == tray;
    }));
  }
  pid_t m_child = -1;
};

TEST_F(TrayUninstallRunningTray, TheManagedTrayIsQuitBeforeItsFilesGoAndOneThatStaysStopsTheRemoval) {
  sandbox.set_env("QM_TRAY_QUIT_TRIES", "10");
  sandbox.set_env("QM_TRAY_QUIT_POLL", "0.05");
  native_install();
  // A tray that ignores the request to quit is never killed: nothing goes.
  start_tray("/bin/sh", {"-c", "trap '' TERM; while :; do /bin/sleep 0.05; done"});
  const std::string pid = std::to_string(m_child);
  const CommandOutput dry = cmd_tray_uninstall({}, true);
  EXPECT_NE(dry.stdout_text.find("[dry-run] would quit the running tray (pid " + pid + ") before removing its files"),
            std::string::npos)
      << dry.stdout_text;
  CommandOutput out = cmd_tray_uninstall({}, false);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_NE(out.stderr_text.find("the running tray (pid " + pid + ") did not quit, so nothing was removed"),
            std::string::npos)
      << out.stderr_text;
  for (const std::string& kept : {opt() + "/quillmesh", apps() + "/quillmesh-tray.desktop", provenance_path(),
                                  bin() + "/quillmesh", sandbox.state_dir() + "/installation.json"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
  }
  EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/tray/uninstall.journal"));
  TearDown();

  // One that quits goes first, then every file.
  start_tray("/bin/sleep", {"60"});
  out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("quit the running tray (pid " + std::to_string(m_child) + ")"), std::string::npos)
      << out.stdout_text;
  int status = 0;
  ASSERT_EQ(::waitpid(m_child, &status, 0), m_child);
  m_child = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_FALSE(fs::exists(opt()));
  EXPECT_FALSE(fs::exists(provenance_path()));
}

// A downloaded AppImage that registered itself on its first start: without
// a provenance record its registration is removed as what it is (no
// interrupted install), its running tray is quit first, and the image, the
// user's own file, stays.
TEST_F(TrayUninstallRunningTray, ASelfRegisteredAppImageIsQuitAndItsRegistrationRemoved) {
  sandbox.set_env("QM_TRAY_QUIT_TRIES", "100");
  sandbox.set_env("QM_TRAY_QUIT_POLL", "0.05");
  const std::string image = sandbox.path("home/Applications/Quillmesh-Tray-linux-x86_64.AppImage");
  fs::create_directories(fs::path(image).parent_path());
  fs::copy_file("/bin/sleep", image);
  ::chmod(sandbox.write("opt/quillmesh-tray/quillmesh", "toolkit").c_str(), 0755);
  store_owner_record("1.0.0", opt() + "/quillmesh", opt());
  fs::create_directories(bin());
  fs::create_symlink(opt() + "/quillmesh", bin() + "/quillmesh");
  sandbox.write("state/desktop-install-receipt.json",
                "{\n  \"schema\": 1,\n  \"owner\": \"linux-appimage\",\n  \"install_identity\": \"v3:1:ab:1.0.0:" +
                    std::string(40, 'a') + "\",\n  \"install_location\": \"" + image + "\"\n}\n");
  // Started from its folder by a relative name, as a user runs a download.
  const std::optional<pid_t> started =
      qm::start_process(qm::ProcessSpec{.program = "./" + fs::path(image).filename().string(),
                                        .args = {"60"},
                                        .cwd = fs::path(image).parent_path().string(),
                                        .capture_stdout = false,
                                        .capture_stderr = false});
  ASSERT_TRUE(started);
  m_child = *started;
  const std::string pid = std::to_string(m_child);
  ASSERT_TRUE(qm::testing::wait_until([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + pid + "/exe", ec) == fs::path(image);
  }));
  const CommandOutput dry = cmd_tray_uninstall({}, true);
  ASSERT_EQ(dry.exit_code, 0) << dry.stderr_text;
  EXPECT_NE(dry.stderr_text.find("no provenance record: the AppImage " + image +
                                 " registered these files when it first started:"),
            std::string::npos)
      << dry.stderr_text;
  EXPECT_NE(dry.stdout_text.find("would quit the running tray (pid " + pid + ")"), std::string::npos)
      << dry.stdout_text;
  const CommandOutput out = cmd_tray_uninstall({}, false);
  ASSERT_EQ(out.exit_code, 0) << out.stderr_text;
  EXPECT_NE(out.stdout_text.find("quit the running tray (pid " + pid + ")"), std::string::npos) << out.stdout_text;
  EXPECT_NE(
      out.stdout_text.find("removed the files the AppImage " + image + " registered (the AppImage itself is kept)"),
      std::string::npos)
      << out.stdout_text;
  EXPECT_EQ((out.stdout_text + out.stderr_text).find("interrupted install"), std::string::npos) << out.stdout_text;
  int status = 0;
  ASSERT_EQ(::waitpid(m_child, &status, 0), m_child);
  m_child = -1;
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
  EXPECT_TRUE(fs::exists(image));
  for (const std::string& gone :
       {opt() + "/quillmesh", bin() + "/quillmesh", sandbox.state_dir() + "/installation.json"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  }
}

// The built program removing the tray, stopped at each step of the removal
// by a closed terminal, SIGTERM or SIGKILL. A held signal lets the removal
// finish; a killed run is finished by the next command. Until then the
// command link leads to the toolkit, so `quillmesh` is always there to run it.
class E2eTrayUninstallInterrupted : public TrayUninstall {
 protected:
  // Runs `tray uninstall` held at `step`, sends `sig` there and lets it go on;
  // its wait status.
  int interrupted_at(const std::string& step, int sig) {
    const std::string fifo = sandbox.path("pause");
    fs::remove(fifo);
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> env = qm::current_environment();
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("QM_TRAY_TEST_PAUSE_"); });
    env.push_back("QM_TRAY_TEST_PAUSE_FIFO=" + fifo);
    env.push_back("QM_TRAY_TEST_PAUSE_STEP=" + step);
    const std::optional<pid_t> started = qm::start_process(qm::ProcessSpec{.program = QM_CLI_PROGRAM,
                                                                           .args = {"tray", "uninstall"},
                                                                           .env = std::move(env),
                                                                           .capture_stdout = false,
                                                                           .capture_stderr = false});
    if (!started) {
      ADD_FAILURE() << "the program did not start";
      return -1;
    }
    const pid_t child = *started;
    int writer = -1;
    EXPECT_TRUE(qm::testing::wait_until([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                                        std::chrono::seconds(60)))
        << step;
    ::kill(child, sig);
    // The signal is taken (or the process ends) before the pause lets go.
    ::usleep(200 * 1000);
    if (writer >= 0) ::close(writer);
    int status = 0;
    ::waitpid(child, &status, 0);
    return status;
  }
  // Whether `quillmesh` on the user's PATH still leads to the toolkit.
  bool command_found() { return fs::exists(bin() + "/quillmesh") && fs::is_symlink(bin() + "/quillmesh"); }
  std::vector<std::string> install_paths() {
    return {opt() + "/quillmesh-tray",
            opt() + "/quillmesh",
            opt() + "/quillmesh-uninstall-finalizer",
            apps() + "/quillmesh-tray.desktop",
            bin() + "/quillmesh",
            sandbox.state_dir() + "/installation.json",
            provenance_path(),
            sandbox.home() + "/.bashrc",
            sandbox.state_dir() + "/desktop-install-receipt.json"};
  }
  std::vector<std::string> left() {
    std::vector<std::string> out;
    for (const auto& p : install_paths())
      if (fs::exists(fs::symlink_status(p))) out.push_back(p);
    if (fs::exists(sandbox.state_dir() + "/tray/uninstall.journal")) out.push_back("uninstall.journal");
    if (sandbox.read("config/mimeapps.list").find("quillmesh-tray.desktop") != std::string::npos)
      out.push_back("mimeapps.list");
    return out;
  }
};

// `uninstall` killed while its tray step removes the tray: what it printed
// up to then was on the reader's screen before the kill, and the tray step,
// which goes on, still shows its lines to the same reader to the end.
TEST_F(E2eTrayUninstallInterrupted, AKilledUninstallLosesNoLineOfItsTrayStep) {
  native_install();
  // The toolkit the owner record names is this build's program.
  fs::remove(opt() + "/quillmesh");
  fs::copy_file(QM_CLI_PROGRAM, opt() + "/quillmesh");
  const std::string fifo = sandbox.path("pause");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
  sandbox.set_env("QM_TRAY_TEST_PAUSE_STEP", std::string("uninstall-after-programs"));
  qm::testing::LiveRun run(opt() + "/quillmesh", {"uninstall"});
  ASSERT_TRUE(run.started());
  int writer = -1;
  ASSERT_TRUE(qm::testing::wait_until([&] { return (writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; },
                                      std::chrono::seconds(60)))
      << run.out() << run.err();
  // Held in the tray step: the plan and the earlier phases are already out.
  EXPECT_TRUE(run.wait_for("Disabling Quillmesh automatic updates\n", false, std::chrono::seconds(30))) << run.out();
  EXPECT_NE(run.out().find("Quillmesh uninstall plan\n"), std::string::npos) << run.out();
  ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
  ::close(writer);
  run.finish(std::chrono::seconds(60));
  EXPECT_NE(run.out().find("ok   tray app removed"), std::string::npos) << run.out() << run.err();
  EXPECT_EQ(run.out().find("Uninstall complete"), std::string::npos) << run.out();
}

TEST_F(E2eTrayUninstallInterrupted, EveryStepAndSignalEndsWhole) {
  const std::vector<std::string> steps = {"uninstall-after-stop", "uninstall-after-journal", "uninstall-after-desktop",
                                          "uninstall-after-programs", "uninstall-after-profile"};
  for (const int sig : {SIGHUP, SIGTERM, SIGKILL}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step + " " + std::to_string(sig));
      native_install();
      sandbox.write("home/.bashrc", path_block(bin()));
      const int status = interrupted_at(step, sig);
      const bool before_the_files = step == "uninstall-after-stop";
      if (sig == SIGKILL || before_the_files) {
        // Ended by the signal: the command is still there to go on with.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        EXPECT_TRUE(command_found());
        if (before_the_files) {
          EXPECT_EQ(left().size(), install_paths().size() + 1) << "nothing was removed";
        }
        qm::testing::RunSpec next;
        next.argv = {QM_CLI_PROGRAM, "tray", "status"};
        const auto status_run = qm::testing::run(next);
        ASSERT_TRUE(status_run.started);
        if (before_the_files) {
          // Nothing began, so nothing is finished for the user: the install stays.
          EXPECT_TRUE(command_found());
          ASSERT_EQ(cmd_tray_uninstall({}, false).exit_code, 0);
        } else {
          EXPECT_NE(status_run.err.find("an earlier tray uninstall was interrupted; finishing it"), std::string::npos)
              << status_run.err;
        }
      } else {
        // Held: the removal finished first, then the run answered as the signal would.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig) << status;
      }
      EXPECT_EQ(left(), std::vector<std::string>{});
    }
  }
}

}  // namespace
}  // namespace qm::cli
