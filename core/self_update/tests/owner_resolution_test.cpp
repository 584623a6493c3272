#include "core/self_update/owner_resolution.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/json.hpp"
#include "core/install/tests/install_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

class OwnerResolutionTest : public testing::InstallMachine {
 protected:
  std::expected<OwnerResolution, std::string> resolve(const std::string& running) {
    return resolve_installation_owner(sandbox.state_dir(), running);
  }
};

TEST_F(OwnerResolutionTest, StandaloneRecordThroughALinkIsAccepted) {
  make_standalone();
  InstallationRecord record = standalone_record();
  fs::create_directories(sandbox.path("links"));
  fs::create_symlink(standalone_exe(), sandbox.path("links/quillmesh"));
  record.executable_path = sandbox.path("links/quillmesh");
  store(user_record_path(), record);
  auto resolved = resolve(standalone_exe());
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_FALSE(resolved->record_pending);
  EXPECT_EQ(resolved->record.owner, InstallOwner::Standalone);
}

TEST_F(OwnerResolutionTest, RefusalsNameThePathsInvolved) {
  make_standalone();
  const std::string running = *resolve_fully(sandbox.path("run/bin/quillmesh"));
  const std::string exe = *resolve_fully(standalone_exe());

  store(user_record_path(), standalone_record());
  EXPECT_EQ(resolve(running).error(), "the recorded toolkit executable is " + exe +
                                          ", but this command is running from " + running +
                                          ". Stop and reinstall Quillmesh with one owner");

  InstallationRecord moved_root = standalone_record();
  moved_root.install_root = *resolve_fully(sandbox.state_dir() + "/cli/bin");
  store(user_record_path(), moved_root);
  EXPECT_EQ(resolve(exe).error(),
            "the standalone owner record is inconsistent with the managed toolkit layout. Reinstall Quillmesh as "
            "standalone");

  InstallationRecord gone = standalone_record();
  gone.executable_path = sandbox.path("nowhere/quillmesh");
  store(user_record_path(), gone);
  EXPECT_EQ(resolve(exe).error(), "the recorded toolkit executable does not exist: " + gone.executable_path +
                                      ". Reinstall Quillmesh with the recorded owner");

  sandbox.write("state/installation.json", "{not json");
  EXPECT_FALSE(resolve(exe));
}

TEST_F(OwnerResolutionTest, PackageRecordsNeedOnlyTheRunningProgram) {
  const InstallationRecord deb = package_record();
  store(system_record_path(), deb);
  auto resolved = resolve(deb.executable_path);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->record.owner, InstallOwner::LinuxDeb);
}

TEST_F(OwnerResolutionTest, WithoutARecordOnlyTheManagedLayoutIsProved) {
  make_standalone();
  auto inferred = resolve(standalone_exe());
  ASSERT_TRUE(inferred) << inferred.error();
  EXPECT_TRUE(inferred->record_pending);
  EXPECT_EQ(inferred->record.owner, InstallOwner::Standalone);
  EXPECT_EQ(inferred->record.build_sha, kSha);
  EXPECT_FALSE(fs::exists(user_record_path()));  // resolution never writes

  EXPECT_EQ(resolve(sandbox.path("run/bin/quillmesh")).error(),
            "no installation owner record exists, and the legacy standalone layout could not be proved. Reinstall "
            "Quillmesh with the intended owner");
}

TEST_F(OwnerResolutionTest, CommitTakesTheTrayReleaseAndStampsTheTime) {
  InstallationRecord record = appimage_record();
  fs::create_directories(tray_root());
  TrayProvenance tray;
  tray.version = "2.0.0";
  ASSERT_TRUE(commit_owner_record_after_update(sandbox.state_dir(), record, tray));
  auto stored = json::parse(sandbox.read("state/installation.json"));
  ASSERT_TRUE(stored && stored->is_object()) << sandbox.read("state/installation.json");
  EXPECT_EQ(stored->find("version")->as_string(), "2.0.0");
  EXPECT_EQ(stored->find("build_sha")->as_string(), kSha);  // an empty tray sha keeps the record's
  const std::string stamp(stored->find("last_successful_update")->as_string());
  EXPECT_TRUE(stamp.ends_with("+00:00")) << stamp;
  // Fraction digits come in groups of three (or none).
  const std::size_t dot = stamp.find('.');
  if (dot != std::string::npos) {
    const std::size_t digits = stamp.size() - 6 - dot - 1;
    EXPECT_TRUE(digits == 3 || digits == 6 || digits == 9) << stamp;
  } else {
    EXPECT_EQ(stamp.size(), 25U) << stamp;
  }
}

}  // namespace
}  // namespace qm
