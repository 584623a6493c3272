// The tray's uninstall run: judging the command-line result, the transaction
// lock, staging the finalizer and the order of the run's steps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <new>
#include <set>
#include <stdexcept>
#include <thread>

#include "core/base/json.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/install_ownership.hpp"
#include "core/uninstall/uninstall_handoff.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/job_runner.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/stand_in_subsystems.hpp"
#include "desktop/tests/updates_uninstall_fixture.hpp"
#include "desktop/updates/uninstall_command.hpp"
#include "desktop/updates/uninstall_envelope.hpp"
#include "desktop/updates/uninstall_run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::updates {
namespace {

namespace fs = std::filesystem;
namespace uh = uninstall_handoff;

// The run prints just the first four characters of this digest in its recorded steps, so it
// appears in the tests below as "job aaaa".
const std::string kDigest(64, 'a');
// Sixty-four hexadecimal characters whose two halves differ. The fixture's lock name uses the
// first eight, so that file is called quillmesh-uninstall-11111111.lock.
const std::string kTransaction = std::string(32, '1') + std::string(32, 'f');

// A result as the command-line program prints it; `handoff` replaces the
// native hand-off object.
std::string envelope_text(const std::string& lock_path, const std::string& state_root,
                          const std::string& extra_top = "", const std::string& digest = kDigest) {
  // The arguments are pasted in unescaped, so a path holding a quote or a backslash would break
  // the JSON. Text given as extra_top lands between two members and must end with its own comma.
  // The owner appears twice, at the top and inside the hand-off, which is why the cases below
  // search for a longer stretch of text when they mean the inner one.
  return R"({"schema":2,"ok":true,"owner":"standalone","cleaned":["skills"],"cli_cleanup_complete":true,)"
         R"("accepted_remaining":false,"remaining":[],"os_removal":{"state":"pending_finalizer","detail":"",)"
         R"("command":null},"app_installed":true,"retry_safe":false,)" +
         extra_top + R"("native_handoff":{"schema":2,"transaction_id":")" + kTransaction + R"(","plan_digest":")" +
         digest + R"(","owner":"standalone","install_root":")" + state_root + R"(/cli","current_cli":")" + state_root +
         R"(/cli/bin/quillmesh","previous_cli":[],"registered_uninstaller":null,"homebrew":null,)"
         R"("state_root":")" +
         state_root + R"(","transaction_lock":")" + lock_path + R"("}})" + "\n";
}

// The three ways a result can be judged: the hand-off goes on to the finalizer, the program's own
// output goes back to the caller as it is, or the run fails with a message of its own.
enum class Kind { accepted, passed, refused };

// The exit code and the report's own flags decide between going on and passing through, while a
// report with code 0 that can't be read, or whose hand-off doesn't fit the confirmed plan, is
// refused. The same good text is accepted with code 0 and passed through with code 1 or with no
// code at all.
TEST(UninstallEnvelope, JudgesTheCommandLineResult) {
  const std::string good = envelope_text("/tmp/quillmesh-uninstall-x.lock", "/home/u/.quillmesh");
  struct Case {
    const char* name;
    std::optional<int> code;
    std::string stdout_text;
    bool accept;
    Kind kind;
    std::string message;
  };
  // Changes the first occurrence in a fresh copy of the good text, so the cases don't affect one
  // another. If the searched text is absent, find gives npos and replace throws std::out_of_range,
  // so a case that no longer matches envelope_text stops the test instead of quietly judging the
  // unchanged text.
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string invalid = "the CLI returned an invalid uninstall handoff: ";
  // Columns: name, exit code, output, whether the run itself accepts remnants, expected kind, and
  // a part of the refusal message. Remnants of an incomplete cleanup need both sides to agree: the
  // same text passes through when the run's flag is false and is accepted when it is true. The
  // digest comparison is exact, so 64 times 'A' doesn't match 64 times 'a'.
  const std::vector<Case> cases = {
      {"accepted", 0, good, false, Kind::accepted, ""},
      {"exit code 1 passes through", 1, good, false, Kind::passed, ""},
      {"signal passes through", std::nullopt, good, false, Kind::passed, ""},
      {"plain text is invalid", 0, "removed everything\n", false, Kind::refused, invalid},
      {"empty output is invalid", 0, "  \n", false, Kind::refused, invalid},
      {"second value is invalid", 0, good + "{}\n", false, Kind::refused, invalid},
      {"missing schema names it", 0, replaced("{\"schema\":2,\"ok\"", "{\"ok\""), false, Kind::refused, "`schema`"},
      {"missing ok passes through", 0, replaced("\"ok\":true,", ""), false, Kind::passed, ""},
      {"remnants not accepted by the run", 0,
       replaced("\"cli_cleanup_complete\":true,\"accepted_remaining\":false",
                "\"cli_cleanup_complete\":false,\"accepted_remaining\":true"),
       false, Kind::passed, ""},
      {"remnants accepted by both", 0,
       replaced("\"cli_cleanup_complete\":true,\"accepted_remaining\":false",
                "\"cli_cleanup_complete\":false,\"accepted_remaining\":true"),
       true, Kind::accepted, ""},
      {"remaining items unaccepted", 0, replaced("\"remaining\":[]", "\"remaining\":[\"~/.codex\"]"), true,
       Kind::passed, ""},
      {"no hand-off", 0, good.substr(0, good.find(",\"native_handoff\"")) + ",\"native_handoff\":null}", false,
       Kind::refused, "the CLI cleanup completed without a native finalizer handoff"},
      {"digest differs in case", 0, envelope_text("/tmp/l", "/s", "", std::string(64, 'A')), false, Kind::refused,
       "the native uninstall handoff does not match the confirmed plan"},
      {"hand-off schema 3", 0, replaced("\"native_handoff\":{\"schema\":2", "\"native_handoff\":{\"schema\":3"), false,
       Kind::refused, "the native uninstall handoff does not match the confirmed plan"},
      {"previous_cli null", 0, replaced("\"previous_cli\":[]", "\"previous_cli\":null"), false, Kind::refused, invalid},
      {"homebrew without tap", 0,
       replaced("\"homebrew\":null",
                R"("homebrew":{"brew_executable":"/b","prefix":"/p","binary_link":"/l","cask":"c"})"),
       false, Kind::refused, "`tap`"},
      {"unknown owner", 0, replaced("\"owner\":\"standalone\",\"install_root\"", "\"owner\":\"snap\",\"install_root\""),
       false, Kind::refused, invalid},
      {"repeated transaction id", 0, replaced("\"transaction_id\":", "\"transaction_id\":\"x\",\"transaction_id\":"),
       false, Kind::refused, "`transaction_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stderr text "warn" is the same for each case and plays no part in the expected kinds.
    const auto judged = accept_cli_uninstall_result(CliRunOutput{c.code, c.stdout_text, "warn"}, kDigest, c.accept);
    switch (c.kind) {
      case Kind::accepted:
        ASSERT_TRUE(std::holds_alternative<UninstallAccepted>(judged));
        break;
      case Kind::passed:
        EXPECT_TRUE(std::holds_alternative<UninstallPassedThrough>(judged));
        break;
      case Kind::refused: {
        // get_if gives null for another alternative, so a wrong kind fails at the next line
        // instead of being dereferenced. The message is compared by substring, which lets a case
        // name just the offending field, such as `tap`.
        const auto* refused = std::get_if<UninstallRefused>(&judged);
        ASSERT_NE(refused, nullptr);
        EXPECT_NE(refused->message.find(c.message), std::string::npos) << refused->message;
        break;
      }
    }
  }
}

TEST(UninstallEnvelope, AcceptedRemnantsAndHomebrewReachTheHandOff) {
  std::string text = envelope_text("/tmp/quillmesh-uninstall-x.lock", "/s");
  // The report now lists two remnants as accepted while cli_cleanup_complete stays true. It is
  // judged with the run's own flag false and still accepted, so that flag matters for an
  // incomplete cleanup and not for a list of remnants alone.
  text.replace(text.find("\"accepted_remaining\":false,\"remaining\":[]"),
               std::string("\"accepted_remaining\":false,\"remaining\":[]").size(),
               R"("accepted_remaining":true,"remaining":["b","a"])");
  text.replace(text.find("\"homebrew\":null"), std::string("\"homebrew\":null").size(),
               R"("homebrew":{"brew_executable":"/b","prefix":"/p","binary_link":"/l","tap":"t","cask":"c"})");
  auto judged = accept_cli_uninstall_result(CliRunOutput{0, text, ""}, kDigest, false);
  // This points into judged, which therefore has to stay alive and unchanged until the hand-off
  // has been taken out of it.
  auto* accepted = std::get_if<UninstallAccepted>(&judged);
  ASSERT_NE(accepted, nullptr);
  // The tray's directories as it lists them (data, config, cache, logs), one twice.
  TrayFacts tray{42,
                 "/opt/q/quillmesh-tray",
                 {"/home/u/.local/share/com.quillmesh.tray", "/home/u/.config/com.quillmesh.tray",
                  "/home/u/.cache/com.quillmesh.tray", "/home/u/.local/share/com.quillmesh.tray/logs",
                  "/home/u/.config/com.quillmesh.tray/"},
                 std::nullopt};
  // Moves the hand-off and the remnants out of the envelope, so the envelope must not be read for
  // them afterwards. Each argument takes a different member, so the unspecified order in which C++
  // evaluates arguments doesn't matter. The five tray directories become four: the second .config
  // entry differs from the first by its trailing slash alone.
  const auto handoff = collect_native_uninstall_paths(std::move(*accepted->envelope.native_handoff),
                                                      accepted->envelope.cli_cleanup_complete,
                                                      std::move(accepted->envelope.remaining), tray);
  // The remnants keep the order of the report, "b" before "a", unlike the native paths, which are
  // sorted.
  EXPECT_EQ(handoff.accepted_cli_remnants, (std::vector<std::string>{"b", "a"}));
  ASSERT_TRUE(handoff.homebrew.has_value());
  EXPECT_EQ(handoff.homebrew->tap, "t");
  EXPECT_EQ(handoff.expected_tray_pid, 42U);
  EXPECT_FALSE(handoff.appimage.has_value());
  // In path order, each once, a directory right before what it holds.
  EXPECT_EQ(handoff.native_paths,
            (std::vector<std::string>{"/home/u/.cache/com.quillmesh.tray", "/home/u/.config/com.quillmesh.tray",
                                      "/home/u/.local/share/com.quillmesh.tray",
                                      "/home/u/.local/share/com.quillmesh.tray/logs"}));
  // The file the finalizer reads back has the hand-off's values.
  auto written = uh::serialize_handoff(handoff);
  // Both this result and the parsed one are checked with ASSERT because the following lines
  // dereference them.
  ASSERT_TRUE(written.has_value());
  auto doc = json::parse(*written);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("plan_digest")->as_string(), kDigest);
  EXPECT_EQ(doc->find("tray_executable")->as_string(), "/opt/q/quillmesh-tray");
}

TEST(UninstallEnvelope, RunOutputIsCompactAndCodeMayBeNull) {
  // The keys come in a fixed order without spaces, a quote and a line break in the output are
  // escaped, and a negative code is written as it is. A run without an exit code gives null, not
  // 0, so it can't be taken for success.
  EXPECT_EQ(serialize_cli_run_output(CliRunOutput{-3, "a\"b\n", ""}), R"({"code":-3,"stdout":"a\"b\n","stderr":""})");
  EXPECT_EQ(serialize_cli_run_output(CliRunOutput{std::nullopt, "", "e"}), R"({"code":null,"stdout":"","stderr":"e"})");
  // Pins the length in bytes of the fixed success text, so an edit that makes it longer or shorter
  // is noticed here.
  EXPECT_EQ(kUninstallSuccessStdout.size(), 115U);
}

// A sandbox whose temporary directory, state and tray lie inside it.
class UninstallFixture : public qm::testing::SandboxTest {
 public:
  UninstallFixture() {
    tmp = sandbox.path("tmp");
    fs::create_directories(tmp);
    sandbox.set_env("TMPDIR", tmp);
    state = sandbox.state_dir();
    // The reader accepts a lock by its place and name as well as by its contents: directly in the
    // temporary directory, starting with quillmesh-uninstall- and ending in .lock.
    lock_path = tmp + "/quillmesh-uninstall-" + kTransaction.substr(0, 8) + ".lock";
    tray_dir = sandbox.path("app");
    fs::create_directories(tray_dir);
    marker = sandbox.path("finalizer-ran");
    testing::install_finalizer_stand_in(sandbox, "app", marker);
  }

  // Plays the command-line program's part of making the lock. Opening the stream truncates the
  // file, so a second call replaces the first lock. The stream is a temporary that closes at the
  // end of the statement, so the file is complete before the caller reads it.
  void write_lock(pid_t pid, const std::string& id = kTransaction) const {
    std::ofstream(lock_path) << uh::serialize_transaction_lock(
        uh::TransactionLock{2, static_cast<std::uint32_t>(pid), id});
  }

  // A hand-off that passes the finalizer's checks, for a test to use as it is or to spoil in one
  // field. The test process stands for the tray, hence its own process id. The lock is named here
  // but not created: staging succeeds without the file, as the staging test shows.
  [[nodiscard]] uh::FinalizerHandoff valid_handoff() const {
    uh::FinalizerHandoff h;
    h.transaction_id = kTransaction;
    h.plan_digest = kDigest;
    h.owner = InstallOwner::Standalone;
    h.state_root = state;
    h.install_root = state + "/cli";
    h.current_cli = state + "/cli/bin/quillmesh";
    h.transaction_lock = lock_path;
    h.expected_tray_pid = static_cast<std::uint32_t>(::getpid());
    h.tray_executable = tray_dir + "/quillmesh-tray";
    h.native_paths = {sandbox.home() + "/.local/share/com.quillmesh.tray"};
    h.cli_cleanup_complete = true;
    return h;
  }

  // Lists the directories directly under tmp, which is where staging puts its private copy. The
  // lock is a regular file and isn't counted, so an empty list means no staged copy was left
  // behind even when a lock remains.
  [[nodiscard]] std::vector<std::string> private_dirs() const {
    std::vector<std::string> dirs;
    for (const auto& entry : fs::directory_iterator(tmp)) {
      if (entry.is_directory()) dirs.push_back(entry.path().string());
    }
    return dirs;
  }

  // Staging returns once the finalizer has been started, not when it has finished, so the marker
  // has to be waited for. The limit is 3000 turns of 20 ms, about 60 seconds. After that the file
  // is read anyway and the caller's own comparison reports the failure.
  [[nodiscard]] std::string wait_for_marker() const {
    for (int i = 0; i < 3000 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return sandbox.read("finalizer-ran");
  }

  // Gives a lambda that was handed another fixture object a way to that object's sandbox.
  qm::testing::Sandbox& box() { return sandbox; }

  std::string tmp, state, lock_path, tray_dir, marker;
};

using UninstallLock = UninstallFixture;

TEST_F(UninstallLock, AcceptsOnlyThisTraysLockInTheTemporaryDirectory) {
  const pid_t me = ::getpid();
  // This comes before the lock is written, because it needs the file to be absent. The path is
  // well formed, so the answer is the system's ENOENT text and not the invalid path message.
  EXPECT_EQ(read_native_uninstall_lock(lock_path, kTransaction, me, tmp).error(),
            std::string("could not inspect the native uninstall lock: ") + uh::os_error_text(ENOENT));
  write_lock(me);
  EXPECT_TRUE(read_native_uninstall_lock(lock_path, kTransaction, me, tmp).has_value());
  // The file is unchanged here and in the next check. First the expected process id is off by one,
  // then the transaction id differs, and either mismatch alone is enough to refuse the lock.
  EXPECT_EQ(read_native_uninstall_lock(lock_path, kTransaction, me + 1, tmp).error(),
            "the native uninstall lock does not match this transaction");
  EXPECT_EQ(read_native_uninstall_lock(lock_path, std::string(64, 'b'), me, tmp).error(),
            "the native uninstall lock does not match this transaction");
  // Elsewhere than directly in the temporary directory, or by another name.
  EXPECT_EQ(read_native_uninstall_lock(state + "/quillmesh-uninstall-x.lock", kTransaction, me, tmp).error(),
            "the native uninstall lock path is invalid");
  EXPECT_EQ(read_native_uninstall_lock(tmp + "/other.lock", kTransaction, me, tmp).error(),
            "the native uninstall lock path is invalid");
  // The name the lock is made with ends in ".lock"; another file of ours is no lock.
  const std::string unsuffixed = tmp + "/quillmesh-uninstall-" + kTransaction.substr(0, 8);
  // A copy of a valid lock, so its contents can't be the reason for the refusal, and the missing
  // suffix must be.
  fs::copy_file(lock_path, unsuffixed);
  EXPECT_EQ(read_native_uninstall_lock(unsuffixed, kTransaction, me, tmp).error(),
            "the native uninstall lock path is invalid");
  // Nor is a name that is not UTF-8, whatever it holds.
  const std::string non_utf8 = tmp + "/quillmesh-uninstall-\xff.lock";
  // Again the contents are valid. The hex escape in the name ends at the dot, so the name holds
  // the single byte 0xff, which never occurs in UTF-8.
  fs::copy_file(lock_path, non_utf8);
  EXPECT_EQ(read_native_uninstall_lock(non_utf8, kTransaction, me, tmp).error(),
            "the native uninstall lock path is invalid");
  // A link is not followed.
  const std::string link = tmp + "/quillmesh-uninstall-link.lock";
  // The target is a lock that would be accepted under its own name, so the refusal shows that the
  // link itself is inspected.
  fs::create_symlink(lock_path, link);
  EXPECT_EQ(read_native_uninstall_lock(link, kTransaction, me, tmp).error(),
            "the native uninstall lock is not a regular file");
  // Kept for last because it overwrites the good lock that the earlier copies and the link were
  // made from. The object is cut off after its first member, which gives the third kind of
  // message: neither a bad path nor a mismatch, but unreadable contents.
  std::ofstream(lock_path) << "{\"schema\":2,";
  EXPECT_EQ(read_native_uninstall_lock(lock_path, kTransaction, me, tmp).error(),
            "the native uninstall lock is invalid");
}

TEST_F(UninstallLock, ReleaseRemovesOnlyAMatchingLock) {
  write_lock(::getpid());
  // The caller's error comes back unchanged when the lock was removed. When it couldn't be, as
  // with the other process id below, the reason is appended after a semicolon and the file stays,
  // because that lock belongs to another tray's run.
  EXPECT_EQ(release_failed_uninstall_transaction("boom", lock_path, kTransaction, ::getpid(), tmp), "boom");
  EXPECT_FALSE(fs::exists(lock_path));
  write_lock(::getpid() + 1);
  EXPECT_EQ(release_failed_uninstall_transaction("boom", lock_path, kTransaction, ::getpid(), tmp),
            "boom; the native uninstall lock does not match this transaction");
  EXPECT_TRUE(fs::exists(lock_path));
}

using UninstallStaging = UninstallFixture;

TEST_F(UninstallStaging, StagesAPrivateCopyAndStartsIt) {
  // The result is the path of the private directory, not of the program in it. The finalizer is
  // already running when it is returned.
  const auto staged = stage_uninstall_finalizer(tray_dir + "/quillmesh-uninstall-finalizer", valid_handoff(), tmp);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  EXPECT_EQ(fs::path(*staged).parent_path().string(), tmp);
  EXPECT_TRUE(fs::path(*staged).filename().string().starts_with("quillmesh-uninstall-"));
  struct stat st {};
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. Directory and program are open to
  // the owner alone, and the hand-off is also not executable.
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat((*staged + "/handoff.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
  ASSERT_EQ(::stat((*staged + "/quillmesh-uninstall-finalizer").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  EXPECT_EQ(wait_for_marker(), "--handoff\n" + *staged + "/handoff.json\n");
  // One compact JSON object, without a line break.
  std::ifstream written(*staged + "/handoff.json");
  const std::string bytes((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(bytes.starts_with("{\"schema\":2,\"transaction_id\":")) << bytes;
  EXPECT_EQ(bytes.find('\n'), std::string::npos) << bytes;
  // The finalizer's own reader takes the file back.
  auto back = uh::read_handoff(*staged + "/handoff.json");
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->transaction_lock, lock_path);
  EXPECT_TRUE(uh::validate_handoff_path(*staged + "/handoff.json").has_value());
}

TEST_F(UninstallStaging, AHandOffTheFinalizerWouldRefuseIsNotStaged) {
  struct Case {
    const char* name;
    // Changes one field of a fresh valid hand-off, so that the expected message can have no other
    // cause.
    std::function<void(uh::FinalizerHandoff&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"homebrew beside another owner",
       [](auto& h) {
         // The owner stays Standalone, so the Homebrew details contradict it even though each of
         // them is filled in.
         h.homebrew = uh::HomebrewTarget{"/b", "/p", "/l", "t", "c"};
       },
       "metadata for a different owner"},
      {"lock outside the temporary directory",
       [this](auto& h) { h.transaction_lock = state + "/quillmesh-uninstall-x.lock"; }, "lock path is invalid"},
      {"foreign data path", [](auto& h) { h.native_paths = {"/home/u/.ssh"}; }, "native path is not owned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handoff = valid_handoff();
    c.spoil(handoff);
    const auto staged = stage_uninstall_finalizer(tray_dir + "/quillmesh-uninstall-finalizer", handoff, tmp);
    ASSERT_FALSE(staged.has_value());
    EXPECT_TRUE(staged.error().starts_with("the uninstall finalizer refused the handoff: ")) << staged.error();
    EXPECT_NE(staged.error().find(c.message), std::string::npos) << staged.error();
    // A refused hand-off leaves no directory in tmp, so repeated attempts don't pile up copies.
    EXPECT_TRUE(private_dirs().empty());
  }
  // The hand-off is valid this time and the program to copy is absent. The different prefix
  // separates a failed copy from a refused hand-off.
  const auto missing = stage_uninstall_finalizer(tray_dir + "/absent", valid_handoff(), tmp);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("could not stage the uninstall finalizer: ")) << missing.error();
  EXPECT_TRUE(private_dirs().empty());
}

// The run with its effects recorded in order.
class UninstallRun : public UninstallFixture {
 public:
  // Sets up a run that succeeds; a test then changes the one thing it is about. The ports capture
  // this and hold the address of in_progress, so they work only while this object lives where it
  // was built, and the object must not be copied or moved.
  UninstallRun() {
    ports.ownership.state_dir = state;
    ports.ownership.system_install_dir = sandbox.path("system");
    ports.ownership.running_executable = [this] {
      return std::expected<std::string, int>(tray_dir + "/quillmesh-tray");
    };
    ports.ownership.tool_present = [this](const std::string& tool) { return tools.count(tool) != 0; };
    ports.tray = TrayFacts{
        ::getpid(), tray_dir + "/quillmesh-tray", {sandbox.home() + "/.local/share/com.quillmesh.tray"}, std::nullopt};
    ports.temporary_dir = tmp;
    ports.in_progress = &in_progress;
    ports.stop_background = [this] { steps.push_back("stop"); };
    // Stands for the command-line job. The step is recorded first, so even a failing job shows up
    // in the list. An error returns before the lock is written, as from a job that never got that
    // far. Otherwise the lock appears during the job, not before it. With acceptance the step
    // reads "job aaaa accept".
    ports.run_job = [this](const std::string& digest, bool accept) -> std::expected<CliRunOutput, std::string> {
      steps.push_back("job " + digest.substr(0, 4) + (accept ? " accept" : ""));
      if (!job_error.empty()) return std::unexpected(job_error);
      if (make_lock) write_lock(::getpid());
      return job_output;
    };
    ports.disable_launch_at_login = [this]() -> std::expected<void, std::string> {
      steps.push_back("login");
      if (!login_error.empty()) return std::unexpected(login_error);
      return {};
    };
    ports.clear_web_storage = [this] { steps.push_back("storage"); };
    // Records the state of the flag at the moment of the call. "resume clear" therefore proves
    // that the run lowered in_progress before it resumed the tray, an order that checking the flag
    // afterwards couldn't show.
    ports.resume = [this] { steps.push_back(std::string("resume ") + (in_progress.load() ? "set" : "clear")); };
    ports.finish = [this] { steps.push_back("finish"); };
    job_output = CliRunOutput{0, envelope_text(lock_path, state), "warning\n"};
  }

  // Writes the ownership record that the run reads to learn how the application was installed. The
  // directory decides whether it is the user's record (state) or the system's. A failed ASSERT
  // leaves this helper only, and the calling test goes on.
  void record_owner(const std::string& dir, InstallOwner owner, const std::string& root) const {
    InstallationRecord record;
    record.owner = owner;
    record.channel = "stable";
    record.version = "1.0.0";
    record.build_sha = std::string(40, 'a');
    record.executable_path = root + "/quillmesh";
    record.install_root = root;
    if (owner == InstallOwner::MacosApp) record.update_mechanism = OwnerUpdateMechanism::AppOwnedUpdater;
    const auto text = installation_record_file_text(record);
    ASSERT_TRUE(text.has_value());
    fs::create_directories(dir);
    std::ofstream(dir + "/installation.json") << *text;
  }

  // Cases build a fresh run of their own.
  void TestBody() override {}

  std::atomic<bool> in_progress{false};
  UninstallPorts ports;
  std::vector<std::string> steps;
  // Full paths of the system tools that count as present. Empty by default, so a package owner is
  // refused unless a case adds them.
  std::set<std::string> tools;
  CliRunOutput job_output;
  // Empty means that the step succeeds; other text is returned as that step's error.
  std::string job_error, login_error;
  // Set to false when the job shall leave no lock, or when a test has put its own in place that
  // the job must not overwrite.
  bool make_lock = true;
};

TEST_F(UninstallRun, HandsOffToTheFinalizerAndExits) {
  const auto answer = run_app_uninstall(ports, kDigest, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The caller gets the fixed success text with an empty stderr. The program's own report and its
  // "warning" line aren't passed on.
  EXPECT_EQ(*answer, (CliRunOutput{0, std::string(kUninstallSuccessStdout), ""}));
  // The order matters. Background work stops before the cleanup, launch at login is turned off
  // while the application can still be kept for a retry, and finish comes last because it ends the
  // tray.
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "job aaaa", "login", "storage", "finish"}));
  // The flag stays raised after success, so no second uninstall can begin while the tray is on its
  // way out.
  EXPECT_TRUE(in_progress.load());
  EXPECT_EQ(private_dirs().size(), 1U);
  EXPECT_NE(wait_for_marker().find("handoff.json"), std::string::npos);
  // The lock stays for the finalizer to take over.
  EXPECT_TRUE(fs::exists(lock_path));
}

// The managed native install registers its toolkit as linux-appimage too;
// its tray runs beside that toolkit with no AppImage, and that is the proof.
TEST_F(UninstallRun, TheManagedNativeTrayNeedsNoAppImage) {
  // The record's install root is the directory the running tray is in. The refusal case
  // "unconfirmed AppImage" has the same owner with a root elsewhere, and there the missing
  // AppImage path stops the run.
  record_owner(state, InstallOwner::LinuxAppimage, tray_dir);
  const auto answer = run_app_uninstall(ports, kDigest, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "job aaaa", "login", "storage", "finish"}));
  EXPECT_NE(wait_for_marker().find("handoff.json"), std::string::npos);
}

// A finalizer copy that cannot be started says why, not always "not found".
TEST_F(UninstallStaging, AStartFailureGivesItsOwnReason) {
  // The copy is made executable by staging, so copying succeeds and the failure arrives only at
  // the start. A text file without an interpreter line gives ENOEXEC. The staged directory is
  // removed again.
  std::ofstream(tray_dir + "/not-a-program") << "plain text, no interpreter line\n";
  const auto staged = stage_uninstall_finalizer(tray_dir + "/not-a-program", valid_handoff(), tmp);
  ASSERT_FALSE(staged.has_value());
  EXPECT_EQ(staged.error(), "could not start the uninstall finalizer: " + uh::os_error_text(ENOEXEC));
  EXPECT_TRUE(private_dirs().empty());
}

TEST_F(UninstallRun, RefusalsResumeTheTrayAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(UninstallRun&)> arrange;
    std::string message;
    // The expected steps show how far the run got. Each list ends with "resume clear", since a
    // refused run has to give the user a working tray back.
    std::vector<std::string> steps;
    bool lock_left;
  };
  // For refusals found before the background work is stopped and the job started, when nothing has
  // been changed yet.
  const std::vector<std::string> resume_only = {"resume clear"};
  const std::vector<Case> cases = {
      {"job error",
       [](UninstallRun& t) { t.job_error = "quillmesh uninstall timed out"; },
       "quillmesh uninstall timed out",
       {"stop", "job aaaa", "resume clear"},
       false},
      {"lock of another tray",
       [](UninstallRun& t) {
         // The foreign lock exists before the run and the job leaves it alone. The run then finds
         // a process id that isn't its own and must not delete the file, so lock_left is true
         // here.
         t.make_lock = false;
         t.write_lock(::getpid() + 1);
       },
       "the native uninstall lock does not match this transaction",
       {"stop", "job aaaa", "resume clear"},
       true},
      {"launch at login stays",
       [](UninstallRun& t) { t.login_error = "launch at login remains enabled; the application was kept for retry"; },
       "launch at login remains enabled; the application was kept for retry",
       {"stop", "job aaaa", "login", "resume clear"},
       false},
      // What the tray adds is checked before the command-line cleanup runs,
      // so a hand-off the finalizer would refuse changes nothing.
      {"finalizer would refuse the tray's data paths", [](UninstallRun& t) { t.ports.tray.native_paths = {"/etc"}; },
       "the uninstall finalizer would refuse the handoff: native path is not owned", resume_only, false},
      {"finalizer would refuse the tray's program",
       [](UninstallRun& t) { t.ports.tray.executable = "relative/quillmesh-tray"; },
       "the uninstall finalizer would refuse the handoff: ", resume_only, false},
      {"the job's wait throws",
       [](UninstallRun& t) {
         // Replaces the whole port, so no lock is made. The exception's text "lost" doesn't reach
         // the user, who gets the general message.
         t.ports.run_job = [&t](const std::string&, bool) -> std::expected<CliRunOutput, std::string> {
           t.steps.push_back("job");
           throw std::runtime_error("lost");
         };
       },
       "uninstall task failed",
       {"stop", "job", "resume clear"},
       false},
      {"a step holding the lock throws",
       [](UninstallRun& t) {
         // By now the job has made the lock and launch at login is off. The exception must still
         // lead to the lock being released, or the next attempt would meet a leftover one.
         t.ports.clear_web_storage = [&t] {
           t.steps.push_back("storage");
           throw std::bad_alloc();
         };
       },
       "uninstall task failed",
       {"stop", "job aaaa", "login", "storage", "resume clear"},
       false},
      {"finalizer missing", [](UninstallRun& t) { fs::remove(t.tray_dir + "/quillmesh-uninstall-finalizer"); },
       "The uninstall helper is missing from the installed Quillmesh application", resume_only, false},
      {"stale macOS tray",
       [](UninstallRun& t) { t.record_owner(t.state, InstallOwner::MacosApp, "/Applications/Quillmesh.app"); },
       "The running tray is stale: it runs from ", resume_only, false},
      {"unconfirmed AppImage",
       [](UninstallRun& t) { t.record_owner(t.state, InstallOwner::LinuxAppimage, "/opt/quillmesh-tray"); },
       "The running AppImage has no valid APPIMAGE owner path", resume_only, false},
      {"package owner without pkexec",
       [](UninstallRun& t) { t.record_owner(t.box().path("system"), InstallOwner::LinuxDeb, "/usr/lib/quillmesh"); },
       "System authorization is unavailable because /usr/bin/pkexec is missing", resume_only, false},
      {"package owner without dnf",
       [](UninstallRun& t) {
         // pkexec is present, so the check moves on to the package tool. apt-get is there too,
         // which shows that an RPM owner isn't satisfied by the Debian tool.
         t.record_owner(t.state, InstallOwner::LinuxRpm, "/usr/lib/quillmesh");
         t.tools = {"/usr/bin/pkexec", "/usr/bin/apt-get"};
       },
       "The DNF command /usr/bin/dnf is missing", resume_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, with its own sandbox, flag and step list. This is why the class
    // overrides TestBody: without it the class would be abstract and couldn't be built here.
    UninstallRun t;
    c.arrange(t);
    const auto answer = run_app_uninstall(t.ports, kDigest, false);
    ASSERT_FALSE(answer.has_value());
    // Compared as a prefix, because some messages go on with a path or a detail that differs
    // between machines.
    EXPECT_TRUE(answer.error().starts_with(c.message)) << answer.error();
    EXPECT_EQ(t.steps, c.steps);
    EXPECT_FALSE(t.in_progress.load());
    EXPECT_EQ(fs::exists(t.lock_path), c.lock_left);
    EXPECT_TRUE(t.private_dirs().empty());
  }
}

TEST_F(UninstallRun, PassesTheProgramsOwnOutputThrough) {
  // A refusal by the program itself isn't an error of the run: code, stdout and stderr all come
  // back exactly as printed. No lock was made, and its absence adds nothing to the answer.
  job_output = CliRunOutput{1, R"({"schema":2,"ok":false,"error":{"code":"stale_uninstall_plan"}})", "stale\n"};
  make_lock = false;
  const auto answer = run_app_uninstall(ports, kDigest, true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, job_output);
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "job aaaa accept", "resume clear"}));
}

TEST_F(UninstallRun, RefusesABadDigestAndASecondRun) {
  // One character short, then the right length with a 'g', which is no hexadecimal digit.
  EXPECT_EQ(run_app_uninstall(ports, std::string(63, 'a'), false).error(), "the uninstall plan digest is invalid");
  EXPECT_EQ(run_app_uninstall(ports, std::string(63, 'a') + "g", false).error(),
            "the uninstall plan digest is invalid");
  in_progress = true;
  EXPECT_EQ(run_app_uninstall(ports, kDigest, false).error(), "Quillmesh uninstall is already running");
  // The flag belongs to the run already under way, so the refused one must leave it raised. The
  // empty step list shows that it doesn't resume either, which would restart background work
  // beneath the first run.
  EXPECT_TRUE(in_progress.load());
  EXPECT_TRUE(steps.empty());
}

}  // namespace
}  // namespace qm::tray::updates

namespace qm::tray::updates {
namespace {

// The built command-line program on a sandboxed standalone installation,
// run through the supervisor's job runner, hands off to a stand-in finalizer.
class UninstallRealCli : public UninstallFixture {
 public:
  // The base class is constructed first, so the sandbox and the state path are ready when the
  // program is installed into them.
  UninstallRealCli() : program(testing::install_standalone_cli(sandbox, state)) {}

  // Runs one job and turns its result into the form the run expects. Any outcome other than an
  // exited process becomes an error, so a job that couldn't run isn't mistaken for a program that
  // failed. The cancel flag is never raised here, which leaves the limit of 300 seconds.
  [[nodiscard]] std::expected<CliRunOutput, std::string> job(supervisor::CliJobKind kind, const std::string& digest,
                                                             bool accept) const {
    supervisor::CliJob job;
    job.kind = kind;
    job.digest = digest;
    job.accept = accept;
    const auto output = supervisor::run_cli_job(job, std::chrono::seconds(300), cancel);
    const auto* exited = std::get_if<supervisor::JobExited>(&output);
    if (exited == nullptr) return std::unexpected(std::string("the job did not run"));
    return CliRunOutput{exited->exit_code, exited->stdout_text, exited->stderr_text};
  }

  std::string program;
  supervisor::CancelFlag cancel = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(UninstallRealCli, RunsToTheFinalizerHandOff) {
  // Planning changes nothing and needs no digest. The digest it reports is what the apply job
  // below must be given, as a user's confirmation would do.
  const auto plan = job(supervisor::CliJobKind::UninstallPlan, "", false);
  ASSERT_TRUE(plan.has_value());
  const auto plan_doc = json::parse(plan->stdout_text);
  ASSERT_TRUE(plan_doc.has_value()) << plan->stdout_text;
  ASSERT_NE(plan_doc->find("plan_digest"), nullptr) << plan->stdout_text;
  const std::string digest(plan_doc->find("plan_digest")->as_string());

  std::atomic<bool> in_progress{false};
  std::vector<std::string> steps;
  UninstallPorts ports;
  ports.ownership.state_dir = state;
  ports.ownership.system_install_dir = sandbox.path("sys");
  ports.ownership.running_executable = [this] { return std::expected<std::string, int>(tray_dir + "/quillmesh-tray"); };
  // No system tool is present, and a standalone installation needs none.
  ports.ownership.tool_present = [](const std::string&) { return false; };
  ports.tray = TrayFacts{
      ::getpid(), tray_dir + "/quillmesh-tray", {sandbox.home() + "/.local/share/com.quillmesh.tray"}, std::nullopt};
  ports.temporary_dir = tmp;
  ports.in_progress = &in_progress;
  ports.stop_background = [&] { steps.push_back("stop"); };
  ports.run_job = [this](const std::string& d, bool accept) {
    return job(supervisor::CliJobKind::UninstallApply, d, accept);
  };
  // Not recorded, which is why "login" is missing from the steps expected below.
  ports.disable_launch_at_login = []() -> std::expected<void, std::string> { return {}; };
  ports.clear_web_storage = [&] { steps.push_back("storage"); };
  ports.resume = [&] { steps.push_back("resume"); };
  ports.finish = [&] { steps.push_back("finish"); };

  const auto answer = run_app_uninstall(ports, digest, false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->stdout_text, kUninstallSuccessStdout);
  EXPECT_EQ(steps, (std::vector<std::string>{"stop", "storage", "finish"}));
  const std::string ran = wait_for_marker();
  ASSERT_TRUE(ran.starts_with("--handoff\n")) << ran;
  // Cuts the path out of the marker text: "--handoff" and its line break take 10 characters, and
  // the final line break is one more, hence size minus 11.
  const std::string handoff_path = ran.substr(10, ran.size() - 11);
  // Read back with an independent reader: the tray's facts and the program's lock.
  auto doc = json::parse(sandbox.read(handoff_path.substr(sandbox.root().size() + 1)));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->find("plan_digest")->as_string(), digest);
  EXPECT_EQ(doc->find("expected_tray_pid")->to_u64(), static_cast<std::uint64_t>(::getpid()));
  EXPECT_EQ(doc->find("tray_executable")->as_string(), tray_dir + "/quillmesh-tray");
  const std::string lock(doc->find("transaction_lock")->as_string());
  // The lock was written by the real program, yet it carries the id of this process, which plays
  // the tray. The reader would refuse it otherwise.
  EXPECT_TRUE(read_native_uninstall_lock(lock, doc->find("transaction_id")->as_string(), ::getpid(), tmp).has_value());
  // The owner record stays for the finalizer, which removes it with the state.
  EXPECT_TRUE(fs::exists(state + "/installation.json"));
}

TEST_F(UninstallRealCli, AStalePlanIsPassedThroughAndTheTrayResumes) {
  std::atomic<bool> in_progress{false};
  bool resumed = false;
  UninstallPorts ports;
  ports.ownership.state_dir = state;
  ports.ownership.system_install_dir = sandbox.path("sys");
  ports.ownership.running_executable = [this] { return std::expected<std::string, int>(tray_dir + "/quillmesh-tray"); };
  ports.ownership.tool_present = [](const std::string&) { return false; };
  // An empty list of data paths is valid, so the check made before the job lets the run go on.
  ports.tray = TrayFacts{::getpid(), tray_dir + "/quillmesh-tray", {}, std::nullopt};
  ports.temporary_dir = tmp;
  ports.in_progress = &in_progress;
  ports.stop_background = [] {};
  ports.run_job = [this](const std::string& d, bool accept) {
    return job(supervisor::CliJobKind::UninstallApply, d, accept);
  };
  ports.disable_launch_at_login = []() -> std::expected<void, std::string> { return {}; };
  ports.clear_web_storage = [] {};
  ports.resume = [&] { resumed = true; };
  // Finishing would end the tray although nothing was removed, so a call here fails the test.
  ports.finish = [] { FAIL() << "the run must not finish"; };
  // Well formed, so the run's own digest check lets it through and the program is the one to find
  // that it matches no current plan.
  const auto answer = run_app_uninstall(ports, std::string(64, 'c'), false);
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_NE(answer->code, 0);
  EXPECT_NE(answer->stdout_text.find("stale_uninstall_plan"), std::string::npos) << answer->stdout_text;
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(in_progress.load());
  EXPECT_TRUE(fs::exists(state + "/installation.json"));
  EXPECT_TRUE(private_dirs().empty());
}

}  // namespace
}  // namespace qm::tray::updates

namespace qm::tray::updates {
namespace {

// For a successful command the text is the reply as compact JSON, otherwise the plain error
// message.
struct CommandAnswer {
  bool ok = false;
  std::string text;
};

// Sends one command through the tray's dispatcher as a window would and waits for its answer. The
// arguments must be valid JSON, since the parsed value is dereferenced unchecked.
CommandAnswer call_uninstall(shell::Application& app, const std::string& args, const std::string& label = "main",
                             const std::string& command = "tray_begin_app_uninstall") {
  // A promise can be moved but not copied. Holding it by shared pointer keeps the reply lambda
  // copyable and the promise alive until the answer arrives, even from another thread.
  auto answered = std::make_shared<std::promise<CommandAnswer>>();
  auto future = answered->get_future();
  shell::Invocation invocation;
  invocation.command = command;
  invocation.args = *json::parse(args);
  invocation.webview_label = label;
  invocation.reply = std::make_shared<shell::Reply>([answered](shell::ReplyValue value) {
    answered->set_value(CommandAnswer{value.has_value(), value ? json::write_compact(*value) : value.error()});
  });
  CommandBodies bodies;
  add_uninstall_command_body(bodies, UninstallWindow{});
  // True means that the command was known and taken, not that it succeeded: the refused calls
  // below pass this check too.
  EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
  // Waits without a time limit, so a command that never replies would hang the test here.
  return future.get();
}

class RecordingWindow final : public MainWindow {
 public:
  // Counts the calls that ask for a visible window; one with show false leaves the number as it
  // is.
  void create(Application& /*app*/, bool show) override { shown += show ? 1 : 0; }
  int shown = 0;
};

TEST(UninstallCommand, RefusesBeforeAnythingStarts) {
  tray::testing::FakeApplication app;
  const std::string digest = R"({"planDigest":")" + kDigest + R"(","acceptRemnants":false})";
  // The missing acceptRemnants is itself a reason to refuse, so a caller can't leave that choice
  // open.
  EXPECT_FALSE(call_uninstall(app, R"({"planDigest":"x"})").ok);
  // The calls from here to the one without tray state show the order of the checks: the window's
  // label, then the digest, then the services. Each call would also fail a later check, so the
  // message tells which one came first.
  EXPECT_EQ(call_uninstall(app, digest, "settings").text, "the renderer does not own the tray");
  EXPECT_EQ(call_uninstall(app, R"({"planDigest":"abc","acceptRemnants":false})").text,
            "the uninstall plan digest is invalid");
  EXPECT_EQ(call_uninstall(app, digest).text, "native tray state is unavailable");

  auto services = std::make_shared<TrayServices>();
  ASSERT_TRUE(app.state().manage(services));
  // Imitates a run under way. The refused command must leave the flag raised, as the check after
  // it confirms.
  services->uninstall_in_progress->store(true);
  EXPECT_EQ(call_uninstall(app, digest).text, "Quillmesh uninstall is already running");
  EXPECT_TRUE(services->uninstall_in_progress->load());
  // Asked twice, to show that the first refusal leaves nothing behind that changes the second
  // answer.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(call_uninstall(app, "{}", "main", "tray_launch_windows_uninstaller").text,
              "The Windows uninstaller is available only on Windows.");
  }
}

TEST(UninstallCommand, AFailedRunShowsTheWindowAgain) {
  qm::testing::Sandbox sandbox;
  tray::testing::FakeApplication app;
  auto services = std::make_shared<TrayServices>();
  ASSERT_TRUE(app.state().manage(services));
  auto window = std::make_shared<RecordingWindow>();
  auto subsystems = std::make_shared<Subsystems>(tray::testing::stand_in_subsystems(window));
  ASSERT_TRUE(app.state().manage(subsystems));
  // The test program has no uninstall helper beside it.
  const auto answer = call_uninstall(app, R"({"planDigest":")" + kDigest + R"(","acceptRemnants":true})");
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.text.starts_with("The uninstall helper is missing")) << answer.text;
  EXPECT_FALSE(services->uninstall_in_progress->load());
  // Showing the window is queued for the main loop, which the fake application runs only on
  // request. Without this call the count below would still be 0.
  app.run_main_tasks();
  EXPECT_EQ(window->shown, 1);
  // A failed uninstall keeps the tray running, so no exit may have been requested.
  EXPECT_TRUE(app.exit_codes.empty());
}

}  // namespace
}  // namespace qm::tray::updates
