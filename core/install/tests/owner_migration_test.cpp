// Carrying owner migrations out, with their rollback.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/base/fs/atomic_file.hpp"
#include "core/install/owned_paths.hpp"
#include "core/install/owner_migration.hpp"
#include "core/install/owner_proofs.hpp"
#include "core/install/tests/install_fixture.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

using testing::InstallMachine;

// Uses lstat so that a symlink whose target is gone still counts as present; following it would
// hide a link left behind by a rollback. Any lstat error reads as absent.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A missing or unreadable file gives the same empty text as an empty one. Before-and-after
// comparisons therefore also hold when the file is absent both times; where absence itself
// matters, the tests use exists_no_follow().
std::string file_or_empty(const std::string& path) {
  auto bytes = read_file(path);
  return bytes ? *bytes : std::string();
}

class OwnerMigrationTest : public InstallMachine {
 protected:
  // A machine whose standalone copy an AppImage takes over; the profile is a
  // realistic .bashrc and the user bin directory is not on PATH.
  OwnerMigrationPlan appimage_machine() {
    make_standalone();
    run_from_appimage();
    // The profile mixes \n with \r\n and lacks a final newline, so that a rewrite which normalises
    // line endings or glues its block to the last line would show up.
    sandbox.write("home/.bashrc", "# ~/.bashrc\nalias ll='ls -l'\r\nexport EDITOR=vi");
    auto plan = plan_owner_migration();
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this helper
    // returns the plan.
    EXPECT_TRUE(std::holds_alternative<AdoptApplicationOwner>(plan.action));
    return plan;
  }

  // Only for messages streamed into assertions; it must also work on a success, where asking for
  // the error would be invalid.
  std::string failure_text(const std::expected<std::string, MigrationFailure>& result) {
    return result ? "<success>" : result.error().code + ": " + result.error().message;
  }
};

TEST_F(OwnerMigrationTest, AdoptAppImageInstallsTheManagedCopy) {
  const auto plan = appimage_machine();
  const auto result = migrate_installation_owner(plan);
  ASSERT_TRUE(result) << failure_text(result);
  // Success hands back the command that removes the previous installation. The migration itself
  // leaves the standalone copy in place, as the checks below still resolve its path.
  EXPECT_EQ(*result, "quillmesh uninstall --previous-owner");

  const auto record = load_installation_record(user_record_path());
  // There are two layers to check, the outer result and the record inside it, before the double
  // dereference below.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->owner, InstallOwner::LinuxAppimage);
  // The managed root exists by now, and the record is expected to name it with links resolved.
  EXPECT_EQ((*record)->executable_path, *resolve_fully(tray_root()) + "/quillmesh");
  ASSERT_TRUE((*record)->previous_installation);
  EXPECT_EQ((*record)->previous_installation->executable_path, *resolve_fully(standalone_exe()));
  // The record lists the profile that was edited, so that the change can be traced to this
  // installation later.
  EXPECT_EQ((*record)->path_profiles, std::vector<std::string>{sandbox.home() + "/.bashrc"});
  // The managed copy must have the same bytes as the AppImage it was made from.
  EXPECT_EQ(file_or_empty(tray_root() + "/quillmesh"), file_or_empty(sandbox.path("dl/Quillmesh.AppImage")));
  EXPECT_EQ(*resolve_fully(link_path()), *resolve_fully(tray_root() + "/quillmesh"));
  // The old bytes survive as they were, \r\n included. The missing final newline is added first,
  // then an empty line, then the block: "vi" is followed by \n\n and the marker comment.
  EXPECT_EQ(file_or_empty(sandbox.home() + "/.bashrc"),
            "# ~/.bashrc\nalias ll='ls -l'\r\nexport EDITOR=vi\n\n# Added by Quillmesh devkit - put quillmesh on "
            "PATH\nexport PATH=\"" +
                sandbox.home() + "/.local/bin:$PATH\"\n");
  // The lock taken for the managed root must be released again, or a later registration would find
  // it held.
  EXPECT_TRUE(register_lock_free(tray_root()));
  // No staged or backup file is left in the managed root.
  for (const auto& entry : std::filesystem::directory_iterator(tray_root())) {
    const std::string name = entry.path().filename().string();
    EXPECT_FALSE(name.starts_with(".quillmesh.stage.") || name.starts_with(".quillmesh.backup.")) << name;
  }
}

// Each case breaks a different step, and all of them must leave the record, the profile and the
// command link as they were. Only the failed undo may leave the managed copy behind.
TEST_F(OwnerMigrationTest, AdoptAppImageRollsBackEveryLaterFailure) {
  struct Case {
    const char* name;
    // Names of the steps that the fault hook makes fail. The cases without any use a real obstacle
    // instead: a program with the wrong answer or a foreign file at the link.
    std::set<std::string> faults;
    bool unhealthy = false;
    bool foreign_link = false;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"copy fails", {"copy"}, false, false, "managed_cli_write_failed", "could not stage the managed toolkit copy"},
      {"probe unhealthy",
       {},
       true,
       false,
       "migration_candidate_unhealthy",
       "the staged AppImage toolkit failed its version health check"},
      {"foreign link",
       {},
       false,
       true,
       "migration_exposure_conflict",
       "exists and is not an Quillmesh-owned link; it was not modified"},
      {"record write fails",
       {"record_write"},
       false,
       false,
       "migration_record_write_failed",
       "injected migration failure"},
      {"profile commit fails",
       {"profile_commit"},
       false,
       false,
       "exposure_profile_write_failed",
       "could not write the PATH profile block: injected migration failure"},
      {"undo also fails",
       {"record_write", "undo"},
       false,
       false,
       "migration_record_write_failed",
       "; managed CLI rollback failed: injected migration failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A clean machine for each case.
    ::system(("rm -rf '" + sandbox.root() + "/state' '" + sandbox.root() + "/opt' '" + sandbox.home() + "'").c_str());
    ::mkdir(sandbox.home().c_str(), 0755);
    make_standalone();
    // An image that answers with another sha than this build fails the health check of the staged
    // copy. Planning still chooses adoption, so the mismatch only comes to light during the
    // migration.
    const std::string image = run_from_appimage(c.unhealthy ? "ffffffffffffffffffffffffffffffffffffffff" : kSha);
    // Starts from an existing record, so a rollback has to bring back earlier content and not
    // merely delete a new file.
    store(user_record_path(), standalone_record());
    sandbox.write("home/.bashrc", "export A=1\n");
    if (c.foreign_link) sandbox.write("home/.local/bin/quillmesh", "#!/bin/sh\n");
    // Snapshots are taken before planning and compared byte for byte after the failure.
    const std::string record_before = file_or_empty(user_record_path());
    const std::string link_before = file_or_empty(link_path());
    auto plan = plan_owner_migration();
    ASSERT_TRUE(std::holds_alternative<AdoptApplicationOwner>(plan.action));

    // The optional keeps the hook out of the cases without faults. It is filled after planning, so
    // it can only affect the migration, and it ends with the iteration, before the next case is
    // set up.
    std::optional<ScopedMigrationFaults> faults;
    if (!c.faults.empty()) {
      // Returning true makes the named step fail. In the last case "record_write" triggers the
      // rollback, and "undo" then makes that rollback fail as well.
      faults.emplace([&](std::string_view step) { return c.faults.contains(std::string(step)); });
    }
    const auto result = migrate_installation_owner(plan);
    ASSERT_FALSE(result);
    // A failing rollback keeps the code of the first failure; its own error is only appended to
    // the message.
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_NE(result.error().message.find(c.message_part), std::string::npos) << result.error().message;

    EXPECT_EQ(file_or_empty(user_record_path()), record_before);
    EXPECT_EQ(file_or_empty(sandbox.home() + "/.bashrc"), "export A=1\n");
    // The lock must be free after a failure too, even when the undo did not work.
    EXPECT_TRUE(register_lock_free(tray_root()));
    // A foreign file must keep its content. Otherwise no link may remain, not even a dangling one.
    if (c.foreign_link) {
      EXPECT_EQ(file_or_empty(link_path()), link_before);
    } else {
      EXPECT_FALSE(exists_no_follow(link_path()));
    }
    // With the undo step failing, the managed copy stays on disk, which is what the rollback text
    // in the message reports. In the other cases it is gone.
    if (c.faults.contains("undo")) {
      EXPECT_TRUE(exists_no_follow(tray_root() + "/quillmesh"));
    } else {
      EXPECT_FALSE(exists_no_follow(tray_root() + "/quillmesh"));
    }
  }
}

TEST_F(OwnerMigrationTest, InterruptedAttemptWithTheSameBytesSkipsTheCopy) {
  // Planned while the managed path is still free; the file from the supposed earlier attempt
  // appears only afterwards.
  const auto plan = appimage_machine();
  ASSERT_EQ(::mkdir(sandbox.path("opt").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tray_root().c_str(), 0755), 0);
  // The same bytes as the AppImage are what proves the file to be a leftover of this migration.
  // OccupiedManagedPathIsLeftAlone shows that other bytes are refused.
  sandbox.write("opt/quillmesh-tray/quillmesh", file_or_empty(sandbox.path("dl/Quillmesh.AppImage")));
  ::chmod((tray_root() + "/quillmesh").c_str(), 0755);
  struct stat before {};
  ASSERT_EQ(::stat((tray_root() + "/quillmesh").c_str(), &before), 0);
  // A copy would fail; the existing file must be used as it is.
  ScopedMigrationFaults faults([](std::string_view step) { return step == "copy"; });
  const auto result = migrate_installation_owner(plan);
  ASSERT_TRUE(result) << failure_text(result);
  struct stat after {};
  ASSERT_EQ(::stat((tray_root() + "/quillmesh").c_str(), &after), 0);
  // The same inode shows that the file itself was kept. Staging a new copy and renaming it into
  // place would give a different one even with equal content.
  EXPECT_EQ(before.st_ino, after.st_ino);
}

TEST_F(OwnerMigrationTest, OccupiedManagedPathIsLeftAlone) {
  struct Case {
    const char* name;
    bool directory;
    std::string message_tail;
  };
  for (const Case& c :
       {Case{"directory", true, " exists and is not a regular file; it was not modified"},
        Case{"other bytes", false,
             " exists and cannot be proven as an interrupted AppImage migration; it was not modified"}}) {
    SCOPED_TRACE(c.name);
    ::system(("rm -rf '" + sandbox.root() + "/opt' '" + sandbox.root() + "/state'").c_str());
    // The plan is made before the path is occupied, so the refusal has to come from the
    // migration's own check and not from planning.
    const auto plan = appimage_machine();
    if (c.directory) {
      // Writing a file below the path turns the path itself into a directory, and "keep" later
      // shows that its content was not removed.
      sandbox.write("opt/quillmesh-tray/quillmesh/keep", "x");
    } else {
      sandbox.write("opt/quillmesh-tray/quillmesh", "someone else's program");
    }
    const auto result = migrate_installation_owner(plan);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "managed_path_conflict");
    // The message names the managed root with links resolved, so the expected text is built the
    // same way.
    EXPECT_EQ(result.error().message,
              "the managed toolkit path " + *resolve_fully(tray_root()) + "/quillmesh" + c.message_tail);
    // The refusal comes before any record is written.
    EXPECT_FALSE(exists_no_follow(user_record_path()));
    if (c.directory) {
      EXPECT_EQ(sandbox.read("opt/quillmesh-tray/quillmesh/keep"), "x");
    }
  }
}

TEST_F(OwnerMigrationTest, RecordThatAppearedAfterPlanningIsAChange) {
  const auto plan = appimage_machine();
  // The plan was made without a user record, so even a valid one that turns up now contradicts it.
  // The migration must stop instead of overwriting it.
  store(user_record_path(), standalone_record());
  const auto result = migrate_installation_owner(plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "migration_record_changed");
  EXPECT_EQ(result.error().message,
            "the installation owner record changed after planning; run 'quillmesh setup plan' again");
  // The change is noticed with no managed copy left behind.
  EXPECT_FALSE(exists_no_follow(tray_root() + "/quillmesh"));
}

TEST_F(OwnerMigrationTest, AppImageChangedAfterPlanning) {
  const auto plan = appimage_machine();
  // The second image answers with the same version and sha as the first. Only its path differs
  // from the one held in the plan, and that alone is enough to refuse.
  const std::string other = stub(sandbox.path("dl/Other.AppImage"), this_toolkit_build().version, kSha);
  sandbox.set_env("APPIMAGE", other);
  const auto result = migrate_installation_owner(plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "migration_owner_changed");
}

TEST_F(OwnerMigrationTest, RecordPreviousInstallationOnTheTrayRecord) {
  make_standalone();
  store(user_record_path(), appimage_record());
  // The managed copy must exist and answer with this build's version and sha, since the command
  // link is going to expose it.
  stub(tray_root() + "/quillmesh", this_toolkit_build().version, kSha);
  const auto plan = plan_owner_migration();
  ASSERT_TRUE(std::holds_alternative<RecordPreviousInstallation>(plan.action));
  const auto result = migrate_installation_owner(plan);
  ASSERT_TRUE(result) << failure_text(result);
  const auto record = load_installation_record(user_record_path());
  ASSERT_TRUE(record && *record && (*record)->previous_installation);
  EXPECT_EQ((*record)->previous_installation->owner, InstallOwner::Standalone);
  // Recording the previous installation also creates the command link, which pointed nowhere
  // before.
  EXPECT_EQ(*resolve_fully(link_path()), *resolve_fully(tray_root() + "/quillmesh"));
  // Planning again on the result gives a confirmed state, so a second run finds nothing to do.
  EXPECT_TRUE(plan_owner_migration().confirmed);
}

TEST_F(OwnerMigrationTest, RecordWriteFailureRemovesTheLinkItCreated) {
  make_standalone();
  store(user_record_path(), appimage_record());
  stub(tray_root() + "/quillmesh", this_toolkit_build().version, kSha);
  const std::string before = file_or_empty(user_record_path());
  const auto plan = plan_owner_migration();
  ASSERT_TRUE(std::holds_alternative<RecordPreviousInstallation>(plan.action));
  ScopedMigrationFaults faults([](std::string_view step) { return step == "record_write"; });
  const auto result = migrate_installation_owner(plan);
  ASSERT_FALSE(result);
  // Compares the whole error. The message has no rollback part, so the undo went through without
  // an error of its own.
  EXPECT_EQ(result.error(), (MigrationFailure{"migration_record_write_failed", "injected migration failure"}));
  // The link is made before the record is written, so a failed write has to take it away again.
  EXPECT_FALSE(exists_no_follow(link_path()));
  EXPECT_EQ(file_or_empty(user_record_path()), before);
}

TEST_F(OwnerMigrationTest, SystemPackageWritesTheLedger) {
  make_standalone();
  const auto pkg = package_record();
  store(system_record_path(), pkg);
  const auto plan = plan_owner_migration();
  ASSERT_TRUE(std::holds_alternative<ReplaceBySystemPackage>(plan.action));
  const auto result = migrate_installation_owner(plan);
  ASSERT_TRUE(result) << failure_text(result);
  // The standalone copy had no command link, so the migration does not add one for the package.
  EXPECT_FALSE(exists_no_follow(link_path()));
  const auto ledger = read_json_object(migration_ledger_path());
  ASSERT_TRUE(ledger);
  std::vector<std::string> keys;
  for (const auto& [key, value] : *ledger) keys.push_back(key);
  // Checks the order of the keys as well as their names. The value of recorded_at is not compared.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "active_owner", "active_executable_path", "previous_owner",
                                            "executable_path", "install_root", "recorded_at"}));
  EXPECT_EQ(ledger->find("active_owner")->as_string(), "linux-deb");
  EXPECT_EQ(ledger->find("executable_path")->as_string(), *resolve_fully(standalone_exe()));
  // A package migration is remembered in the ledger alone; it does not create a per-user owner
  // record.
  EXPECT_FALSE(exists_no_follow(user_record_path()));
  EXPECT_TRUE(plan_owner_migration().confirmed);
}

TEST_F(OwnerMigrationTest, SystemPackageTakesOverTheTrayCopyAndUninstallMayRemoveIt) {
  store(user_record_path(), appimage_record());
  stub(tray_root() + "/quillmesh", this_toolkit_build().version, kSha);
  ::mkdir((sandbox.home() + "/.local").c_str(), 0755);
  ::mkdir((sandbox.home() + "/.local/bin").c_str(), 0755);
  // The link leads to the AppImage copy, so it belongs to the old layout and may be repointed.
  ASSERT_EQ(::symlink((tray_root() + "/quillmesh").c_str(), link_path().c_str()), 0);
  const auto pkg = package_record(InstallOwner::LinuxRpm);
  store(system_record_path(), pkg);
  // Before the migration, the package record gives no claim to any per-user files. The same call
  // succeeds further down, once the ledger links the two owners.
  EXPECT_FALSE(owned_installation_paths(pkg));

  const auto plan = plan_owner_migration();
  const auto* package = std::get_if<ReplaceBySystemPackage>(&plan.action);
  ASSERT_NE(package, nullptr);
  // The layout names the old per-user owner, although the package record is the new one.
  EXPECT_EQ(package->layout.owner, InstallOwner::LinuxAppimage);
  EXPECT_EQ(package->layout.command_link, link_path());
  const auto result = migrate_installation_owner(plan);
  ASSERT_TRUE(result) << failure_text(result);
  // The link now exposes the package's program; the user record is untouched.
  EXPECT_EQ(*resolve_fully(link_path()), *resolve_fully(pkg.executable_path));
  // The untouched record still describes the AppImage copy, which the ownership check below
  // reports as the installation that may be removed.
  EXPECT_TRUE(owner_record_matches(sandbox.state_dir(), appimage_record()));

  const auto owned = owned_installation_paths(pkg);
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->owner, InstallOwner::LinuxAppimage);
  // The removable executable is the old AppImage copy, not the package's program, and the
  // removable link is the one just repointed.
  EXPECT_EQ(owned->executable_path, *resolve_fully(tray_root() + "/quillmesh"));
  EXPECT_EQ(owned->path_entry, link_path());
  EXPECT_TRUE(plan_owner_migration().confirmed);
}

TEST_F(OwnerMigrationTest, SystemPackageLedgerFailureRemovesTheLinkItCreated) {
  make_standalone();
  ::mkdir((sandbox.home() + "/.local").c_str(), 0755);
  ::mkdir((sandbox.home() + "/.local/bin").c_str(), 0755);
  ASSERT_EQ(::symlink(standalone_exe().c_str(), link_path().c_str()), 0);
  store(system_record_path(), package_record());
  const auto plan = plan_owner_migration();
  ASSERT_TRUE(std::holds_alternative<ReplaceBySystemPackage>(plan.action));
  // The link points at the standalone copy; the migration repoints it at the
  // package, and must put it back when the ledger cannot be written.
  ASSERT_EQ(::mkdir(migration_ledger_path().c_str(), 0755), 0);
  // A directory now sits at the ledger path, so writing the ledger fails for real, without a fault
  // hook. It was put there after planning, so the plan itself is still a normal one.
  const auto result = migrate_installation_owner(plan);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "migration_ledger_write_failed");
  // Only the fixed beginning is compared; the text after the colon is left open.
  EXPECT_TRUE(result.error().message.starts_with("could not write the per-user migration ledger: "));
  // The link must lead to the standalone copy again; merely removing it would leave the user
  // without the command they had.
  EXPECT_EQ(*resolve_fully(link_path()), *resolve_fully(standalone_exe()));
}

TEST_F(OwnerMigrationTest, BlockedAndEmptyPlansAreRefused) {
  OwnerMigrationPlan blocked;
  blocked.action = BlockedMigration{"the reason"};
  // The reason from the plan is passed on unchanged as the message.
  EXPECT_EQ(migrate_installation_owner(blocked).error(), (MigrationFailure{"migration_owner_unproven", "the reason"}));
  // A default plan has no migration to carry out, and it is refused with the same code rather than
  // reported as a success.
  EXPECT_EQ(migrate_installation_owner(OwnerMigrationPlan{}).error().code, "migration_owner_unproven");
}

}  // namespace
}  // namespace qm
