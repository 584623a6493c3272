/*
 * Runs uninstalls against a sandbox and checks what is gone, what stays and what the failure
 * records say. Most in-process tests change the hand-off `h`, write it and the lock with stage(),
 * then call run(), which reports the error and the last stage reached. PackageFailure switches the
 * owner to an RPM package with scripted tools, and FinalizerProgram starts the built program to
 * check exit codes and output. The order matters: files and `h` must be ready before stage() and
 * run(), and a test that runs several uninstalls must first put back what the previous one
 * removed.
 */
#include "finalizer/finalizer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "finalizer/records.hpp"
#include "finalizer/tests/finalizer_fixture.hpp"
#include "testing/run.hpp"

namespace qm::finalizer {
namespace {

// Adds access to the failure receipt and to a live process that can play the tray.
class FinalizerRun : public testing::FinalizerFixture {
 protected:
  std::string receipt() { return read(private_dir + "/failure-receipt.json"); }
  // Returns the receipt's entries in file order, so comparisons also check sorting. Without a
  // receipt the text is empty and the JSON parser throws, which fails the test.
  std::vector<std::string> remaining() {
    std::vector<std::string> out;
    const auto parsed = nlohmann::json::parse(receipt());
    for (const auto& item : parsed["remaining"]) out.push_back(item);
    return out;
  }
  // A stand-in tray that stays alive until the test ends.
  pid_t start_live_tray() {
    ProcessSpec spec;
    spec.program = "/bin/sleep";
    spec.args = {"30"};
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    const auto pid = start_process(spec);
    // Recorded so that TearDown can end and reap the process even when an assertion leaves the
    // test early.
    live.push_back(*pid);
    return *pid;
  }
  void TearDown() override {
    for (const pid_t pid : live) {
      ::kill(pid, SIGKILL);
      // Waiting after the kill collects the child, so no zombie outlives the test.
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  std::vector<pid_t> live;
};

TEST_F(FinalizerRun, StandaloneUninstallRemovesEverythingOwnedAndNothingElse) {
  write(sandbox.path("home/Documents/notes.txt"), "mine");
  write(private_dir + "/quillmesh-uninstall-finalizer", "copy", 0700);
  stage();
  FinalizerStage at{};
  const auto result = run(at);
  ASSERT_TRUE(result.has_value()) << result.error();
  // On success the stage variable is left at the last step, removal of the hand-off.
  EXPECT_EQ(at, FinalizerStage::RemoveHandoff);
  // exists() does not follow links, so these checks would also notice a dangling link left at one
  // of the paths.
  for (const auto& gone : {state_root, config_dir, cache_dir, lock_path, handoff_path}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  EXPECT_EQ(read(sandbox.path("home/Documents/notes.txt")), "mine");
  // The running program is the test binary, not the private copy: the copy
  // and so the directory stay.
  EXPECT_TRUE(exists(private_dir + "/quillmesh-uninstall-finalizer"));
  EXPECT_FALSE(exists(private_dir + "/failure-receipt.json"));
}

// Each case spoils one thing in an otherwise valid setup and expects the stage and message of the
// check that catches it. A refused hand-off leaves no receipt and no removed files.
TEST_F(FinalizerRun, TamperedHandoffsAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void()> tamper;
    FinalizerStage stage;
    std::string message;
  };
  const std::vector<Case> cases{
      {"not JSON", [&] { write(handoff_path, "{", 0600); }, FinalizerStage::ReadHandoff,
       "the uninstall handoff is not valid JSON"},
      {"identity",
       [&] {
         auto x = h;
         // The hand-off still serializes with this identifier, so the refusal comes from
         // validation and not from reading the JSON.
         x.transaction_id = "short";
         write(handoff_path, *uninstall_handoff::serialize_handoff(x), 0600);
       },
       FinalizerStage::ValidateHandoff, "the finalizer handoff identity is invalid"},
      {"handoff is a link",
       [&] {
         // The linked file holds a valid hand-off, so the refusal rests on the path being a link
         // and not on the content.
         write(tmp + "/elsewhere.json", *uninstall_handoff::serialize_handoff(h), 0600);
         // The regular file from stage() has to go first, since create_symlink fails when the name
         // is taken.
         std::filesystem::remove(handoff_path);
         std::filesystem::create_symlink(tmp + "/elsewhere.json", handoff_path);
       },
       FinalizerStage::ValidateHandoff, "the finalizer handoff is not a regular file"},
      {"state root outside its owner",
       [&] {
         auto x = h;
         // The install root stays at home/.quillmesh/cli, so a state root of home no longer fits
         // the standalone layout. Accepting it would put the whole home directory in reach of the
         // removal.
         x.state_root = sandbox.path("home");
         write(handoff_path, *uninstall_handoff::serialize_handoff(x), 0600);
       },
       FinalizerStage::ValidateHandoff, "the standalone owner layout is invalid"},
  };
  for (const auto& c : cases) {
    // Staging comes before tampering; the other way round stage() would overwrite the spoiled
    // hand-off with a good one.
    stage();
    c.tamper();
    FinalizerStage at{};
    const auto result = run(at);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    EXPECT_EQ(at, c.stage) << c.name;
    EXPECT_FALSE(exists(private_dir + "/failure-receipt.json")) << c.name;
    EXPECT_TRUE(exists(state_root + "/cli/bin/quillmesh")) << c.name;
    EXPECT_TRUE(exists(config_dir)) << c.name;
    // Deletes the link itself in the link case, not its target, so the next round starts with a
    // free name.
    std::filesystem::remove(handoff_path);
  }
}

// A lock that names another pid belongs to a different claim: the run stops before any removal and
// must leave that lock byte for byte as it was.
TEST_F(FinalizerRun, LockOfAnotherPidFailsTheClaimWithAReceiptAndLeavesTheLock) {
  h.accepted_cli_remnants = {"Zeta remnant", "alpha remnant"};
  stage(h.expected_tray_pid + 1);
  const std::string before = read(lock_path);
  FinalizerStage at{};
  EXPECT_EQ(run(at).error(), "the uninstall transaction lock does not match the native handoff");
  EXPECT_EQ(at, FinalizerStage::ClaimTransaction);
  EXPECT_EQ(read(lock_path), before);
  // The accepted remnants from the hand-off are merged with the failure and sorted by byte value,
  // so "Zeta" (Z is 0x5A) precedes "alpha" (a is 0x61).
  EXPECT_EQ(remaining(),
            (std::vector<std::string>{"Zeta remnant", "alpha remnant",
                                      "the uninstall transaction lock does not match the native handoff"}));
  EXPECT_TRUE(exists(config_dir));
}

// The wait for the tray comes before any removal, so a timeout must leave the program, its data,
// the command link and the owner record in place.
TEST_F(FinalizerRun, TrayThatNeverExitsReleasesTheLockRemovesNothingAndListsWhatStays) {
  const pid_t live_tray = start_live_tray();
  // The lock takes its pid from `h` by default, so it matches the live process and the claim
  // succeeds; the failure then comes from the wait.
  h.expected_tray_pid = static_cast<std::uint32_t>(live_tray);
  const std::string link = sandbox.path("home/.local/bin/quillmesh");
  std::filesystem::create_directories(sandbox.path("home/.local/bin"));
  std::filesystem::create_symlink(h.current_cli, link);
  write(state_root + "/installation.json", "{}", 0600);
  h.native_paths.push_back(sandbox.path("home/.local/share/com.quillmesh.tray"));  // not there
  stage();
  FinalizerStage at{};
  EXPECT_EQ(run(at).error(), "the tray did not exit within 60 seconds; no program files were removed");
  EXPECT_EQ(at, FinalizerStage::WaitForTrayExit);
  // Every owned path still there, by its exact path; the data folder that
  // does not exist is not named.
  std::vector<std::string> expected{"owned path remains: " + cache_dir,
                                    "owned path remains: " + config_dir,
                                    "owned path remains: " + link,
                                    "owned path remains: " + state_root,
                                    "owned path remains: " + state_root + "/cli",
                                    "owned path remains: " + state_root + "/cli/bin/quillmesh",
                                    "the tray did not exit within 60 seconds; no program files were removed",
                                    "tray process " + std::to_string(live_tray) + " is still running"};
  // Sorted here because the receipt is sorted by byte value and the sandbox paths take part in
  // that order.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(remaining(), expected);
  // The retry the receipt advises takes the lock afresh.
  EXPECT_FALSE(exists(lock_path));
  for (const auto& kept : {state_root + "/cli/bin/quillmesh", state_root + "/installation.json", config_dir, link}) {
    EXPECT_TRUE(exists(kept)) << kept;
  }
}

// The command line leaves the link that puts the toolkit on PATH and the
// owner record for the finalizer, so that a tray that did not exit could be
// relaunched; once the tray is gone both go, and only they.
TEST_F(FinalizerRun, CommandLinkAndOwnerRecordGoWithTheProgram) {
  struct Case {
    const char* name;
    std::string target;  // what the link in ~/.local/bin points to
    bool removed;
  };
  const std::string bin = sandbox.path("home/.local/bin");
  const std::vector<Case> cases{
      {"link to the toolkit", h.current_cli, true},
      {"relative link into the state root", "../../.quillmesh/cli/bin/quillmesh", true},
      {"link to another program", sandbox.path("home/tools/quillmesh"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous round deleted the state root, so program and owner record are rebuilt. The
    // tray's data directories are not, so later rounds also cover targets that are already absent.
    write(state_root + "/cli/bin/quillmesh", "cli", 0755);
    write(state_root + "/installation.json", "{}", 0600);
    // A second file keeps the directory from becoming empty, so these rounds test the link alone.
    write(bin + "/other", "mine", 0755);
    // Clears the link that the previous round may have kept; with nothing there, as in the first
    // round, this does nothing.
    std::filesystem::remove(bin + "/quillmesh");
    std::filesystem::create_symlink(c.target, bin + "/quillmesh");
    stage();
    FinalizerStage at{};
    ASSERT_TRUE(run(at).has_value());
    EXPECT_FALSE(exists(state_root));
    EXPECT_EQ(exists(bin + "/quillmesh"), !c.removed);
    EXPECT_EQ(read(bin + "/other"), "mine");
  }
  // A folder the link alone held goes with it.
  std::filesystem::remove_all(bin);
  // Now the link is the directory's sole entry, so removing it leaves the directory empty.
  std::filesystem::create_directories(bin);
  write(state_root + "/cli/bin/quillmesh", "cli", 0755);
  std::filesystem::create_symlink(h.current_cli, bin + "/quillmesh");
  stage();
  FinalizerStage at{};
  ASSERT_TRUE(run(at).has_value());
  EXPECT_FALSE(exists(bin));
  // The parent is empty as well by now but stays: this run has no list saying that the tray
  // install created it.
  EXPECT_TRUE(exists(sandbox.path("home/.local")));
}

// The folders the tray install recorded as its own, as the window's
// uninstall left them in the install root, go once the program and its data
// left them empty; one that holds a user's file stays, and without the list
// none goes.
TEST_F(FinalizerRun, FoldersTheTrayInstallCreatedGoOnceEmpty) {
  const std::string local = sandbox.path("home/.local");
  const std::string share = local + "/share";
  const std::string data = share + "/com.quillmesh.tray";
  // The list is separated by semicolons and names parents before children. A directory can be
  // removed once it is empty, so the deeper ones have to go first for the whole chain to
  // disappear.
  const std::string claims = local + ";" + share + ";" + share + "/applications\n";
  struct Case {
    const char* name;
    std::optional<std::string> stash;
    bool user_file;
    bool local_gone, applications_gone;
  };
  const Case cases[] = {
      {"made by the install, now empty", claims, false, true, true},
      {"a user's file beside the tray's data", claims, true, false, true},
      {"no list left", std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops what the previous round kept, such as the user's file, so the cases do not affect each
    // other.
    std::filesystem::remove_all(local);
    write(state_root + "/cli/bin/quillmesh", "cli", 0755);
    // The list sits in the install root, which this uninstall deletes too, so it has to be read
    // before the program is removed.
    if (c.stash) write(h.install_root + "/.created-paths", *c.stash, 0600);
    write(data + "/attention-state.json", "{}");
    std::filesystem::create_directories(share + "/applications");
    if (c.user_file) write(share + "/notes.txt", "mine");
    // Replaces the fixture's data directories, so the tray's data folder under share is the one
    // application-data target.
    h.native_paths = {data};
    stage();
    FinalizerStage at{};
    ASSERT_TRUE(run(at).has_value());
    EXPECT_FALSE(exists(data));
    EXPECT_EQ(!exists(local), c.local_gone);
    EXPECT_EQ(!exists(share + "/applications"), c.applications_gone);
    if (c.user_file) {
      EXPECT_EQ(read(share + "/notes.txt"), "mine");
    }
  }
}

// A custom state root is removed only when empty: the owner record that the
// command line left in it is removed by name first.
TEST_F(FinalizerRun, OwnerRecordInACustomStateRootIsRemovedByName) {
  const std::string custom = sandbox.path("home/qm-state");
  write(custom + "/cli/bin/quillmesh", "cli", 0755);
  // Left behind, this record would keep the custom root from being empty, and the root would then
  // be reported as a remnant instead of being removed.
  write(custom + "/installation.json", "{}", 0600);
  h.state_root = custom;
  h.install_root = custom + "/cli";
  h.current_cli = custom + "/cli/bin/quillmesh";
  stage();
  FinalizerStage at{};
  const auto result = run(at);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_FALSE(exists(custom));
}

// One refused target must not stop the others. The link to a foreign directory is reported and not
// followed, while the configuration directory is still deleted.
TEST_F(FinalizerRun, ApplicationDataFailuresAreCollectedAndTheOthersStillRemoved) {
  const std::string outside = sandbox.path("outside");
  write(outside + "/keep", "mine");
  const std::string link = sandbox.path("home/.local/share/com.quillmesh.tray");
  std::filesystem::create_directories(sandbox.path("home/.local/share"));
  std::filesystem::create_symlink(outside, link);
  h.native_paths.push_back(link);
  stage();
  FinalizerStage at{};
  EXPECT_EQ(run(at).error(), "native application data cleanup did not complete");
  EXPECT_EQ(at, FinalizerStage::RemoveApplicationData);
  // The state root is listed because its removal comes after the failed stage. The program is not
  // listed, as it was already removed by then. Entries starting with a slash sort before "owned".
  EXPECT_EQ(remaining(),
            (std::vector<std::string>{link + ": refused a symlink directory target", "owned path remains: " + link,
                                      "owned path remains: " + state_root}));
  EXPECT_EQ(read(outside + "/keep"), "mine");
  EXPECT_FALSE(exists(config_dir));
  // Unlike a tray that does not exit, a failure at this stage keeps the transaction lock.
  EXPECT_TRUE(exists(lock_path));
}

// A user's file in a custom state root keeps the root from being deleted, and the run then fails
// in verification.
TEST_F(FinalizerRun, StateRemnantsAreCountedInTheOwnedRemnantsMessage) {
  h.state_root = sandbox.path("custom");
  h.install_root = h.state_root + "/cli";
  h.current_cli = h.install_root + "/bin/quillmesh";
  write(h.current_cli, "cli", 0755);
  write(h.state_root + "/user.txt", "mine");
  stage();
  FinalizerStage at{};
  // The two are the message about unverified entries and the root itself as a remaining owned
  // path.
  EXPECT_EQ(run(at).error(), "uninstall verification found 2 owned remnants");
  EXPECT_EQ(at, FinalizerStage::RemoveState);
  EXPECT_EQ(remaining(),
            (std::vector<std::string>{"custom state root still contains unverified entries: " + h.state_root,
                                      "owned path remains: " + h.state_root}));
  EXPECT_EQ(read(h.state_root + "/user.txt"), "mine");
}

TEST_F(FinalizerRun, ReceiptThatCannotBeWrittenReplacesTheStageFailure) {
  h.expected_tray_pid = static_cast<std::uint32_t>(start_live_tray());
  // A lock pid one higher than the tray's makes the claim fail, which gives the run a reason to
  // write a receipt.
  stage(h.expected_tray_pid + 1);
  // The private directory is made read-only; root passes permission checks,
  // so the receipt name is taken by a directory instead.
  std::filesystem::create_directories(private_dir + "/failure-receipt.json");
  FinalizerStage at{};
  const auto result = run(at);
  ASSERT_FALSE(result.has_value());
  // The receipt error takes the place of the claim error, while the reported stage still names the
  // step that failed first.
  EXPECT_TRUE(result.error().starts_with("could not write the recovery receipt: ")) << result.error();
  EXPECT_EQ(at, FinalizerStage::ClaimTransaction);
}

TEST_F(FinalizerRun, ReceiptReplacesAnOldOneAndFailsWhenItsDirectoryIsGone) {
  // The old content is longer than the new receipt and has mode 0644, so leftover bytes or an
  // inherited mode would show up in the checks below.
  write(private_dir + "/failure-receipt.json", std::string(4096, 'x'));
  ASSERT_TRUE(write_failure_receipt(handoff_path, h, {"one"}).has_value());
  EXPECT_EQ(receipt(), failure_receipt_json(h, {"one"}));
  struct stat st {};
  ASSERT_EQ(::stat((private_dir + "/failure-receipt.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The receipt is placed beside the hand-off path it is given. That directory does not exist here
  // and is not created, so the system error is passed on.
  EXPECT_EQ(write_failure_receipt(tmp + "/quillmesh-uninstall-gone/handoff.json", h, {"one"}).error(),
            "could not write the recovery receipt: No such file or directory (os error 2)");
}

// The private directory goes only when nothing foreign is in it; the hand-off is removed from it
// either way.
TEST_F(FinalizerRun, OtherFilesInThePrivateDirectoryKeepItAfterSuccess) {
  write(private_dir + "/notes", "user");
  stage();
  FinalizerStage at{};
  ASSERT_TRUE(run(at).has_value());
  EXPECT_FALSE(exists(handoff_path));
  EXPECT_EQ(read(private_dir + "/notes"), "user");
}

TEST_F(FinalizerRun, ReceiptLayoutIsExact) {
  // Both lists are merged, sorted by byte value and freed of duplicates: eight entries give six,
  // as "b" occurs three times. Control characters are escaped, while UTF-8 text such as the
  // accented path is written as it is.
  h.accepted_cli_remnants = {"b", "a\tb", "\x01", "caf\xc3\xa9/x", "b"};
  EXPECT_EQ(failure_receipt_json(h, {"B", "b", "bb"}),
            "{\n"
            "  \"schema\": 2,\n"
            "  \"transaction_id\": \"" +
                h.transaction_id +
                "\",\n"
                "  \"complete\": false,\n"
                "  \"remaining\": [\n"
                "    \"\\u0001\",\n"
                "    \"B\",\n"
                "    \"a\\tb\",\n"
                "    \"b\",\n"
                "    \"bb\",\n"
                "    \"caf\xc3\xa9/x\"\n"
                "  ],\n"
                "  \"retry\": \"Reinstall or relaunch Quillmesh, then run Uninstall again. Remove only the exact owned "
                "paths listed here.\"\n"
                "}");
  h.accepted_cli_remnants.clear();
  // An empty list stays on one line instead of opening a block.
  EXPECT_NE(failure_receipt_json(h, {}).find("\"remaining\": [],"), std::string::npos);
}

// Sets up an RPM-owned installation whose package tools are shell scripts, so a test chooses the
// package manager's answers by rewriting a script.
class PackageFailure : public FinalizerRun {
 protected:
  void SetUp() override {
    FinalizerRun::SetUp();
    const std::string bin = sandbox.path("bin");
    h.owner = InstallOwner::LinuxRpm;
    h.install_root = sandbox.path("usr/lib/quillmesh-tray");
    h.current_cli = sandbox.path("usr/bin/quillmesh");
    h.tray_executable = h.install_root + "/quillmesh-tray";
    script(h.tray_executable, "echo \"$@\" > " + sandbox.path("relaunched"));
    // Exit status 0 for the query means that the package is installed, before and after the
    // attempted removal.
    script(bin + "/rpm", "[ \"$1\" = -q ] && exit 0\nexit 0");
    // pkexec exits with 126 when the authorization dialog is dismissed, so this stands for a user
    // who cancels.
    script(bin + "/pkexec", "exit 126");
    tools.rpm = bin + "/rpm";
    tools.pkexec = bin + "/pkexec";
    tools.dnf = bin + "/dnf";
    // No terminal emulator can be found on this path, so the terminal fallback cannot open a real
    // window. It also means that the scripts must use shell builtins or absolute paths.
    sandbox.set_env("PATH", sandbox.path("no-terminals"));
  }
};

TEST_F(PackageFailure, CanceledAuthorizationLeavesARecoveryRecordReleasesTheLockAndReopensSettings) {
  // Longer than its replacement, so a write that did not shorten the file would leave a visible
  // tail.
  write(state_root + "/uninstall-recovery.json", "old record, longer than the new one is going to be at all........");
  stage();
  FinalizerStage at{};
  EXPECT_EQ(run(at).error(), "the installation owner did not confirm program removal");
  EXPECT_EQ(at, FinalizerStage::RemovePackage);
  // The record advises another attempt from Settings, and that attempt needs the lock to be free.
  EXPECT_FALSE(exists(lock_path));
  EXPECT_EQ(read(state_root + "/uninstall-recovery.json"),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"transaction_id\": \"" +
                h.transaction_id +
                "\",\n"
                "  \"owner\": \"linux-rpm\",\n"
                "  \"reason\": \"You canceled the system authorization, so the Quillmesh package was not removed\",\n"
                "  \"retry\": \"Open Settings, choose Advanced, and click Uninstall Quillmesh again.\",\n"
                "  \"kind\": \"canceled\",\n"
                "  \"terminal_command\": \"sudo dnf remove quill-mesh-tray\"\n"
                "}");
  struct stat st {};
  ASSERT_EQ(::stat((state_root + "/uninstall-recovery.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The receipt carries just the reason here; the data directories that are still there are not
  // listed.
  EXPECT_EQ(remaining(), std::vector<std::string>{
                             "You canceled the system authorization, so the Quillmesh package was not removed"});
  // The relaunched tray runs on its own, so its output file may appear after run() has returned.
  EXPECT_TRUE(qm::testing::wait_until([&] { return read(sandbox.path("relaunched")) == "--open-settings\n"; }));
  EXPECT_TRUE(exists(config_dir));  // nothing else was removed
}

TEST_F(PackageFailure, UnreadablePackageManagerRecreatesTheStateRootForTheRecord) {
  // Starting a program that does not exist fails before there is any answer about the package, so
  // the run stops while inspecting and not while removing.
  tools.rpm = sandbox.path("bin/absent");
  // The recovery record lives in the state root, so writing it has to create the directory again,
  // with access for the owner alone (checked below as 0700).
  std::filesystem::remove_all(state_root);
  ::chmod(h.tray_executable.c_str(), 0644);  // not executable: no relaunch
  stage();
  FinalizerStage at{};
  EXPECT_EQ(run(at).error(), "could not query the package manager: No such file or directory (os error 2)");
  EXPECT_EQ(at, FinalizerStage::InspectPackage);
  const auto record = nlohmann::json::parse(read(state_root + "/uninstall-recovery.json"));
  EXPECT_EQ(record["reason"], "The package manager could not be read, so the Quillmesh package was not removed");
  EXPECT_EQ(record["kind"], "failed");
  struct stat st {};
  ASSERT_EQ(::stat(state_root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(exists(lock_path));
  EXPECT_FALSE(exists(sandbox.path("relaunched")));
}

// A link at the record's name must not redirect the write to another file. The write error
// replaces the package error, and the lock is still released.
TEST_F(PackageFailure, RecoveryRecordIsNotWrittenThroughALink) {
  const std::string target = sandbox.path("target.json");
  write(target, "untouched");
  std::filesystem::create_symlink(target, state_root + "/uninstall-recovery.json");
  stage();
  FinalizerStage at{};
  EXPECT_TRUE(run(at).error().starts_with("could not write the uninstall recovery record: "));
  EXPECT_EQ(read(target), "untouched");
  EXPECT_FALSE(exists(lock_path));  // still released
}

TEST_F(PackageFailure, StateRootThatIsAFileStillReleasesTheLockAndRelaunches) {
  std::filesystem::remove_all(state_root);
  write(state_root, "not a directory");
  stage();
  // Quotes and a line break in the reason test the escaping: both must appear as JSON escapes and
  // not end the string early.
  const PackageRemovalFailure failure{"reason with \"quotes\"\nand a line", RecoveryKind::Canceled};
  EXPECT_TRUE(recovery_record_json(h, failure).find(R"("reason": "reason with \"quotes\"\nand a line")") !=
              std::string::npos);
  // Called directly, without run(): the function itself releases the lock and relaunches the tray,
  // even when the record cannot be written because the state root is a file.
  EXPECT_EQ(write_recovery_record(h, failure).error(),
            "could not write the uninstall recovery record: Not a directory (os error 20)");
  EXPECT_EQ(read(state_root), "not a directory");
  EXPECT_FALSE(exists(lock_path));
  EXPECT_TRUE(qm::testing::wait_until([&] { return exists(sandbox.path("relaunched")); }));
}

// The removal command reports failure, yet the package is gone when it is queried again. Nothing
// is left to retry through the package manager, so the run lists remnants and writes no recovery
// record.
TEST_F(PackageFailure, PackageGoneAfterAFailedRemovalGivesVerificationAndNoRecord) {
  // The marker file stands for the installed package: this script deletes it and then fails. rm
  // needs its full path because PATH leads nowhere in this fixture.
  script(sandbox.path("bin/pkexec"), "/bin/rm -f " + sandbox.path("installed") + "\nexit 1");
  write(sandbox.path("installed"), "");
  // Succeeds while the marker exists, so the answer changes from installed to not installed once
  // pkexec has run.
  script(sandbox.path("bin/rpm"), "[ -e " + sandbox.path("installed") + " ]");
  stage();
  FinalizerStage at{};
  EXPECT_EQ(run(at).error(), "the installation owner did not confirm program removal");
  EXPECT_EQ(at, FinalizerStage::RemovePackage);
  EXPECT_FALSE(exists(state_root + "/uninstall-recovery.json"));
  // The lock stays on this path, in contrast to the failures that write a recovery record.
  EXPECT_TRUE(exists(lock_path));
  const auto items = remaining();
  EXPECT_NE(std::find(items.begin(), items.end(), "The package manager did not confirm Quillmesh removal"),
            items.end());
  EXPECT_NE(std::find(items.begin(), items.end(), "package-owned path remains: " + h.tray_executable), items.end());
}

// The built program, run from its private copy as the tray starts it.
class FinalizerProgram : public testing::FinalizerFixture {};

// Wrong arguments give exit status 2 and no output, and nothing is touched. Joining option and
// path with an equals sign counts as wrong too.
TEST_F(FinalizerProgram, CommandLineMustBeExactlyHandoffAndAPath) {
  const std::vector<std::vector<std::string>> wrong{
      {},
      {"--handoff"},
      {"--handoff=" + handoff_path},
      {"--handoff", handoff_path, "--handoff"},
      {"--handoff", handoff_path, "extra"},
      {"--other", handoff_path},
  };
  // A complete, valid uninstall is staged, so a command line accepted by mistake would delete the
  // lock and the data checked at the end.
  stage();
  for (const auto& args : wrong) {
    qm::testing::RunSpec spec;
    spec.argv = {QM_FINALIZER_PROGRAM};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const auto result = qm::testing::run(spec);
    EXPECT_EQ(result.exit_code, 2) << args.size();
    EXPECT_EQ(result.out + result.err, "");
  }
  EXPECT_TRUE(exists(lock_path));
  EXPECT_TRUE(exists(config_dir));
}

// Here the running program is the private copy itself, so it can delete its own file and then the
// emptied directory, which the in-process run above leaves behind.
TEST_F(FinalizerProgram, CompletesAnUninstallFromItsPrivateCopyAndRemovesItself) {
  const std::string copy = private_dir + "/quillmesh-uninstall-finalizer";
  std::filesystem::copy_file(QM_FINALIZER_PROGRAM, copy);
  ::chmod(copy.c_str(), 0700);
  stage();
  const auto result = qm::testing::run({.argv = {copy, "--handoff", handoff_path}, .env = {{"TMPDIR", tmp}}});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out + result.err, "");
  EXPECT_FALSE(exists(private_dir));
  EXPECT_FALSE(exists(lock_path));
  EXPECT_FALSE(exists(state_root));
  EXPECT_FALSE(exists(config_dir));
}

TEST_F(FinalizerProgram, FailurePrintsOnlyTheStageLine) {
  // The lock names pid 1 instead of the tray's pid, so the claim fails.
  stage(1);
  const auto result =
      qm::testing::run({.argv = {QM_FINALIZER_PROGRAM, "--handoff", handoff_path}, .env = {{"TMPDIR", tmp}}});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.out, "");
  // Standard error names the stage but not the reason; the details are in the receipt.
  EXPECT_EQ(result.err, "Quillmesh uninstall finalizer code=Failed stage=ClaimTransaction\n");
  EXPECT_TRUE(exists(private_dir + "/failure-receipt.json"));
}

TEST_F(FinalizerProgram, InternalFaultPrintsOnlyTheFaultLine) {
  // The fault has to happen in a child process, because it ends the process that raises it.
  const auto result = qm::testing::run({.argv = qm::testing::child_test_argv("FinalizerFaultChild.Terminate"),
                                        .env = {{"QM_TEST_FINALIZER_FAULT", "1"}}});
  EXPECT_EQ(result.exit_code, 101) << result.out << result.err;
  EXPECT_EQ(result.err, "Quillmesh uninstall finalizer code=InternalFault\n");
}

// Ends abnormally under the fault hook; skipped unless started by the test above.
TEST(FinalizerFaultChild, Terminate) {
  // Without the variable an ordinary run of the test binary would end here, so the test skips
  // itself.
  if (std::getenv("QM_TEST_FINALIZER_FAULT") == nullptr)
    GTEST_SKIP() << "started only by InternalFaultPrintsOnlyTheFaultLine";
  // Must be installed before std::terminate, which would otherwise abort the process instead of
  // printing the fault line and exiting with 101.
  install_fault_hook();
  std::terminate();
}

}  // namespace
}  // namespace qm::finalizer
