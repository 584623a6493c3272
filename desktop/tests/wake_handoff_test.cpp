// Opening a room's session in a terminal: resume, fork or fresh start, the
// take-over of background wakes, the session hold and fork record and their
// rollback when no terminal starts, and the hand-off prompt.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/wake_forks.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/fork_launch.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/session_handoff.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using Kind = RoomSessionRequest::Kind;
using testing::Recorder;

// Real ledgers in a sandbox, with a fake terminal starter and fake wake operations. bind() and
// marker() write what the code under test reads, and launches shows which command it chose.
class WakeHandoff : public qm::testing::SandboxTest {
 protected:
  WakeHandoff() {
    std::filesystem::create_directories(repo);
    sandbox.write("state/machine-id", "0123456789abcdef0123456789abcdef\n");
  }
  // Adds to the bindings made so far and saves the whole ledger. The transcript is registered too,
  // so that the session exists as far as the context can tell. A higher updated value makes the
  // binding newer.
  void bind(const std::string& runtime, const std::string& session, std::uint64_t updated = 100,
            std::optional<std::string> machine = std::nullopt) {
    RoomSessionBinding b;
    b.room_id = "room-1";
    b.runtime_label = runtime;
    b.last_interaction_session_id = session;
    b.working_directory = repo;
    b.machine_id = std::move(machine);
    b.updated_at = updated;
    bindings.bindings.push_back(b);
    ASSERT_TRUE(save_room_session_ledger(state("room-sessions.json"), bindings));
    recorder->transcripts.emplace_back(runtime, session);
  }
  // One time fills both timestamps. A submitted count above the completed one stands for a turn
  // still under way.
  void marker(const std::string& runtime, const std::string& session, std::uint64_t last_used,
              std::optional<std::uint32_t> pid, std::uint64_t submitted = 0, std::uint64_t completed = 0) {
    live.markers.push_back({session, runtime, pid, last_used, last_used, submitted, completed});
    ASSERT_TRUE(save_live_session_ledger(state("live-sessions.json"), live));
  }
  std::string state(const std::string& name) const { return sandbox.state_dir() + "/" + name; }
  // The starter notes the request before it decides to fail, so launches also holds attempts that
  // found no terminal.
  std::expected<OpenedTerminalSession, TerminalSessionError> open(RoomSessionRequest request,
                                                                  std::optional<SessionPresenceSummary> presence = {}) {
    return open_room_session_in_terminal(
        context, "room-1", "Room One", request, presence,
        [this](const TerminalLaunchRequest& r) -> std::expected<void, TerminalLaunchError> {
          launches.push_back(r);
          if (terminal_missing) {
            return std::unexpected(
                TerminalLaunchError{TerminalLaunchError::Kind::not_found, "No such file or directory"});
          }
          return {};
        });
  }
  // Program and arguments as one list. at() throws if that launch never happened, instead of
  // reading past the end.
  std::vector<std::string> command(std::size_t i = 0) const {
    std::vector<std::string> out{launches.at(i).program};
    out.insert(out.end(), launches.at(i).args.begin(), launches.at(i).args.end());
    return out;
  }

  std::string repo = sandbox.path("repo");
  // Declared ahead of context, whose initializer uses it; members are built in the order they are
  // declared.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  WakeRuntimeContext context = testing::fake_context(recorder, sandbox.state_dir(), sandbox.home());
  RoomSessionLedger bindings;
  // What the test itself wrote. Changes made by the code under test go to the file and do not show
  // here.
  LiveSessionLedger live;
  std::vector<TerminalLaunchRequest> launches;
  bool terminal_missing = false;
};

TEST_F(WakeHandoff, ASecondOpenWhileOneIsUnderWayTouchesNothing) {
  bind("codex", "s1");
  // Plays the part of another open in progress.
  context.terminal_opening->store(true);
  EXPECT_EQ(open({Kind::open, ""}).error(), TerminalSessionError::AlreadyOpening);
  EXPECT_TRUE(launches.empty());
  // bind() does not write this ledger, so its absence shows that the refused open placed no hold.
  EXPECT_FALSE(std::filesystem::exists(state("live-sessions.json")));
  EXPECT_TRUE(context.terminal_opening->load());  // the flag stays with the open that set it
}

TEST_F(WakeHandoff, RuntimeChecksAndTheFreshFallback) {
  sandbox.write(
      "state/runtimes.json",
      R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":"claude","enabled":false}]})");
  // Registered but disabled, and the next one not registered at all: both get the same error.
  EXPECT_EQ(open({Kind::resume, "claude-code"}).error(), TerminalSessionError::RuntimeNotInteractive);
  EXPECT_EQ(open({Kind::resume, "cursor"}).error(), TerminalSessionError::RuntimeNotInteractive);
  // An unregistered known runtime may start; no binding gives a fresh session.
  auto opened = open({Kind::start_new, "codex"});
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->resumed);
  ASSERT_EQ(launches.size(), 1U);
  const auto fresh = command();
  EXPECT_EQ(std::vector<std::string>(fresh.begin(), fresh.begin() + 3),
            (std::vector<std::string>{"codex", "--sandbox", "workspace-write"}));
  // Three fixed arguments plus the prompt, which must not be split at its spaces.
  EXPECT_EQ(fresh.size(), 4U);  // the prompt is one argument
  sandbox.write(
      "state/runtimes.json",
      R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":"claude","enabled":false},)"
      R"({"runtime_label":"codex","launch_command_template":"codex","enabled":false}]})");
  // Kind::open names no runtime and leaves the choice to the code, which finds both of the
  // registered ones disabled.
  EXPECT_EQ(open({Kind::open, ""}).error(), TerminalSessionError::NoInteractiveRuntime);
  // The flag is released on the error paths as well; left set, it would turn away later opens.
  EXPECT_FALSE(context.terminal_opening->load());
}

TEST_F(WakeHandoff, TheNewestLocalBindingIsResumedWithAHold) {
  bind("codex", "old", 100);
  bind("codex", "newer", 300);
  // The newest of the three, but bound to another machine, so it is passed over and "newer" at 300
  // wins. Bindings without a machine count as local.
  bind("codex", "elsewhere", 900, "ffffffffffffffffffffffffffffffff");
  auto opened = open({Kind::open, ""});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->resumed);
  EXPECT_FALSE(opened->forked);
  EXPECT_EQ(command(), (std::vector<std::string>{"codex", "-c", "disable_paste_burst=true", "--sandbox",
                                                 "workspace-write", "resume", "newer"}));
  EXPECT_EQ(launches[0].working_directory, repo);
  const auto doc = qm::testing::read_with_independent_parser("json", state("live-sessions.json"));
  ASSERT_EQ(doc["markers"].size(), 1U);
  EXPECT_EQ(doc["markers"][0]["session_id"], "newer");
  // The hold is placed before the agent's process is known, so it carries no pid.
  EXPECT_TRUE(!doc["markers"][0].contains("pid") || doc["markers"][0]["pid"].is_null());
  EXPECT_EQ(doc["markers"][0]["last_used_at"], recorder->now);
  // Start new never resumes.
  ASSERT_TRUE(open({Kind::start_new, "codex"}));
  // rfind with position 0 matches at the start alone, so this checks that the last argument begins
  // with the hand-off prompt.
  EXPECT_EQ(command(1).back().rfind("Quillmesh session handoff for room \"Room One\" (room id room-1).", 0), 0U);
}

// Resuming a session that is still in use would put two agents on one transcript, so such a
// session is forked instead.
TEST_F(WakeHandoff, ARecentlyUsedSessionIsForkedAndAnOlderOneResumed) {
  struct Case {
    std::uint64_t age;
    bool alive;
    bool forked;
  };
  // The limit is inclusive: at 1800 the session is forked, at 1801 resumed. At 10 it is recent,
  // but process 77 is gone, so it is resumed as well.
  for (const Case c : {Case{1800, true, true}, Case{1801, true, false}, Case{10, false, false}}) {
    // bind() and marker() append, so the ledgers, fork file and launches must be emptied or the
    // last round's entries would steer this one.
    live.markers.clear();
    bindings.bindings.clear();
    std::filesystem::remove(state("wake-forks.json"));
    launches.clear();
    recorder->alive_pids = c.alive ? std::vector<std::uint32_t>{77} : std::vector<std::uint32_t>{};
    bind("claude-code", "s1");
    marker("claude-code", "s1", recorder->now - c.age, 77);
    auto opened = open({Kind::resume, "claude-code"});
    ASSERT_TRUE(opened) << c.age;
    EXPECT_EQ(opened->forked, c.forked) << c.age;
    const auto argv = command();
    if (c.forked) {
      // The claude fork gets its id on the command line, so it is known before the agent runs and
      // can be recorded at once.
      const std::string new_id = argv.back();
      EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end() - 1),
                (std::vector<std::string>{"claude", "--allowedTools", "mcp__quill-mesh", "--resume", "s1",
                                          "--fork-session", "--session-id"}));
      const auto forks = load_wake_fork_ledger(state("wake-forks.json"));
      ASSERT_EQ(forks.records.size(), 1U);
      EXPECT_EQ(forks.records[0].fork_session_id, new_id);
      EXPECT_EQ(forks.records[0].parent_session_id, "s1");
      // The hold lies on the fork's new id, not on the parent "s1".
      EXPECT_NE(find_live_session_marker(load_live_session_ledger(state("live-sessions.json")), new_id, "claude-code"),
                nullptr);
    } else {
      EXPECT_EQ(command().back(), "s1");
      EXPECT_FALSE(std::filesystem::exists(state("wake-forks.json")));
    }
  }
}

TEST_F(WakeHandoff, AnUnfinishedTurnBlocksAClaudeForkButNotACodexOne) {
  bind("claude-code", "c1");
  // Three turns submitted and two completed leave one open.
  marker("claude-code", "c1", recorder->now, std::nullopt, 3, 2);
  EXPECT_EQ(open({Kind::resume, "claude-code"}).error(), TerminalSessionError::UnfinishedTurn);
  bind("codex", "x1");
  marker("codex", "x1", recorder->now, std::nullopt, 3, 2);
  // Read after marker() has saved, so that a difference later can only come from the open.
  const std::string before = sandbox.read("state/live-sessions.json");
  auto opened = open({Kind::resume, "codex"});
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->forked);
  // Codex is given the parent's id and no id for the fork. The environment pairs below carry the
  // correlation, parent and room instead.
  EXPECT_EQ(command().back(), "x1");
  EXPECT_EQ(command()[command().size() - 2], "fork");
  ASSERT_EQ(launches[0].env.size(), 3U);
  EXPECT_EQ(launches[0].env[0].first, kForkCorrelationVariable);
  EXPECT_EQ(launches[0].env[1], (std::pair<std::string, std::string>{std::string(kForkParentVariable), "x1"}));
  EXPECT_EQ(launches[0].env[2], (std::pair<std::string, std::string>{std::string(kForkRoomVariable), "room-1"}));
  EXPECT_EQ(sandbox.read("state/live-sessions.json"), before);  // codex forks place no hold
}

TEST_F(WakeHandoff, ABackgroundWakeOfTheSessionIsTakenOverAndResumed) {
  bind("codex", "s1");
  marker("codex", "s1", recorder->now, std::nullopt);
  {
    // The guard is confined to this block; the open below has to reach the same activation state.
    auto state_guard = context.activation->lock();
    WakeForkLaunch spec;
    spec.command = {"codex"};
    spec.agent_session = "s1";
    ASSERT_TRUE(
        launch_wake_fork(context, **state_guard, testing::candidate("e1", "codex"), std::move(spec), recorder->now));
  }
  auto opened = open({Kind::open, ""});
  ASSERT_TRUE(opened);
  // The background child held the session, so once it is ended the session can be resumed itself
  // and needs no fork.
  EXPECT_FALSE(opened->forked);
  EXPECT_EQ(recorder->children.back()->terminated, 1);
  auto state_guard = context.activation->lock();
  EXPECT_TRUE((*state_guard)->live_launches.empty());
  const auto* record = find_run_record(**state_guard, testing::candidate("e1", "codex"));
  ASSERT_NE(record, nullptr);
  // The record stays in the ledger as yielded, which tells a wake that gave way from one that
  // failed.
  EXPECT_EQ(record->outcome.state, WakeRunState::yielded);
}

TEST_F(WakeHandoff, NoTerminalRollsTheHoldAndForkRecordBack) {
  bind("claude-code", "s1");
  marker("codex", "other", 5, 9);
  // Used 10 before now, which is recent enough to take the fork path first.
  marker("claude-code", "s1", recorder->now - 10, std::nullopt);
  WakeForkLedger earlier;
  // An unrelated record that the rollback must leave: undoing means removing the new entry, not
  // the ledger.
  earlier.records.push_back({"f0", "p0", "room-9", "codex", std::nullopt, 1, std::nullopt});
  ASSERT_TRUE(save_wake_fork_ledger(state("wake-forks.json"), earlier));
  terminal_missing = true;
  EXPECT_EQ(open({Kind::resume, "claude-code"}).error(), TerminalSessionError::TerminalMissing);
  EXPECT_EQ(load_wake_fork_ledger(state("wake-forks.json")).records, earlier.records);
  EXPECT_EQ(load_live_session_ledger(state("live-sessions.json")).markers, live.markers);
  // Resuming: the earlier marker of the session comes back at the end.
  live.markers = {live.markers[1], live.markers[0]};
  ASSERT_TRUE(save_live_session_ledger(state("live-sessions.json"), live));
  // The marker is now 5,010 old, past the 1800 limit, so this open takes the resume path.
  recorder->now += 5000;
  EXPECT_EQ(open({Kind::resume, "claude-code"}).error(), TerminalSessionError::TerminalMissing);
  const auto after = load_live_session_ledger(state("live-sessions.json")).markers;
  ASSERT_EQ(after.size(), 2U);
  // The session's marker was first in the file and "other" second. The hold took its place, and
  // the rollback put it back at the end with its old values, so the order changed but the content
  // did not.
  EXPECT_EQ(after[0].session_id, "other");
  EXPECT_EQ(after[1], live.markers[0]);
}

TEST(WakeHandoffPrompt, PresenceSentencesAndAges) {
  const std::uint64_t now = 1'000'000;
  SessionPresenceSummary p{"laptop", "tool", "main", "abc123", 0, now, true};
  // Ages round down: 7199 seconds are 119 minutes, 7200 switch to 2 hours, and 172799 are still 47
  // hours. Minutes run up to two hours, and hours up to two days.
  const std::vector<std::pair<std::uint64_t, std::string>> ages{{59, "less than 1 min ago"}, {60, "1 min ago"},
                                                                {7199, "119 min ago"},       {7200, "2 h ago"},
                                                                {172799, "47 h ago"},        {172800, "2 days ago"}};
  for (const auto& [age, text] : ages) {
    // Only the activity age moves; updated_at stays at now, so the session counts as live
    // throughout.
    p.last_activity_at = now - age;
    const std::string prompt = handoff_prompt("room-1", "", p, now);
    EXPECT_NE(prompt.find(" Live session now: laptop, tool @ main (abc123), " + text + "."), std::string::npos)
        << prompt;
  }
  const std::string base = handoff_prompt("room-1", "", std::nullopt, now);
  EXPECT_EQ(base.rfind("Quillmesh session handoff for room room-1. The human opened", 0), 0U);
  // Without a presence the prompt has no session sentence and still ends on the transcript rule.
  EXPECT_TRUE(base.ends_with(" Never post raw transcripts.")) << base;

  p.last_activity_at = now;
  EXPECT_NE(handoff_prompt("r", "", p, now)
                .find(" Check out that branch before you act and coordinate through the room; "
                      "that session is still running on laptop, and its transcript is not "
                      "available here."),
            std::string::npos);
  // 45 minutes are 2700 seconds, so this is one past. Staleness goes by updated_at: the text still
  // says "less than 1 min ago" for the activity but calls the session the last one.
  p.updated_at = now - 2701;  // live, but not seen for 45 minutes
  p.repo.reset();             // a branch without a repository names no checkout
  const std::string stale = handoff_prompt("r", "", p, now);
  EXPECT_NE(stale.find(" Last live session: laptop, less than 1 min ago. Do not assume the transcript of that session "
                       "is available here."),
            std::string::npos)
      << stale;
  // The room title comes from outside, so its escape character is taken out before the prompt
  // carries it to a terminal.
  EXPECT_EQ(handoff_prompt("r", "T\x1b[31m", std::nullopt, now).find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace qm::tray::wake
