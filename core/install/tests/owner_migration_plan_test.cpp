// The owner-migration decision on sandboxed machines.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/install/owner_migration.hpp"
#include "core/install/tests/install_fixture.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

// A test shapes the answer of plan_owner_migration(), which takes no arguments, through what it
// puts on the sandboxed machine: files, records, environment variables and the program that counts
// as running.
class OwnerMigrationPlanTest : public InstallMachine {};

// Gives a printable text for a plan of any kind, so it can be compared directly and also streamed
// into a failed assertion. A plan that is not blocked yields a placeholder that matches none of
// the expected reasons, so a comparison fails cleanly instead of dereferencing null.
std::string blocked_message(const OwnerMigrationPlan& plan) {
  const auto* blocked = std::get_if<BlockedMigration>(&plan.action);
  return blocked != nullptr ? blocked->message : "<not blocked>";
}

TEST_F(OwnerMigrationPlanTest, EmptyMachineHasNothingToMigrate) {
  const auto plan = plan_owner_migration();
  EXPECT_TRUE(std::holds_alternative<NoMigration>(plan.action));
  EXPECT_FALSE(plan.standalone_owner_detected);
  EXPECT_FALSE(plan.confirmed);
  // With nothing to migrate there is no note at all, rather than an empty text.
  EXPECT_FALSE(owner_migration_note(plan));
}

TEST_F(OwnerMigrationPlanTest, StandaloneWithoutInstalledOwnerIsBlocked) {
  // Only the standalone copy is set up: no user record, no package record and no AppImage, so
  // nothing can act as the new owner.
  make_standalone();
  const auto plan = plan_owner_migration();
  EXPECT_EQ(blocked_message(plan),
            "a standalone installation exists, but the running toolkit cannot prove an installed application owner; "
            "nothing can be migrated");
  EXPECT_TRUE(plan.standalone_owner_detected);
  // Blocked still counts as pending: the plan shows it and apply refuses it.
  EXPECT_TRUE(owner_migration_pending(plan));
  // For a blocked plan the note is exactly the reason, with nothing added around it.
  EXPECT_EQ(owner_migration_note(plan), blocked_message(plan));
}

TEST_F(OwnerMigrationPlanTest, StandaloneCopyFromAnAppImageIsAdopted) {
  make_standalone();
  const std::string image = run_from_appimage();
  const auto plan = plan_owner_migration();
  const auto* adopt = std::get_if<AdoptApplicationOwner>(&plan.action);
  // ASSERT stops the test before the null pointer is used below; the streamed reason tells why the
  // plan was blocked.
  ASSERT_NE(adopt, nullptr) << blocked_message(plan);
  EXPECT_EQ(adopt->target, AdoptApplicationOwner::Target::ManagedAppImage);
  // The image path is expected with its links resolved, while the target under the managed root is
  // expected just as tray_root() spells it.
  EXPECT_EQ(adopt->appimage_path, *resolve_fully(image));
  EXPECT_EQ(adopt->new_owner.owner, InstallOwner::LinuxAppimage);
  EXPECT_EQ(adopt->new_owner.executable_path, tray_root() + "/quillmesh");
  EXPECT_EQ(adopt->new_owner.build_sha, kSha);
  // No user record was stored, so there is none to replace. RunningStandaloneIsIgnored covers
  // adoption with a record in place.
  EXPECT_FALSE(adopt->replaced_record);
  EXPECT_TRUE(plan.standalone_owner_detected);
  EXPECT_TRUE(owner_migration_pending(plan));
}

TEST_F(OwnerMigrationPlanTest, RunningStandaloneIsIgnored) {
  make_standalone();
  store(user_record_path(), standalone_record());
  // Makes the standalone copy itself the running program. Its record and files are both present,
  // yet it must not be planned as something to migrate away from.
  ScopedRunningProgram running(*resolve_fully(standalone_exe()));
  const auto plan = plan_owner_migration();
  EXPECT_TRUE(std::holds_alternative<NoMigration>(plan.action)) << blocked_message(plan);
  EXPECT_FALSE(plan.standalone_owner_detected);

  // The same record while an AppImage runs: the AppImage takes it over.
  ScopedRunningProgram from_image(sandbox.path("run/bin/quillmesh"));
  // The override declared just above is created while the first one is still alive; both end with
  // the test, in reverse order. From here the running program is no longer the standalone copy, so
  // the record stored earlier becomes the one to take over.
  run_from_appimage();
  const auto adopted = plan_owner_migration();
  const auto* adopt = std::get_if<AdoptApplicationOwner>(&adopted.action);
  ASSERT_NE(adopt, nullptr) << blocked_message(adopted);
  // The replaced record is optional and is dereferenced next, so it has to be checked with ASSERT.
  // The plan must carry the whole old record, not just the fact that one existed.
  ASSERT_TRUE(adopt->replaced_record);
  EXPECT_TRUE(same_installation_record(*adopt->replaced_record, standalone_record()));
  EXPECT_TRUE(adopted.standalone_owner_detected);
}

// Plans twice on one machine. The first plan asks to add the standalone copy to the AppImage
// record; the second sees that entry and has nothing left to do.
TEST_F(OwnerMigrationPlanTest, TrayRecordGainsTheStandaloneAsPreviousThenConfirms) {
  make_standalone();
  store(user_record_path(), appimage_record());
  const auto plan = plan_owner_migration();
  const auto* record = std::get_if<RecordPreviousInstallation>(&plan.action);
  ASSERT_NE(record, nullptr) << blocked_message(plan);
  EXPECT_EQ(record->standalone_executable, *resolve_fully(standalone_exe()));
  EXPECT_TRUE(plan.standalone_owner_detected);

  // Writes by hand the entry the first plan asked for, so this test depends on planning alone and
  // not on carrying a migration out.
  auto with_previous = appimage_record();
  with_previous.previous_installation =
      PreviousInstallation{InstallOwner::Standalone, standalone_exe(), standalone_root(), std::nullopt};
  store(user_record_path(), with_previous);
  const auto confirmed = plan_owner_migration();
  EXPECT_TRUE(std::holds_alternative<NoMigration>(confirmed.action));
  // Confirmed is what tells a finished migration from a machine that had nothing to migrate, as
  // both report NoMigration. The standalone files are still on disk here, but they no longer count
  // as a detected owner.
  EXPECT_TRUE(confirmed.confirmed);
  EXPECT_FALSE(confirmed.standalone_owner_detected);
}

TEST_F(OwnerMigrationPlanTest, PackageOwnerDecisions) {
  // An empty expected_block means the plan must hand over to the package; any other value is a
  // text the blocking reason must contain.
  struct Case {
    const char* name;
    std::string probe_sha;
    std::string link;  // "", "foreign", "ours", "other"
    std::string expected_block;
  };
  const std::vector<Case> cases = {
      {"healthy package, no link", kSha, "", ""},
      {"healthy package, link to standalone", kSha, "ours", ""},
      {"probe reports another sha", "ffffffffffffffffffffffffffffffffffffffff", "",
       "the system package record or installed toolkit cannot be verified; the user-local installation stays active"},
      {"foreign file at the link", kSha, "foreign", "is not an Quillmesh-owned link; it was not modified"},
      {"link to another installation", kSha, "other",
       "points to an installation this migration does not own; it was not modified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own sandbox, so a link or package made for one case cannot influence the
    // next.
    testing::Sandbox fresh;
    fresh.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", fresh.path("sys"));
    fresh.set_env("QM_LOCAL_BIN", fresh.home() + "/.local/bin");
    // Re-point the fixture helpers at the fresh sandbox by using it directly.
    const std::string exe = fresh.write("state/cli/bin/quillmesh", "#!/bin/sh\n");
    ::chmod(exe.c_str(), 0755);
    // The package program is a script that prints its version and build sha as JSON. Its sha comes
    // from the case, while the record below states kSha in every case. In the third case the
    // program answers with forty f's, record and program disagree, and the plan is blocked.
    const std::string pkg =
        fresh.write("pkg/usr/bin/quillmesh", "#!/bin/sh\necho '{\"version\": \"" + this_toolkit_build().version +
                                                 "\", \"build_sha\": \"" + c.probe_sha + "\"}'\n");
    ::chmod(pkg.c_str(), 0755);
    InstallationRecord r;
    r.owner = InstallOwner::LinuxDeb;
    r.channel = "stable";
    r.version = this_toolkit_build().version;
    r.build_sha = kSha;
    r.executable_path = pkg;
    r.install_root = fresh.path("pkg/usr");
    ASSERT_TRUE(commit_installation_record(fresh.path("sys/installation.json"), r));
    const std::string link = fresh.home() + "/.local/bin/quillmesh";
    ::mkdir((fresh.home() + "/.local").c_str(), 0755);
    ::mkdir((fresh.home() + "/.local/bin").c_str(), 0755);
    // Three ways to occupy the command link: a regular file, a symlink to the standalone
    // executable, and a symlink to an existing program outside both installations. Only the second
    // may be taken over. With an empty value the path stays free.
    if (c.link == "foreign") fresh.write("home/.local/bin/quillmesh", "not a link");
    if (c.link == "ours") {
      ASSERT_EQ(::symlink(exe.c_str(), link.c_str()), 0);
    }
    if (c.link == "other") {
      const std::string other = fresh.write("elsewhere/quillmesh", "#!/bin/sh\n");
      ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    }
    const auto plan = plan_owner_migration();
    if (c.expected_block.empty()) {
      const auto* package = std::get_if<ReplaceBySystemPackage>(&plan.action);
      ASSERT_NE(package, nullptr) << blocked_message(plan);
      // The layout describes the installation being replaced, not the package that takes over.
      EXPECT_EQ(package->layout.executable, *resolve_fully(exe));
      EXPECT_EQ(package->layout.owner, InstallOwner::Standalone);
      // The old link is reported only if there was one: set for "ours", empty for the case without
      // a link.
      EXPECT_EQ(package->layout.command_link.has_value(), c.link == "ours");
      EXPECT_FALSE(package->user_owner);
      EXPECT_TRUE(is_system_package_migration(plan));
    } else {
      // Searches for a part of the reason, because the table holds only the fixed end of the link
      // messages. If the plan is not blocked, the placeholder is searched instead and the check
      // fails.
      EXPECT_NE(blocked_message(plan).find(c.expected_block), std::string::npos) << blocked_message(plan);
    }
    EXPECT_TRUE(plan.standalone_owner_detected);
  }
}

// The standalone paths in the ledger are names only, as make_standalone() is not called. The
// ledger alone has to confirm the migration, so removing the old copy afterwards does not reopen
// it.
TEST_F(OwnerMigrationPlanTest, PackageLedgerConfirmsEvenWithoutAStandaloneCopy) {
  const auto pkg = package_record();
  store(system_record_path(), pkg);
  json::Object ledger;
  ledger.push_back("schema", json::Value(1));
  // The active owner and its path agree with the stored package record. The ledger here has no
  // recorded_at, which a real migration writes, and it is still accepted.
  ledger.push_back("active_owner", std::string("linux-deb"));
  ledger.push_back("active_executable_path", pkg.executable_path);
  ledger.push_back("previous_owner", std::string("standalone"));
  ledger.push_back("executable_path", standalone_exe());
  ledger.push_back("install_root", standalone_root());
  ASSERT_TRUE(write_json_atomic(migration_ledger_path(), ledger));
  const auto plan = plan_owner_migration();
  EXPECT_TRUE(plan.confirmed);
  EXPECT_TRUE(std::holds_alternative<NoMigration>(plan.action));
  EXPECT_FALSE(plan.standalone_owner_detected);
}

// A standalone copy exists, but the broken package record leaves the plan without a basis for any
// decision: the flags stay false and the error takes the place of an action.
TEST_F(OwnerMigrationPlanTest, UnreadableRecordIsAReadErrorWithoutFlags) {
  make_standalone();
  sandbox.write("sys/installation.json", "{ not json");
  const auto plan = plan_owner_migration();
  ASSERT_TRUE(plan.read_error);
  EXPECT_TRUE(std::holds_alternative<NoMigration>(plan.action));
  EXPECT_FALSE(plan.standalone_owner_detected);
  EXPECT_FALSE(plan.confirmed);
  EXPECT_EQ(owner_migration_note(plan), plan.read_error);
}

TEST_F(OwnerMigrationPlanTest, ManagedRootOverlappingTheStandaloneIsBlocked) {
  make_standalone();
  run_from_appimage();
  // Set after run_from_appimage(), so this value is the one in force. It puts the managed root
  // inside the standalone directory, where removing the old installation would also remove the new
  // one.
  sandbox.set_env("QM_TRAY_OPT_DIR", standalone_root() + "/tray");
  EXPECT_EQ(blocked_message(plan_owner_migration()),
            "the AppImage managed root overlaps the standalone installation; nothing can be migrated");
}

TEST_F(OwnerMigrationPlanTest, SmallHelpers) {
  // A fingerprint is the first 16 hex digits of the token's SHA-256.
  EXPECT_TRUE(token_fingerprint_matches(sha256_hex("tok").substr(0, 16), "tok"));
  // Fifteen correct digits are still refused: the length must be exact, a matching prefix is not
  // enough.
  EXPECT_FALSE(token_fingerprint_matches(sha256_hex("tok").substr(0, 16).substr(0, 15), "tok"));
  EXPECT_FALSE(token_fingerprint_matches(sha256_hex("tok").substr(0, 16), "other"));
  // Without a rollback error the text ends after the health check; with one, the error is appended
  // behind a semicolon.
  EXPECT_EQ(staged_toolkit_failure_text(std::nullopt), "the staged AppImage toolkit failed its version health check");
  EXPECT_EQ(staged_toolkit_failure_text(std::string("gone")),
            "the staged AppImage toolkit failed its version health check; managed CLI rollback failed: gone");
  // Paths are compared after tidying, so the doubled slash and the trailing slash make no
  // difference.
  EXPECT_FALSE(differs_from_local_bin_link(sandbox.home() + "/.local//bin/quillmesh/"));
  EXPECT_TRUE(differs_from_local_bin_link(sandbox.home() + "/bin/quillmesh"));
  EXPECT_EQ(migration_ledger_path(), sandbox.state_dir() + "/migration.json");
}

}  // namespace
}  // namespace qm
