#include "core/tray_install/release_install.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/checksum.hpp"
#include "core/release/tests/minisign_tool.hpp"
#include "core/tray_install/application_update.hpp"
#include "core/tray_install/interrupted_install.hpp"
#include "core/tray_install/running_tray.hpp"
#include "core/tray_install/tests/install_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAsset = "Quillmesh-Tray-linux-x86_64.deb";
constexpr const char* kAppImageAsset = "Quillmesh-Tray-linux-x86_64.AppImage";
constexpr const char* kBuild = "0123456789abcdef0123456789abcdef01234567";

// A release feed in the sandbox: a native package of an ELF stand-in tray,
// its checksum list, the identity metadata and the VERSION file.
class TrayReleaseInstall : public qm::testing::TrayInstallTest {
 protected:
  void SetUp() override {
    TrayInstallTest::SetUp();
    for (const char* name :
         {"QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR", "QM_TRAY_ICONS_DIR", "QM_TRAY_OS", "QM_TRAY_REPAIR_CLEANUP_FILE",
          "QM_TRAY_TEST_FAIL_COMMIT_STEP", "QM_TRAY_TEST_FAIL_ROLLBACK_STEP", "QM_TRAY_TEST_FAIL_RECORD_STEP",
          "QM_TRAY_TEST_INTERRUPT_STEP", "QM_TRAY_TEST_PAUSE_FIFO", "QM_QUIET"}) {
      sandbox.set_env(name, std::nullopt);
    }
    // Most feeds here are plain mirrors; the signed ones bind their asset.
    sandbox.set_env(kUnsignedMirrorVariable, std::string("1"));
    // A graphical session to start the stand-in tray in.
    sandbox.set_env("DISPLAY", std::string(":0"));
    sandbox.set_env("WAYLAND_DISPLAY", std::nullopt);
    // ~/.local/bin is on PATH, as most distributions' default profiles put
    // it: the stand-in tray adds no PATH block, and an install would wait for
    // one as long as the tray runs.
    const char* path = std::getenv("PATH");
    sandbox.set_env("PATH", user_local_bin_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    // A started tray here is running or gone within moments: the install
    // watches it for half a second, not the real three (held by its own test).
    sandbox.set_env("QM_TRAY_TEST_SETTLE_MS", std::string("500"));
  }

  // A toolkit stand-in of `version` at `<tree>/usr/bin/quillmesh`: answers
  // the health check and logs every other call.
  void write_toolkit(const std::string& tree, const std::string& version) {
    sandbox.write(
        tree + "/usr/bin/quillmesh",
        "#!/bin/sh\nif [ \"$1\" = version ]; then printf '{\"version\":\"" + version + "\",\"build\":\"" + kBuild +
            "\"}'; exit 0; fi\necho \"$@\" >> \"$QM_TEST_TOOLKIT_LOG\"\n"
            "if [ \"$1\" = installation ] && [ -n \"$QM_TEST_TOOLKIT_REFUSE\" ]; then echo ' owner locked' >&2; "
            "exit 1; fi\nexit 0\n");
    ::chmod(sandbox.path(tree + "/usr/bin/quillmesh").c_str(), 0755);
  }

  // An AppImage of `version`: an ELF runtime and a squashfs AppDir with the
  // toolkit stand-in (and the tray's icons with `icons`); `hostile` makes the
  // toolkit a link out of the tree.
  std::string appimage(const std::string& version, bool hostile = false, const std::string& runtime = "/bin/true",
                       bool icons = false) {
    const std::string tree = "appdir-" + version + "-" + std::to_string(++builds);
    for (const char* size : {"32x32", "128x128", "256x256"}) {
      if (icons)
        sandbox.write(tree + "/usr/share/icons/hicolor/" + size + "/apps/quillmesh-tray.png", "png " + version);
    }
    if (hostile) {
      fs::create_directories(sandbox.path(tree + "/usr/bin"));
      fs::create_symlink("../../../../../../bin/sh", sandbox.path(tree + "/usr/bin/quillmesh"));
    } else {
      write_toolkit(tree, version);
    }
    sandbox.write(tree + "/usr/bin/quillmesh-tray", "tray " + version);
    fs::create_symlink("usr/bin/quillmesh-tray", sandbox.path(tree + "/AppRun"));
    return testing::appimage_bytes(testing::squashfs_image(sandbox, tree), runtime);
  }

  // Builds the package of `version` with `executable` as its tray program.
  std::string package(const std::string& version, const std::string& executable = "/bin/true",
                      bool with_toolkit = false) {
    const std::string tree = "tree-" + version + "-" + std::to_string(++builds);
    if (with_toolkit) write_toolkit(tree, version);
    sandbox.write(tree + "/DEBIAN/control", "Package: quillmesh-tray\nVersion: " + version +
                                                "\nArchitecture: amd64\nMaintainer: t <t@example.invalid>\n"
                                                "Description: test\n");
    sandbox.write(tree + "/usr/share/applications/Quillmesh Tray.desktop", "[Desktop Entry]\nName=Quillmesh\n");
    for (const char* size : {"32x32", "128x128", "256x256"}) {
      sandbox.write(tree + "/usr/share/icons/hicolor/" + size + "/apps/quillmesh-tray.png", "png " + version);
    }
    const std::string bin = sandbox.path(tree + "/usr/bin");
    fs::create_directories(bin);
    fs::copy_file(executable, bin + "/quillmesh-tray");
    ::chmod((bin + "/quillmesh-tray").c_str(), 0755);
    const std::string deb = sandbox.path(tree + ".deb");
    const auto result = run_process(
        {.program = "dpkg-deb", .args = {"-Znone", "--root-owner-group", "--build", sandbox.path(tree), deb}});
    EXPECT_TRUE(result && result->success()) << (result ? result->err : "dpkg-deb did not start");
    return sandbox.read(fs::relative(deb, sandbox.root()).string());
  }

  [[nodiscard]] static std::string metadata(const std::string& version, const std::string& channel = "stable") {
    return json::write_compact(
        json::Value(json::Object{{"schema", 1},
                                 {"version", version},
                                 {"build_sha", kBuild},
                                 {"release_date", "2026-12-01T10:00:00Z"},
                                 {"channel", channel},
                                 {"packaging_format", "multi-platform"},
                                 {"formats", json::Array{"appimage", "deb", "rpm", "macos-zip"}}}));
  }

  // Publishes `files` under a fresh feed directory with a checksum list of
  // every file (or `sums` when given); the feed's file:// base.
  std::string publish(const std::map<std::string, std::string>& files, std::optional<std::string> sums = {}) {
    const std::string dir = "feed-" + std::to_string(++builds);
    std::string listing;
    for (const auto& [name, bytes] : files) {
      sandbox.write(dir + "/" + name, bytes);
      listing += sha256_hex(bytes) + "  " + name + "\n";
    }
    sandbox.write(dir + "/SHA256SUMS", sums.value_or(listing));
    return "file://" + sandbox.path(dir);
  }

  struct Run {
    int code;
    TrayReport report;
    bool up_to_date = false;
  };
  // The signed application manifest of `version` binding `asset_bytes`.
  std::map<std::string, std::string> signed_manifest(const std::string& version, const std::string& asset_bytes,
                                                     std::uint64_t sequence = 5, bool appimage_format = false) {
    const json::Object asset{{"platform", "linux"},
                             {"architecture", "x86_64"},
                             {"packaging_format", appimage_format ? "appimage" : "deb"},
                             {"asset_name", appimage_format ? kAppImageAsset : kAsset},
                             {"size", asset_bytes.size()},
                             {"sha256", sha256_hex(asset_bytes)}};
    const json::Object manifest{{"schema", 1},
                                {"product", "quillmesh-desktop"},
                                {"sequence", sequence},
                                {"version", version},
                                {"build_sha", kBuild},
                                {"channel", "stable"},
                                {"published_at", "2026-12-01T10:00:00Z"},
                                {"signing_key_id", key.key_id},
                                {"assets", json::Array{asset}}};
    const std::string bytes = json::write_pretty(json::Value(manifest)) + "\n";
    return {{"APPLICATION-UPDATE.json", bytes}, {"APPLICATION-UPDATE.json.minisig", tool.sign(key, bytes)}};
  }

  // The request for the Debian package (or the AppImage) of the feed at
  // `base`, signed with this fixture's key, downloading into `staging`.
  TrayReleaseRequest release_request(const std::string& base, const std::string& staging, bool no_relaunch = false,
                                     bool appimage_format = false) const {
    return {.staging = staging,
            .tag = "",
            .platform = "linux",
            .arch = "x86_64",
            .format = appimage_format ? "appimage" : "native",
            .asset = appimage_format ? kAppImageAsset : kAsset,
            .asset_kind = appimage_format ? "appimage" : "deb",
            .base_url = base,
            .family = DistroFamily::Deb,
            .no_relaunch = no_relaunch,
            .keys = {PinnedSigningKey{key.key_id, key.public_key}}};
  }

  Run install(const std::string& base, bool no_relaunch = false, bool appimage_format = false) {
    const std::string staging = sandbox.path("staging-" + std::to_string(++builds));
    fs::create_directories(staging);
    Run run{.code = 1, .report = {}};
    run.code = install_tray_release(release_request(base, staging, no_relaunch, appimage_format), run.report);
    return run;
  }

  // The update of a plain install from `base`: it stops at "already up to
  // date" for the installed release. `staging` is where it downloads.
  Run update_plain(const std::string& base, const std::string& staging, bool no_relaunch = false) {
    fs::create_directories(staging);
    TrayReleaseRequest request = release_request(base, staging, no_relaunch);
    request.only_if_newer = true;
    Run run{.code = 1, .report = {}};
    const auto result = install_tray_release_outcome(request, run.report);
    run.code = result.exit_code;
    run.up_to_date = result.up_to_date;
    return run;
  }

  // An application update from `base`, staged in the durable transaction
  // directory, with the renderer hand-shake wait cut to `handshake`.
  Run update(const std::string& base, std::chrono::milliseconds handshake = std::chrono::seconds(20),
             InstalledOwnerRelease owner = {}, bool appimage_format = false) {
    const std::string staging = application_update_journal_path();
    fs::create_directories(staging);
    TrayReleaseRequest request = release_request(base, staging, false, appimage_format);
    request.application_update = true;
    request.owner_release = std::move(owner);
    request.handshake_timeout = handshake;
    Run run{.code = 1, .report = {}};
    run.code = install_tray_release(request, run.report);
    return run;
  }

  // How the stand-in tray at the managed path answers a hand-shake.
  void answer_handshake_with(const std::string& mode, const std::string& program = "quillmesh-tray") {
    sandbox.write(fs::relative(layout.install_root + "/" + program + ".conf", sandbox.root()).string(),
                  "\n\n\n" + mode + "\n" + sandbox.state_dir() + "/application-updates\n" + floor_path() + "\n");
  }
  [[nodiscard]] std::string floor_path() const { return sandbox.state_dir() + "/application-updates/sequence-stable"; }
  // The floor's text, empty when there is none.
  [[nodiscard]] std::string floor_text() const {
    std::ifstream in(floor_path());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A signed feed of the stand-in tray `version` with manifest `sequence`.
  std::string update_feed(const std::string& version, std::uint64_t sequence) {
    const std::string deb = package(version, QM_TRAY_STAND_IN);
    auto files = signed_manifest(version, deb, sequence);
    files[kAsset] = deb;
    files["RELEASE-METADATA.json"] = metadata(version);
    return publish(files);
  }

  void stop_trays() {
    for (const auto& pid : find_running_tray_pids("linux")) ::kill(std::stoi(pid), SIGTERM);
  }

  // The install's files, without the stand-in tray `program`'s own files
  // beside its executable, which are not the install's.
  [[nodiscard]] std::map<std::string, std::string> managed_files(const std::string& program = "quillmesh-tray") const {
    auto files = snapshot();
    files.erase(layout.install_root + "/" + program + ".conf");
    files.erase(layout.install_root + "/" + program + ".env");
    return files;
  }

  // The phase the application update's journal records; empty when there is
  // no journal or it names none.
  [[nodiscard]] std::string update_journal_phase() const {
    const auto journal = json::parse(sandbox.read("state/application-updates/transaction/transaction.json"));
    const json::Value* value = journal ? journal->find("phase") : nullptr;
    return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
  }

  // The install probe's application update from the feed at `base` with this
  // fixture's key, its hand-shake waited for `handshake_ms` at most.
  [[nodiscard]] ProcessSpec update_helper(const std::string& base, const std::string& handshake_ms) const {
    ProcessSpec spec;
    spec.program = QM_TRAY_INSTALL_PROBE;
    spec.args = {"update", base, key.key_id, key.public_key, handshake_ms};
    return spec;
  }

  int builds = 0;
  testing::MinisignTool tool{sandbox};
  testing::MinisignTool::KeyPair key = tool.generate("release");
};

TEST_F(TrayReleaseInstall, InstallsAVerifiedNativeReleaseWithItsIdentity) {
  const std::string deb = package("1.4.0");
  const auto run =
      install(publish({{kAsset, deb}, {"RELEASE-METADATA.json", metadata("1.4.0")}, {"VERSION", "1.4.0\n"}}));
  ASSERT_EQ(run.code, 0) << run.report.err;
  EXPECT_NE(run.report.out.find("  ok   checksum verified (" + sha256_hex(deb) + ")\n"), std::string::npos);
  EXPECT_NE(run.report.out.find("  ok   installed Quillmesh 1.4.0 (linux/x86_64)\n"), std::string::npos);
  EXPECT_NE(run.report.out.find("  app:     " + layout.install_root + "/quillmesh-tray\n"), std::string::npos);
  const auto record = read_layout_provenance(layout);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "1.4.0");
  EXPECT_EQ(record->build_sha, kBuild);
  EXPECT_EQ(record->channel, "stable");
  EXPECT_EQ(record->sha256, sha256_hex(deb));
  EXPECT_TRUE(installed_provenance_matches_layout(layout));
  EXPECT_TRUE(fs::exists(layout.icons_dir + "/hicolor/128x128/apps/quillmesh-tray.png"));
}

TEST_F(TrayReleaseInstall, ReleaseWithoutMetadataTakesTheVersionFile) {
  const std::string deb = package("2.0.0");
  ASSERT_EQ(install(publish({{kAsset, deb}, {"VERSION", "  2.0.0 \n"}})).code, 0);
  EXPECT_EQ(read_layout_provenance(layout)->version, "2.0.0");
  EXPECT_EQ(read_layout_provenance(layout)->build_sha, "");
  // No VERSION at all: the version is "unknown".
  ASSERT_EQ(install(publish({{kAsset, package("2.0.1")}})).code, 0);
  EXPECT_EQ(read_layout_provenance(layout)->version, "unknown");
}

// Every verification failure stops before any managed change: the previous
// install and its record stay byte for byte.
TEST_F(TrayReleaseInstall, VerificationFailsClosedWithNothingChanged) {
  const std::string good = package("1.0.0");
  ASSERT_EQ(install(publish({{kAsset, good}, {"VERSION", "1.0.0\n"}})).code, 0);
  const std::string next = package("1.1.0");
  const std::string digest = sha256_hex(next);
  const std::string meta = metadata("1.1.0");
  const std::string meta_line = sha256_hex(meta) + "  RELEASE-METADATA.json\n";
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::optional<std::string> sums;
    std::string error;
  };
  const std::string no_entry = std::string("error: SHA256SUMS has no usable entry for ") + kAsset +
                               " — refusing to install an unverifiable download.\n";
  const std::vector<Case> cases = {
      {"no entry", {{kAsset, next}}, "", no_entry},
      {"upper-case entry", {{kAsset, next}}, upper + "  " + kAsset + "\n", no_entry},
      {"short entry", {{kAsset, next}}, digest.substr(1) + "  " + kAsset + "\n", no_entry},
      {"asset mismatch",
       {{kAsset, next}},
       sha256_hex(good) + "  " + kAsset + "\n",
       std::string("error: checksum mismatch for ") + kAsset +
           " — the download does not match the published SHA256SUMS; nothing was installed.\n"},
      {"metadata mismatch",
       {{kAsset, next}, {"RELEASE-METADATA.json", meta}},
       digest + "  " + kAsset + "\n" + sha256_hex(metadata("9.9.9")) + "  RELEASE-METADATA.json\n",
       "error: checksum mismatch for RELEASE-METADATA.json — the release identity metadata is not authentic; "
       "nothing was installed.\n"},
      {"metadata of another channel",
       {{kAsset, next}, {"RELEASE-METADATA.json", metadata("1.1.0", "prerelease")}},
       std::nullopt,
       "error: invalid RELEASE-METADATA.json — refusing to install an artifact without a valid immutable release "
       "identity.\n"},
      {"split VERSION",
       {{kAsset, next}, {"RELEASE-METADATA.json", meta}, {"VERSION", "1.2.0\n"}},
       digest + "  " + kAsset + "\n" + meta_line,
       "error: VERSION (1.2.0) does not match RELEASE-METADATA.json (1.1.0); refusing to install a split-identity "
       "release.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot();
    const auto run = install(publish(c.files, c.sums));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.report.err, c.error);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.0.0");
}

// A feed that publishes the signed manifest must bind the asset in it.
TEST_F(TrayReleaseInstall, PublishedApplicationManifestMustBindTheAsset) {
  const std::string deb = package("1.4.0");
  auto files = signed_manifest("1.4.0", deb);
  files[kAsset] = deb;
  files["RELEASE-METADATA.json"] = metadata("1.4.0");
  ASSERT_EQ(install(publish(files)).code, 0);
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.4.0");

  const std::string next = package("1.5.0");
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
    std::string floor;
    std::string error;
  };
  // The manifest is checked before the payload is staged.
  auto other = signed_manifest("1.5.0", deb, 6);  // binds the old bytes
  other[kAsset] = next;
  auto split = signed_manifest("1.6.0", next, 6);
  split[kAsset] = next;
  split["RELEASE-METADATA.json"] = metadata("1.5.0");
  auto at_floor = signed_manifest("1.5.0", next, 7);
  at_floor[kAsset] = next;
  at_floor["RELEASE-METADATA.json"] = metadata("1.5.0");
  const std::vector<Case> cases = {
      {"asset not bound", other, "",
       std::string("error: the signed application manifest does not bind ") + kAsset + " to linux/x86_64/deb\n"},
      {"manifest of another release", split, "",
       "error: the signed application manifest does not match the release identity metadata\n"},
      {"sequence below the floor", at_floor, "8\n",
       "error: application update sequence 7 is older than accepted sequence 8\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.floor.empty()) sandbox.write("state/application-updates/sequence-stable", c.floor);
    const auto before = snapshot();
    const auto run = install(publish(c.files));
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.report.err, c.error);
    EXPECT_EQ(snapshot(), before);
  }
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.4.0");
}

// Waits until the managed tray runs (`running`) or no longer runs.
bool await_tray(bool running) {
  for (int i = 0; i < 500; ++i) {
    if (find_running_tray_pids("linux").empty() != running) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every plain install raises the channel's floor to the sequence it
// installed, so a replayed older signed release is refused, by an install
// and by an update alike, before its asset is fetched; an update that finds
// the release installed already stops without downloading, writing or
// restarting anything.
TEST_F(TrayReleaseInstall, PlainInstallsKeepTheSequenceFloorAndAnUpdateOfTheSameReleaseChangesNothing) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  const std::string older = update_feed("1.0.0", 4);
  const std::string current = update_feed("1.1.0", 5);
  ASSERT_EQ(install(current).code, 0);
  EXPECT_EQ(floor_text(), "5\n");
  ASSERT_TRUE(await_tray(true));
  const auto pids = find_running_tray_pids("linux");
  const auto before = snapshot();

  const std::string replay = "error: application update sequence 4 is older than accepted sequence 5\n";
  struct Case {
    const char* what;
    std::function<Run(const std::string& staging)> run;
    int code;
    std::string out_line;  // a line the run must print, when not empty
    std::string err;
    bool up_to_date;
  };
  const std::vector<Case> cases = {
      {"update to the installed release", [&](const std::string& dir) { return update_plain(current, dir); }, 0,
       "  ok   already up to date (1.1.0)\n", "", true},
      {"update from a replayed older release", [&](const std::string& dir) { return update_plain(older, dir); }, 1, "",
       replay, false},
      {"install of a replayed older release",
       [&](const std::string& dir) {
         Run run{.code = 1, .report = {}};
         run.code = install_tray_release(release_request(older, dir), run.report);
         return run;
       },
       1, "", replay, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string staging = sandbox.path("staging-" + std::to_string(++builds));
    fs::create_directories(staging);
    const auto run = c.run(staging);
    EXPECT_EQ(run.code, c.code) << run.report.err;
    EXPECT_EQ(run.up_to_date, c.up_to_date);
    EXPECT_EQ(run.report.err, c.err);
    if (!c.out_line.empty()) {
      EXPECT_NE(run.report.out.find(c.out_line), std::string::npos) << run.report.out;
    }
    EXPECT_EQ(run.report.out.find("downloading " + std::string(kAsset)), std::string::npos) << run.report.out;
    EXPECT_FALSE(fs::exists(staging + "/" + kAsset));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(floor_text(), "5\n");
    EXPECT_EQ(find_running_tray_pids("linux"), pids);
  }

  // A damaged install of the same release is installed again; a newer
  // release is installed and raises the floor.
  fs::remove(layout.install_root + "/quillmesh-tray");
  auto run = update_plain(current, sandbox.path("staging-damaged"), true);
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_FALSE(run.up_to_date);
  EXPECT_TRUE(fs::exists(layout.install_root + "/quillmesh-tray"));
  EXPECT_NE(run.report.out.find("downloading " + std::string(kAsset) + " ("), std::string::npos) << run.report.out;
  run = update_plain(update_feed("1.2.0", 6), sandbox.path("staging-newer"), true);
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_FALSE(run.up_to_date);
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.2.0");
  EXPECT_EQ(floor_text(), "6\n");
  stop_trays();
  EXPECT_TRUE(await_tray(false));
}

// A mirror without the signed manifest has no sequence: the update compares
// the published digest and identity with the installed release.
TEST_F(TrayReleaseInstall, AnUpdateFromAMirrorStopsAtTheInstalledRelease) {
  const std::string deb = package("2.0.0");
  const std::string feed = publish({{kAsset, deb}, {"RELEASE-METADATA.json", metadata("2.0.0")}});
  ASSERT_EQ(install(feed, true).code, 0);
  const auto before = snapshot();
  auto run = update_plain(feed, sandbox.path("staging-same"), true);
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_TRUE(run.up_to_date);
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(fs::exists(floor_path()));

  run = update_plain(publish({{kAsset, package("2.1.0")}, {"RELEASE-METADATA.json", metadata("2.1.0")}}),
                     sandbox.path("staging-next"), true);
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_FALSE(run.up_to_date);
  EXPECT_EQ(read_layout_provenance(layout)->version, "2.1.0");
}

// A real process at the managed path is asked to quit with SIGTERM and the
// new release is relaunched; with --no-relaunch it is left running.
TEST_F(TrayReleaseInstall, RunningTrayIsQuitGracefullyAndRelaunched) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  const std::string base = publish({{kAsset, package("1.0.0", QM_TRAY_STAND_IN)}, {"VERSION", "1.0.0\n"}});
  ASSERT_EQ(install(base, true).code, 0);
  const std::string managed = layout.install_root + "/quillmesh-tray";
  ASSERT_TRUE(launch_detached("linux", managed, {}));
  ASSERT_TRUE(await_tray(true));

  auto run = install(publish({{kAsset, package("1.1.0", QM_TRAY_STAND_IN)}, {"VERSION", "1.1.0\n"}}), true);
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_NE(run.report.out.find("--no-relaunch: not restarting it"), std::string::npos) << run.report.out;
  EXPECT_EQ(run.report.err,
            "  warn a tray instance is still running the old version — restart it to pick up 1.1.0 (installed with "
            "--no-relaunch).\n");
  EXPECT_FALSE(find_running_tray_pids("linux").empty());

  run = install(publish({{kAsset, package("1.2.0", QM_TRAY_STAND_IN)}, {"VERSION", "1.2.0\n"}}));
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_NE(run.report.out.find("  quit the running tray instance to replace it\n"), std::string::npos);
  EXPECT_NE(run.report.out.find("  ok   replaced a running instance — relaunched Quillmesh 1.2.0\n"), std::string::npos)
      << run.report.out;
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.2.0");
  ASSERT_TRUE(await_tray(true));
  for (const auto& pid : find_running_tray_pids("linux")) ::kill(std::stoi(pid), SIGTERM);
  EXPECT_TRUE(await_tray(false));
}

// Without a graphical session no tray is started (it would run on with no
// window and no icon): the install says so instead of "started", and a tray
// quit for an upgrade is not started again there either.
TEST_F(TrayReleaseInstall, WithoutAGraphicalSessionNoTrayIsStarted) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  sandbox.set_env("DISPLAY", std::nullopt);
  auto run = install(publish({{kAsset, package("1.0.0", QM_TRAY_STAND_IN)}, {"VERSION", "1.0.0\n"}}));
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_EQ(run.report.out.find("started Quillmesh"), std::string::npos) << run.report.out;
  EXPECT_EQ(run.report.err,
            "  warn installed, but there is no graphical session here (DISPLAY and WAYLAND_DISPLAY are unset), so the "
            "tray was not started — start it from your app menu in your desktop session.\n");
  EXPECT_TRUE(find_running_tray_pids("linux").empty());

  ASSERT_TRUE(launch_detached("linux", layout.install_root + "/quillmesh-tray", {}));
  ASSERT_TRUE(await_tray(true));
  run = install(publish({{kAsset, package("1.1.0", QM_TRAY_STAND_IN)}, {"VERSION", "1.1.0\n"}}));
  EXPECT_EQ(run.code, 0) << run.report.err;
  EXPECT_NE(run.report.err.find("  warn replaced a running instance, but there is no graphical session here"),
            std::string::npos)
      << run.report.err;
  EXPECT_TRUE(await_tray(false));
}

TEST_F(TrayReleaseInstall, FeedWithoutSignedManifestNeedsTheMirrorOptIn) {
  const std::string base = publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}});
  for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("yes")}) {
    sandbox.set_env(kUnsignedMirrorVariable, value);
    const auto run = install(base);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.report.err,
              "error: the tray release feed " + base +
                  " publishes no signed APPLICATION-UPDATE.json; set QM_TRAY_ALLOW_UNSIGNED_MIRROR=1 to "
                  "install from a mirror verified only by its SHA256SUMS; nothing was installed.\n");
    EXPECT_FALSE(fs::exists(layout.install_root));
  }
  // A signed feed needs no opt-in.
  const std::string deb = package("1.1.0");
  auto files = signed_manifest("1.1.0", deb);
  files[kAsset] = deb;
  files["RELEASE-METADATA.json"] = metadata("1.1.0");
  const auto run = install(publish(files));
  EXPECT_EQ(run.code, 0) << run.report.err;
}

TEST_F(TrayReleaseInstall, MissingFeedFileIsADownloadFailure) {
  const std::string base = "file://" + sandbox.path("no-feed");
  const auto run = install(base);
  EXPECT_EQ(run.code, 1);
  // One line naming the URL and its cause.
  EXPECT_EQ(run.report.err, "error: download failed: " + base + "/SHA256SUMS (No such file or directory)\n");
  EXPECT_FALSE(fs::exists(layout.install_root));
}

// The update commands learn the installed format only from an intact,
// installer-owned record whose format agrees with its asset kind.
TEST_F(TrayReleaseInstall, ManagedLinuxPackageFormat) {
  ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}})).code, 0);
  EXPECT_EQ(verify_managed_linux_package().value_or("error"), "native");
  const std::string record = fs::relative(tray_provenance_path(layout), sandbox.root()).string();
  const std::string original = sandbox.read(record);
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = original;
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
  };
  const struct {
    std::string name;
    std::function<void()> damage;
    std::string error;
  } cases[] = {
      {"no record", [&] { fs::remove(tray_provenance_path(layout)); },
       "the managed Linux package format is unavailable; repair the installation"},
      {"the program is gone", [&] { fs::remove(layout.install_root + "/quillmesh-tray"); },
       "the managed Linux package paths are not verified; repair the installation"},
      {"another platform", [&] { sandbox.write(record, replaced("\"linux\"", "\"macos\"")); },
       "the managed Linux package paths are not verified; repair the installation"},
      {"native format with an AppImage asset kind",
       [&] { sandbox.write(record, replaced("\"asset_kind\": \"deb\"", "\"asset_kind\": \"appimage\"")); },
       "the managed Linux package format is inconsistent; repair the installation"},
  };
  for (const auto& c : cases) {
    // The record put back, the install mends what the last case damaged.
    sandbox.write(record, original);
    ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}})).code, 0) << c.name;
    c.damage();
    const auto format = verify_managed_linux_package();
    EXPECT_EQ(format ? "format " + *format : format.error(), c.error) << c.name;
  }
}

TEST_F(TrayReleaseInstall, InjectedCommitFailureRollsBackToThePreviousRelease) {
  ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}})).code, 0);
  const auto before = snapshot();
  sandbox.set_env("QM_TRAY_TEST_FAIL_COMMIT_STEP", std::string("after-executable"));
  const auto run = install(publish({{kAsset, package("1.1.0")}, {"VERSION", "1.1.0\n"}}));
  EXPECT_EQ(run.code, 1);
  EXPECT_NE(run.report.err.find("injected failure after installing the native tray executable."), std::string::npos)
      << run.report.err;
  EXPECT_EQ(snapshot(), before);
}

// The tray a fresh install starts counts as started only when it is still
// running once it has settled, three seconds after its start: one that ends
// before (a second and a half in, or at once) is reported, not "started".
TEST_F(TrayReleaseInstall, AStartedTrayCountsOnlyWhenItStaysUp) {
  struct Case {
    const char* name;
    const char* program;
    std::optional<std::string> exit_ms;
    std::optional<std::string> settle_ms;  // unset: the real watch
    bool stays;
  };
  const Case cases[] = {
      {"ends 1.5 s after its start, under the real watch", QM_TRAY_STAND_IN, "1500", std::nullopt, false},
      {"ends at once", "/bin/true", std::nullopt, "500", false},
      {"keeps running", QM_TRAY_STAND_IN, std::nullopt, "500", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stand-in reads when to exit from the state directory: a started
    // tray keeps only the desktop session's variables.
    const std::string exit_file = sandbox.state_dir() + "/stand-in-exit-ms";
    if (c.exit_ms) {
      sandbox.write(fs::relative(exit_file, sandbox.root()).string(), *c.exit_ms);
    } else {
      fs::remove(exit_file);
    }
    sandbox.set_env("QM_TRAY_TEST_SETTLE_MS", c.settle_ms);
    const std::string version = "1.0." + std::to_string(builds);
    const auto run = install(publish({{kAsset, package(version, c.program)}, {"VERSION", version + "\n"}}));
    EXPECT_EQ(run.code, 0) << run.report.err;
    if (c.stays) {
      EXPECT_TRUE(run.report.out.ends_with("  ok   started Quillmesh " + version + "\n")) << run.report.out;
      EXPECT_EQ(run.report.err, "");
    } else {
      EXPECT_EQ(run.report.out.find("started Quillmesh"), std::string::npos) << run.report.out;
      EXPECT_EQ(run.report.err,
                "  warn installed, but the tray did not keep running — start it from your app menu to see why.\n");
    }
    stop_trays();
    EXPECT_TRUE(await_tray(false));
  }
}

// The running tray is quit, the candidate installed and relaunched
// unattended, and only its hand-shake commits the sequence.
TEST_F(TrayReleaseInstall, ApplicationUpdateCommitsAfterTheRendererHandshake) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  ASSERT_EQ(install(update_feed("1.0.0", 4)).code, 0);
  ASSERT_TRUE(await_tray(true));  // a fresh native install starts the tray
  answer_handshake_with("ready");
  const auto run = update(update_feed("1.1.0", 5));
  ASSERT_EQ(run.code, 0) << run.report.err;
  EXPECT_EQ(run.report.err, "");
  EXPECT_NE(run.report.out.find("  quit the running tray instance to replace it\n"), std::string::npos);
  EXPECT_NE(run.report.out.find("  ok   native health handshake completed for Quillmesh Tray 1.1.0\n"),
            std::string::npos)
      << run.report.out;
  // The closing line names the started release, which the hand-shake's own
  // launch started: no second instance is launched after it.
  EXPECT_TRUE(run.report.out.ends_with("  ok   started Quillmesh 1.1.0\n")) << run.report.out;
  EXPECT_EQ(find_running_tray_pids("linux").size(), 1U);
  EXPECT_EQ(sandbox.read("state/application-updates/sequence-stable"), "5\n");
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.1.0");
  const auto journal = json::parse(sandbox.read("state/application-updates/transaction/transaction.json"));
  ASSERT_TRUE(journal);
  EXPECT_EQ(journal->find("phase")->as_string(), "succeeded");
  EXPECT_EQ(journal->find("sequence")->to_u64(), 5U);
  EXPECT_FALSE(fs::exists(pending_handshake_path()));
  EXPECT_TRUE(await_tray(true));
  stop_trays();
  EXPECT_TRUE(await_tray(false));
}

// Without a confirmed hand-shake, or when the floor cannot be written, the
// update is rolled back to the previous release and the floor stays.
TEST_F(TrayReleaseInstall, ApplicationUpdateWithoutHandshakeRollsBack) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  ASSERT_EQ(install(update_feed("1.0.0", 4), true).code, 0);
  // The plain install committed its sequence; the stand-in's last case puts a
  // directory in the floor's place, so the floor starts out absent here.
  EXPECT_EQ(floor_text(), "4\n");
  fs::remove(floor_path());
  const auto before = managed_files();
  const std::string not_ready =
      "error: the updated application did not complete its renderer health handshake; restoring the previous "
      "release\n";
  // A hand-shake that is never answered rightly waits out its limit; one
  // that is answered ends at the answer, so its limit only has to be long
  // enough for a slow machine to start the stand-in tray.
  struct Case {
    const char* mode;
    std::string error;
    std::chrono::milliseconds handshake;
  };
  const std::vector<Case> cases = {
      {"string-ready", not_ready, std::chrono::milliseconds(1500)},
      {"wrong-id", not_ready, std::chrono::milliseconds(1500)},
      {"", not_ready, std::chrono::milliseconds(1500)},
      {"ready-floor-dir", "error: the application update sequence did not commit; restoring the previous release: ",
       std::chrono::seconds(60)},
  };
  std::uint64_t sequence = 5;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    answer_handshake_with(c.mode);
    const auto run = update(update_feed("1.1." + std::to_string(sequence), sequence), c.handshake);
    ++sequence;
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(run.report.err.starts_with(c.error)) << run.report.err;
    EXPECT_TRUE(await_tray(false));
    EXPECT_TRUE(managed_files() == before);
    EXPECT_EQ(read_layout_provenance(layout)->version, "1.0.0");
    const auto journal = json::parse(sandbox.read("state/application-updates/transaction/transaction.json"));
    ASSERT_TRUE(journal);
    EXPECT_EQ(journal->find("phase")->as_string(), "rolling-back");
    EXPECT_FALSE(fs::exists(pending_handshake_path()));
    fs::remove_all(application_update_journal_path());
  }
  EXPECT_TRUE(fs::is_directory(floor_path()));
}

// The candidate must be signed, strictly above the floor, newer than the
// installed release and bound by size and digest; nothing changes otherwise.
TEST_F(TrayReleaseInstall, ApplicationUpdateRefusesCandidatesThatDoNotAdvance) {
  const std::string old_deb = package("1.0.0", QM_TRAY_STAND_IN);
  {
    auto files = signed_manifest("1.0.0", old_deb, 4);
    files[kAsset] = old_deb;
    files["RELEASE-METADATA.json"] = metadata("1.0.0");
    ASSERT_EQ(install(publish(files), true).code, 0);
  }
  sandbox.write("state/application-updates/sequence-stable", "5\n");
  const std::string next = package("1.1.0", QM_TRAY_STAND_IN);
  const auto feed = [&](const std::string& version, std::uint64_t sequence, const std::string& bound) {
    auto files = signed_manifest(version, bound, sequence);
    files[kAsset] = next;
    files["RELEASE-METADATA.json"] = metadata(version);
    return publish(files);
  };
  struct Case {
    const char* what;
    std::string base;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"sequence equal to the floor", feed("1.1.0", 5, next),
       "error: application update sequence 5 does not advance the accepted sequence 5\n"},
      {"sequence below the floor", feed("1.1.0", 3, next),
       "error: application update sequence 3 is older than accepted sequence 5\n"},
      {"same release", feed("1.0.0", 6, next),
       "error: the signed application candidate 1.0.0 does not advance installed release 1.0.0\n"},
      {"older release", feed("0.9.0", 6, next),
       "error: the signed application candidate 0.9.0 does not advance installed release 1.0.0\n"},
      {"other bytes bound", feed("1.1.0", 6, old_deb),
       std::string("error: the application update asset does not match the signed size and digest for ") + kAsset +
           "\n"},
      {"no manifest", publish({{kAsset, next}, {"RELEASE-METADATA.json", metadata("1.1.0")}}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot();
    const auto run = update(c.base);
    EXPECT_EQ(run.code, 1);
    if (!c.error.empty()) {
      EXPECT_EQ(run.report.err, c.error);
    } else {
      EXPECT_NE(run.report.err.find("download failed for application update manifest"), std::string::npos)
          << run.report.err;
    }
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(application_update_transaction_exists());
    EXPECT_EQ(sandbox.read("state/application-updates/sequence-stable"), "5\n");
  }

  // Without a provenance version the installed release comes from the owner.
  fs::remove(tray_provenance_path(layout));
  const auto run = update(feed("1.1.0", 6, next), std::chrono::seconds(1), [] {
    return std::expected<InstalledRelease, std::string>(
        std::unexpect, "linux-deb does not name an installed application for the app-owned updater");
  });
  EXPECT_EQ(run.report.err, "error: linux-deb does not name an installed application for the app-owned updater\n");
}

// A plain install killed with SIGKILL in the middle of its transaction (the
// executable written, nothing recorded) leaves a journal in its staging; the
// next install, and a tray uninstall alike, roll it back first instead of
// refusing the stray file for good. While the killed install ran, another
// install was refused by the install lock rather than mixing releases.
TEST_F(TrayReleaseInstall, AKilledPlainInstallIsRolledBackByTheNextOne) {
  const std::string fifo = sandbox.path("pause");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The write end, once the probe waits in the pipe; -1 when it ended first.
  const auto await_pause = [&](pid_t pid) {
    for (int i = 0; i < 6000; ++i) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) return fd;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  };
  const struct {
    std::string name;
    bool earlier_install;
  } cases[] = {{"first install", false}, {"upgrade of an earlier install", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& dir : {layout.install_root, layout.applications_dir, layout.icons_dir, layout.tray_state_dir}) {
      fs::remove_all(dir);
    }
    if (c.earlier_install) {
      ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}}), true).code, 0);
    }
    std::string staging = sandbox.path("qm-tray.XXXXXX");
    ASSERT_NE(::mkdtemp(staging.data()), nullptr);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
    ProcessSpec spec;
    spec.program = QM_TRAY_INSTALL_PROBE;
    spec.args = {"release", publish({{kAsset, package("2.0.0")}, {"VERSION", "2.0.0\n"}}), staging};
    spec.stdout_file = sandbox.path("probe.out");
    const pid_t pid = start_process(spec).value_or(-1);
    ASSERT_GT(pid, 0);
    const int writer = await_pause(pid);
    ASSERT_GE(writer, 0) << sandbox.read("probe.out");
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", std::nullopt);
    EXPECT_TRUE(fs::exists(layout.install_root + "/quillmesh-tray"));

    // Another install meanwhile: refused, nothing changed.
    const Run concurrent = install(publish({{kAsset, package("3.0.0")}, {"VERSION", "3.0.0\n"}}), true);
    EXPECT_EQ(concurrent.code, 1);
    EXPECT_NE(concurrent.report.err.find(kTrayInstallBusyMessage), std::string::npos) << concurrent.report.err;
    // Refused before its asset was fetched.
    EXPECT_EQ(concurrent.report.out.find("downloading " + std::string(kAsset)), std::string::npos)
        << concurrent.report.out;

    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(writer);

    // The next command rolls the interrupted install back, then does its own work.
    const Run next = install(publish({{kAsset, package("3.0.0")}, {"VERSION", "3.0.0\n"}}), true);
    ASSERT_EQ(next.code, 0) << next.report.err;
    EXPECT_NE(next.report.out.find(
                  c.earlier_install ? "rolled back the interrupted tray install; previous tray install was restored "
                                      "and verified\n"
                                    : "rolled back the interrupted tray install; nothing was installed: there was no "
                                      "previous install, and what this install wrote was removed\n"),
              std::string::npos)
        << next.report.out;
    EXPECT_EQ(read_layout_provenance(layout)->version, "3.0.0");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(tray_install_journal_record_path(layout)));
    EXPECT_FALSE(fs::exists(tray_install_lock_path(layout)));

    // Rolled back alone (as tray uninstall and tray status do), the earlier
    // install is exactly what it was.
    for (const auto& dir : {layout.install_root, layout.applications_dir, layout.icons_dir, layout.tray_state_dir}) {
      fs::remove_all(dir);
    }
    if (c.earlier_install) {
      ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}}), true).code, 0);
    }
    const auto again = snapshot();
    std::string staging2 = sandbox.path("qm-tray.XXXXXX");
    ASSERT_NE(::mkdtemp(staging2.data()), nullptr);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
    spec.args = {"release", publish({{kAsset, package("2.0.0")}, {"VERSION", "2.0.0\n"}}), staging2};
    const pid_t second = start_process(spec).value_or(-1);
    ASSERT_GT(second, 0);
    const int writer2 = await_pause(second);
    ASSERT_GE(writer2, 0) << sandbox.read("probe.out");
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", std::nullopt);
    ::kill(second, SIGKILL);
    ::waitpid(second, nullptr, 0);
    ::close(writer2);
    TrayReport report;
    auto lock = TrayInstallLock::acquire(layout, false);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(recover_interrupted_tray_install(layout, report)) << report.err;
    auto now = snapshot();
    now.erase(tray_install_lock_path(layout));
    EXPECT_TRUE(now == again);
    EXPECT_FALSE(fs::exists(staging2));
  }
}

// A signal to a plain upgrade is told by what the install had made whole
// when it came: before the install's last step it is rolled back (and says
// so, exit 128 + the signal); once the release is whole and recorded the
// signal ends the process by itself, with a line that the release is
// installed, and the next install has nothing to roll back.
TEST_F(TrayReleaseInstall, ASignalToAnUpgradeIsToldByWhatWasWhole) {
  const std::string fifo = sandbox.path("pause");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}}), true).code, 0);
  const auto before = snapshot();
  const struct {
    const char* step;
    int sig;
    bool whole;
    std::string said;
  } cases[] = {
      {"after-transaction", SIGTERM, false,
       "error: tray install interrupted (TERM); previous tray install was restored and verified.\n"},
      {"after-registration", SIGINT, true,
       "error: tray install interrupted (INT) after the install was complete: Quillmesh 2.0.0 is installed.\n"},
      {"before-relaunch", SIGHUP, true,
       "error: tray install interrupted (HUP) after the install was complete: Quillmesh 2.0.0 is installed.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    std::string staging = sandbox.path("qm-tray.XXXXXX");
    ASSERT_NE(::mkdtemp(staging.data()), nullptr);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_STEP", std::string(c.step));
    ProcessSpec spec;
    spec.program = QM_TRAY_INSTALL_PROBE;
    spec.args = {"release", publish({{kAsset, package("2.0.0")}, {"VERSION", "2.0.0\n"}}), staging};
    spec.stderr_file = sandbox.path("probe.err");
    const pid_t pid = start_process(spec).value_or(-1);
    ASSERT_GT(pid, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // returns once the install waits in the pipe
    ASSERT_GE(writer, 0);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", std::nullopt);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_STEP", std::nullopt);
    ASSERT_EQ(::kill(pid, c.sig), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(writer);
    EXPECT_EQ(sandbox.read("probe.err"), c.said);
    if (c.whole) {
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), c.sig);
      EXPECT_EQ(read_layout_provenance(layout)->version, "2.0.0");
      EXPECT_TRUE(installed_tray_is_intact(layout));
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << status;
      EXPECT_EQ(WEXITSTATUS(status), 128 + c.sig);
      EXPECT_TRUE(snapshot() == before);
    }
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(tray_install_journal_record_path(layout)));
    // The next install finds nothing left to finish or undo.
    TrayReport next;
    auto lock = TrayInstallLock::acquire(layout, false);
    ASSERT_TRUE(lock) << lock.error();
    EXPECT_TRUE(recover_interrupted_tray_install(layout, next));
    EXPECT_EQ(next.out + next.err, "");
  }
}

// An application update whose hand-shake a signal cuts is rolled back at
// once, its previous tray started again; once the update committed, a signal
// says that it is installed and that the updated tray runs.
TEST_F(TrayReleaseInstall, ASignalToAnApplicationUpdateIsToldByWhatWasWhole) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  ASSERT_EQ(install(update_feed("1.0.0", 4), true).code, 0);
  const auto before = managed_files();
  const std::string floor_before = floor_text();
  const auto start_helper = [&](const std::string& base) {
    ProcessSpec spec = update_helper(base, "60000");
    spec.stderr_file = sandbox.path("helper.err");
    return start_process(spec).value_or(-1);
  };
  {
    SCOPED_TRACE("SIGTERM while it waits for the hand-shake");
    answer_handshake_with("");
    const pid_t pid = start_helper(update_feed("1.1.0", 5));
    ASSERT_GT(pid, 0);
    for (int i = 0; i < 3000 && (update_journal_phase() != "restarting" || find_running_tray_pids("linux").empty());
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(update_journal_phase(), "restarting");
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_EQ(sandbox.read("helper.err"),
              "error: tray install interrupted (TERM); previous tray install was restored and verified; the previous "
              "Quillmesh Tray release was started again.\n");
    EXPECT_TRUE(managed_files() == before);
    EXPECT_EQ(floor_text(), floor_before);
    EXPECT_FALSE(fs::exists(sandbox.state_dir() + "/application-updates/pending-handshake.json"));
    stop_trays();
    ASSERT_TRUE(await_tray(false));
    const auto recovered = recover_application_update();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_FALSE(fs::exists(application_update_journal_path()));
  }
  {
    SCOPED_TRACE("SIGINT once the update committed");
    answer_handshake_with("ready");
    const std::string fifo = sandbox.path("pause");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_STEP", std::string("before-relaunch"));
    const pid_t pid = start_helper(update_feed("1.2.0", 6));
    ASSERT_GT(pid, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", std::nullopt);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_STEP", std::nullopt);
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(writer);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGINT);
    EXPECT_EQ(sandbox.read("helper.err"),
              "error: tray install interrupted (INT) after the install was complete: Quillmesh 1.2.0 is installed; "
              "the updated tray runs.\n");
    EXPECT_EQ(read_layout_provenance(layout)->version, "1.2.0");
    EXPECT_EQ(floor_text(), "6\n");
    EXPECT_FALSE(find_running_tray_pids("linux").empty());
    stop_trays();
    ASSERT_TRUE(await_tray(false));
  }
}

// A helper killed with SIGKILL at each phase leaves its journal; the next
// recovery rolls an uncommitted update back and only cleans up after one
// that committed.
TEST_F(TrayReleaseInstall, ApplicationUpdateHelperKilledAtEachPhaseIsRecovered) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  ASSERT_EQ(install(update_feed("1.0.0", 4), true).code, 0);
  const auto before = managed_files();
  const std::string floor_before = floor_text();
  const auto start_helper = [&](const std::string& base) {
    ProcessSpec spec = update_helper(base, "20000");
    spec.stdout_file = sandbox.path("helper.out");
    return start_process(spec).value_or(-1);
  };
  const auto kill_helper = [](pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  };

  {
    SCOPED_TRACE("armed, inside the install transaction");
    const std::string fifo = sandbox.path("pause");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", fifo);
    const pid_t pid = start_helper(update_feed("1.1.0", 5));
    ASSERT_GT(pid, 0);
    const int writer = ::open(fifo.c_str(), O_WRONLY);  // returns once the install waits in the pipe
    ASSERT_GE(writer, 0);
    EXPECT_EQ(update_journal_phase(), "verified");
    kill_helper(pid);
    ::close(writer);
    sandbox.set_env("QM_TRAY_TEST_PAUSE_FIFO", std::nullopt);
    const auto recovered = recover_application_update();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->value_or(""), "restored the previous application after an interrupted update");
    EXPECT_TRUE(managed_files() == before);
    EXPECT_FALSE(fs::exists(application_update_journal_path()));
  }
  {
    SCOPED_TRACE("restarting, waiting for the hand-shake");
    answer_handshake_with("");
    const pid_t pid = start_helper(update_feed("1.1.0", 5));
    ASSERT_GT(pid, 0);
    // Killed once the relaunched tray runs and the helper waits for its answer.
    for (int i = 0; i < 2000 && (update_journal_phase() != "restarting" || find_running_tray_pids("linux").empty());
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(update_journal_phase(), "restarting") << sandbox.read("helper.out");
    kill_helper(pid);
    stop_trays();
    ASSERT_TRUE(await_tray(false));
    const auto recovered = recover_application_update();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->value_or(""), "restored the previous application after an interrupted update");
    EXPECT_TRUE(managed_files() == before);
    // The floor stays where the plain install left it.
    EXPECT_EQ(floor_text(), floor_before);
  }
  {
    SCOPED_TRACE("succeeded, before the clean-up");
    answer_handshake_with("ready");
    const pid_t pid = start_helper(update_feed("1.2.0", 6));
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << sandbox.read("helper.out");
    EXPECT_EQ(update_journal_phase(), "succeeded");
    stop_trays();
    ASSERT_TRUE(await_tray(false));
    const auto recovered = recover_application_update();
    ASSERT_TRUE(recovered) << recovered.error();
    EXPECT_EQ(recovered->value_or(""), "completed cleanup for a verified application update");
    EXPECT_EQ(read_layout_provenance(layout)->version, "1.2.0");
    EXPECT_FALSE(fs::exists(application_update_journal_path()));
  }
}

// A release with its toolkit pairs it: the command link points at the managed
// toolkit and the owner is registered; a failed registration restores both.
TEST_F(TrayReleaseInstall, ToolkitIsPairedAndAFailedRegistrationRollsBack) {
  const std::string link = sandbox.path("home/.local/bin/quillmesh");
  sandbox.set_env("QM_LOCAL_BIN", std::nullopt);
  sandbox.set_env("QM_TEST_TOOLKIT_LOG", sandbox.path("toolkit.log"));
  const auto feed = [&](const std::string& version) {
    return publish({{kAsset, package(version, "/bin/true", true)},
                    {"RELEASE-METADATA.json", metadata(version)},
                    {"VERSION", version + "\n"}});
  };
  auto run = install(feed("1.0.0"), true);
  ASSERT_EQ(run.code, 0) << run.report.err;
  EXPECT_EQ(fs::read_symlink(link).string(), layout.install_root + "/quillmesh");
  EXPECT_EQ(sandbox.read("toolkit.log"), "installation register-unix-package --owner linux-appimage --install-root " +
                                             layout.install_root + "\ntray refresh-entry\n");
  EXPECT_EQ(read_layout_provenance(layout)->files, "quillmesh-tray;quillmesh");

  // A foreign command link stops the install before any change.
  fs::remove(link);
  fs::create_symlink("/usr/local/bin/other-quillmesh", link);
  const auto before_foreign = snapshot();
  run = install(feed("1.0.5"), true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.report.err,
            "error: the toolkit link " + link + " points to an installation that the managed tray does not own\n");
  EXPECT_TRUE(snapshot() == before_foreign);
  fs::remove(link);
  fs::create_symlink(layout.install_root + "/quillmesh", link);

  const auto before = snapshot();
  sandbox.set_env("QM_TEST_TOOLKIT_REFUSE", std::string("1"));
  run = install(feed("1.1.0"), true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.report.err,
            "error: the tray payload installed, but toolkit convergence failed: owner locked\n"
            "  warn the previous tray and toolkit installation was restored.\n");
  EXPECT_TRUE(snapshot() == before);
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.0.0");
  EXPECT_EQ(fs::read_symlink(link).string(), layout.install_root + "/quillmesh");
}

// An AppImage release with an identity pairs the toolkit read out of its
// image; one without an identity installs the AppImage alone, and an image
// whose toolkit is a link out of the tree stops before any change.
TEST_F(TrayReleaseInstall, AppImageToolkitIsExtractedAndPaired) {
  const std::string link = sandbox.path("home/.local/bin/quillmesh");
  sandbox.set_env("QM_LOCAL_BIN", std::nullopt);
  sandbox.set_env("QM_TEST_TOOLKIT_LOG", sandbox.path("toolkit.log"));
  const std::string warning =
      "  warn Linux AppImage compatibility override selected; its Ubuntu-bundled WebKit may fail on Fedora/Mesa.\n";

  auto run = install(publish({{kAppImageAsset, appimage("2.0.0")}, {"VERSION", "2.0.0\n"}}), false, true);
  ASSERT_EQ(run.code, 0) << run.report.err;
  EXPECT_EQ(run.report.err, warning);
  EXPECT_EQ(read_layout_provenance(layout)->files, "Quillmesh-Tray.AppImage");
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(layout.install_root + "/quillmesh"));

  EXPECT_EQ(sandbox.read(fs::relative(layout.applications_dir + "/quillmesh-tray.desktop", sandbox.root()).string())
                .find("Icon="),
            std::string::npos);
  // The image's icons are placed as a native install places them, and its
  // entry names them.
  const std::string bytes = appimage("2.1.0", false, "/bin/true", true);
  run = install(publish({{kAppImageAsset, bytes}, {"RELEASE-METADATA.json", metadata("2.1.0")}}), false, true);
  ASSERT_EQ(run.code, 0) << run.report.err;
  EXPECT_EQ(run.report.err, warning);
  EXPECT_EQ(sandbox.read(fs::relative(layout.install_root + "/Quillmesh-Tray.AppImage", sandbox.root()).string()),
            bytes);
  EXPECT_EQ(fs::read_symlink(link).string(), layout.install_root + "/quillmesh");
  EXPECT_EQ(sandbox.read("toolkit.log"), "installation register-unix-package --owner linux-appimage --install-root " +
                                             layout.install_root + "\ntray refresh-entry\n");
  const auto provenance = read_layout_provenance(layout);
  EXPECT_EQ(provenance->files, "Quillmesh-Tray.AppImage;quillmesh");
  EXPECT_EQ(provenance->version, "2.1.0");
  std::string icons;
  for (const char* size : {"128x128", "256x256", "32x32"}) {
    const std::string icon = layout.icons_dir + "/hicolor/" + size + "/apps/quillmesh-tray.png";
    EXPECT_EQ(sandbox.read(fs::relative(icon, sandbox.root()).string()), "png 2.1.0") << icon;
    icons += (icons.empty() ? "" : ";") + icon;
  }
  EXPECT_EQ(provenance->icons, icons);
  EXPECT_NE(sandbox.read(fs::relative(layout.applications_dir + "/quillmesh-tray.desktop", sandbox.root()).string())
                .find("\nIcon=quillmesh-tray\n"),
            std::string::npos);

  const auto before = snapshot();
  run = install(publish({{kAppImageAsset, appimage("2.2.0", true)}, {"RELEASE-METADATA.json", metadata("2.2.0")}}),
                false, true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.report.err,
            "error: the AppImage toolkit payload has a symbolic link that leaves its extraction directory: "
            "squashfs-root/usr/bin/quillmesh\n");
  EXPECT_TRUE(snapshot() == before);
  EXPECT_EQ(fs::read_symlink(link).string(), layout.install_root + "/quillmesh");
}

// An AppImage application update pairs the toolkit read from the new image
// and commits after the hand-shake; without one, the previous AppImage,
// toolkit and command link are back.
TEST_F(TrayReleaseInstall, AppImageApplicationUpdatePairsItsToolkitAndRollsBack) {
  sandbox.set_env("QM_TRAY_QUIT_POLL", std::string("0.02"));
  sandbox.set_env("QM_LOCAL_BIN", std::nullopt);
  sandbox.set_env("QM_TEST_TOOLKIT_LOG", sandbox.path("toolkit.log"));
  const std::string link = sandbox.path("home/.local/bin/quillmesh");
  const std::string program = "Quillmesh-Tray.AppImage";
  const auto feed = [&](const std::string& version, std::uint64_t sequence) {
    // The stand-in tray is the image's runtime: the installed AppImage runs
    // as the tray and answers the hand-shake.
    const std::string bytes = appimage(version, false, QM_TRAY_STAND_IN);
    auto files = signed_manifest(version, bytes, sequence, true);
    files[kAppImageAsset] = bytes;
    files["RELEASE-METADATA.json"] = metadata(version);
    return publish(files);
  };
  ASSERT_EQ(install(feed("1.0.0", 4), false, true).code, 0);
  EXPECT_TRUE(find_running_tray_pids("linux").empty());  // an AppImage install starts nothing
  EXPECT_EQ(floor_text(), "4\n");
  const auto before = managed_files(program);

  answer_handshake_with("wrong-id", program);
  auto run = update(feed("1.1.0", 5), std::chrono::milliseconds(1500), {}, true);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(
      run.report.err,
      "  warn Linux AppImage compatibility override selected; its Ubuntu-bundled WebKit may fail on Fedora/Mesa.\n"
      "error: the updated application did not complete its renderer health handshake; restoring the previous "
      "release\n");
  EXPECT_TRUE(await_tray(false));
  EXPECT_TRUE(managed_files(program) == before);
  EXPECT_EQ(fs::read_symlink(link).string(), layout.install_root + "/quillmesh");
  EXPECT_EQ(floor_text(), "4\n");
  fs::remove_all(application_update_journal_path());

  answer_handshake_with("ready", program);
  run = update(feed("1.2.0", 6), std::chrono::seconds(20), {}, true);
  ASSERT_EQ(run.code, 0) << run.report.err;
  EXPECT_NE(run.report.out.find("  ok   native health handshake completed for Quillmesh Tray 1.2.0\n"),
            std::string::npos);
  EXPECT_EQ(sandbox.read("state/application-updates/sequence-stable"), "6\n");
  const auto provenance = read_layout_provenance(layout);
  EXPECT_EQ(provenance->version, "1.2.0");
  EXPECT_EQ(provenance->files, "Quillmesh-Tray.AppImage;quillmesh");
  const auto health = run_process({.program = layout.install_root + "/quillmesh", .args = {"version", "--json"}});
  ASSERT_TRUE(health && health->success());
  EXPECT_EQ(json::parse(health->out)->find("version")->as_string(), "1.2.0");
  EXPECT_EQ(fs::read_symlink(link).string(), layout.install_root + "/quillmesh");
  EXPECT_TRUE(await_tray(true));
  stop_trays();
  EXPECT_TRUE(await_tray(false));
}

// The macOS placement is not built here: a verified macOS release stops
// after its checks, before anything outside the staging directory changes.
TEST_F(TrayReleaseInstall, MacosReleaseStopsAfterVerification) {
  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", sandbox.path("Apps"));
  const std::string zip = "PK\x05\x06" + std::string(18, '\0');
  const std::string base = publish({{"Quillmesh-Tray-macos-universal.app.zip", zip}, {"VERSION", "3.0.0\n"}});
  const auto before = snapshot();
  TrayReport report;
  const std::string staging = sandbox.path("staging-macos");
  fs::create_directories(staging);
  const int code = install_tray_release({.staging = staging,
                                         .tag = "",
                                         .platform = "macos",
                                         .arch = "arm64",
                                         .format = "macos",
                                         .asset = "Quillmesh-Tray-macos-universal.app.zip",
                                         .asset_kind = "macos-zip",
                                         .base_url = base},
                                        report);
  EXPECT_EQ(code, 1);
  EXPECT_NE(report.out.find("  ok   checksum verified (" + sha256_hex(zip) + ")\n"), std::string::npos);
  EXPECT_EQ(report.err, "error: installing the tray application is supported on Linux only.\n");
  EXPECT_TRUE(snapshot() == before);
  EXPECT_FALSE(fs::exists(sandbox.path("Apps")));
}

// A repair's cleanup plan may name only installer-owned paths; anything else
// stops the install before a change, even a path that does not exist.
TEST_F(TrayReleaseInstall, RepairCleanupPlanMustNameOwnedPathsOnly) {
  ASSERT_EQ(install(publish({{kAsset, package("1.0.0")}, {"VERSION", "1.0.0\n"}})).code, 0);
  const auto before = snapshot();
  const std::string next = publish({{kAsset, package("1.1.0")}, {"VERSION", "1.1.0\n"}});
  sandbox.set_env("QM_TRAY_REPAIR_CLEANUP_FILE", sandbox.write("cleanup.paths", "\n  \n/etc/passwd-not-there\n"));
  auto run = install(next);
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.report.err,
            "error: repair cleanup plan names a path without verified Quillmesh ownership: /etc/passwd-not-there\n");
  EXPECT_TRUE(snapshot() == before);
  // Blank lines alone, or a plan that cannot be read, change nothing about the install.
  sandbox.write("cleanup.paths", "\n \t\n");
  EXPECT_EQ(install(next).code, 0);
  sandbox.set_env("QM_TRAY_REPAIR_CLEANUP_FILE", sandbox.path("no-such-plan"));
  EXPECT_EQ(install(publish({{kAsset, package("1.2.0")}, {"VERSION", "1.2.0\n"}})).code, 0);
  EXPECT_EQ(read_layout_provenance(layout)->version, "1.2.0");
}

}  // namespace
}  // namespace qm
