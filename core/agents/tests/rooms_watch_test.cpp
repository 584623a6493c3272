/*
 * Runs the room watcher against a scripted service held in memory, so a round needs no network and
 * no real pause. A test queues batches or errors in the fixture's replies, calls rooms_watch_loop,
 * and then compares the recorded calls, sleeps, output and cursor file with exact expected text.
 * The hook tests start real shell commands, because exit statuses, environment and signals to a
 * process group show only on live processes. The setting parsers and the room id check are tested
 * directly, as plain values in and out.
 */
#include "core/agents/rooms_watch.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>

#include "core/auth/oauth_session.hpp"
#include "core/base/process/program_lookup.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::rooms {
namespace {

using std::chrono::milliseconds;

// Builds the JSON by plain concatenation without escaping, so the arguments must not hold quotes
// or backslashes. An empty runtime leaves target_runtime out of the payload altogether; the
// watcher is then expected to print it as an empty string.
std::string question(std::string_view id, std::string_view runtime = "", std::string_view type = "question") {
  std::string payload = runtime.empty() ? "{}" : "{\"target_runtime\":\"" + std::string(runtime) + "\"}";
  return "{\"id\":\"" + std::string(id) + "\",\"type\":\"" + std::string(type) +
         "\",\"roomId\":\"r1\",\"workspaceId\":\"w1\",\"addressedToViewer\":true,\"payload\":" + payload + "}";
}

// The comma goes before every element but the first, so an empty list gives {"events":[]}, the
// same text the fixture answers once its replies run out.
std::string batch(std::initializer_list<std::string> events) {
  std::string out = "{\"events\":[";
  bool first = true;
  for (const auto& e : events) {
    if (!first) out += ",";
    out += e;
    first = false;
  }
  return out + "]}";
}

// Holds owned strings because the service callback receives views, which need not outlive the call
// that is being recorded.
struct Call {
  std::string tool;
  std::string arguments;
  std::uint64_t limit = 0;
};

// The watcher with a scripted service, its output and its pauses recorded.
class RoomsWatchRound : public testing::SandboxTest {
 protected:
  // The callbacks capture the fixture and append to its members, so a test can queue more replies
  // or clear the output between rounds without setting the services up again.
  void SetUp() override {
    services.call_tool = [this](std::string_view tool, std::string_view arguments,
                                std::uint64_t limit) -> mcp::McpResult<std::string> {
      calls.push_back({std::string(tool), std::string(arguments), limit});
      // An empty queue answers with an empty batch, which ends a --once drain. Tests therefore
      // queue only the batches that carry events, and expect one more call than they queued.
      if (replies.empty()) return std::string(R"({"events":[]})");
      // The reply is moved out before pop_front, which destroys the element the reference points
      // to.
      auto reply = std::move(replies.front());
      replies.pop_front();
      return reply;
    };
    services.sleep = [this](milliseconds span) { sleeps.push_back(span); };
    services.write_out = [this](std::string_view text) { out += text; };
    services.write_err = [this](std::string_view text) { err += text; };
    services.workspace_state_dir = sandbox.path("ws");
  }

  // Takes the path from the code under test, so the checks for an absent cursor look where it
  // would really be written. Tests that read the cursor spell the path out and so pin its layout.
  std::string cursor_file(std::string_view room) const { return room_watch_cursor_path(sandbox.path("ws"), room); }

  RoomsWatchServices services;
  std::deque<mcp::McpResult<std::string>> replies;
  std::vector<Call> calls;
  std::vector<milliseconds> sleeps;
  std::string out;
  std::string err;
};

// Drains two batches and an empty one. In the first, q0 is dropped because a1 answers it, the
// second q1 is a duplicate, and n1 is not addressed to the viewer, which leaves q1 and q2. The
// cursor goes to q2, then q3, and each call sends the one reached before it.
TEST_F(RoomsWatchRound, OnceDrainsFromTheMovingCursorAndSavesIt) {
  replies.push_back(
      batch({question("q0"), R"({"id":"a1","type":"answer","addressedToViewer":true,"payload":{"in_reply_to":"q0"}})",
             question("q1", "claude"), question("q1", "claude"),
             R"({"id":"n1","type":"question","addressedToViewer":false})", question("q2")}));
  replies.push_back(batch({question("q3", "", "task_delegated")}));
  RoomsWatchOptions options{.once = true, .json = true};
  const auto result = rooms_watch_loop("r1", options, services);
  EXPECT_EQ(result.kind, WatchRoundKind::done);
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_EQ(calls[0].tool, "quillmesh_wait_for_room_events");
  EXPECT_EQ(calls[0].arguments, R"({"room_id": "r1", "timeout_s": 0.0})");
  // The call limit stays at 60 seconds although the service is asked to wait 0.0 seconds.
  EXPECT_EQ(calls[0].limit, 60U);
  EXPECT_EQ(calls[1].arguments, R"({"room_id": "r1", "timeout_s": 0.0, "after_event_id": "q2"})");
  EXPECT_EQ(calls[2].arguments, R"({"room_id": "r1", "timeout_s": 0.0, "after_event_id": "q3"})");
  EXPECT_EQ(out,
            R"({"room_id":"r1","event_id":"q1","event_type":"question","target_runtime":"claude","workspace_id":"w1"})"
            "\n"
            R"({"room_id":"r1","event_id":"q2","event_type":"question","target_runtime":"","workspace_id":"w1"})"
            "\n"
            R"({"room_id":"r1","event_id":"q3","event_type":"task_delegated","target_runtime":"","workspace_id":"w1"})"
            "\n");
  EXPECT_EQ(sandbox.read("ws/rooms/watch/r1.cursor"), "q3\n");
  // The mask keeps only the permission bits for owner, group and others, so an inherited
  // set-group-id bit cannot fail the check. The directory must be 0700.
  EXPECT_EQ(std::filesystem::status(sandbox.path("ws/rooms/watch")).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  EXPECT_EQ(err, "");
}

// A service that ignores the cursor would keep --once running forever. The second call brings only
// the q1 already seen, so the drain ends there with three replies still queued.
TEST_F(RoomsWatchRound, OnceStopsWhenTheServiceRepeatsAnEvent) {
  for (int i = 0; i < 5; ++i) replies.push_back(batch({question("q1")}));
  RoomsWatchOptions options{.json = true};
  options.once = true;
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  EXPECT_EQ(calls.size(), 2U);
}

TEST_F(RoomsWatchRound, FiltersMoveTheCursorWithoutOutputAndResumeAfterCrLf) {
  // The carriage return must be stripped with the newline, or it would travel to the service as
  // part of after_event_id.
  sandbox.write("ws/rooms/watch/r1.cursor", "e42\r\n");
  replies.push_back(batch({question("q1", "codex"), question("q2", "claude", "task_delegated"), question("q3")}));
  // Listed types match as whole words: "task" does not let "task_delegated" through. An event
  // without a runtime passes the runtime filter.
  RoomsWatchOptions options{.runtime_filter = "claude", .event_types = "question,task", .json = true};
  // The configured wait applies to a continuous pass; the --once calls send 0.0 instead, so that
  // they do not wait for new events.
  services.settings.wait_timeout_s = 2.5;
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  ASSERT_EQ(calls.size(), 1U);  // continuous: one pass
  EXPECT_EQ(calls[0].arguments, R"({"room_id": "r1", "timeout_s": 2.5, "after_event_id": "e42"})");
  // q1 is for another runtime, q2's type is not listed: only q3 (no runtime) is printed.
  EXPECT_EQ(out, R"({"room_id":"r1","event_id":"q3","event_type":"question","target_runtime":"","workspace_id":"w1"})"
                 "\n");
  EXPECT_EQ(sandbox.read("ws/rooms/watch/r1.cursor"), "q3\n");
}

// The same failed wait has three outcomes: a continuous pass warns, sleeps and reports done so
// that the caller can go on; --once reports failed, since events may be left undrained; a session
// for another environment is fatal in either sense of retrying, and its message comes back in the
// result.
TEST_F(RoomsWatchRound, FailedWaits) {
  mcp::McpError plain;
  plain.message = "error: boom\n";
  replies.push_back(std::unexpected(plain));
  RoomsWatchOptions options{.json = true};
  services.settings.rearm_sleep_s = 0.25;
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  EXPECT_EQ(err, "  warn rooms watch: wait failed for room r1; re-arming.\n");
  EXPECT_EQ(sleeps, (std::vector<milliseconds>{milliseconds(250)}));

  // The recorded text accumulates over rounds, so it is cleared before the next exact comparison.
  err.clear();
  replies.push_back(std::unexpected(plain));
  options.once = true;
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::failed);
  EXPECT_EQ(err, "error: rooms watch --once: wait failed for room r1 (pending events not drained).\n");

  mcp::McpError wrong = plain;
  // Only the credential state differs from the plain error; the message text is the same, so the
  // state alone decides between failed and fatal.
  wrong.credential = SessionCredentialState::wrong_env("prod");
  replies.push_back(std::unexpected(wrong));
  const auto fatal = rooms_watch_loop("r1", options, services);
  EXPECT_EQ(fatal.kind, WatchRoundKind::fatal);
  EXPECT_EQ(fatal.message, "OAuth session belongs to a different environment; run 'quillmesh env use prod'.");
  EXPECT_FALSE(std::filesystem::exists(cursor_file("r1")));
}

// A dry run must leave no trace: the hook is announced but the cursor is not saved, so a later
// real run still gets the event. With quiet set, even the announcement is dropped.
TEST_F(RoomsWatchRound, DryRunAnnouncesTheHookAndKeepsTheCursor) {
  replies.push_back(batch({question("q1")}));
  services.settings.dry_run = true;
  RoomsWatchOptions options{.on_event = "touch should-not-exist"};
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  EXPECT_EQ(out, "  [dry-run] would run --on-event for event q1 (question) in room r1\n");
  EXPECT_FALSE(std::filesystem::exists(cursor_file("r1")));
  out.clear();
  services.settings.quiet = true;
  replies.push_back(batch({question("q1")}));
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  EXPECT_EQ(out, "");
}

TEST(RoomsWatchSettings, WaitTimesAndLimits) {
  struct Case {
    std::optional<std::string> text;
    std::string sent;
    std::uint64_t limit;
  };
  // The limit is the wait plus 20 seconds, but at least 60: 100 gives 120, while 5 would give 25
  // and is raised to 60. Text that is not a finite plain decimal falls back to 20, including a
  // leading space and hexadecimal, which strtod would take. One decimal is sent, so 2.25, an exact
  // tie in binary, becomes 2.2. A negative wait is passed on as it is.
  const std::vector<Case> cases = {
      {std::nullopt, "20.0", 60}, {"5", "5.0", 60},     {"100", "100.0", 120}, {"abc", "20.0", 60},
      {"-3", "-3.0", 60},         {"2.25", "2.2", 60},  {"inf", "20.0", 60},   {"nan", "20.0", 60},
      {" 5", "20.0", 60},         {"0x10", "20.0", 60}, {"1e2", "100.0", 120}, {"", "20.0", 60},
  };
  for (const auto& c : cases) {
    const double t = decimal_setting(c.text, 20);
    EXPECT_EQ(wait_arguments("r", t, ""), "{\"room_id\": \"r\", \"timeout_s\": " + c.sent + "}")
        << c.text.value_or("-");
    EXPECT_EQ(wait_call_limit(t), c.limit) << c.text.value_or("-");
  }
  // Converting 1e300 straight to a 64-bit integer would be undefined, so the wait has to be capped
  // first; the bound is ten years of 365 days plus the 20 seconds.
  EXPECT_LE(wait_call_limit(1e300), 10ULL * 365 * 86400 + 20);

  // Only digits are accepted, and everything else gives the default of 30. Zero is kept as a value
  // of its own. The largest 64-bit number still parses, and one more falls back to 30 instead of
  // wrapping round to 0.
  EXPECT_EQ(hook_timeout_setting(std::nullopt), 30U);
  EXPECT_EQ(hook_timeout_setting("+5"), 30U);
  EXPECT_EQ(hook_timeout_setting("5s"), 30U);
  EXPECT_EQ(hook_timeout_setting(""), 30U);
  EXPECT_EQ(hook_timeout_setting("0"), 0U);
  EXPECT_EQ(hook_timeout_setting("007"), 7U);
  EXPECT_EQ(hook_timeout_setting("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(hook_timeout_setting("18446744073709551616"), 30U);

  // An id has 1 to 128 characters. It becomes part of the cursor's file name, so a slash would
  // lead to another directory.
  EXPECT_TRUE(is_room_id_form(std::string(128, 'a')));
  EXPECT_FALSE(is_room_id_form(std::string(129, 'a')));
  EXPECT_FALSE(is_room_id_form("a/b"));
  EXPECT_FALSE(is_room_id_form("a:b"));
  EXPECT_FALSE(is_room_id_form(""));
}

// Whether the process `pid` is gone (or only a zombie nobody reaped yet).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The program name stands in parentheses and may itself contain spaces or a closing parenthesis,
  // so the last one is searched for. In "123 (sleep) Z 1" the state letter is two characters after
  // it.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

class RoomsWatchHook : public RoomsWatchRound {
 protected:
  RoomEventView view() const {
    RoomEventView v;
    v.event_id = "e1";
    v.event_type = "question";
    v.room_id = "r1";
    v.workspace_id = "w1";
    v.target_runtime = "claude";
    return v;
  }
};

TEST_F(RoomsWatchHook, EnvironmentAndStatusAndTheCursorStillMoves) {
  const std::string file = sandbox.path("env.txt");
  // A value inherited from the watcher's own environment must be replaced by that of the event, so
  // the hook has to see q1 here and not "stale".
  sandbox.set_env("QM_EVENT_ID", "stale");
  replies.push_back(batch({question("q1", "claude")}));
  RoomsWatchOptions options{.on_event =
                                "printf '%s|%s|%s|%s|%s' \"$QM_ROOM_ID\" \"$QM_EVENT_ID\" \"$QM_EVENT_TYPE\" "
                                "\"$QM_TARGET_RUNTIME\" \"$QM_WORKSPACE_ID\" > '" +
                                file + "'; exit 3"};
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  EXPECT_EQ(sandbox.read("env.txt"), "r1|q1|question|claude|w1");
  EXPECT_EQ(err, "  warn rooms watch: --on-event exited 3 for event q1 (continuing).\n");
  EXPECT_EQ(sandbox.read("ws/rooms/watch/r1.cursor"), "q1\n");
  // A hook ended by a signal reports 128 plus the signal number, as shells do, here 137.
  EXPECT_EQ(run_hook("kill -9 $$", view(), 0), 128 + 9);
}

// A hook that outlives its limit, and a process it started: both must end.
// The process would sleep far longer than the test may run, so its end shows
// that the group was signalled, and the hook's return that nothing waited for it.
void expect_time_limit_kills_the_group(testing::Sandbox& sandbox) {
  const std::string pid_file = sandbox.path("child.pid");
  // The shell writes the child's pid and then waits, so both processes are alive when the limit
  // strikes. Signalling the shell alone would leave the sleep running.
  const std::string command = "sleep 3600 & echo $! > '" + pid_file + "'; wait";
  RoomEventView view;
  view.event_id = "e1";
  // 124 is the status the timeout program gives for an expired limit; the built-in limit has to
  // return the same, since callers see no difference.
  EXPECT_EQ(run_hook(command, view, 1), 124);
  const std::string text = sandbox.read("child.pid");
  ASSERT_FALSE(text.empty());
  const pid_t child = static_cast<pid_t>(std::stol(text));
  // The signal takes effect after run_hook may have returned, so the end is polled for. A minute
  // is ample and still far below the 3600 seconds the child would sleep.
  EXPECT_TRUE(testing::wait_until([&] { return process_gone(child); }, milliseconds(60000))) << child;
}

TEST_F(RoomsWatchHook, TimeLimitThroughTimeoutSignalsTheWholeGroup) {
  if (!find_program_on_path("timeout")) GTEST_SKIP() << "no timeout program";
  expect_time_limit_kills_the_group(sandbox);
}

TEST_F(RoomsWatchHook, TimeLimitOfOurOwnSignalsTheWholeGroup) {
  // A PATH with only `sh` and `sleep`, so that no `timeout` is found.
  const std::string bin = sandbox.path("bin");
  std::filesystem::create_directories(bin);
  for (const char* name : {"sh", "sleep"}) {
    const auto found = find_program_on_path(name);
    ASSERT_TRUE(found);
    // The programs are looked up while the old PATH is still set; PATH is switched only after the
    // loop, or the lookups would search the unfinished directory.
    std::filesystem::create_symlink(std::filesystem::canonical(*found), bin + "/" + name);
  }
  sandbox.set_env("PATH", bin);
  expect_time_limit_kills_the_group(sandbox);

  // A hook that ignores SIGTERM is killed two seconds later.
  RoomEventView v = view();
  // An ignored signal stays ignored in the programs a shell starts, so SIGTERM ends neither the
  // shell nor its sleep. The status is then 137, not 124.
  EXPECT_EQ(run_hook("trap '' TERM; sleep 30", v, 1), 128 + SIGKILL);
  services.settings.hook_timeout_s = 1;
  replies.push_back(batch({question("q9")}));
  RoomsWatchOptions options{.on_event = "sleep 30"};
  EXPECT_EQ(rooms_watch_loop("r1", options, services).kind, WatchRoundKind::done);
  EXPECT_EQ(err, "  warn rooms watch: --on-event timed out (>1s) for event q9 (killed, continuing).\n");
  EXPECT_EQ(sandbox.read("ws/rooms/watch/r1.cursor"), "q9\n");
}

}  // namespace
}  // namespace qm::rooms
