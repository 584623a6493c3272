/*
 * Checks that an armed recovery puts the fixture home back after a signal or a take, and that a
 * disarm keeps the change. The first tests call arm, disarm and take inside the test process. The
 * others start the helper program and judge it by its exit code, its output file, the tree listing
 * and the switch-state record. Test and helper meet only through the sandbox and signals, so a
 * test that signals the helper first waits for its FIFO to open or for a line of its output.
 */
#include "core/environment_switch/switch_recovery.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>
#include <tuple>

#include "core/base/process/process.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/tests/surface_fixture.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/run.hpp"
#include "testing/service_double/service_double.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Runs in the test process itself and installs no guard. The home is written in the constructor,
// so a listing taken at the start of a test already holds the whole fixture.
class SwitchRecoverySlot : public qm::testing::SandboxTest {
 protected:
  SwitchRecoverySlot() {
    qm::testing::use_default_tool_homes(sandbox);
    qm::testing::write_six_tool_home(sandbox);
  }
  // On failure the test records the error and goes on with a default snapshot, since value_or
  // never reads a value that is not there.
  EnvironmentSurfaceSnapshot take_snapshot() {
    auto snapshot = snapshot_environment_surfaces(std::nullopt, std::nullopt);
    EXPECT_TRUE(snapshot) << snapshot.error();
    return snapshot.value_or(EnvironmentSurfaceSnapshot{});
  }
};

TEST_F(SwitchRecoverySlot, DisarmDiscardsAndTakeRestores) {
  const auto before = qm::testing::list_tree(sandbox.root());
  auto snapshot = take_snapshot();
  // Kept apart from the snapshot because the folder is looked for after the disarm has used up the
  // handle.
  const std::string dir = snapshot.dir;
  const TrayProcessTarget tray{.platform = "linux", .match_path = "/opt/tray", .launch_path = "/opt/tray"};
  auto handle = arm_switch_recovery(snapshot, tray, std::nullopt);
  ASSERT_TRUE(armed_tray_view().has_value());
  EXPECT_EQ(armed_tray_view()->launch_path, "/opt/tray");
  qm::testing::apply_sample_change(sandbox);
  disarm_switch_recovery(std::move(handle));
  EXPECT_FALSE(armed_tray_view().has_value());
  EXPECT_FALSE(fs::exists(dir));
  // A disarm must not restore, so the tree still differs from the first listing.
  EXPECT_NE(qm::testing::list_tree(sandbox.root()), before);

  // The second round starts from the changed tree. Its take must come back to this listing and not
  // to the first fixture, which shows that nothing of the disarmed snapshot is used again.
  const auto changed = qm::testing::list_tree(sandbox.root());
  auto second = arm_switch_recovery(take_snapshot(), std::nullopt, std::nullopt);
  EXPECT_FALSE(armed_tray_view().has_value());
  EXPECT_GT(second.generation(), 0U);
  sandbox.write("home/.grok/AGENTS.md", "new\n");
  // An empty result is what the helper reports as "take restored"; a value would mean that
  // something was preserved.
  EXPECT_EQ(take_switch_recovery(std::move(second)), std::nullopt);
  EXPECT_EQ(qm::testing::list_tree(sandbox.root()), changed);
}

// A handle whose generation is not the armed one must do nothing. A stale take also returns
// nullopt, the same as a take that restored, so only the tray view and the snapshot folder show
// that the slot was left alone.
TEST_F(SwitchRecoverySlot, StaleHandlesLeaveTheSlotAlone) {
  auto snapshot = take_snapshot();
  // Read before the move below, after which the snapshot's members can no longer be relied on.
  const std::string dir = snapshot.dir;
  const TrayProcessTarget tray{.platform = "linux", .match_path = "/opt/tray", .launch_path = "/opt/tray"};
  auto handle = arm_switch_recovery(std::move(snapshot), tray, std::nullopt);
  disarm_switch_recovery(SwitchRecoveryHandle(handle.generation() + 100, {}));
  EXPECT_EQ(take_switch_recovery(SwitchRecoveryHandle(handle.generation() + 100, {})), std::nullopt);
  EXPECT_TRUE(armed_tray_view().has_value());
  EXPECT_TRUE(fs::exists(dir));
  disarm_switch_recovery(std::move(handle));
  EXPECT_FALSE(fs::exists(dir));
}

// The shell's convention of 128 plus the signal number: SIGHUP is 1 and gives 129, SIGINT is 2 and
// gives 130, SIGTERM is 15 and gives 143.
TEST(SwitchRecoveryExitCodes, FollowTheSignal) {
  EXPECT_EQ(guarded_signal_exit_code(SIGHUP), 129);
  EXPECT_EQ(guarded_signal_exit_code(SIGINT), 130);
  EXPECT_EQ(guarded_signal_exit_code(SIGTERM), 143);
}

// Real child processes with the guard thread and real signals.
class SwitchRecoveryThreads : public qm::testing::SandboxTest {
 protected:
  // Sets only the tool homes; the files come from fresh_fixture, which each test calls for itself,
  // in loops once per round.
  SwitchRecoveryThreads() { qm::testing::use_default_tool_homes(sandbox); }

  // A fresh fixture; its listing without the switch-state record.
  std::map<std::string, std::string> fresh_fixture() {
    // The helper writes in all three places, so all three go. Otherwise a file that one round
    // added, such as envs/production/extra.json, would be part of the next round's starting
    // listing.
    fs::remove_all(sandbox.home());
    fs::remove_all(sandbox.state_dir());
    fs::remove_all(sandbox.path("dotfiles"));
    fs::create_directories(sandbox.home());
    qm::testing::write_six_tool_home(sandbox);
    return listing();
  }
  // Leaves out what differs even after a perfect rollback: the switch-state record, the helper's
  // output files and the FIFO. An output file must therefore have a name ending in ".out", or the
  // comparison with the earlier listing fails.
  std::map<std::string, std::string> listing() const {
    auto tree = qm::testing::list_tree(sandbox.root());
    std::erase_if(tree, [](const auto& item) {
      return item.first.starts_with("state/tray") || item.first.ends_with(".out") || item.first == "pause";
    });
    return tree;
  }
  // An empty read gives an empty status, as does a record without the key. Text that is not JSON
  // throws and so fails the test.
  std::string switch_status() const {
    const std::string text = sandbox.read("state/tray/environment-switch.json");
    if (text.empty()) return "";
    return nlohmann::json::parse(text).value("status", "");
  }
  // Snapshot folders lie directly in the state directory under names starting with ".tx."; one
  // that remains after the helper ended was neither restored from nor discarded.
  std::vector<std::string> snapshot_dirs() const {
    std::vector<std::string> out;
    for (const auto& item : fs::directory_iterator(sandbox.state_dir())) {
      if (item.path().filename().string().starts_with(".tx.")) out.push_back(item.path().string());
    }
    return out;
  }
  // Output goes to files and not to pipes, so a test can poll it while the helper still runs. A
  // failed start gives -1, and tests must check for that before they signal, since kill with -1
  // reaches every process the user may signal.
  pid_t start_helper(const std::vector<std::string>& args, const std::string& out,
                     const std::optional<std::string>& err = std::nullopt) {
    ProcessSpec spec;
    spec.program = QM_SWITCH_RECOVERY_HELPER;
    spec.args = args;
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    spec.stdout_file = out;
    spec.stderr_file = err;
    return start_process(spec).value_or(-1);
  }
  // Blocks until the child ends. A death by the signal itself comes back negative, so SIGTERM
  // without the guard gives -15, while the guard's own exit gives 143.
  static int wait_exit(pid_t pid) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
};

TEST_F(SwitchRecoveryThreads, ExternalSignalDuringTheChangeRollsBack) {
  const std::string fifo = sandbox.path("pause");
  for (const auto& [sig, code] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}, std::pair{SIGHUP, 129}}) {
    const auto before = fresh_fixture();
    // The FIFO lies outside the folders fresh_fixture removes, and mkfifo fails on a path that
    // exists.
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t pid = start_helper({"change", fifo}, sandbox.path("change.out"));
    ASSERT_GT(pid, 0);
    // The FIFO opens once the helper has changed every file and waits.
    const int writer = ::open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    // Shows that the change is really in place; without it, equal listings at the end would prove
    // nothing.
    EXPECT_TRUE(fs::exists(sandbox.home() + "/.grok/config.toml"));
    EXPECT_EQ(switch_status(), "in-progress");
    // Sent while the helper is still held on the FIFO. Closing the writer then ends its read and
    // lets its main thread go on to wait_until_interrupted.
    ASSERT_EQ(::kill(pid, sig), 0);
    ::close(writer);
    EXPECT_EQ(wait_exit(pid), code) << sig;
    EXPECT_EQ(listing(), before) << sig;
    // The rollback must leave the link a link and not put a plain file in its place.
    EXPECT_TRUE(fs::is_symlink(sandbox.home() + "/.claude.json"));
    EXPECT_EQ(switch_status(), "rolled-back") << sig;
    EXPECT_TRUE(snapshot_dirs().empty()) << sig;
    // Empty output means that the helper never got past its disarm.
    EXPECT_EQ(sandbox.read("change.out"), "") << sig;
  }
}

// A signal while the change waits on a service that never answers cuts the
// request at once, rolls the change back and says so; without the cut the
// guard would wait for the request's own limit (600 s here).
TEST_F(SwitchRecoveryThreads, SignalDuringAWaitingRequestEndsItAndRollsBack) {
  auto service = qm::testing::ServiceDouble::start();
  ASSERT_TRUE(service);
  (*service)->set_hung(true);
  for (const auto& [sig, code, name] :
       {std::tuple{SIGINT, 130, "SIGINT"}, std::tuple{SIGTERM, 143, "SIGTERM"}, std::tuple{SIGHUP, 129, "SIGHUP"}}) {
    const auto before = fresh_fixture();
    // The error file also ends in ".out", so that listing() leaves it out.
    const pid_t pid =
        start_helper({"request", (*service)->mcp_url()}, sandbox.path("request.out"), sandbox.path("request.err.out"));
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qm::testing::wait_until([&] { return sandbox.read("request.out") == "waiting\n"; }));
    ASSERT_EQ(::kill(pid, sig), 0);
    int status = 0;
    // Polled without blocking, so that a request that is not cut fails here instead of holding the
    // test for the request's own limit. The child is killed and reaped before the assertion below,
    // which returns from the test.
    const bool ended = qm::testing::wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    ASSERT_TRUE(ended) << name << ": the request was not cut";
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, code) << name;
    // The second line shows that http_send returned in the helper; the missing third shows that it
    // did not get past the disarm after it.
    EXPECT_EQ(sandbox.read("request.out"), "waiting\nrequest ended\n") << name;
    EXPECT_EQ(listing(), before) << name;
    EXPECT_EQ(switch_status(), "rolled-back") << name;
    EXPECT_NE(
        sandbox.read("request.err.out")
            .find(std::string("error: interrupted by ") + name + "; every change this command had made was undone."),
        std::string::npos)
        << sandbox.read("request.err.out");
  }
}

// The helper raises the interrupt on itself after its first file, so this covers a change that is
// only partly made. The "-" argument means that it waits on no FIFO.
TEST_F(SwitchRecoveryThreads, InterruptHookRollsBackAsSigtermDoes) {
  const auto before = fresh_fixture();
  const auto result = qm::testing::run(
      {.argv = {QM_SWITCH_RECOVERY_HELPER, "change", "-"}, .env = {{"QM_ENV_TEST_INTERRUPT_AFTER", "claude"}}});
  EXPECT_EQ(result.exit_code, 143);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(listing(), before);
  EXPECT_EQ(switch_status(), "rolled-back");
  EXPECT_TRUE(snapshot_dirs().empty());

  // Another step name does nothing.
  const auto other = qm::testing::run(
      {.argv = {QM_SWITCH_RECOVERY_HELPER, "change", "-"}, .env = {{"QM_ENV_TEST_INTERRUPT_AFTER", "codex"}}});
  // The helper passes only "claude" to the hook, so "codex" matches no step and the run goes
  // through to its disarm.
  EXPECT_EQ(other.exit_code, 0);
  EXPECT_EQ(other.out, "disarmed without a signal\n");
  EXPECT_TRUE(fs::exists(sandbox.home() + "/.grok/config.toml"));
  EXPECT_TRUE(snapshot_dirs().empty());
}

TEST_F(SwitchRecoveryThreads, SignalWithNothingArmedOnlyEnds) {
  fresh_fixture();
  const pid_t idle = start_helper({"idle"}, sandbox.path("idle.out"));
  ASSERT_GT(idle, 0);
  // The line is printed after the guard is installed. A signal sent earlier could still meet the
  // default action and give -15 instead of 143.
  ASSERT_TRUE(qm::testing::wait_until([&] { return !sandbox.read("idle.out").empty(); }));
  // A second install starts no second guard thread.
  EXPECT_EQ(sandbox.read("idle.out"), "no new thread\n");
  ASSERT_EQ(::kill(idle, SIGTERM), 0);
  EXPECT_EQ(wait_exit(idle), 143);

  // After a disarm the change stays.
  const pid_t done = start_helper({"disarm"}, sandbox.path("disarm.out"));
  ASSERT_GT(done, 0);
  // Before this line the recovery may still be armed, and a signal would roll the change back.
  ASSERT_TRUE(qm::testing::wait_until([&] { return sandbox.read("disarm.out") == "disarmed\n"; }));
  const auto changed = listing();
  ASSERT_EQ(::kill(done, SIGINT), 0);
  EXPECT_EQ(wait_exit(done), 130);
  EXPECT_EQ(listing(), changed);
  EXPECT_TRUE(fs::exists(sandbox.home() + "/.grok/config.toml"));
  // The helper never finishes the record, and with nothing armed the guard does not either.
  EXPECT_EQ(switch_status(), "in-progress");
  EXPECT_TRUE(snapshot_dirs().empty());
}

// A signal that comes while the command's own thread makes a snapshot or
// writes a record, with nothing armed, leaves neither a snapshot folder nor
// a temporary file: the guard waits for a snapshot half made and stops
// later ones, and takes the process's temporaries with it.
TEST_F(SwitchRecoveryThreads, ASignalAmidUnarmedWorkLeavesNothingOfIt) {
  // The delay before the signal grows from 0 in the first round to 10.5 ms in the last.
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    fresh_fixture();
    // Each round has its own file, because fresh_fixture leaves output files in place and an old
    // "working" line could end the wait too soon.
    const std::string out = sandbox.path("work-" + std::to_string(round) + ".out");
    const pid_t worker = start_helper({"unarmed-work"}, out);
    ASSERT_GT(worker, 0);
    ASSERT_TRUE(qm::testing::wait_until([&] { return sandbox.read(out) == "working\n"; }));
    // Different moments of the work from round to round.
    std::this_thread::sleep_for(std::chrono::microseconds(1500 * round));
    ASSERT_EQ(::kill(worker, SIGTERM), 0);
    EXPECT_EQ(wait_exit(worker), 143);
    EXPECT_TRUE(snapshot_dirs().empty());
    EXPECT_TRUE(qm::testing::temporaries_in(sandbox.state_dir()).empty());
  }
}

TEST_F(SwitchRecoveryThreads, ASignalWhileTheProgramEndsStillEndsItForTheSignal) {
  for (int round = 0; round < 5; ++round) {
    fresh_fixture();
    const std::string out = sandbox.path("exit-" + std::to_string(round) + ".out");
    // Set only around the start, so that the helper inherits it and the test process does not keep
    // it.
    sandbox.set_env("QM_SIGNAL_GUARD_TEST_PAUSE_MS", "300");
    const pid_t pid = start_helper({"disarm-then-exit"}, out);
    sandbox.set_env("QM_SIGNAL_GUARD_TEST_PAUSE_MS", std::nullopt);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(qm::testing::wait_until(
        [&] { return sandbox.read("exit-" + std::to_string(round) + ".out") == "disarmed\n"; }));
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    // The main thread returns 0 as soon as it sees the signal; the guard's
    // exit code and line win all the same.
    EXPECT_EQ(wait_exit(pid), 130) << round;
  }
}

// The helper signals itself and takes the recovery at once, so either thread may get there first.
// It then pauses for good, which leaves the signal as its only end, hence 129 in both orders.
TEST_F(SwitchRecoveryThreads, SignalAroundAnOrderlyRollbackRestoresOnce) {
  for (int round = 0; round < 5; ++round) {
    const auto before = fresh_fixture();
    const pid_t pid = start_helper({"take"}, sandbox.path("take.out"));
    ASSERT_GT(pid, 0);
    EXPECT_EQ(wait_exit(pid), 129);
    EXPECT_EQ(listing(), before) << round;
    // Either the rollback ran in the change itself (the record stays as it
    // was) or the signal came first and the guard restored; never twice.
    const std::string status = switch_status();
    EXPECT_TRUE(status == "in-progress" || status == "rolled-back") << status;
    EXPECT_TRUE(snapshot_dirs().empty()) << round;
    // Not compared with "take restored", since the guard may end the process before that line is
    // printed.
    EXPECT_NE(sandbox.read("take.out"), "take preserved\n");
  }
}

}  // namespace
}  // namespace qm
