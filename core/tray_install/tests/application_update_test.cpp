/*
 * Tests the bookkeeping around an application update: its journal, the recovery after an
 * interruption, and the handshake with the newly started renderer. Tests write journals, sequence
 * floors and handshake files into the sandbox state directory, run the real calls, and look at the
 * files left behind. Recovery is steered by three things: whether the journal's helper still
 * lives, whether the channel's floor has reached the journal's sequence, and whether the
 * transaction was armed. Several tests use one state directory for a chain of steps, so their
 * order matters.
 */
#include "core/tray_install/application_update.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/base/json.hpp"
#include "core/tray_install/install.hpp"
#include "core/tray_install/journal.hpp"
#include "core/tray_install/tests/install_fixture.hpp"
#include "testing/ledger_test_util.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The recovery's outcome as one text: its report, "" for nothing to do, or
// "error: " and the error.
std::string recovery() {
  // The result has two layers: an error, or an optional report. Flattening them lets a test
  // compare any outcome with one string.
  const auto result = recover_application_update();
  if (!result) return "error: " + result.error();
  return result->value_or("");
}

class ApplicationUpdate : public testing::TrayInstallTest {
 protected:
  void SetUp() override {
    // The base class goes first, so that the overrides cleared below stay cleared even if its
    // set-up had put them in place.
    TrayInstallTest::SetUp();
    for (const char* name : {"QM_TRAY_OPT_DIR", "QM_TRAY_APPS_DIR", "QM_TRAY_ICONS_DIR", "QM_TRAY_OS"})
      sandbox.set_env(name, std::nullopt);
  }

  // A complete journal that recovery accepts on Linux; tests then spoil one member or vary pid,
  // channel and sequence. The pid is parsed as JSON, so text such as "123" becomes a number and
  // not a string.
  [[nodiscard]] static json::Object journal_object(const std::string& pid_or_json,
                                                   const std::string& channel = "stable", std::uint64_t sequence = 7) {
    return json::Object{{"schema", 1},
                        {"helper_pid", json::parse(pid_or_json).value()},
                        {"platform", "linux"},
                        {"version", "1.1.0"},
                        {"build_sha", "0123456789abcdef0123456789abcdef01234567"},
                        {"channel", channel},
                        {"sequence", static_cast<unsigned long long>(sequence)},
                        {"phase", "staged"},
                        {"previous_executable", ""},
                        {"previous_provenance", "retained"},
                        {"cli_link", ""},
                        {"cli_previous_target", ""}};
  }
  // Replaces only the journal file and leaves other files of the transaction directory alone,
  // which lets a test put a journal beside a real install transaction.
  void write_journal(const json::Object& journal) {
    sandbox.write("state/application-updates/transaction/transaction.json",
                  json::write_pretty(json::Value(journal)) + "\n");
  }
  [[nodiscard]] json::Object read_journal() const {
    return json::parse(sandbox.read("state/application-updates/transaction/transaction.json")).value().as_object();
  }
  // Looks at the directory itself, since downloads can leave one behind without any journal in it.
  [[nodiscard]] bool transaction_dir_exists() const {
    return fs::exists(sandbox.path("state/application-updates/transaction"));
  }
};

TEST_F(ApplicationUpdate, JournalIsWrittenInOrderAndOnlyItsHelperMovesThePhase) {
  // The sequence is the largest 64-bit unsigned value, which a signed integer or a double on the
  // way through JSON would not keep.
  ASSERT_TRUE(write_update_journal({.platform = "linux",
                                    .version = "1.1.0",
                                    .build_sha = "abc",
                                    .channel = "stable",
                                    .sequence = 18446744073709551615ULL,
                                    .previous_executable = "/opt/quillmesh-tray",
                                    .previous_provenance = "retained",
                                    .cli_link = {},
                                    .cli_previous_target = {}}));
  EXPECT_TRUE(application_update_transaction_exists());
  json::Object journal = read_journal();
  // The members are compared as a list, so their order in the file counts as well as their names.
  std::vector<std::string> keys;
  for (const auto& member : journal.members()) keys.push_back(member.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "helper_pid", "platform", "version", "build_sha", "channel",
                                            "sequence", "phase", "previous_executable", "previous_provenance",
                                            "cli_link", "cli_previous_target"}));
  // The caller does not pass a pid: the journal belongs to the process that wrote it, and later
  // phase changes are checked against that.
  EXPECT_EQ(journal.find("helper_pid")->to_i64(), ::getpid());
  EXPECT_EQ(journal.find("sequence")->to_u64(), 18446744073709551615ULL);
  EXPECT_EQ(journal.find("phase")->as_string(), "verified");

  ASSERT_TRUE(record_update_journal_phase("staged"));
  journal = read_journal();
  EXPECT_EQ(journal.find("phase")->as_string(), "staged");
  // Counting from 0, phase is the eighth of the twelve members; a change must replace it in place
  // and not move it to the end.
  EXPECT_EQ(journal.members()[7].first, "phase");

  // Another helper's journal is refused and left byte for byte.
  journal.set("helper_pid", json::Value(testing::dead_pid()));
  write_journal(journal);
  const std::string before = sandbox.read("state/application-updates/transaction/transaction.json");
  EXPECT_EQ(record_update_journal_phase("succeeded").error(),
            "the application update journal does not belong to this helper");
  EXPECT_EQ(sandbox.read("state/application-updates/transaction/transaction.json"), before);
  // With the directory gone, the phase change reports a missing journal and must not create a new
  // one.
  fs::remove_all(sandbox.path("state/application-updates/transaction"));
  EXPECT_EQ(record_update_journal_phase("staged").error(), "the application update journal is unavailable");
  EXPECT_FALSE(application_update_transaction_exists());
}

// Journals that recovery refuses stay where they are, with the member named.
TEST_F(ApplicationUpdate, RecoveryRefusesACorruptJournalAndKeepsIt) {
  // The helper is dead in all these cases; a live one would make recovery leave the journal alone
  // before its faults mattered.
  const std::string dead = std::to_string(testing::dead_pid());
  struct Case {
    const char* what;
    // Changes one member of a valid journal, so the expected error can only come from that member.
    std::function<void(json::Object&)> edit;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"schema 2", [](json::Object& j) { j.set("schema", json::Value(2)); },
       "the application update journal has an unsupported schema"},
      {"pid as a string", [](json::Object& j) { j.set("helper_pid", json::Value("123")); },
       "the application update journal has no valid helper PID"},
      {"negative pid", [](json::Object& j) { j.set("helper_pid", json::Value(-4)); },
       "the application update journal has no valid helper PID"},
      {"no build", [](json::Object& j) { j.erase("build_sha"); },
       "the application update journal has no valid build_sha"},
      {"other platform", [](json::Object& j) { j.set("platform", json::Value("macos")); },
       "the application update journal does not match this platform"},
      {"empty channel", [](json::Object& j) { j.set("channel", json::Value("")); },
       "the application update journal has no valid channel"},
      {"beta channel", [](json::Object& j) { j.set("channel", json::Value("beta")); },
       "the application update journal has an invalid channel"},
      {"sequence text", [](json::Object& j) { j.set("sequence", json::Value("7")); },
       "the application update journal has no valid sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Built anew for each case, so that one case's edit does not carry over into the next.
    json::Object journal = journal_object(dead);
    c.edit(journal);
    write_journal(journal);
    const auto recovered = recover_application_update();
    ASSERT_FALSE(recovered);
    EXPECT_EQ(recovered.error(), c.error);
    // The journal has to survive the refusal, because it is the evidence of an update that was
    // neither finished nor undone.
    EXPECT_TRUE(application_update_transaction_exists());
  }
}

TEST_F(ApplicationUpdate, RecoveryCleansUpWhatNeedsNoRollback) {
  // With no transaction directory at all, recovery succeeds and has nothing to report.
  EXPECT_EQ(recovery(), "");

  // Downloads without a journal.
  sandbox.write("state/application-updates/transaction/Quillmesh-Tray-linux-x86_64.deb", "partial");
  EXPECT_EQ(recovery(), "removed an incomplete application download");
  EXPECT_FALSE(transaction_dir_exists());

  const std::string dead = std::to_string(testing::dead_pid());
  // A live helper (this test's parent) is left alone.
  write_journal(journal_object(std::to_string(::getppid())));
  EXPECT_EQ(recovery(), "");
  // The parent process is certain to run during the test, and its pid comes back as that of the
  // live helper.
  EXPECT_EQ(live_application_update_helper(), std::optional<int>(::getppid()));
  EXPECT_TRUE(application_update_transaction_exists());

  // Committed: the floor reached the sequence; hand-shake files go too.
  write_journal(journal_object(dead, "prerelease", 7));
  // Floor 7 against sequence 7: equality already counts as committed, so recovery only tidies up
  // and rolls nothing back.
  sandbox.write("state/application-updates/sequence-prerelease", "7\n");
  sandbox.write("state/application-updates/pending-handshake.json", "{}");
  EXPECT_EQ(live_application_update_helper(), std::nullopt);
  EXPECT_EQ(recovery(), "completed cleanup for a verified application update");
  EXPECT_FALSE(transaction_dir_exists());
  EXPECT_FALSE(fs::exists(sandbox.path("state/application-updates/pending-handshake.json")));
  // Cleaning up must leave the floor in place, since it is what later keeps older updates out.
  EXPECT_EQ(sandbox.read("state/application-updates/sequence-prerelease"), "7\n");

  // Not committed and never armed: nothing was changed.
  write_journal(journal_object(dead, "prerelease", 8));
  // Sequence 8 is above the floor of 7, so the update counts as not committed. The directory holds
  // no armed marker, so removing it is all the rollback there is.
  EXPECT_EQ(recovery(), "restored the previous application after an interrupted update");
  EXPECT_FALSE(transaction_dir_exists());

  // A floor that cannot be read is the error, and the journal stays.
  write_journal(journal_object(dead, "stable", 8));
  // Without a readable floor, recovery cannot tell a committed update from an interrupted one, so
  // it must neither roll back nor clean up.
  sandbox.write("state/application-updates/sequence-stable", "eight\n");
  EXPECT_FALSE(recover_application_update());
  EXPECT_TRUE(application_update_transaction_exists());
}

// An armed transaction of a helper that died is rolled back to the previous
// install, byte for byte.
TEST_F(ApplicationUpdate, RecoveryRollsBackAnArmedTransactionOfADeadHelper) {
  ASSERT_TRUE(run_tray_install_transaction(layout, next_journal(), native_request("1.0.0"), {}));
  // Taken after the first install and before the update; this is the state that recovery has to
  // bring back.
  const auto before = snapshot();
  const std::string dir = application_update_journal_path();
  // The second install keeps its rollback data in the update's own transaction directory, where
  // recovery will look for it.
  ASSERT_TRUE(run_tray_install_transaction(layout, dir, native_request("1.1.0"), {}));
  // Guards the test itself: if the update had changed nothing, the comparison after recovery would
  // pass without any rollback.
  ASSERT_NE(snapshot(), before);
  ASSERT_TRUE(fs::exists(dir + "/" + kJournalArmedMarker));
  // Added only after the install, this journal names a dead helper and sequence 7. No floor has
  // been stored, so the update counts as not committed.
  write_journal(journal_object(std::to_string(testing::dead_pid())));
  EXPECT_EQ(recovery(), "restored the previous application after an interrupted update");
  EXPECT_EQ(snapshot(), before);
  EXPECT_FALSE(transaction_dir_exists());
}

// Bundles are exchanged only where the macOS branch is built: here an
// interrupted macOS update, committed or not, is refused and left as found.
TEST_F(ApplicationUpdate, MacosJournalIsRefusedWhereTheMacosBranchIsNotBuilt) {
  // The platform is overridden so that it matches the journal; otherwise recovery would stop
  // earlier, at the platform mismatch.
  sandbox.set_env("QM_TRAY_OS", std::string("macos"));
  sandbox.set_env("QM_TRAY_APPLICATIONS_DIR", sandbox.path("Apps"));
  // The two bundles hold different text, so an exchange or a removal of either would show in the
  // checks below.
  sandbox.write("Apps/.Quillmesh.app.rollback/Contents/Info.plist", "previous");
  sandbox.write("Apps/Quillmesh.app/Contents/Info.plist", "rejected");
  const std::string dead = std::to_string(testing::dead_pid());
  // The journal's sequence is 7, so floor 6 stands for an update that was not committed and floor
  // 7 for one that was.
  for (const std::uint64_t floor : {6, 7}) {
    SCOPED_TRACE(floor);
    sandbox.write("state/application-updates/sequence-stable", std::to_string(floor) + "\n");
    json::Object journal = journal_object(dead);
    journal.set("platform", json::Value("macos"));
    write_journal(journal);
    const std::string before = sandbox.read("state/application-updates/transaction/transaction.json");
    EXPECT_EQ(recovery(), "error: the interrupted macOS update cannot be recovered on this system");
    EXPECT_EQ(sandbox.read("state/application-updates/transaction/transaction.json"), before);
    EXPECT_EQ(sandbox.read("Apps/.Quillmesh.app.rollback/Contents/Info.plist"), "previous");
    EXPECT_EQ(sandbox.read("Apps/Quillmesh.app/Contents/Info.plist"), "rejected");
  }
}

TEST_F(ApplicationUpdate, HandshakeConfirmsOnlyAnExactReadyAnswer) {
  // Staging writes the pending request and returns its id, which starts with this process's pid
  // and a dash.
  const auto id = stage_update_handshake("1.1.0", "abc");
  ASSERT_TRUE(id) << id.error();
  EXPECT_TRUE(id->starts_with(std::to_string(::getpid()) + "-"));
  struct stat info {};
  ASSERT_EQ(::stat(pending_handshake_path().c_str(), &info), 0);
  // The request must be readable and writable by its owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  // Compared as exact text, so member order and compact form are part of what is checked.
  EXPECT_EQ(sandbox.read("state/application-updates/pending-handshake.json"),
            R"({"schema":1,"request_id":")" + *id + R"(","version":"1.1.0","build_sha":"abc"})");

  // Writes the answer a renderer would give. The extra member is in every one of them, including
  // the one accepted at the end, so unknown members must not cause a refusal.
  const auto answer = [&](const std::string& request, const json::Value& ready, const std::string& version) {
    sandbox.write("state/application-updates/completed-handshake.json",
                  json::write_compact(json::Value(json::Object{{"request_id", request},
                                                               {"version", version},
                                                               {"build_sha", "abc"},
                                                               {"renderer_ready", ready},
                                                               {"extra", 1}})));
  };
  // An answer that does not match is refused only by a false result, so the wait is kept short to
  // keep the test quick.
  const std::chrono::milliseconds short_wait(300);
  // The text "true" is not the boolean true and must not count as ready.
  answer(*id, json::Value("true"), "1.1.0");
  EXPECT_FALSE(await_renderer_handshake(*id, "1.1.0", "abc", short_wait));
  // Ready and of the right version, but for another request id, as a leftover from an earlier
  // attempt would be.
  answer("1-2", json::Value(true), "1.1.0");
  EXPECT_FALSE(await_renderer_handshake(*id, "1.1.0", "abc", short_wait));
  // The right request answered by the old version: the previous application is running, not the
  // update.
  answer(*id, json::Value(true), "1.0.0");
  EXPECT_FALSE(await_renderer_handshake(*id, "1.1.0", "abc", short_wait));
  // An answer cut off in the middle, as a reader could find it during a write; it has to count as
  // no answer yet.
  sandbox.write("state/application-updates/completed-handshake.json", "{\"request_id\":");
  EXPECT_FALSE(await_renderer_handshake(*id, "1.1.0", "abc", short_wait));
  // None of the refused answers may use up the request, so the correct answer can still be
  // accepted below.
  EXPECT_TRUE(fs::exists(pending_handshake_path()));

  answer(*id, json::Value(true), "1.1.0");
  EXPECT_TRUE(await_renderer_handshake(*id, "1.1.0", "abc", short_wait));
  // Success removes both files, so the same answer cannot confirm a second time.
  EXPECT_FALSE(fs::exists(pending_handshake_path()));
  EXPECT_FALSE(fs::exists(completed_handshake_path()));

  // A new attempt removes an answer left from an earlier one.
  answer(*id, json::Value(true), "1.1.0");
  // If the old answer stayed, a later wait would find a file that does not belong to its request.
  ASSERT_TRUE(stage_update_handshake("1.1.0", "abc"));
  EXPECT_FALSE(fs::exists(completed_handshake_path()));
}

}  // namespace
}  // namespace qm
