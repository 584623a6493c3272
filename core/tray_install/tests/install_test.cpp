/*
 * Drives run_tray_install_transaction against a sandboxed home and compares the files, records and
 * error results it leaves with exact expectations. install() passes a new journal on each call and
 * journal_file() looks into the latest one, so journal checks must follow the install they are
 * about. Faults enter through TrayFaultHooks: a named step fails or is interrupted, or a pause
 * lets a test change the disk in mid-install. The parameterized suites take a snapshot, install
 * with a hook, then compare lines, flags and disk state. Their expected lines hold placeholders
 * that expand() turns into the sandbox's paths.
 */
#include "core/tray_install/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>

#include "core/tray_install/journal.hpp"
#include "core/tray_install/tests/install_fixture.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

class TrayInstall : public qm::testing::TrayInstallTest {
 protected:
  // The layout is read at call time, so a test can change its fields first and the transaction
  // will see the change. With the default hooks no fault is injected.
  TrayInstallResult install(const TrayInstallRequest& request, const TrayFaultHooks& hooks = {}) {
    return run_tray_install_transaction(layout, next_journal(), request, hooks);
  }
  // Gives an absolute path, while sandbox.read() and sandbox.write() take paths relative to the
  // sandbox root. That is why callers pass the result through fs::relative before reading the
  // file.
  [[nodiscard]] std::string journal_file(const char* name) const { return last_journal + "/" + name; }
  // `lines` with {desktop}, {root}, {hicolor} and {state} replaced by the layout's paths.
  [[nodiscard]] Lines expand(Lines lines) const {
    // Built on each call because the paths differ per sandbox and a test may have changed the
    // layout. The names are applied in this order, so a value put in early is searched again for
    // the later names.
    const std::vector<std::pair<std::string, std::string>> names{
        {"{desktop}", layout.applications_dir + "/quillmesh-tray.desktop"},
        {"{root}", layout.install_root},
        {"{hicolor}", layout.icons_dir + "/hicolor"},
        {"{state}", layout.tray_state_dir}};
    for (auto& line : lines) {
      for (const auto& [name, value] : names) {
        // The search resumes after the inserted value, not at its start, so a value that held its
        // own placeholder could not loop forever. For "{root}/quillmesh" the first six characters
        // are swapped for the install root and the scan goes on at "/quillmesh".
        for (std::size_t at = line.find(name); at != std::string::npos; at = line.find(name, at + value.size())) {
          line.replace(at, name.size(), value);
        }
      }
    }
    return lines;
  }
};

// The second argument of native_request adds the uninstall finalizer, which is why the owned files
// below include quillmesh-uninstall-finalizer.
TEST_F(TrayInstall, FirstNativeInstallWritesEveryFileAndProvenance) {
  ASSERT_TRUE(install(native_request("1.0.0", true)).has_value());
  EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/quillmesh-tray"), "#!/bin/sh\necho tray 1.0.0\n");
  EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/quillmesh"), "#!/bin/sh\necho toolkit 1.0.0\n");
  EXPECT_EQ(sandbox.read("home/.local/share/icons/hicolor/32x32/apps/quillmesh-tray.png"), "png 32x32 1.0.0");
  // The two lines are matched as one string, so Icon must directly follow Exec, and Exec must hold
  // the absolute path of the installed executable.
  EXPECT_NE(sandbox.read("home/.local/share/applications/quillmesh-tray.desktop")
                .find("Exec=" + layout.install_root + "/quillmesh-tray %u\nIcon=quillmesh-tray\n"),
            std::string::npos);
  EXPECT_TRUE(installed_provenance_matches_layout(layout));
  const auto record = read_layout_provenance(layout);
  ASSERT_TRUE(record);
  // The order is by text, not by size: "128x128" and "256x256" sort before "32x32". Other tests
  // rely on this same order for error lines and for the unrecovered paths.
  EXPECT_EQ(record->icons, icon("128x128") + ";" + icon("256x256") + ";" + icon("32x32"));
  // The record is one string joined with ";", and its order is pinned here: executable, desktop
  // entry, toolkit, finalizer, then the icons. A change in the order of the record breaks this
  // check even if the set of files stays the same.
  EXPECT_EQ(record->owned_files, layout.install_root + "/quillmesh-tray;" + layout.applications_dir +
                                     "/quillmesh-tray.desktop;" + layout.install_root + "/quillmesh;" +
                                     layout.install_root + "/quillmesh-uninstall-finalizer;" + record->icons);
  // With no earlier install there is nothing to back up, so the index of old files is empty.
  EXPECT_TRUE(read_journal_lines(journal_file(kJournalOldIndex)).empty());
  // The armed marker is still there after a successful install. Only a rollback that restored the
  // earlier state takes it away, as the fault tests below check.
  EXPECT_EQ(sandbox.read(fs::relative(journal_file(kJournalArmedMarker), sandbox.root()).string()), "armed\n");
}

TEST_F(TrayInstall, AppImageInstallCreatesNoIconDirectory) {
  ASSERT_TRUE(install(appimage_request("1.0.0")).has_value());
  EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/Quillmesh-Tray.AppImage"), "AppImage 1.0.0");
  // The missing folder matters as much as the missing icons: this format must not leave an empty
  // icon tree behind.
  EXPECT_FALSE(fs::exists(layout.icons_dir));
  EXPECT_TRUE(installed_provenance_matches_layout(layout));
  EXPECT_EQ(read_layout_provenance(layout)->format, "appimage");
}

TEST_F(TrayInstall, ForeignFileAtDestinationIsRefusedWithNothingChanged) {
  // The file exists but no provenance record claims it, so it belongs to someone else. Ownership
  // comes from the record, not from the file name.
  sandbox.write("home/.local/share/applications/quillmesh-tray.desktop", "someone else's entry");
  const auto before = snapshot();
  const auto result = install(native_request("1.0.0"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().lines,
            Lines{"managed tray target already exists outside provenance: " + layout.applications_dir +
                  "/quillmesh-tray.desktop — refusing to overwrite it."});
  // Here changed is false because the refusal comes before any write. A failure that was rolled
  // back reports changed as true, even when the disk ends up the same.
  EXPECT_FALSE(result.error().changed);
  EXPECT_EQ(snapshot(), before);
}

TEST_F(TrayInstall, ReinstallBacksUpOwnedFilesAndRemovesStaleOnes) {
  ASSERT_TRUE(install(native_request("1.0.0", true)).has_value());
  // The second request has no finalizer, so the finalizer of 1.0.0 becomes a stale owned file that
  // the update must remove.
  ASSERT_TRUE(install(native_request("2.0.0", false)).has_value());
  const Lines old_paths = read_journal_lines(journal_file(kJournalOldPaths));
  const Lines index = read_journal_lines(journal_file(kJournalOldIndex));
  // A fatal check, since the loop below indexes both lists with the same number and would run past
  // the end of old_paths if it were shorter.
  ASSERT_EQ(index.size(), old_paths.size());
  // Backups are numbered from 1 in the order of the old paths. The first index line is "1", a tab
  // and old_paths[0], and the copy of that file is backup/1.
  for (std::size_t i = 0; i < index.size(); ++i) EXPECT_EQ(index[i], std::to_string(i + 1) + "\t" + old_paths[i]);
  // The first old path is the executable, so backup/1 must hold the 1.0.0 script even though the
  // live file already holds 2.0.0.
  EXPECT_EQ(sandbox.read(fs::relative(last_journal + "/backup/1", sandbox.root()).string()),
            "#!/bin/sh\necho tray 1.0.0\n");
  EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/quillmesh-tray"), "#!/bin/sh\necho tray 2.0.0\n");
  EXPECT_FALSE(fs::exists(layout.install_root + "/quillmesh-uninstall-finalizer"));
  EXPECT_TRUE(installed_provenance_matches_layout(layout));
}

// Every folder under the sandbox, for what an install made.
std::set<std::string> folders_under(const std::string& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // is_directory() follows links, so without the second test a link to a folder would count as a
    // folder. The root itself is not part of the result, as the iterator yields only what is below
    // it.
    if (entry.is_directory() && !entry.is_symlink()) out.insert(entry.path().string());
  }
  return out;
}

TEST_F(TrayInstall, TheRecordListsTheFoldersTheInstallMadeAndLaterInstallsCarryThem) {
  fs::create_directories(sandbox.path("home/.local/share"));         // there before, as on most desktops
  // Built before the folder list is taken. If the payload were unpacked afterwards, its folders
  // would look as if the install had made them.
  const TrayInstallRequest request = native_request("1.0.0", true);  // unpacks its payload
  const auto before = folders_under(sandbox.root());
  ASSERT_TRUE(install(request).has_value());
  std::set<std::string> made;
  for (const auto& dir : folders_under(sandbox.root())) {
    // The journal's staging is the caller's, not an install folder.
    if (!before.contains(dir) && !dir.starts_with(sandbox.path("staging"))) made.insert(dir);
  }
  const auto first = read_layout_provenance(layout);
  ASSERT_TRUE(first);
  const auto claimed = split_provenance_list(first->created);
  // Compared as sets, so the order of the folders in the record is left open. The equality works
  // both ways: a folder made but not claimed fails, and so does a folder claimed but not made.
  EXPECT_EQ(std::set<std::string>(claimed.begin(), claimed.end()), made);
  EXPECT_TRUE(made.contains(sandbox.path("home/.local/share/applications")));
  EXPECT_TRUE(made.contains(layout.icons_dir + "/hicolor/32x32/apps"));
  // This folder was there before the install. Claiming it would make a shared folder of the
  // desktop look like part of the tray install.
  EXPECT_FALSE(made.contains(sandbox.path("home/.local/share")));

  // The update finds every folder there: it makes none, and keeps the claims.
  ASSERT_TRUE(install(native_request("2.0.0")).has_value());
  // Compares the raw string, so the update must carry the list over with its order unchanged and
  // not rebuild it from the folders it finds.
  EXPECT_EQ(read_layout_provenance(layout)->created, first->created);

  // A record from an installer that kept no list: the next install claims
  // only what it makes itself, here nothing.
  auto older = *read_layout_provenance(layout);
  // Only the folder list is emptied. The rest of the record stays valid, so the next install still
  // accepts the files as its own and does not refuse them as foreign.
  older.created.clear();
  sandbox.write(fs::relative(layout.tray_state_dir + "/install.provenance", sandbox.root()).string(),
                render_tray_provenance(older));
  ASSERT_TRUE(install(native_request("3.0.0")).has_value());
  EXPECT_EQ(read_layout_provenance(layout)->created, "");
}

// Each case changes one valid native request so that it breaks a single rule. The cases that test
// a later rule set both finalizer fields, or the rule that they go together would answer first.
TEST_F(TrayInstall, RefusalsBeforeTheJournal) {
  struct Case {
    std::function<void(TrayInstallRequest&)> change;
    std::string line;
  };
  const std::vector<Case> cases = {
      {[](TrayInstallRequest& r) { r.uninstall_helper_source = "/x"; },
       "the uninstall finalizer source and destination must be set together."},
      {[this](TrayInstallRequest& r) {
         r.format = "appimage";
         r.uninstall_helper_source = "/x";
         r.uninstall_helper = layout.install_root + "/quillmesh-uninstall-finalizer";
       },
       "only a native Linux package can install a detached uninstall finalizer."},
      {[this](TrayInstallRequest& r) {
         r.uninstall_helper_source = "/x";
         r.uninstall_helper = layout.install_root + "/helper";
       },
       "the uninstall finalizer destination is not the canonical managed path."},
      {[](TrayInstallRequest& r) { r.version = "1.0\"evil"; },
       "the tray provenance value version holds a double quote, which the provenance record cannot store — "
       "refusing to install."},
  };
  for (const auto& c : cases) {
    // A fresh request per case keeps the change of one case from leaking into the next.
    TrayInstallRequest request = native_request("1.0.0");
    c.change(request);
    const auto result = install(request);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().lines, expand({c.line}));
    EXPECT_FALSE(result.error().changed);
    // The journal folder must not exist either, which shows that the refusal came before the
    // transaction had written anything to it.
    EXPECT_FALSE(fs::exists(last_journal));
  }
}

// The record writes its values between double quotes and joins lists with ";", so a root with
// either character could not be read back as it was written.
TEST_F(TrayInstall, RootsThatTheRecordCannotStoreAreRefused) {
  layout.install_root = sandbox.path("home/opt \"quoted\"");
  TrayInstallRequest request = native_request("1.0.0");
  request.executable = layout.install_root + "/quillmesh-tray";
  request.toolkit = layout.install_root + "/quillmesh";
  const auto result = install(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().lines.at(0).find("root holds a double quote"), std::string::npos);
  EXPECT_FALSE(fs::exists(layout.install_root));

  // A ";" in the root would split one path into two when the list is read:
  // "home/opt;semi/quillmesh" would come back as "home/opt" and "semi/quillmesh".
  layout.install_root = sandbox.path("home/opt;semi");
  // The request from the first half is used again, so its destinations have to follow the new
  // root. Otherwise they would still point below the quoted one.
  request.executable = layout.install_root + "/quillmesh-tray";
  request.toolkit = layout.install_root + "/quillmesh";
  const auto semi = install(request);
  ASSERT_FALSE(semi.has_value());
  EXPECT_NE(semi.error().lines.at(0).find("would hold a path with a \";\""), std::string::npos);
}

TEST_F(TrayInstall, InvalidExistingProvenanceIsRefusedByPreflight) {
  // The record can be read as text but names another root than the layout does, so it cannot prove
  // that files in this layout belong to the installer.
  sandbox.write("state/tray/install.provenance", "{\n  \"root\": \"/somewhere/else\"\n}\n");
  const auto result = install(native_request("1.0.0"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().lines,
            Lines{"existing tray provenance is invalid or not installer-owned — refusing to inspect or signal a "
                  "running process."});
}

TEST_F(TrayInstall, UnsafeRootIsRefused) {
  fs::create_directories(sandbox.path("elsewhere"));
  // create_directory_symlink does not make missing parents, so the folder that will hold the link
  // has to exist first.
  fs::create_directories(sandbox.path("home/.local/share"));
  fs::create_directory_symlink(sandbox.path("elsewhere"), layout.applications_dir);
  const auto result = install(native_request("1.0.0"));
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().changed);
  EXPECT_EQ(result.error().lines.size(), 1u);
  // The link points to this folder, so any file in it would mean that the install had written
  // through the link to a place outside its layout.
  EXPECT_TRUE(fs::is_empty(sandbox.path("elsewhere")));
}

// The parameters are made when the tests are registered, before a sandbox exists. The expected
// lines therefore hold placeholders, and the test body expands them once the layout is known.
struct FaultCase {
  const char* name;
  TrayFaultHooks hooks;
  Lines lines;  // with the names of `TrayInstall::expand`
  bool restored;
};

class TrayInstallFaults : public TrayInstall, public ::testing::WithParamInterface<FaultCase> {};

// The first install runs without faults and sets the state to return to. The marker tells the two
// outcomes apart: it goes once the old state is back, and stays when the rollback could not be
// completed or verified.
TEST_P(TrayInstallFaults, ReinstallFailureRestoresThePreviousInstallByteForByte) {
  ASSERT_TRUE(install(native_request("1.0.0", true)).has_value());
  const auto before = snapshot();
  const auto result = install(native_request("2.0.0", true), GetParam().hooks);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().lines, expand(GetParam().lines));
  // True in both outcomes, because the install had begun to write. The restored flag says whether
  // the old state came back.
  EXPECT_TRUE(result.error().changed);
  EXPECT_EQ(result.error().restored, GetParam().restored);
  if (GetParam().restored) {
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(fs::exists(journal_file(kJournalArmedMarker)));
  } else {
    EXPECT_TRUE(fs::exists(journal_file(kJournalArmedMarker)));
  }
}

// The designated initializer sets one hook and leaves the others at their defaults, so such a case
// fails at one step and its rollback runs undisturbed.
TrayFaultHooks commit(const char* step) { return TrayFaultHooks{.fail_commit_step = step}; }
TrayFaultHooks record(const char* step) { return TrayFaultHooks{.fail_record_step = step}; }
// These endings begin with a space because they are joined to the sentence that names the cause,
// and both form a single error line. Interrupted installs word the outcome inside their own
// sentence, so those cases spell the line out.
const std::string kOk = " Previous tray install was restored and verified.";
const std::string kNotOk = " The previous tray install could not be restored and verified; it was not relaunched.";
// A first install has no previous one to restore, and says so.
const std::string kFirstOk =
    " Nothing was installed: there was no previous install, and what this install wrote was removed.";
const std::string kFirstNotOk = " There was no previous install, and what this install wrote could not all be removed.";

// When the rollback succeeds there is one line: cause and outcome. When it fails, a general line
// comes first, then one line per path that was not put back, and the cause comes last with kNotOk.
// The "restore" fault also names the finalizer and the desktop entry, though the install stopped
// right after the toolkit.
INSTANTIATE_TEST_SUITE_P(
    Hooks, TrayInstallFaults,
    ::testing::Values(
        FaultCase{"commit_after_executable",
                  commit("after-executable"),
                  {"injected failure after installing the native tray executable." + kOk},
                  true},
        FaultCase{"commit_after_toolkit",
                  commit("after-toolkit"),
                  {"injected failure after installing the matching toolkit." + kOk},
                  true},
        FaultCase{"commit_after_helper",
                  commit("after-uninstall-helper"),
                  {"injected failure after installing the uninstall helper." + kOk},
                  true},
        FaultCase{"record_executable",
                  record("executable"),
                  {"could not record the native tray executable in the transaction log." + kOk},
                  true},
        FaultCase{"record_icon", record("icon"), {"could not record a tray icon in the transaction log." + kOk}, true},
        FaultCase{"record_toolkit",
                  record("toolkit"),
                  {"could not record the matching toolkit in the transaction log." + kOk},
                  true},
        FaultCase{"record_helper",
                  record("uninstall helper"),
                  {"could not record the uninstall helper in the transaction log." + kOk},
                  true},
        FaultCase{
            "record_desktop", record("desktop"), {"could not record {desktop} in the transaction log." + kOk}, true},
        FaultCase{"interrupt_after_toolkit",
                  TrayFaultHooks{.interrupt_step = "after-toolkit"},
                  {"tray install interrupted (TERM); previous tray install was restored and verified."},
                  true},
        FaultCase{"rollback_restore_fails",
                  TrayFaultHooks{.fail_commit_step = "after-toolkit", .fail_rollback_step = "restore"},
                  {"automatic rollback failed or could not be verified.",
                   "could not restore the previous tray file: {root}/quillmesh-tray",
                   "could not restore the previous tray file: {root}/quillmesh",
                   "could not restore the previous tray file: {root}/quillmesh-uninstall-finalizer",
                   "could not restore the previous tray file: {desktop}",
                   "could not restore the previous tray file: {hicolor}/128x128/apps/quillmesh-tray.png",
                   "could not restore the previous tray file: {hicolor}/256x256/apps/quillmesh-tray.png",
                   "could not restore the previous tray file: {hicolor}/32x32/apps/quillmesh-tray.png",
                   "injected failure after installing the matching toolkit." + kNotOk},
                  false},
        FaultCase{"rollback_provenance_fails",
                  TrayFaultHooks{.fail_commit_step = "after-executable", .fail_rollback_step = "provenance"},
                  {"automatic rollback failed or could not be verified.",
                   "could not restore the previous tray provenance record: {state}/install.provenance",
                   "injected failure after installing the native tray executable." + kNotOk},
                  false}),
    [](const ::testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(TrayInstall, FailedRollbackListsUnrecoveredPathsAndTheNextInstallAcceptsThem) {
  // Two faults work together: the commit fault starts the rollback, and the rollback fault then
  // makes its removals fail. The desktop entry is in no list below because the install stopped
  // before writing it.
  const auto result = install(native_request("1.0.0"),
                              TrayFaultHooks{.fail_commit_step = "after-toolkit", .fail_rollback_step = "remove"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().lines,
            expand({"automatic rollback failed or could not be verified.",
                    "could not remove the tray file written by this install: {root}/quillmesh-tray",
                    "could not remove the tray file written by this install: {hicolor}/128x128/apps/quillmesh-tray.png",
                    "could not remove the tray file written by this install: {hicolor}/256x256/apps/quillmesh-tray.png",
                    "could not remove the tray file written by this install: {hicolor}/32x32/apps/quillmesh-tray.png",
                    "could not remove the tray file written by this install: {root}/quillmesh",
                    "injected failure after installing the matching toolkit." + kFirstNotOk}));
  EXPECT_FALSE(result.error().restored);
  // The file holds one path per line, in the same order as the error lines: executable, three
  // icons, toolkit.
  EXPECT_EQ(sandbox.read("state/tray/unrecovered.paths"), layout.install_root + "/quillmesh-tray\n" + icon("128x128") +
                                                              "\n" + icon("256x256") + "\n" + icon("32x32") + "\n" +
                                                              layout.install_root + "/quillmesh\n");
  EXPECT_TRUE(fs::exists(journal_file(kJournalArmedMarker)));
  // No record was written, so unrecovered.paths is the only thing that marks these files as the
  // installer's. Without it the next install would refuse them as files outside provenance.
  EXPECT_FALSE(fs::exists(layout.tray_state_dir + "/install.provenance"));

  // The left-over files count as owned, so the next install replaces them.
  ASSERT_TRUE(install(native_request("2.0.0")).has_value());
  // The list must go once the install succeeds, since from then on the provenance record names the
  // owned files.
  EXPECT_FALSE(fs::exists(layout.tray_state_dir + "/unrecovered.paths"));
  EXPECT_EQ(sandbox.read("home/.local/opt/quillmesh-tray/quillmesh"), "#!/bin/sh\necho toolkit 2.0.0\n");
}

// The rollback puts back only what the install replaced: a file that still
// holds its backup (never reached, or its write failed before the rename)
// keeps its own inode, so a disk with no room for a copy cannot make a whole
// previous install fail its rollback. The executable that was replaced is
// restored byte for byte.
TEST_F(TrayInstall, RollbackRestoresOnlyWhatTheInstallReplaced) {
  ASSERT_TRUE(install(native_request("1.0.0")).has_value());
  // Maps each regular file to its inode. A snapshot of contents cannot tell an untouched file from
  // an identical copy put in its place, but the inode can. lstat keeps links from being followed
  // to their targets.
  const auto inodes = [&] {
    std::map<std::string, ino_t> out;
    for (const auto& entry : fs::recursive_directory_iterator(sandbox.path("home"))) {
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) out[entry.path().string()] = st.st_ino;
    }
    return out;
  };
  const auto before = snapshot();
  const auto inodes_before = inodes();
  // Stopping after the executable means that exactly one file was replaced and the rest still hold
  // their 1.0.0 contents, so the loop below expects one new inode.
  const auto result = install(native_request("2.0.0"), commit("after-executable"));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().restored);
  EXPECT_EQ(result.error().lines, std::vector<std::string>{"injected failure after installing the native tray "
                                                           "executable." +
                                                           kOk});
  EXPECT_EQ(snapshot(), before);
  const std::string executable = layout.install_root + "/quillmesh-tray";
  // inodes_before.at() throws for a path the first install did not have, so an extra file left by
  // the rollback also fails the test here.
  for (const auto& [path, inode] : inodes()) {
    if (path == executable) {
      EXPECT_NE(inode, inodes_before.at(path)) << "the replaced executable was put back: " << path;
    } else {
      EXPECT_EQ(inode, inodes_before.at(path)) << "never replaced, so never copied again: " << path;
    }
  }
}

TEST_F(TrayInstall, FirstInstallFailureRemovesEverythingWritten) {
  const auto before = snapshot();
  const auto result = install(appimage_request("1.0.0"), TrayFaultHooks{.fail_record_step = "desktop"});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().restored);
  EXPECT_EQ(snapshot(), before);
}

// A failed first install takes away the directories it created and keeps
// every directory that was there before, empty or not.
struct FirstFailureCase {
  const char* name;
  bool native;
  TrayFaultHooks hooks;
  std::vector<std::string> existing_dirs;  // relative to the sandbox, created before the install
  bool plant_provenance;                   // a directory where the provenance record goes
  std::string line;
};

class TrayInstallFirstFailure : public TrayInstall, public ::testing::WithParamInterface<FirstFailureCase> {};

TEST_P(TrayInstallFirstFailure, LeavesNoDirectoryItCreated) {
  const FirstFailureCase& c = GetParam();
  // These folders are made before the directory list is taken, so they count as there before and
  // must survive the rollback even though they are empty.
  for (const auto& dir : c.existing_dirs) fs::create_directories(sandbox.path(dir));
  if (c.plant_provenance) plant_provenance_directory();
  const auto dirs_before = directories();
  const auto files_before = snapshot();
  // The install always starts without an earlier one, so the rollback has nothing to restore and
  // must only remove what this run wrote.
  const auto result = install(c.native ? native_request("1.0.0") : appimage_request("1.0.0"), c.hooks);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().lines, expand({c.line}));
  EXPECT_TRUE(result.error().changed);
  EXPECT_TRUE(result.error().restored);
  // Checked apart from the snapshot, which holds files only and would not show an empty folder
  // left behind.
  EXPECT_EQ(directories(), dirs_before);
  EXPECT_EQ(snapshot(), files_before);
  EXPECT_FALSE(fs::exists(journal_file(kJournalArmedMarker)));
}

// The two provenance cases inject no fault: the directory planted at the record's path makes that
// last write fail by itself. The case with existing folders includes 64x64, a size the payload has
// no icon for, so a rollback that swept up empty icon folders would be caught.
INSTANTIATE_TEST_SUITE_P(
    Steps, TrayInstallFirstFailure,
    ::testing::Values(
        FirstFailureCase{"appimage_desktop_record",
                         false,
                         record("desktop"),
                         {},
                         false,
                         "could not record {desktop} in the transaction log." + kFirstOk},
        FirstFailureCase{"native_after_executable",
                         true,
                         commit("after-executable"),
                         {},
                         false,
                         "injected failure after installing the native tray executable." + kFirstOk},
        FirstFailureCase{"native_icon_record",
                         true,
                         record("icon"),
                         {},
                         false,
                         "could not record a tray icon in the transaction log." + kFirstOk},
        FirstFailureCase{"native_after_toolkit_with_existing_empty_dirs",
                         true,
                         commit("after-toolkit"),
                         {"home/.local/share/applications", "home/.local/share/icons/hicolor/64x64/apps"},
                         false,
                         "injected failure after installing the matching toolkit." + kFirstOk},
        FirstFailureCase{
            "native_interrupt",
            true,
            TrayFaultHooks{.interrupt_step = "after-toolkit"},
            {},
            false,
            "tray install interrupted (TERM); nothing was installed: there was no previous install, and what this "
            "install wrote was removed."},
        FirstFailureCase{"native_provenance_path_is_a_directory",
                         true,
                         {},
                         {},
                         true,
                         "could not record tray provenance." + kFirstOk},
        FirstFailureCase{"appimage_provenance_path_is_a_directory",
                         false,
                         {},
                         {},
                         true,
                         "could not record tray provenance." + kFirstOk}),
    [](const ::testing::TestParamInfo<FirstFailureCase>& param_info) { return std::string(param_info.param.name); });

TEST_F(TrayInstall, FailedFirstInstallKeepsACreatedDirectoryThatGainedAFile) {
  const auto dirs_before = directories();
  const std::string notes = layout.install_root + "/notes.txt";
  // The file has to appear after the install has made its root and before the rollback clears it.
  // Written earlier, it would make the root count as an old folder, and the test would prove
  // nothing.
  const qm::testing::DuringPause pause(sandbox.path("pause"),
                                       [&] { sandbox.write(fs::relative(notes, sandbox.root()).string(), "mine"); });
  const auto result =
      install(native_request("1.0.0"), TrayFaultHooks{.fail_commit_step = "after-toolkit", .pause_fifo = pause.fifo()});
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(pause.ran());
  // A stranger's file in a created folder is no rollback failure: what the install wrote is gone,
  // so the result still counts as restored.
  EXPECT_TRUE(result.error().restored);
  auto expected = dirs_before;
  // Walks up from the install root and adds each folder until it meets one that was there before.
  // The file keeps all of these from being empty, so the root and its new parents must stay, while
  // other created folders must be gone.
  for (std::string dir = layout.install_root; !expected.contains(dir); dir = fs::path(dir).parent_path().string()) {
    expected.insert(dir);
  }
  EXPECT_EQ(directories(), expected);
  EXPECT_EQ(sandbox.read(fs::relative(notes, sandbox.root()).string()), "mine");
}

// A directory planted at the provenance path while a reinstall runs: every
// other file of the previous install comes back byte for byte, and the
// failure names the one thing that could not be restored.
struct PlantedProvenanceCase {
  const char* name;
  bool native;
  TrayFaultHooks hooks;
  Lines lines;
};

class TrayInstallPlantedProvenance : public TrayInstall, public ::testing::WithParamInterface<PlantedProvenanceCase> {};

TEST_P(TrayInstallPlantedProvenance, RestoresEveryOtherFileAndNamesTheRecord) {
  const PlantedProvenanceCase& c = GetParam();
  ASSERT_TRUE(install(c.native ? native_request("1.0.0", true) : appimage_request("1.0.0")).has_value());
  const std::string provenance = layout.tray_state_dir + "/install.provenance";
  auto expected = snapshot();
  // The old record cannot come back, because a directory now stands at its path. It is taken out
  // of the expectation so that the rest can be compared in full.
  expected.erase(provenance);
  const qm::testing::DuringPause pause(sandbox.path("pause"), [&] { plant_provenance_directory(); });
  // A copy, because the parameter is const and the path of the pause is known only once the
  // sandbox exists.
  TrayFaultHooks hooks = c.hooks;
  hooks.pause_fifo = pause.fifo();
  const auto result = install(c.native ? native_request("2.0.0", true) : appimage_request("2.0.0"), hooks);
  ASSERT_FALSE(result.has_value());
  // Without this check a pause that was never reached would leave the directory unplanted, and a
  // later mismatch would be hard to explain.
  EXPECT_TRUE(pause.ran());
  EXPECT_EQ(result.error().lines, expand(c.lines));
  EXPECT_TRUE(result.error().changed);
  EXPECT_FALSE(result.error().restored);
  auto after = snapshot();
  // Fatal, because operator[] on the next line would add an empty entry for a missing key and hide
  // the real cause.
  ASSERT_TRUE(after.contains(provenance + "/planted"));
  EXPECT_TRUE(after[provenance + "/planted"].ends_with(":not a provenance record"));
  after.erase(provenance + "/planted");
  EXPECT_EQ(after, expected);
  EXPECT_TRUE(fs::exists(journal_file(kJournalArmedMarker)));
  // That list is for files of the failed install that could not be removed. Here only the old
  // record is missing, so there is nothing to list.
  EXPECT_FALSE(fs::exists(layout.tray_state_dir + "/unrecovered.paths"));
}

const std::string kProvenanceNotRestored =
    "could not restore the previous tray provenance record: {state}/install.provenance";

// Cases with empty hooks run up to the record step, where the planted directory itself causes the
// failure. The others fail earlier and meet the directory only during the rollback. An interrupted
// install puts its own sentence first, in place of the general rollback line, and adds no cause at
// the end.
INSTANTIATE_TEST_SUITE_P(
    Steps, TrayInstallPlantedProvenance,
    ::testing::Values(
        PlantedProvenanceCase{"native_at_the_provenance_step",
                              true,
                              {},
                              {"automatic rollback failed or could not be verified.", kProvenanceNotRestored,
                               "could not record tray provenance." + kNotOk}},
        PlantedProvenanceCase{"native_after_toolkit",
                              true,
                              commit("after-toolkit"),
                              {"automatic rollback failed or could not be verified.", kProvenanceNotRestored,
                               "injected failure after installing the matching toolkit." + kNotOk}},
        PlantedProvenanceCase{"native_interrupted",
                              true,
                              TrayFaultHooks{.interrupt_step = "after-uninstall-helper"},
                              {"tray install interrupted (TERM); the previous tray install could not be restored and "
                               "verified.",
                               kProvenanceNotRestored}},
        PlantedProvenanceCase{"appimage_at_the_provenance_step",
                              false,
                              {},
                              {"automatic rollback failed or could not be verified.", kProvenanceNotRestored,
                               "could not record tray provenance." + kNotOk}}),
    [](const ::testing::TestParamInfo<PlantedProvenanceCase>& param_info) {
      return std::string(param_info.param.name);
    });

TEST_F(TrayInstall, UnwritableStagingFailsSilently) {
  // Journals are created below "staging", so a plain file of that name makes it impossible to
  // create one.
  sandbox.write("staging", "a file where the staging directory should be");
  const auto result = install(native_request("1.0.0"));
  ASSERT_FALSE(result.has_value());
  // An error can come without any text, so a caller has to test has_value() and must not take
  // empty lines for success.
  EXPECT_TRUE(result.error().lines.empty());
  EXPECT_FALSE(result.error().changed);
}

TEST_F(TrayInstall, MismatchedIconDestinationsAreRefused) {
  TrayInstallRequest request = native_request("1.0.0");
  // The same three paths as in a valid request, only moved. Icons and destinations are matched by
  // position, so the list must run 128x128, 256x256, 32x32; with this order the first source would
  // belong to 128x128 but be sent to 32x32.
  request.icons = icon("32x32") + ";" + icon("128x128") + ";" + icon("256x256");  // not the sources' order
  const auto result = install(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().lines,
            Lines{"the tray icon destinations do not match the payload icons — refusing to install."});
}

}  // namespace
}  // namespace qm
