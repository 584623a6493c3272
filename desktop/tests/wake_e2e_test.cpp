// A wake delivered end to end: the double's room events read through the
// built `quillmesh`, the watcher and activation passes, and a stand-in agent
// started for the wake, which records its arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/base/json.hpp"
#include "core/base/process/process.hpp"
#include "core/mcp/tests/mcp_fixture.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/runtime_ops.hpp"
#include "desktop/wake/settling.hpp"
#include "desktop/wake/wake_child.hpp"
#include "desktop/wake/wake_monitor.hpp"
#include "testing/run.hpp"
#include "testing/service_double/agent_rooms.hpp"

namespace qm::tray::wake {
namespace {

using json::Array;
using json::Object;

// The order of the two events comes from their place in the room's event array, not from their
// ids: as text kEvent2 ("16...") sorts before kEvent1 ("7c..."), so code that compared ids would
// take the later event for the older one.
constexpr const char* kRoom = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kEvent1 = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kEvent2 = "16fd2706-8baf-433b-82eb-8c7fada847da";

// Joins the connected sandbox to a room double and one registered runtime whose program is a shell
// script, so a wake runs through real processes and files.
class WakeEndToEnd : public qm::testing::ConnectedSandbox {
 protected:
  // The base runs first because the lines after it use the service and sandbox it prepares.
  void SetUp() override {
    ConnectedSandbox::SetUp();
    rooms = std::make_unique<qm::testing::AgentRoomsDouble>(*service);
    // Points the state directory at the built program: with the program at /b/quillmesh the file
    // reads {"path":"/b/quillmesh"}. The path is pasted in without JSON escaping.
    sandbox.write("state/dev-cli.json", std::string(R"({"path":")") + QM_CLI_PROGRAM + R"("})");
    // The stand-in agent writes each argument on a line of its own in its working directory.
    agent = sandbox.write("agent/claude-stand-in",
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > argv.txt\n");
    ::chmod(agent.c_str(), 0755);
    // The agent works in the directory that holds its script, which is why the test reads its
    // output back as agent/argv.txt.
    workdir = sandbox.path("agent");
    // The launch template carries "--print" after the program, so that flag has to be the first
    // argument the script records. The label is what a question's target_runtime must name.
    sandbox.write("state/runtimes.json",
                  R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":")" + agent +
                      R"( --print","working_directory":")" + workdir + R"(","enabled":true}]})");
  }
  void TearDown() override {
    // The double answers on its own thread through the rooms' handlers: it
    // stops before the rooms go.
    service.reset();
    rooms.reset();
    ConnectedSandbox::TearDown();
  }
  // The room id is fixed to kRoom, so these events fit that room alone. Without a payload an event
  // names no target runtime.
  Object event(const char* id, const char* type, Object payload = {}) {
    return Object{
        {"id", id}, {"type", type}, {"roomId", kRoom}, {"workspaceId", "ws-1"}, {"payload", std::move(payload)}};
  }
  // Held by pointer because the double needs the service, which does not exist until SetUp has run
  // the base.
  std::unique_ptr<qm::testing::AgentRoomsDouble> rooms;
  std::string agent;
  std::string workdir;
};

// Two passes do the work: the first only places the cursor, the second finds a question behind it
// and starts the agent. The rest follows that one launch through its receipt, ledger record,
// reaping and shutdown.
TEST_F(WakeEndToEnd, AQuestionForTheRuntimeStartsTheStandInAgent) {
  auto context = production_wake_context(sandbox.state_dir(), sandbox.home());
  std::vector<WakeReceipt> receipts;
  // Receipts go to the vector instead of out through the production operation, while the other
  // operations stay as the production context made them, so the spawn is real. The vector is
  // captured by reference and must be in scope whenever a pass can send.
  context.ops.receipt = [&](const WakeReceipt& r) { receipts.push_back(r); };
  auto watcher = supervisor::load_room_event_cursors(sandbox.state_dir());
  std::deque<WakeCandidate> candidates;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  const auto reader = room_events_reader(std::chrono::seconds(30), cancel);

  rooms->add_room(kRoom, Array{event(kEvent1, "message")});
  JoinedRoomsList list{{{kRoom, "", kEvent1, "Design review", {}}}, {}, {}};
  // First sight of the room: its cursor starts at the newest event.
  EXPECT_TRUE(run_wake_rooms_step(context, watcher, candidates, list, reader, nullptr).empty());
  // Starting at the newest event means a room's existing history wakes no agent when the room is
  // first seen.
  EXPECT_EQ(watcher.cursors.cursors.at(kRoom), kEvent1);

  // The room is given again with its whole history, so the pass has to pick out kEvent2 as the one
  // event after the cursor.
  rooms->add_room(
      kRoom, Array{event(kEvent1, "message"), event(kEvent2, "question", Object{{"target_runtime", "claude-code"}})});
  // The list and the double must agree on the newest event, so the id moves along with the event
  // just added.
  list.rooms[0].last_event_id = kEvent2;
  (void)run_wake_rooms_step(context, watcher, candidates, list, reader, nullptr);

  // The stand-in writes its arguments one line at a time: wait for the last.
  ASSERT_TRUE(qm::testing::wait_until(
      [&] {
        // The shell opens argv.txt before its loop writes anything, so the file can exist while
        // still empty or half written. Waiting for text from the prompt, rather than for the file,
        // avoids reading too early.
        return sandbox.read("agent/argv.txt").find(std::string("in_reply_to to \"") + kEvent2) != std::string::npos;
      },
      std::chrono::seconds(20)))
      << sandbox.read("agent/argv.txt");
  const std::string argv = sandbox.read("agent/argv.txt");
  // Eight characters are the seven of "--print" and the newline the script adds after an argument.
  EXPECT_EQ(argv.substr(0, 8), "--print\n");
  // The title appears in the list entry and not in the events, so this also shows that the prompt
  // draws on the joined rooms list.
  EXPECT_NE(argv.find("Quillmesh wake with a question in room \"Design review\" (room id " + std::string(kRoom) + ")"),
            std::string::npos)
      << argv;
  EXPECT_NE(argv.find(std::string("in_reply_to to \"") + kEvent2 + "\""), std::string::npos);
  // The wake's record reached the ledger, so the cursor moved on.
  const auto ledger = nlohmann::json::parse(sandbox.read("state/wake-runs.json"));
  ASSERT_EQ(ledger["records"].size(), 1u);
  EXPECT_EQ(ledger["records"][0]["event_id"], kEvent2);
  // The script may have exited by now, but the record keeps the state written at launch until a
  // tick reaps the child.
  EXPECT_EQ(ledger["records"][0]["outcome"]["state"], "running");
  EXPECT_EQ(ledger["records"][0]["trigger"], "auto");
  EXPECT_EQ(watcher.cursors.cursors.at(kRoom), kEvent2);
  ASSERT_FALSE(receipts.empty());
  EXPECT_EQ(receipts.back().state, "sent");
  EXPECT_EQ(receipts.back().runtime_label, "claude-code");

  // The same events read again wake nothing more.
  watcher.cursors.set_cursor(kRoom, kEvent1);
  (void)run_wake_rooms_step(context, watcher, candidates, list, reader, nullptr);
  // With the cursor set back, kEvent2 counts as new again. The count stays at one, so the cursor
  // is not the sole guard against a second launch for the same event.
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/wake-runs.json"))["records"].size(), 1u);

  // The stand-in exits at once without a confirmed turn: the tick reaps it and holds it back.
  ASSERT_TRUE(qm::testing::wait_until([&] {
    // The tick runs before this lambda takes the lock, and the guard is dropped on return, so the
    // next round's tick does not meet a lock held here.
    tick_wake_activation(context);
    auto state = context.activation->lock();
    return (*state)->live_launches.empty();
  }));
  {
    // The guard lives in its own block so that the lock is free again before shutdown is called.
    auto state = context.activation->lock();
    EXPECT_EQ((*state)->pending_settlements.size(), 1u);
  }
  // Shutdown closes what is still waiting to be settled: the held-back record goes from "running"
  // to "owner_dropped", not to a state that claims the turn was done.
  shutdown_wake_activation(context);
  EXPECT_EQ(nlohmann::json::parse(sandbox.read("state/wake-runs.json"))["records"][0]["outcome"]["state"],
            "owner_dropped");
  EXPECT_NE(sandbox.read("state/logs/default/tray.log").find("component=wake AuditWritten outcome=running"),
            std::string::npos);
}

// A receipt becomes either a complete argument list or nothing; a value that does not fit makes
// the whole receipt drop out instead of being altered.
TEST_F(WakeEndToEnd, ReceiptArgumentsFollowTheReportRules) {
  // Both a participant and a runtime are given, and the participant wins: "--runtime" is absent.
  // An empty detail leaves out "--detail" as well.
  EXPECT_EQ(wake_receipt_arguments({"r1", std::string("p1"), "claude-code", "e1", "sent", std::nullopt}),
            (std::vector<std::string>{"agent", "wake", "report", "--room", "r1", "--participant", "p1", "--event", "e1",
                                      "--state", "sent"}));
  // Without a participant the runtime label identifies the reporter.
  EXPECT_EQ(wake_receipt_arguments({"r1", std::nullopt, "codex", "e1", "observed", std::string("x")}),
            (std::vector<std::string>{"agent", "wake", "report", "--room", "r1", "--runtime", "codex", "--event", "e1",
                                      "--state", "observed", "--detail", "x"}));
  // The accepted "observed" receipt above has a detail and no participant; this one has a
  // participant and no detail, and gives nothing.
  EXPECT_EQ(wake_receipt_arguments({"r1", std::string("p1"), "codex", "e1", "observed", std::nullopt}), std::nullopt);
  // A space inside an id is enough to refuse the receipt.
  EXPECT_EQ(wake_receipt_arguments({"r 1", std::nullopt, "codex", "e1", "sent", std::nullopt}), std::nullopt);
  // An id that begins with dashes could be read as an option by the command line, so it is refused
  // too.
  EXPECT_EQ(wake_receipt_arguments({"r1", std::nullopt, "codex", "--e", "sent", std::nullopt}), std::nullopt);
}

TEST_F(WakeEndToEnd, TheProcessProbeRefusesImpossiblePids) {
  // To kill(), pid 0 means the caller's own process group, so a bare signal-0 check would report
  // it as alive.
  EXPECT_FALSE(process_alive(0));
  // As a signed pid this is -1, which kill() takes as every process the caller may signal.
  EXPECT_FALSE(process_alive(0xffffffffu));
  // The test process is plainly running, yet its own pid is refused: the probe answers for other
  // processes. The parent below shows that an ordinary live pid still passes.
  EXPECT_FALSE(process_alive(static_cast<std::uint32_t>(::getpid())));
  EXPECT_TRUE(process_alive(static_cast<std::uint32_t>(::getppid())));
}

TEST_F(WakeEndToEnd, SessionStoresFindTranscripts) {
  // The transcripts are empty because the lookup goes by file name, not by content.
  sandbox.write("home/.codex/sessions/2026/12/16/rollout-2026-12-16-abc.jsonl", "");
  sandbox.write("home/.claude/projects/proj/def.jsonl", "");
  const auto stores = agent_session_stores(sandbox.home());
  EXPECT_TRUE(session_transcript_exists(stores, "codex", "abc"));
  // The id must match whole: "ab" is only the start of the "abc" that ends the rollout name.
  EXPECT_FALSE(session_transcript_exists(stores, "codex", "ab"));
  EXPECT_TRUE(session_transcript_exists(stores, "claude-code", "def"));
  // "abc" exists in the codex store alone. A runtime is looked up in its own store, so an id found
  // under another one does not count.
  EXPECT_FALSE(session_transcript_exists(stores, "claude-code", "abc"));
  // A runtime label without a store gives false instead of falling back to a store that has the
  // id.
  EXPECT_FALSE(session_transcript_exists(stores, "grok", "abc"));
  // Only a codex rollout file counts.
  sandbox.write("home/.codex/sessions/2026/12/16/notes-xyz.jsonl", "");
  // The name ends in the right id but lacks the "rollout-" start.
  EXPECT_FALSE(session_transcript_exists(stores, "codex", "xyz"));
  sandbox.write("home/.codex/sessions/2026/12/16/rollout-2026-12-16-xyz.jsonl.zst", "");
  // A compressed rollout counts as well, so a session does not vanish when its transcript is
  // packed.
  EXPECT_TRUE(session_transcript_exists(stores, "codex", "xyz"));
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// Interactive agents in real pseudo-terminals: the stand-in agent reports
// what its terminal looks like and what was typed into it.
class WakePtyChild : public qm::testing::SandboxTest {};

TEST_F(WakePtyChild, TheAgentGetsATerminalAndTypedInput) {
  ::setenv("QUILLMESH_WAKE_FORK_ROOM", "inherited-room", 1);
  WakeLaunchSpec spec;
  // A bare name, so the program has to be found through PATH.
  spec.program = "sh";
  // The script blocks in "read" until a line is typed, so the report cannot be written before the
  // input arrives. The braces send the output of the grouped commands through one redirection; "[
  // -t 0 ]" tests standard input.
  spec.args = {"-c",
               "read line; { [ -t 0 ] && echo tty; stty size; echo \"$TERM\"; echo \"room=$QUILLMESH_WAKE_FORK_ROOM\"; "
               "echo \"line=$line\"; } > report.txt"};
  spec.working_directory = sandbox.path("");
  // This pair must lose: the report below expects xterm-256color, so an interactive start sets
  // TERM over the launch's own value.
  spec.env = {{"TERM", "dumb"}};
  spec.interactive = true;
  auto outcome = spawn_wake_child(spec);
  ::unsetenv("QUILLMESH_WAKE_FORK_ROOM");
  auto* spawned = std::get_if<WakeSpawned>(&outcome);
  ASSERT_NE(spawned, nullptr);
  // The child belongs to the outcome, so this reference is good only while the outcome is in
  // scope.
  WakeChild& child = *spawned->child;
  ASSERT_TRUE(child.pid().has_value());
  // "\r" is what the Enter key sends. The terminal's input mode turns it into a newline, and that
  // is what lets "read" finish.
  ASSERT_TRUE(child.write_input("hello wake\r").has_value());
  const auto ended = child.wait();
  ASSERT_TRUE(ended.has_value()) << ended.error();
  EXPECT_EQ(*ended, std::optional<int>(0));
  // "stty size" prints rows before columns, so the terminal is 40 high and 120 wide. The empty
  // room shows that the variable set in the parent was kept from the child.
  EXPECT_EQ(sandbox.read("report.txt"), "tty\n40 120\nxterm-256color\nroom=\nline=hello wake\n");
  // The process was already reaped by wait(), so the system has no status left to give; the child
  // object must remember the exit code for later polls.
  const auto again = child.try_wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, std::optional<int>(0));
}

TEST_F(WakePtyChild, TerminateEndsTheSessionAndClosesItsInput) {
  WakeLaunchSpec spec;
  spec.program = "sleep";
  // Sixty seconds outlast the test's other steps, so an early end comes from terminate() and not
  // from the program finishing.
  spec.args = {"60"};
  spec.working_directory = sandbox.path("");
  spec.interactive = true;
  auto outcome = spawn_wake_child(spec);
  auto* spawned = std::get_if<WakeSpawned>(&outcome);
  ASSERT_NE(spawned, nullptr);
  WakeChild& child = *spawned->child;
  // Two layers: the outer value says the poll worked, the empty inner one says the process is
  // still running.
  const auto running = child.try_wait();
  ASSERT_TRUE(running.has_value());
  EXPECT_FALSE(running->has_value());
  child.terminate();
  // Input is refused as soon as terminate() returns, before anything has waited for the process.
  const auto written = child.write_input("late\r");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "the interactive session's input is closed");
  const auto ended = child.wait();
  ASSERT_TRUE(ended.has_value());
  // An interactive child killed by a signal reports 128 plus its number, as shells do: SIGKILL is
  // 9, so 137.
  EXPECT_EQ(*ended, std::optional<int>(128 + SIGKILL));
}

// An agent keeps the user's PATH: the child starts from the tray's own
// environment, a launch's pair replaces the entry of its name, and one PATH
// is left, on a terminal or not.
TEST_F(WakePtyChild, TheChildKeepsTheTraysEnvironmentWithOnePath) {
  // The first entry is recognisable and the last two keep "env" findable, so the child can still
  // run its command.
  const std::string tray_path = sandbox.path("nvm/bin") + ":/usr/bin:/bin";
  sandbox.set_env("PATH", tray_path);
  sandbox.set_env("QUILLMESH_WAKE_FORK_ROOM", "inherited-room");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string path;
    std::string room;
  };
  // In the last case PATH comes twice and the later pair must win: were "/first" kept, the child's
  // path would hold no "env" to run. The first two expect no room although the parent has one set.
  const Case cases[] = {
      {"no pairs", {}, tray_path, ""},
      {"a PATH pair", {{"PATH", "/opt/agent/bin:/usr/bin:/bin"}}, "/opt/agent/bin:/usr/bin:/bin", ""},
      {"two pairs of one name",
       {{"PATH", "/first"}, {"QUILLMESH_WAKE_FORK_ROOM", "room-9"}, {"PATH", "/usr/bin:/bin"}},
       "/usr/bin:/bin",
       "room-9"},
  };
  for (const bool interactive : {false, true}) {
    for (const auto& c : cases) {
      // A report left from the round before could let a child that wrote nothing pass.
      std::filesystem::remove(sandbox.path("env.txt"));
      WakeLaunchSpec spec;
      spec.program = "/bin/sh";
      spec.args = {"-c", "env > env.txt"};
      spec.working_directory = sandbox.path("");
      spec.env = c.env;
      spec.interactive = interactive;
      auto outcome = spawn_wake_child(spec);
      auto* spawned = std::get_if<WakeSpawned>(&outcome);
      ASSERT_NE(spawned, nullptr) << c.name;
      const auto ended = spawned->child->wait();
      ASSERT_TRUE(ended.has_value()) << c.name;
      // PATH entries are gathered in a list because a map or a single string would hide a
      // duplicate.
      std::vector<std::string> paths;
      // Starts empty, so an absent entry and an entry without a value both read as no room.
      std::string room;
      std::istringstream lines(sandbox.read("env.txt"));
      for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Five is the length of "PATH=". Matching from the start of the line keeps out names that
        // merely end in PATH.
        if (line.starts_with("PATH=")) paths.push_back(line.substr(5));
        // The name and its equals sign take 25 characters.
        if (line.starts_with("QUILLMESH_WAKE_FORK_ROOM=")) room = line.substr(25);
      }
      EXPECT_EQ(paths, std::vector<std::string>{c.path}) << c.name << " interactive=" << interactive;
      EXPECT_EQ(room, c.room) << c.name << " interactive=" << interactive;
    }
  }
}

// A plain child takes no input, and one ended by a signal has no exit code.
TEST_F(WakePtyChild, APlainChildEndedByASignal) {
  WakeLaunchSpec spec;
  spec.program = "/bin/sh";
  // "$$" is the shell's own pid, so the shell kills itself and leaves no exit code.
  spec.args = {"-c", "kill -KILL $$"};
  spec.working_directory = sandbox.path("");
  auto outcome = spawn_wake_child(spec);
  auto* spawned = std::get_if<WakeSpawned>(&outcome);
  ASSERT_NE(spawned, nullptr);
  WakeChild& child = *spawned->child;
  const auto written = child.write_input("x");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "this wake child does not accept input");
  ASSERT_TRUE(qm::testing::wait_until([&] {
    const auto polled = child.try_wait();
    return polled && polled->has_value();
  }));
  // A poll cannot answer with an empty value here, since that means still running, so a signal end
  // is given as -1. wait() has no such clash and returns the empty value.
  EXPECT_EQ(*child.try_wait(), std::optional<int>(-1));
  const auto waited = child.wait();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(*waited, std::nullopt);
}

// A terminal agent that started but whose start could not be finished is
// killed with its process group and reaped: no process and no zombie stay.
TEST_F(WakePtyChild, AnAbandonedStartIsKilledAndReaped) {
  // The child gets its own process group so that killing the group cannot reach the test itself.
  const std::optional<pid_t> started = start_process(ProcessSpec{.program = "/bin/sleep",
                                                                 .args = {"60"},
                                                                 .capture_stdout = false,
                                                                 .capture_stderr = false,
                                                                 .new_process_group = true});
  ASSERT_TRUE(started.has_value());
  const pid_t pid = *started;
  // The group may not be in place at the instant the pid is known, and ending the child through
  // its group needs it there.
  ASSERT_TRUE(qm::testing::wait_until([&] { return ::getpgid(pid) == pid; }));
  end_started_terminal_child(pid);
  int status = 0;
  // Cleared so that the ECHILD checked below can only come from this waitpid call.
  errno = 0;
  // The three answers differ: 0 would mean still running, the pid itself a zombie left to collect,
  // and -1 with ECHILD that it has already been reaped.
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(::kill(pid, 0), -1);
}

// Both kinds of start must report the missing program as its own outcome, not as a child that
// exits at once with an error.
TEST_F(WakePtyChild, AMissingProgramStartsNothing) {
  for (const bool interactive : {true, false}) {
    WakeLaunchSpec spec;
    // The slash makes this a path instead of a name to look up in PATH.
    spec.program = "bin/no-such-agent";
    spec.working_directory = sandbox.path("");
    spec.interactive = interactive;
    EXPECT_TRUE(std::holds_alternative<WakeProgramMissing>(spawn_wake_child(spec))) << interactive;
  }
}

}  // namespace
}  // namespace qm::tray::wake
