// The preview of a tray install or update refuses a feed exactly where the
// real install refuses it, with the same reason, from the small files only;
// and names what it would install when the real run would go on.
#include "core/self_update/tray_release_preflight.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/base/json.hpp"
#include "core/release/checksum.hpp"
#include "core/release/tests/minisign_tool.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/application_update_manifest.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/release_install.hpp"
#include "core/updates/cli_release_feed.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The listed name, the manifest's asset_name and both requests share this name, and feed() writes
// these bytes under it, so a manifest made from kAssetBytes carries the same digest as the
// SHA256SUMS line.
constexpr const char* kAsset = "Quillmesh-Tray-linux-x86_64.deb";
constexpr const char* kAssetBytes = "the package bytes";

class TrayReleasePreflight : public testing::SandboxTest {
 protected:
  void SetUp() override {
    // The preview makes its private folder under TMPDIR, so a directory of its own lets a test see
    // anything left behind.
    sandbox.set_env("TMPDIR", sandbox.path("tmp"));
    fs::create_directories(sandbox.path("tmp"));
    // An opt-in inherited from the developer's shell would turn the "no signed manifest" refusal
    // into an acceptance.
    sandbox.set_env(kUnsignedMirrorVariable, std::nullopt);
    // Values from the host are dropped first and two are then pointed into the sandbox; with the
    // steps swapped, the loop would clear the sandbox paths again.
    for (const char* name : {"QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR", "QM_TRAY_ICONS_DIR", "QM_TRAY_OS"}) {
      sandbox.set_env(name, std::nullopt);
    }
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
    sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
  }

  // The signed manifest of `version` and `sequence` binding `bytes`, signed by `signer`.
  std::map<std::string, std::string> signed_manifest(const testing::MinisignTool::KeyPair& signer,
                                                     const std::string& bytes, std::uint64_t sequence) const {
    // Size and digest come from `bytes`, not from kAssetBytes. Passing "other bytes" therefore
    // gives a validly signed manifest whose digest differs from the one SHA256SUMS lists for the
    // asset.
    const json::Object asset{{"platform", "linux"},  {"architecture", "x86_64"}, {"packaging_format", "deb"},
                             {"asset_name", kAsset}, {"size", bytes.size()},     {"sha256", sha256_hex(bytes)}};
    // The version has to equal the VERSION file that feed() writes, since the preview refuses when
    // the two differ. The build_sha is not compared here, because these feeds list no
    // RELEASE-METADATA.json.
    const json::Object manifest{{"schema", 1},
                                {"product", "quillmesh-desktop"},
                                {"sequence", sequence},
                                {"version", "1.4.0"},
                                {"build_sha", std::string(40, 'b')},
                                {"channel", "stable"},
                                {"published_at", "2026-12-01T10:00:00Z"},
                                {"signing_key_id", signer.key_id},
                                {"assets", json::Array{asset}}};
    // The signature covers the exact bytes served, the final newline included, so the same string
    // is both signed and published.
    const std::string text = json::write_pretty(json::Value(manifest)) + "\n";
    return {{"APPLICATION-UPDATE.json", text}, {"APPLICATION-UPDATE.json.minisig", tool.sign(signer, text)}};
  }

  // A feed folder with `files` and a SHA256SUMS listing them all (the asset
  // included) unless `sums` is given; its file:// base.
  std::string feed(std::map<std::string, std::string> files, std::optional<std::string> sums = std::nullopt) {
    // real_refusal() advances the same counter for its staging folders, so each feed and each
    // staging folder gets a number of its own within a test.
    const std::string dir = "feed-" + std::to_string(++feeds);
    // emplace leaves an existing entry alone, so a caller can pass its own asset bytes or VERSION
    // in `files`.
    files.emplace(kAsset, kAssetBytes);
    files.emplace("VERSION", "1.4.0\n");
    std::string listing;
    for (const auto& [name, bytes] : files) {
      sandbox.write(dir + "/" + name, bytes);
      // VERSION is served but not listed: the preview reads it without looking for a digest. The
      // other lines follow the sha256sum form, digest, two spaces, name.
      if (name != "VERSION") listing += sha256_hex(bytes) + "  " + name + "\n";
    }
    // A given `sums` replaces only the list; the files are still written, so a case can serve an
    // asset that its list does not name.
    sandbox.write(dir + "/SHA256SUMS", sums.value_or(listing));
    return "file://" + sandbox.path(dir);
  }

  // Only `key` is pinned, so a manifest signed by another pair fails on its key even when its
  // signature is correct.
  TrayReleasePreflightRequest preview(const std::string& base, bool application_update = false) const {
    return {.base_url = base,
            .tag = "",
            .platform = "linux",
            .arch = "x86_64",
            .asset_kind = "deb",
            .asset = kAsset,
            .keys = {PinnedSigningKey{key.key_id, key.public_key}},
            .application_update = application_update};
  }

  // The real install of the same feed: its error text when it refuses
  // before the download, else empty.
  std::string real_refusal(const std::string& base) {
    const std::string staging = sandbox.path("staging-" + std::to_string(++feeds));
    fs::create_directories(staging);
    TrayReleaseRequest request{.staging = staging,
                               .tag = "",
                               .platform = "linux",
                               .arch = "x86_64",
                               .format = "native",
                               .asset = kAsset,
                               .asset_kind = "deb",
                               .base_url = base,
                               .family = DistroFamily::Deb,
                               .no_relaunch = true,
                               .keys = {PinnedSigningKey{key.key_id, key.public_key}}};
    TrayReport report;
    const TrayReleaseResult result = install_tray_release_outcome(request, report);
    // A successful install returns an empty string, in which no reason can be found, so the
    // caller's expectation fails if the real run accepts a feed it should refuse.
    return result.exit_code == 0 ? std::string() : report.err;
  }

  // `tool` must stay above `key`: members are initialised in the order of declaration, and the
  // initialiser of `key` calls `tool`.
  testing::MinisignTool tool{sandbox};
  testing::MinisignTool::KeyPair key = tool.generate("release");
  int feeds = 0;
};

TEST_F(TrayReleasePreflight, RefusesWhereTheRealInstallRefusesWithTheSameReason) {
  const testing::MinisignTool::KeyPair stranger = tool.generate("stranger");
  // With 5 accepted, sequence 3 is refused and 7 passes. The floor must be stored before any case
  // runs, because both paths read it.
  ASSERT_TRUE(write_sequence_floor(application_sequence_floor_path("stable"), 5));
  struct Case {
    std::string name;
    std::string base;
    std::string reason;  // in the preview's refusal and the real run's error alike
  };
  // Each feed passes the checks that come before the one it is meant to fail. The stranger's
  // manifest and the one binding other bytes both use sequence 7, so the floor cannot be what
  // refuses them, and the unlisted case carries a well-formed digest, so only the name is missing.
  const std::vector<Case> cases = {
      {"no feed", "file://" + sandbox.path("nowhere"), "SHA256SUMS"},
      {"the asset unlisted", feed({}, std::string(64, 'c') + "  other.deb\n"),
       "SHA256SUMS has no usable entry for " + std::string(kAsset)},
      {"no signed manifest", feed({}),
       "publishes no signed APPLICATION-UPDATE.json; set QM_TRAY_ALLOW_UNSIGNED_MIRROR=1"},
      {"a key this build does not pin", feed(signed_manifest(stranger, kAssetBytes, 7)),
       "the application update signing key is not pinned"},
      {"a sequence below the floor", feed(signed_manifest(key, kAssetBytes, 3)),
       "application update sequence 3 is older than accepted sequence 5"},
      {"a manifest that binds other bytes", feed(signed_manifest(key, "other bytes", 7)),
       "the signed application manifest does not bind " + std::string(kAsset)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto previewed = check_tray_release_before_download(preview(c.base));
    ASSERT_FALSE(previewed) << *previewed;
    // Both texts are searched for the reason instead of compared whole, since each path may put
    // its own words around it.
    EXPECT_NE(previewed.error().find(c.reason), std::string::npos) << previewed.error();
    const std::string refused = real_refusal(c.base);
    EXPECT_NE(refused.find(c.reason), std::string::npos) << refused;
  }
  // Nothing is left behind by the previews.
  for (const auto& entry : fs::directory_iterator(sandbox.path("tmp"))) ADD_FAILURE() << entry.path();
}

TEST_F(TrayReleasePreflight, NamesWhatTheRealRunWouldInstall) {
  const auto signed_feed = check_tray_release_before_download(preview(feed(signed_manifest(key, kAssetBytes, 7))));
  ASSERT_TRUE(signed_feed) << signed_feed.error();
  // The whole phrase is compared, so a change of wording in the preview has to be made here too.
  EXPECT_EQ(*signed_feed, "release 1.4.0 (" + std::string(kAsset) +
                              " is listed in SHA256SUMS; the signed manifest binds it, sequence 7)");

  // A mirror without the signed manifest only with the explicit opt-in, and
  // never for an application update.
  const std::string mirror = feed({});
  sandbox.set_env(kUnsignedMirrorVariable, std::string("1"));
  const auto opted_in = check_tray_release_before_download(preview(mirror));
  ASSERT_TRUE(opted_in) << opted_in.error();
  EXPECT_EQ(*opted_in, "release 1.4.0 (" + std::string(kAsset) +
                           " is listed in SHA256SUMS; no signed manifest: verified only by SHA256SUMS, as "
                           "QM_TRAY_ALLOW_UNSIGNED_MIRROR=1 allows)");
  // The opt-in is still "1" at this point, which shows that an application update is refused
  // before the variable is looked at.
  const auto application_update = check_tray_release_before_download(preview(mirror, true));
  ASSERT_FALSE(application_update);
  EXPECT_NE(application_update.error().find("an application update requires"), std::string::npos)
      << application_update.error();
}

}  // namespace
}  // namespace qm
