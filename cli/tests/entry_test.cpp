/*
 * Checks how a command line is routed before and around its command, at three levels. The
 * EntryRules tests feed tables of words straight to the functions that decide on dry runs,
 * notices, hook repair and the lock gate. The EntryOrder tests use run_ordered, which passes a
 * case through environment variables to a new process running EntryOrderChild.Run; that process
 * calls run_cli_with and leaves its steps and output in sandbox files for the parent to read. The
 * E2eEntry tests start the built program and look at its exit code and streams. A change to a rule
 * therefore usually needs its table row and the matching call sequence updated together.
 */
#include "cli/entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "cli/help.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/redaction/redaction.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

// The decision may need more than the first word: "env use" accepts the global flag and "env list"
// does not, while under "agent room" the third word decides, and the bare "agent room" is refused.
// Words after the decisive ones, such as "--room-id R", do not matter.
TEST(EntryRules, GlobalDryRunIsAcceptedOnlyByListedForms) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{"update"}, true},
      {{"update", "auto", "on"}, true},
      {{"uninstall", "--purge"}, true},
      {{"self-update"}, true},
      {{"__autoupdate-run"}, true},
      {{"env", "use", "prod"}, true},
      {{"env", "list"}, false},
      {{"workspace", "clear"}, true},
      {{"tray", "repair"}, true},
      {{"tray", "status"}, false},
      {{"skills", "sync", "--auto"}, true},
      {{"skills", "list"}, false},
      {{"rooms", "watch"}, true},
      {{"rooms", "list"}, false},
      {{"telemetry", "uninstall"}, true},
      {{"telemetry", "status"}, false},
      {{"agent", "room", "remember", "--room-id", "R"}, true},
      {{"agent", "room"}, false},
      {{"agent", "room", "gate"}, false},
      {{"agent", "telemetry", "repair"}, true},
      {{"agent", "telemetry", "relay"}, false},
      {{"status"}, false},
      {{"login"}, false},
  };
  // The label reads args[0], so a row needs at least one word.
  for (const auto& [args, accepted] : cases) EXPECT_EQ(accepts_global_dry_run(args), accepted) << args[0];
}

// The second argument is an overall switch: with false, no row may enable the notice. With true,
// the words decide, and a longer form can differ from its command: "doctor" allows the notice,
// "doctor --report" does not, and "doctor x" does again.
TEST(EntryRules, UpdateNoticeSwitch) {
  const std::vector<std::pair<Words, bool>> cases = {
      {{"status"}, true},          {{"status", "--json"}, false},
      {{"doctor"}, true},          {{"doctor", "--report"}, false},
      {{"doctor", "x"}, true},     {{"rooms"}, true},
      {{"rooms", "list"}, false},  {{"rooms", "status"}, false},
      {{"rooms", "events"}, true}, {{"env", "use", "x"}, false},
      {{"env", "list"}, true},     {{"serve", "--stdio"}, false},
      {{"skills"}, false},         {{"__autoupdate-run"}, false},
      {{"version"}, true},
  };
  for (const auto& [args, enabled] : cases) {
    EXPECT_EQ(update_notice_enabled(args, true), enabled) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    EXPECT_FALSE(update_notice_enabled(args, false));
  }
}

// The rule looks at the words alone, and a longer form can reverse a shorter one: "auth" repairs
// but "auth reconcile" does not, and "skills sync" repairs but "skills sync --auto" does not. A
// dry run is handled outside this rule: "update" is true here, yet the order test expects no hook
// step for "update --dry-run".
TEST(EntryRules, AgentHookRepairRule) {
  const std::vector<std::pair<Words, bool>> cases = {
      // The reads and previews write nothing into a tool's file; setup
      // installs the hooks inside its own transaction.
      {{"status"}, false},
      {{"version"}, false},
      {{"doctor"}, false},
      {{"setup", "plan"}, false},
      {{"setup", "status"}, false},
      {{"setup", "apply"}, false},
      {{"workspace", "use"}, true},
      {{"logout"}, false},
      {{"logout", "x"}, false},
      {{"hook-event"}, false},
      {{"auth", "reconcile"}, false},
      {{"auth"}, true},
      {{"tray", "install"}, false},
      {{"tray", "status"}, true},
      {{"agent", "hook-event", "--runtime", "claude"}, false},
      {{"agent", "hooks", "install"}, false},
      {{"agent", "wake"}, true},
      {{"update", "auto"}, false},
      {{"update"}, true},
      {{"skills", "sync", "--auto"}, false},
      {{"skills", "sync"}, true},
      {{"env", "use", "team"}, false},
      {{"env", "attach"}, true},
  };
  for (const auto& [args, runs] : cases) EXPECT_EQ(should_ensure_agent_hooks(args), runs) << args[0];
}

// What the values lead to is seen in the order tests. "gate" asks for the lock path and then the
// lock; "skip" does neither. "desktop_exempt" first tries the desktop transaction check and asks
// for the lock if that says no. "tray_uninstall" passes when the lock belongs to the caller's own
// transaction.
TEST(EntryRules, LockGateRule) {
  // Several exemptions depend on the exact words. "version --json" is exempt, but a second
  // "--json" puts it back behind the gate, and "complete-desktop-install" needs
  // "--finish-transaction" as well. "register-appimage" and "tray uninstall" are matched with an
  // arbitrary flag behind them.
  const std::vector<std::pair<Words, LockGateRule>> cases = {
      {{"uninstall", "--app", "--json"}, LockGateRule::skip},
      {{"uninstall"}, LockGateRule::gate},
      {{"version", "--json"}, LockGateRule::desktop_exempt},
      {{"version", "--json", "--json"}, LockGateRule::gate},
      {{"version"}, LockGateRule::gate},
      {{"installation", "register-appimage", "--x"}, LockGateRule::desktop_exempt},
      {{"installation", "abort-desktop-install", "--json"}, LockGateRule::desktop_exempt},
      {{"installation", "abort-desktop-install"}, LockGateRule::gate},
      {{"installation", "complete-desktop-install", "--finish-transaction", "--json"}, LockGateRule::desktop_exempt},
      {{"installation", "complete-desktop-install", "--json"}, LockGateRule::gate},
      {{"tray", "uninstall", "--x"}, LockGateRule::tray_uninstall},
      {{"status"}, LockGateRule::gate},
  };
  for (const auto& [args, rule] : cases) EXPECT_EQ(lock_gate_rule(args), rule) << args[0];
}

// The comparisons are exact: the flag has to be "1", so "true" does not count, and the one owner
// that lifts the ban is "tray" in lower case. An empty owner acts like an unset one.
TEST(EntryRules, RefreshForbiddenFlagFromTheEnvironment) {
  qm::testing::Sandbox sandbox;
  const std::vector<std::tuple<std::optional<std::string>, std::optional<std::string>, bool>> cases = {
      {"1", std::nullopt, true},           {"1", "tray", false}, {"1", "Tray", true}, {"true", std::nullopt, false},
      {std::nullopt, std::nullopt, false}, {"1", "", true},
  };
  for (const auto& [flag, owner, expected] : cases) {
    // Both variables are assigned for each row, so a value from the row before cannot leak into
    // the next. The "-" in the label tells an unset variable from an empty one.
    sandbox.set_env("QM_SKILLS_NO_OAUTH_REFRESH", flag);
    sandbox.set_env("QM_SKILLS_OAUTH_REFRESH_OWNER", owner);
    EXPECT_EQ(no_refresh_from_env(), expected) << flag.value_or("-") << " " << owner.value_or("-");
  }
}

class UninstallLockOwner : public qm::testing::SandboxTest {};

TEST_F(UninstallLockOwner, OnlyALiveTransactionWithTheSameIdHoldsTheLock) {
  // The test's own process id is certain to be alive, so the rows that use it can fail only on the
  // schema or the transaction id.
  const std::string self = std::to_string(::getpid());
  const std::string path = sandbox.path("lock");
  EXPECT_FALSE(uninstall_lock_held_by_transaction(path, "t1"));  // missing
  // The process id must be a positive integer in range before it is probed. 0 would address the
  // caller's own process group in kill, and 4294967296 is 2^32, which becomes 0 when cut to 32
  // bits. 2147483000 fits a signed 32-bit integer and is rejected because no such process runs.
  // The schema has to be the integer 2; 2.0 is refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"schema":2,"transaction_id":"t1","pid":)" + self + "}", true},
      {R"({"schema":2,"transaction_id":"t2","pid":)" + self + "}", false},
      {R"({"schema":1,"transaction_id":"t1","pid":)" + self + "}", false},
      {R"({"schema":2.0,"transaction_id":"t1","pid":)" + self + "}", false},
      {R"({"schema":2,"transaction_id":"t1","pid":"1"})", false},
      {R"({"schema":2,"transaction_id":"t1","pid":0})", false},
      {R"({"schema":2,"transaction_id":"t1","pid":4294967296})", false},
      {R"({"schema":2,"transaction_id":"t1","pid":2147483000})", false},  // no such process
      {"garbage", false},
  };
  for (const auto& [text, held] : cases) {
    sandbox.write("lock", text);
    EXPECT_EQ(uninstall_lock_held_by_transaction(path, "t1"), held) << text;
  }
}

// --- The order of the entry's steps, run in a child process so that the
// process-wide dry-run flag of one case does not reach the next. ---

struct OrderCase {
  // Table rows fill these fields by position, so a new field belongs at the end with a default;
  // inserting one earlier would shift the values of existing rows.
  std::vector<std::string> args;
  int status;
  // The noted steps in order, joined by single spaces. It is compared whole, so an extra step
  // fails a row just as a missing one does.
  std::string calls;
  // A piece of the expected error text. An empty string is found in any text, so a row that leaves
  // it empty does not check standard error.
  std::string stderr_has;
  bool lock_refuses = true;
  bool desktop_ok = false;
  std::map<std::string, std::string> env;
  // Runs the real services instead of the noting ones; "calls" then stays empty and the two
  // switches above have no effect.
  bool default_services = false;
};

// What the parent learns of one child. The status comes from the process, while the two outputs
// come from files in the sandbox, because the child redirects its own streams to them.
struct OrderRun {
  int status = -1;
  std::string calls;
  std::string out;
  std::string err;
};

// The child side of `run_ordered` reads its case from these variables.
constexpr const char* kOrderChildArgs = "QM_ORDER_CHILD_ARGS";    // one argument a line
constexpr const char* kOrderChildFlags = "QM_ORDER_CHILD_FLAGS";  // lock_refuses, desktop_ok, default_services as 0/1
constexpr const char* kOrderChildDir = "QM_ORDER_CHILD_DIR";      // the sandbox root

OrderRun run_ordered(const qm::testing::Sandbox& sandbox, const OrderCase& c) {
  // Removed before the start, so that a child which dies early cannot leave the steps of the
  // previous case to be read as its own.
  std::filesystem::remove(sandbox.path("calls"));
  std::string args;
  // Each argument ends with a newline, so {"env", "use"} becomes "env\nuse\n". An empty argument
  // survives this, and no arguments give an empty string; an argument holding a newline would be
  // split in two.
  for (const auto& a : c.args) args += a + "\n";
  qm::testing::RunSpec spec{.argv = qm::testing::child_test_argv("EntryOrderChild.Run")};
  // The case's own variables go in first, so the three control variables set below win if a name
  // should clash.
  for (const auto& [name, value] : c.env) spec.env[name] = value;
  spec.env[kOrderChildArgs] = args;
  // Three characters in the order the child indexes them; a case with default switches gives
  // "100".
  spec.env[kOrderChildFlags] =
      std::string{c.lock_refuses ? '1' : '0', c.desktop_ok ? '1' : '0', c.default_services ? '1' : '0'};
  spec.env[kOrderChildDir] = sandbox.root();
  const qm::testing::RunResult child = qm::testing::run(spec);
  OrderRun run;
  run.status = child.exit_code;
  run.calls = sandbox.read("calls");
  // Each noted step ends with a space, so the last one is dropped to match the rows. The check
  // matters because pop_back on an empty string is undefined, and some cases note no step.
  if (!run.calls.empty()) run.calls.pop_back();
  run.out = sandbox.read("out");
  run.err = sandbox.read("err");
  return run;
}

// Runs one case of `run_ordered` through the entry with services that note
// each step in "calls", standard output and error going to "out" and "err";
// exits with the entry's status. Skipped unless started by `run_ordered`.
TEST(EntryOrderChild, Run) {
  // In a normal run of the whole test binary the variable is absent and the test skips itself, so
  // the redirection and the early exit below cannot disturb the other tests.
  const char* dir = std::getenv(kOrderChildDir);
  if (dir == nullptr) GTEST_SKIP() << "started only by the entry order tests";
  const std::string root = dir;
  // run_ordered sets all three variables together, so the directory being present means these two
  // are as well. A std::string cannot be built from a null pointer, so a new control variable has
  // to be set there before it is read here.
  const std::string flags = std::getenv(kOrderChildFlags);
  const std::string joined = std::getenv(kOrderChildArgs);
  std::vector<std::string> args;
  // Splits at the newlines: for "env\nuse\n" the pieces are taken at 0 to 3 and 4 to 7, and the
  // search from 8 finds nothing and ends the loop. An empty string gives no arguments.
  for (std::size_t at = 0, end; (end = joined.find('\n', at)) != std::string::npos; at = end + 1) {
    args.push_back(joined.substr(at, end - at));
  }
  const bool lock_refuses = flags[0] == '1';
  const bool desktop_ok = flags[1] == '1';
  const bool use_default_services = flags[2] == '1';
  const int calls_fd = ::open((root + "/calls").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int out_fd = ::open((root + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int err_fd = ::open((root + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Text already buffered by the test framework is flushed to the old streams first; otherwise it
  // would be written into "out" after the redirection and mix with the command's output.
  std::fflush(nullptr);
  ::dup2(out_fd, 1);
  ::dup2(err_fd, 2);
  // Writes directly to the descriptor with no buffer in between, so the steps noted so far are on
  // disk even if the process ends abruptly.
  const auto note = [calls_fd](std::string_view what) {
    const std::string text = std::string(what) + " ";
    (void)!::write(calls_fd, text.data(), text.size());
  };
  EntryServices services;
  services.install_signal_guard = [note] { note("guard"); };
  services.configure_update_notice = [note](bool on) { note(on ? "notice=1" : "notice=0"); };
  services.show_update_notice = [note] { note("show"); };
  // This is the file that the tray test fills with a lock record, so the entry's check of the
  // lock's owner reads real content although taking the lock is simulated.
  services.uninstall_lock_path = [note, root] {
    note("lockpath");
    return root + "/uninstall.lock";
  };
  services.check_desktop_install_transaction = [note, desktop_ok](const std::string&) {
    note("desktop");
    return desktop_ok;
  };
  // No value means the lock was taken; a string is the reason for the refusal. The text here
  // differs on purpose from what the user is expected to see, so that the rewording by the entry
  // is tested.
  services.acquire_uninstall_lock = [note, lock_refuses](const std::string&) -> std::optional<std::string> {
    note("acquire");
    if (!lock_refuses) return std::nullopt;
    return std::string(
        "another Quillmesh application-data transaction is already running; if no install or "
        "uninstall is active, remove /x and retry");
  };
  services.ensure_agent_hooks_current = [note] { note("hooks"); };
  services.remove_legacy_agent_room_files = [note](bool) { note("legacy"); };
  const int status = run_cli_with(args, use_default_services ? default_entry_services() : services);
  // _exit does not flush the C streams, so without this line buffered output would be missing from
  // "out" and "err".
  std::fflush(nullptr);
  // Straight out, so that the test framework adds nothing to the status or the output.
  ::_exit(status);
}

class EntryOrder : public qm::testing::SandboxTest {};

// Each row fixes which steps run and in what order. Where they occur, the signal guard comes
// first, then the notice setting, the lock gate and the hook repair, and showing the notice comes
// last, also when the command is refused.
TEST_F(EntryOrder, StepsRunInTheirFixedOrder) {
  const std::string reworded =
      "error: a Quillmesh application-data transaction is active; retry after it finishes. "
      "If no install or uninstall is active, remove " +
      sandbox.path("uninstall.lock") + " and retry\n";
  // The first boolean after the texts is lock_refuses and the second is desktop_ok. For "version
  // --json", a failed desktop check goes on to "acquire" and status 1, while the row with true,
  // true succeeds without asking for the lock, which would have refused.
  const std::vector<OrderCase> cases = {
      // Nothing at all runs for the no-command summary, a bare dry run or a retired form.
      {{}, 0, "", ""},
      {{"--dry-run"}, 2, "", "error: this command does not support --dry-run\n"},
      {{"runtimes", "list"}, 2, "", "did you mean: agent runtime list\n"},
      {{"--dry-run", "rooms", "remember"}, 2, "", "did you mean: agent room remember\n"},
      // Help is answered before the lock gate, also under a live transaction.
      {{"--help"}, 0, "notice=0 show", ""},
      {{"status", "--help"}, 0, "notice=0 show", ""},
      {{"nosuch", "-h"}, 2, "notice=0 show", "error: unknown command: nosuch -h\n"},
      {{"login", "auth"}, 2, "guard notice=0 show", "did you mean: login\n"},
      // An unsupported dry run is refused before the gate.
      {{"--dry-run", "status"}, 2, "notice=0 show", "error: this command does not support --dry-run\n"},
      // The gate refuses with the reworded message.
      {{"status"}, 1, "notice=0 lockpath acquire show", reworded},
      {{"version", "--json"}, 1, "notice=0 lockpath desktop acquire show", reworded},
      {{"version", "--json"}, 0, "notice=0 lockpath desktop show", "", true, true},
      {{"uninstall", "--app", "--json"}, 2, "notice=0 show", "error: uninstall --app apply requires the digest"},
      // Past the gate: hook repair unless a dry run or an excluded command; the signal guard first.
      {{"login", "--token-env", "QM_ORDER_TEST_UNSET"},
       2,
       "guard notice=0 lockpath acquire hooks show",
       "error: token environment variable 'QM_ORDER_TEST_UNSET' is not set.\n",
       false},
      // The switch repairs the hooks itself, inside its transaction.
      {{"env", "use", "prod"}, 2, "guard notice=0 lockpath acquire show", "error: unknown environment 'prod'", false},
      // The legacy clean-up is the update's own step, after its options, never in a dry run.
      {{"--dry-run", "update"}, 1, "notice=0 lockpath acquire show", "no installation owner record exists", false},
      {{"update", "--dry-run"}, 1, "notice=0 lockpath acquire show", "no installation owner record exists", false},
      {{"update"}, 1, "notice=0 lockpath acquire hooks legacy show", "no installation owner record exists", false},
      {{"update", "--yes"}, 2, "notice=0 lockpath acquire hooks show", "does not prompt for confirmation", false},
      {{"logout"}, 0, "guard notice=0 lockpath acquire show", "", false},
      // The reads write nothing into a tool's file: no hook repair before them.
      {{"doctor"}, 0, "notice=0 lockpath acquire show", "", false, false, {{"QM_DRY_RUN", "0"}}},
      {{"doctor"}, 0, "notice=0 lockpath acquire show", "", false, false, {{"QM_DRY_RUN", "1"}}},
      {{"workspace"}, 2, "notice=0 lockpath acquire hooks show", "usage: quillmesh workspace\n", false},
      {{"agent", "hooks", "install"}, 0, "notice=0 lockpath acquire show", "", false},
  };
  // The rows share one sandbox, so a file that one command leaves in the state directory is there
  // for the next. What lives in process memory is not shared.
  for (const auto& c : cases) {
    const OrderRun r = run_ordered(sandbox, c);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.status, c.status) << label << r.err;
    EXPECT_EQ(r.calls, c.calls) << label;
    EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << label << "\n" << r.err;
  }
}

TEST_F(EntryOrder, TrayUninstallPassesTheGateOnlyForItsOwnTransaction) {
  // The record names the parent test process, which waits for the child and is therefore alive
  // when the child checks the owner.
  sandbox.write("uninstall.lock", R"({"schema":2,"transaction_id":"tx-1","pid":)" + std::to_string(::getpid()) + "}");
  OrderCase own{{"tray", "uninstall"}, 0, "notice=0 lockpath show", ""};
  own.env = {{"QM_UNINSTALL_TRANSACTION_ID", "tx-1"}};
  OrderRun r = run_ordered(sandbox, own);
  EXPECT_EQ(r.calls, own.calls);
  EXPECT_EQ(r.status, 0) << r.err;

  // The same live record with another id in the environment does not count as the caller's own, so
  // the entry tries the lock and is refused like an ordinary command.
  OrderCase other = own;
  other.env = {{"QM_UNINSTALL_TRANSACTION_ID", "tx-2"}};
  r = run_ordered(sandbox, other);
  EXPECT_EQ(r.calls, "notice=0 lockpath acquire show");
  EXPECT_NE(r.err.find("application-data transaction is active"), std::string::npos);
}

// --- The built program. ---

const std::string kProgram = QM_CLI_PROGRAM;

// Runs the real executable instead of calling the entry in a test process, so its own start-up and
// stream handling are covered too.
class E2eEntry : public qm::testing::SandboxTest {
 protected:
  qm::testing::RunResult cli(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    qm::testing::RunSpec spec;
    spec.argv = {kProgram};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdin_data = std::move(input);
    // Limits a run to 20 seconds, so a program that waits for input or hangs fails the test
    // instead of blocking the suite.
    spec.deadline = std::chrono::milliseconds(20000);
    return qm::testing::run(spec);
  }
};

TEST_F(E2eEntry, NoCommandShowsTheConnection) {
  auto r = cli({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "not signed in — run 'quillmesh login'\n");
  EXPECT_EQ(r.err, "");

  // Naming a token variable in the manifest is enough to count as connected; the test does not set
  // QM_TOKEN.
  sandbox.write("state/manifest.json", R"({"auth":"token-env:QM_TOKEN","workspace":"acme"})");
  r = cli({});
  EXPECT_EQ(r.out, "connected: acme — run 'quillmesh status' for detail\n");

  // With an active environment the sign-in is looked up in that environment's own directory, so a
  // URL alone is not enough. Once prod has an access token the line says "unselected", as this
  // manifest names no workspace. The newline in "active" does not reach the output.
  sandbox.write("state/manifest.json", R"({"url":"https://q.example/mcp"})");
  sandbox.write("state/active", "prod\n");
  r = cli({});
  EXPECT_EQ(r.out, "not signed in — run 'quillmesh login'\n");
  sandbox.write("state/envs/prod/oauth.json", R"({"access_token":"x"})");
  r = cli({});
  EXPECT_EQ(r.out, "connected: unselected @ prod — run 'quillmesh status' for detail\n");
  // Valid JSON that is not an object counts as not signed in, not as an error.
  sandbox.write("state/envs/prod/oauth.json", "[]");
  EXPECT_EQ(cli({}).out, "not signed in — run 'quillmesh login'\n");
}

TEST_F(E2eEntry, VersionForms) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version"}, {"-V"}, {"--version"}}) {
    const auto r = cli(args);
    EXPECT_EQ(r.exit_code, 0);
    // The expected version is written out here and again in HelpFallbackAndUnknownCommandOutputs;
    // both have to change with the program's version.
    EXPECT_EQ(r.out, "quillmesh (Quillmesh bridge) 0.5.92\n");
  }
  const auto json = cli({"version", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  const auto value = json::parse(json.out);
  // Stops the test if the output is not JSON, since the next line dereferences the parsed value.
  ASSERT_TRUE(value);
  EXPECT_EQ(value->find("installation_owner")->as_string(), "unknown");
  EXPECT_EQ(cli({"-V", "x"}).exit_code, 0);  // the fallback answers the one-word version
}

// Checks the texts that the entry itself and the commands' option parsers give, with the real
// services in a child process.
TEST_F(EntryOrder, HelpFallbackAndUnknownCommandOutputs) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
    std::string err_prefix;
  };
  const std::string main = std::string(main_help());
  // With "--json" some errors move to standard output as an object and standard error stays empty,
  // as for "auth reconcile" and "rooms list"; "rooms watch --json" without a connection still
  // writes plain text to standard error. The last row shows that arguments are counted from 1 in
  // the UTF-8 message.
  const std::vector<Case> cases = {
      {{"help"}, 0, main, ""},
      {{"-h"}, 0, main, ""},
      {{"--json", "--help"}, 0, main, ""},
      {{"help", "login"}, 0, "usage: quillmesh login [--staging", ""},
      {{"login", "--help"}, 0, "usage: quillmesh login [--staging", ""},
      {{"help", "workspace"}, 0, "usage: quillmesh workspace\n", ""},
      {{"workspace", "--help"}, 0, "usage: quillmesh workspace\n", ""},
      {{"help", "nosuch"}, 2, "", "error: no help topic 'nosuch'; run 'quillmesh help' for the list of commands\n"},
      {{"nosuch", "--help"}, 2, "", "error: unknown command: nosuch --help\n"},
      {{"help", "env", "use"}, 0, "usage: quillmesh env use\n  quillmesh env use <name> [--dry-run] [--force]\n", ""},
      {{"rooms", "lst"}, 2, "", "error: unknown command: rooms lst\ndid you mean: rooms list\n"},
      {{"autoupdate", "enable"},
       2,
       "",
       "error: unknown command: autoupdate enable\ndid you mean: skills sync --auto on (and 'update auto on' for "
       "toolkit updates)\n"},
      {{"-V", "x"}, 0, "quillmesh (Quillmesh bridge) 0.5.92\n", ""},
      {{"status", "--dry-run"}, 2, "", "error: unknown flag for status: --dry-run\n"},
      {{"auth", "reconcile", "--verbose", "--json"},
       2,
       "{\n  \"error\": \"error: unknown flag for auth reconcile: --verbose\",\n  \"exit_code\": 2\n}\n",
       ""},
      {{"tray", "refresh-entry"},
       1,
       "",
       "error: no managed tray provenance \u2014 nothing to refresh. Run 'quillmesh tray install' first.\n"},
      {{"docs", "import", "x"}, 2, "", "error: a destination is required: use --folder or --no-folder.\n"},
      {{"telemetry", "bogus"}, 2, "", "error: unknown telemetry subcommand: bogus\n"},
      {{"update", "foo"}, 2, "", "error: unknown flag for update: foo\n"},
      // A word after "--" is no option, and "=value" after an option that takes none is no flag.
      {{"status", "--", "extra"}, 2, "", "error: unexpected argument for status: extra\n"},
      {{"status", "--env=yes"}, 2, "", "error: --env of status does not take a value (given '--env=yes')\n"},
      {{"update", "status", "--bogus"}, 2, "", "error: unknown flag for update status: --bogus\n"},
      {{"rooms", "watch", "--json"}, 2, "", "error: not connected — run 'quillmesh login --server https://<host>/mcp'"},
      {{"rooms", "list", "--room", "7", "--json"},
       2,
       "{\n  \"error\": \"error: unknown flag for rooms list: --room\",\n  \"exit_code\": 2\n}\n",
       ""},
      {{"setup"}, 2, "", "error: setup needs a subcommand: status | plan | apply\n"},
      {{"serve"}, 2, "", "serve requires --stdio\n"},
      {{"\xff"}, 2, "", "error: argument 1 is not valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    // The call sequence and error text stay empty because run_ordered does not read them; the
    // comparisons below use the local Case instead.
    OrderCase order{c.args, c.code, "", ""};
    order.default_services = true;
    const OrderRun r = run_ordered(sandbox, order);
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    EXPECT_EQ(r.status, c.code) << label;
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << label << "\n" << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << label << "\n" << r.err;
    // Every string starts with an empty prefix, so the check above proves nothing for such a row.
    // An empty prefix is meant as "no output at all" and is tested separately here, and likewise
    // for standard error below.
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << label;
    }
    if (c.err_prefix.empty()) {
      EXPECT_EQ(r.err, "") << label;
    }
  }
}

TEST_F(E2eEntry, RedactFiltersStandardInput) {
  auto r = cli({"redact"}, std::string("abc"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "abc");
  const std::string secret = "token: Bearer abc.def-123\n";
  // Makes sure the sample is really changed by redaction; otherwise the comparison below would
  // pass for a program that merely copies its input.
  ASSERT_NE(redact_text(secret), secret);
  r = cli({"redact"}, secret);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, redact_text(secret));
  r = cli({"redact", "x"}, std::string("abc"));
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "redact does not accept arguments\n");
  // The valid "a" before the bad byte must not be printed either, so the input has to be checked
  // whole before anything is written.
  r = cli({"redact"}, std::string("a\xff"));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "redact could not read standard input\n");
}

// Inputs beyond one read, from a pipe and from a file read from where its
// offset stands: every byte comes through, redacted as in process.
TEST_F(E2eEntry, RedactReadsLargeInputsWhole) {
  std::string text;
  // Builds over 250,000 bytes, more than the usual 64 KiB pipe buffer on Linux, so the program has
  // to read repeatedly. Every 97th line, 207 in all, carries a token, which spreads the redactions
  // over the whole input.
  for (int i = 0; i < 20000; ++i) {
    text += i % 97 == 0 ? "auth: Bearer abc.def-" + std::to_string(i) + "\n" : "line " + std::to_string(i) + " ok\n";
  }
  const std::string expected = redact_text(text);
  ASSERT_NE(expected, text);
  auto r = cli({"redact"}, text);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, expected);

  // The extra first line is missing from the expected output, so a program that went back to the
  // start of the file would fail. In the command below, $0 is the program and $1 this path, and
  // exec keeps the open file with its offset.
  const std::string path = sandbox.write("big.log", "skipped\n" + text);
  qm::testing::RunSpec spec;
  // The shell reads the first line itself, so the program starts mid-file.
  spec.argv = {"/bin/sh", "-c", "{ read -r skipped; exec \"$0\" redact; } < \"$1\"", kProgram, path};
  const auto from_file = qm::testing::run(spec);
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  EXPECT_EQ(from_file.out, expected);
}

// Repeats a few outcomes through the built program, where nothing is replaced: help, a misspelt
// command with its suggestion, and a refused dry run.
TEST_F(E2eEntry, HelpUnknownAndPendingCommands) {
  auto r = cli({"--help"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, main_help());
  r = cli({"instal"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err,
            "error: unknown command: instal\ndid you mean: installation\nRun 'quillmesh help' for the list of "
            "commands.\n");
  r = cli({"--dry-run", "status"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "error: this command does not support --dry-run\n");
  // With nothing stored in the sandbox there is nothing to reconcile, and the three lists are
  // still printed, empty, so a reader of the JSON can rely on the keys.
  r = cli({"auth", "reconcile", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\n  \"pending\": [],\n  \"revoked\": [],\n  \"errors\": []\n}\n");
}

}  // namespace
}  // namespace qm::cli
