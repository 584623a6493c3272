/*
 * Checks what one hook call does with its arguments and JSON payload: the exit code, the text it
 * prints and the ledgers it leaves in the state directory. The fixture gives each test its own
 * state directory and fixed variables, sends payloads through `hook` and reads the files back with
 * another JSON library. Small tests cover the helpers for tokens, id searches and wake forks.
 * Later ones compare whole files with a golden text and with an independent rebuild, and start
 * many processes at once to see that no update is lost. Events build on the ledgers of earlier
 * events, so their order within a test matters.
 */
#include "core/agents/hook_events.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/agents/bound_rooms.hpp"
#include "core/agents/ledger_text.hpp"
#include "core/agents/live_sessions.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/json.hpp"
#include "testing/ledger_test_util.hpp"
#include "testing/sandbox.hpp"

namespace qm {
namespace {

using Args = std::vector<std::string_view>;

class HookEvents : public qm::testing::SandboxTest {
 protected:
  // A fixed machine id makes the expected bindings the same on every computer. The three fork
  // variables are cleared because a session start reads them and would record a fork if the test
  // run had inherited them.
  void SetUp() override {
    sandbox.set_env("QM_MACHINE_ID", std::string("0123456789abcdef"));
    for (const char* name :
         {"QUILLMESH_WAKE_FORK_CORRELATION", "QUILLMESH_WAKE_FORK_PARENT", "QUILLMESH_WAKE_FORK_ROOM"}) {
      sandbox.set_env(name, std::nullopt);
    }
  }
  std::string state() const { return sandbox.state_dir(); }
  std::string ledger_path(std::string_view name) const { return state() + "/" + std::string(name); }

  // The `false` says that the payload was not oversized, and 4242 is the process id that new
  // markers are expected to carry.
  HookEventResult hook(const std::string& payload, std::string_view runtime = "claude-code") {
    const Args args{"--runtime", runtime};
    return run_hook_event(args, payload, false, state(), 4242);
  }
  // Reads a ledger back with a parser that shares no code with the writer.
  nlohmann::json read_back(std::string_view name) const {
    std::ifstream in(ledger_path(name));
    // A missing ledger reads as JSON null, whose members have size 0. A test that expects records
    // then fails on its count instead of on a parse exception.
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
  }
  bool exists(std::string_view name) const { return std::filesystem::exists(ledger_path(name)); }
};

TEST(HookEventTokens, SanitizeAndClassify) {
  // The slash, the space, both bytes of the accented letter and the exclamation mark are dropped,
  // while dot, underscore and hyphen stay. Input with nothing usable gives an empty token, which
  // the hook treats as no id.
  EXPECT_EQ(sanitize_id_token("a/b c.d_e-f\xc3\xa9!"), "abc.d_e-f");
  EXPECT_EQ(sanitize_id_token("/ /"), "");

  struct Case {
    const char* tool;
    std::optional<RoomToolCallKind> kind;
  };
  // Open and join must match to the end of the name, so a further `_x` makes the call `other`.
  // Reading, listing, searching and waiting give no kind at all, as do foreign tools and a prefix
  // in capitals; such calls bind no room.
  const Case cases[] = {
      {"mcp__quill-mesh__quillmesh_open_agent_room", RoomToolCallKind::open},
      {"quillmesh_join_agent_room", RoomToolCallKind::join},
      {"quillmesh_join_agent_room_x", RoomToolCallKind::other},
      {"quillmesh_publish_room_event", RoomToolCallKind::other},
      {"quillmesh_", RoomToolCallKind::other},
      {"x_quillmesh_get_room", std::nullopt},
      {"quillmesh_list_rooms", std::nullopt},
      {"quillmesh_read_x", std::nullopt},
      {"quillmesh_search_x", std::nullopt},
      {"quillmesh_wait_for_events", std::nullopt},
      {"Bash", std::nullopt},
      {"QUILLMESH_open_agent_room", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(classify_room_tool_call(c.tool), c.kind) << c.tool;
}

TEST(HookEventSearch, RoomAndParticipantIds) {
  struct Case {
    const char* json;
    std::optional<std::string> room;
  };
  // The cases fix the order of candidates. Ids are sanitized before they count, so `r/1` becomes
  // `r1`, and `//` becomes empty and yields to `roomId`. A usable `room.id` wins over
  // `room.room_id`. Strings are searched too if they hold JSON, even after leading spaces, but
  // plain words such as `room_id r6` are not. What lies under `related_rooms` is skipped, since it
  // names other rooms than the one acted in.
  const Case cases[] = {
      {R"({"room_id":"r/1"})", "r1"},
      {R"({"room_id":"//","roomId":"r2"})", "r2"},
      {R"({"room":{"id":"r3","room_id":"x"}})", "r3"},
      // An unusable `room.id` is no candidate; the walk then meets `room_id` inside `room`.
      {R"({"room":{"id":7,"room_id":"x"}})", "x"},
      {R"({"room":{"room_id":"r4"}})", "r4"},
      {R"({"content":[{"type":"text","text":"{\"room\":{\"id\":\"r1\"}}"}]})", "r1"},
      {R"({"text":"  [{\"roomId\":\"r5\"}]"})", "r5"},
      {R"({"text":"room_id r6"})", std::nullopt},
      {R"({"related_rooms":[{"room_id":"r7"}]})", std::nullopt},
      {R"({"related_rooms":[{"room_id":"r7"}],"b":{"room_id":"r8"}})", "r8"},
      {R"([1,true,null,{"room_id":"r9"},{"room_id":"r10"}])", "r9"},
      // Six levels below the top are searched; a seventh is not.
      {R"({"a":{"b":{"c":{"d":{"e":{"f":{"room_id":"deep6"}}}}}}})", "deep6"},
      {R"({"a":{"b":{"c":{"d":{"e":{"f":{"g":{"room_id":"deep7"}}}}}}}})", std::nullopt},
      {R"(42)", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto value = json::parse(c.json);
    ASSERT_TRUE(value) << c.json;
    // The second argument is the depth the search starts at; 0 means the value itself is the top
    // level.
    EXPECT_EQ(find_room_id(*value, 0), c.room) << c.json;
  }
  // The participant id takes the same way as a room id: out of JSON inside a text item, then
  // through the sanitizer, which turns `p 1` into `p1`.
  const auto response = json::parse(R"({"content":[{"text":"{\"participant\":{\"id\":\"p 1\"}}"}]})");
  ASSERT_TRUE(response);
  EXPECT_EQ(find_participant_id(*response, 0), "p1");
  // The skip of `related_rooms` belongs to the room search alone; the participant search does go
  // into it.
  const auto related = json::parse(R"({"related_rooms":{"participant":{"id":"p2"}}})");
  ASSERT_TRUE(related);
  EXPECT_EQ(find_participant_id(*related, 0), "p2");
}

TEST_F(HookEvents, MalformedCommandLinesAreUsageErrors) {
  // In order: no arguments, a flag without its value, an empty value, a bare label, an extra
  // argument and a repeated flag.
  const std::vector<Args> bad = {
      {}, {"--runtime"}, {"--runtime", ""}, {"codex"}, {"--runtime", "a", "--json"}, {"--runtime", "a", "--runtime"}};
  for (const Args& args : bad) {
    // The payload is a valid Stop event that would create a marker, so the missing ledger checked
    // at the end shows that the arguments are judged before anything is recorded.
    const auto result = run_hook_event(args, R"({"session_id":"s","hook_event_name":"Stop"})", false, state(), 1);
    EXPECT_EQ(result.exit_code, 2);
    EXPECT_EQ(result.stderr_text, kHookEventUsage);
    EXPECT_EQ(result.stdout_text, "");
  }
  EXPECT_FALSE(exists(kLiveSessionsFileName));
}

TEST_F(HookEvents, BadInputIsQuietAndRecordsNothing) {
  // Each payload fails at a different step: no JSON, JSON that is not an object, a session id that
  // is missing, not a string, empty after sanitizing or not UTF-8, and tool events without a
  // usable tool name.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2]",
      "{}",
      R"({"session_id":5,"hook_event_name":"Stop"})",
      R"({"session_id":"/ /","hook_event_name":"Stop"})",
      "{\"session_id\":\"s\xff\",\"hook_event_name\":\"Stop\"}",
      R"({"session_id":"s"})",                                   // tool event without a tool
      R"({"session_id":"s","hook_event_name":"sessionstart"})",  // case differs: a tool event
      R"({"session_id":"s","tool_name":7})",
  };
  for (const std::string& payload : cases) {
    // Bad payloads differ from bad arguments: the exit code is 0 and nothing is printed, so the
    // agent that runs the hook is not disturbed.
    const auto result = hook(payload);
    EXPECT_EQ(result.exit_code, 0) << payload;
    EXPECT_EQ(result.stdout_text, "") << payload;
    EXPECT_EQ(result.stderr_text, "") << payload;
  }
  const Args args{"--runtime", "c"};
  // The payload itself is valid here; the oversized flag alone must make the call drop it.
  const auto oversized = run_hook_event(args, R"({"session_id":"s","hook_event_name":"Stop"})", true, state(), 1);
  EXPECT_EQ(oversized.exit_code, 0);
  EXPECT_EQ(oversized.stderr_text, "");
  EXPECT_FALSE(exists(kLiveSessionsFileName));
  EXPECT_FALSE(exists(kRoomSessionsFileName));
}

TEST_F(HookEvents, TurnsAndSessionLifecycle) {
  const std::string s = R"("session_id":"ses/1")";
  // No session start came before this Stop. The first event seen for a session creates its marker,
  // whatever the event is, and is counted at once.
  EXPECT_EQ(hook("{" + s + R"(,"hook_event_name":"Stop"})").exit_code, 0);
  auto doc = read_back(kLiveSessionsFileName);
  ASSERT_EQ(doc["markers"].size(), 1u);
  EXPECT_EQ(doc["markers"][0]["session_id"], "ses1");
  EXPECT_EQ(doc["markers"][0]["runtime_label"], "claude-code");
  EXPECT_EQ(doc["markers"][0]["pid"], 4242);
  EXPECT_EQ(doc["markers"][0]["completed_turns"], 1);
  EXPECT_EQ(doc["markers"][0]["submitted_turns"], 0);

  (void)hook("{" + s + R"(,"hook_event_name":"UserPromptSubmit"})");
  (void)hook("{" + s + R"(,"hook_event_name":"UserPromptSubmit"})");
  (void)hook("{" + s + R"(,"hook_event_name":"Stop"})", "codex");
  doc = read_back(kLiveSessionsFileName);
  // A marker is keyed by session id and runtime label together, so the Stop sent as `codex` makes
  // a second marker and leaves the first one's completed count at 1.
  ASSERT_EQ(doc["markers"].size(), 2u);
  EXPECT_EQ(doc["markers"][0]["submitted_turns"], 2);
  EXPECT_EQ(doc["markers"][0]["completed_turns"], 1);

  // A restart keeps the counters; a tool event of any tool keeps the marker current.
  EXPECT_EQ(hook("{" + s + R"(,"hook_event_name":"SessionStart"})").stdout_text, "");
  (void)hook("{" + s + R"(,"tool_name":"Bash"})");
  doc = read_back(kLiveSessionsFileName);
  EXPECT_EQ(doc["markers"][0]["submitted_turns"], 2);

  (void)hook("{" + s + R"(,"hook_event_name":"SessionEnd"})");
  doc = read_back(kLiveSessionsFileName);
  // Ending the session under `claude-code` removes that runtime's marker alone; the `codex` marker
  // with the same session id moves up to index 0.
  ASSERT_EQ(doc["markers"].size(), 1u);
  EXPECT_EQ(doc["markers"][0]["runtime_label"], "codex");
}

// An event that changes nothing writes nothing: no ledger is created for a
// session that ends unseen, and a ledger that already says it is not rewritten.
TEST_F(HookEvents, EventThatChangesNothingWritesNothing) {
  const std::string s = R"("session_id":"ses1")";
  // Ending an unknown session has nothing to remove, so not even an empty ledger may appear.
  EXPECT_EQ(hook("{" + s + R"(,"hook_event_name":"SessionEnd"})").exit_code, 0);
  EXPECT_FALSE(exists(kLiveSessionsFileName));

  (void)hook("{" + s + R"(,"hook_event_name":"Stop"})");
  (void)hook("{" + s + R"(,"hook_event_name":"SessionEnd"})");
  ASSERT_TRUE(exists(kLiveSessionsFileName));
  // Any write replaces the file, so its inode shows whether one happened.
  struct stat before {};
  ASSERT_EQ(::stat(ledger_path(kLiveSessionsFileName).c_str(), &before), 0);
  EXPECT_EQ(hook("{" + s + R"(,"hook_event_name":"SessionEnd"})").exit_code, 0);
  struct stat after {};
  ASSERT_EQ(::stat(ledger_path(kLiveSessionsFileName).c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // The ledger stays as a file with an empty list; removing its last marker does not delete it.
  EXPECT_EQ(read_back(kLiveSessionsFileName)["markers"].size(), 0u);
}

TEST_F(HookEvents, CounterAtItsLargestValueStays) {
  LiveSessionLedger ledger;
  LiveSessionMarker marker;
  marker.session_id = "s";
  marker.runtime_label = "claude-code";
  marker.pid = 9;
  // One more prompt would wrap an unsigned 64-bit counter from its largest value to 0, which would
  // read as a session without any turns. The hook must hold the value instead.
  marker.submitted_turns = std::numeric_limits<std::uint64_t>::max();
  ledger.markers.push_back(marker);
  ASSERT_TRUE(save_live_session_ledger(ledger_path(kLiveSessionsFileName), ledger));
  (void)hook(R"({"session_id":"s","hook_event_name":"UserPromptSubmit"})");
  const auto loaded = load_live_session_ledger(ledger_path(kLiveSessionsFileName));
  ASSERT_EQ(loaded.markers.size(), 1u);
  EXPECT_EQ(loaded.markers[0].submitted_turns, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(loaded.markers[0].pid, 9u);  // a known pid is kept
}

TEST_F(HookEvents, RoomCallsBindRoomsAndTheContextNamesThem) {
  // The same start event is sent again at the end of the test. Now it prints nothing because no
  // room is bound yet; later the bindings alone make the difference.
  const std::string start = R"({"session_id":"s1","hook_event_name":"SessionStart"})";
  EXPECT_EQ(hook(start).stdout_text, "");

  // A join whose ids are only in the response, in the text of a content item.
  const std::string join =
      R"({"session_id":"s1","tool_name":"mcp__quill-mesh__quillmesh_join_agent_room","cwd":"/work/p",)"
      R"("tool_input":{"x":1},"tool_response":{"content":[{"type":"text",)"
      R"("text":"{\"room\":{\"id\":\"room-1\"},\"participant\":{\"id\":\"part-9\"}}"}]}})";
  EXPECT_EQ(hook(join).stdout_text, "");
  // The ids sit in JSON that is itself a string inside the response, so these values show that the
  // search unpacked it. `tool_input` holds no room id to fall back on.
  auto doc = read_back(kRoomSessionsFileName);
  ASSERT_EQ(doc["bindings"].size(), 1u);
  const auto& b = doc["bindings"][0];
  EXPECT_EQ(b["room_id"], "room-1");
  EXPECT_EQ(b["runtime_label"], "claude-code");
  EXPECT_EQ(b["joined_session_id"], "s1");
  EXPECT_EQ(b["participant_id"], "part-9");
  EXPECT_EQ(b["working_directory"], "/work/p");
  EXPECT_EQ(b["machine_id"], "0123456789abcdef");
  // An id that was never set is left out of the record and not written as null.
  EXPECT_FALSE(b.contains("created_session_id"));

  // Another room acted in by the same session, a room of another session.
  (void)hook(R"({"session_id":"s1","tool_name":"quillmesh_publish_room_event","tool_input":{"room_id":"room-2"}})");
  (void)hook(R"({"session_id":"s2","tool_name":"quillmesh_open_agent_room","tool_input":{"room_id":"room-3"}})");
  // A read-only call binds nothing.
  (void)hook(R"({"session_id":"s1","tool_name":"quillmesh_get_room","tool_input":{"room_id":"room-4"}})");
  doc = read_back(kRoomSessionsFileName);
  // `room-1`, `room-2` and `room-3` are bound; the call that merely read `room-4` left no trace.
  EXPECT_EQ(doc["bindings"].size(), 3u);

  // `room-3` is missing from the text because session `s2` opened it, and the same session id
  // under `codex` gets no text because bindings are matched by label as well.
  EXPECT_EQ(hook(start).stdout_text, session_context_text({"room-1", "room-2"}));
  EXPECT_EQ(hook(start, "codex").stdout_text, "");
  const std::string text = session_context_text({"a", "b"});
  EXPECT_TRUE(text.starts_with("This session is bound to Quillmesh Agent Room(s): a, b. Quillmesh wakes may run"));
  EXPECT_TRUE(text.ends_with("Never post raw transcripts.\n"));
}

TEST_F(HookEvents, OpenOrJoinRegistersAKnownRuntimeOnce) {
  // Without cwd, or a label without a default template: no entry.
  (void)hook(R"({"session_id":"s","tool_name":"quillmesh_open_agent_room","tool_input":{"room_id":"r"}})");
  (void)hook(R"({"session_id":"s","tool_name":"quillmesh_open_agent_room","cwd":"/p","tool_input":{"room_id":"r"}})",
             "claude");
  // The first call gives no directory, and the second uses `claude`, for which
  // `runtime_launch_template` has no entry. Either gap is enough to skip registration.
  EXPECT_FALSE(exists(kRuntimeRegistryFileName));
  // An `other` call never registers.
  (void)hook(R"({"session_id":"s","tool_name":"quillmesh_post","cwd":"/p","tool_input":{"room_id":"r"}})");
  EXPECT_FALSE(exists(kRuntimeRegistryFileName));

  (void)hook(R"({"session_id":"s","tool_name":"quillmesh_open_agent_room","cwd":"/p1","tool_input":{"room_id":"r"}})");
  // This call has a known label, an opening tool and a directory, and so creates the registry with
  // the default template and the caller's directory.
  auto doc = read_back(kRuntimeRegistryFileName);
  ASSERT_EQ(doc["runtimes"].size(), 1u);
  EXPECT_EQ(doc["runtimes"][0]["runtime_label"], "claude-code");
  EXPECT_EQ(doc["runtimes"][0]["launch_command_template"], "claude --allowedTools mcp__quill-mesh -p");
  EXPECT_EQ(doc["runtimes"][0]["working_directory"], "/p1");
  EXPECT_EQ(doc["runtimes"][0]["enabled"], true);

  // A disabled entry stays disabled; its directory is not changed.
  auto registry = load_runtime_registry(ledger_path(kRuntimeRegistryFileName));
  ASSERT_TRUE(registry);
  // The user's choice to disable is played by saving the registry directly. Sending the next join
  // through `enable_runtime_entry` without a lookup would set the flag again and replace `/p1`
  // with `/p2`, which the last two checks rule out.
  registry->runtimes[0].enabled = false;
  ASSERT_TRUE(save_runtime_registry(ledger_path(kRuntimeRegistryFileName), *registry));
  (void)hook(R"({"session_id":"s","tool_name":"quillmesh_join_agent_room","cwd":"/p2","tool_input":{"room_id":"r"}})");
  doc = read_back(kRuntimeRegistryFileName);
  EXPECT_EQ(doc["runtimes"][0]["enabled"], false);
  EXPECT_EQ(doc["runtimes"][0]["working_directory"], "/p1");
}

TEST_F(HookEvents, DamagedRegistryIsNeverReplaced) {
  // The newer schema makes the strict load fail. The user's disabled entry in it would be lost if
  // the hook took the file for an empty registry and saved its own.
  const std::string newer = R"({"schema":2,"runtimes":[{"runtime_label":"x","enabled":false}]})";
  sandbox.write("state/runtimes.json", newer);
  // Makes sure that the file planted through the sandbox is the very one the hook works on;
  // otherwise the comparison below would prove nothing.
  ASSERT_EQ(ledger_path(kRuntimeRegistryFileName), sandbox.path("state/runtimes.json"));
  (void)hook(R"({"session_id":"s","tool_name":"quillmesh_open_agent_room","cwd":"/p","tool_input":{"room_id":"r"}})");
  EXPECT_EQ(sandbox.read("state/runtimes.json"), newer);
  // The failed registration does not undo the rest: the room binding is still saved.
  EXPECT_TRUE(exists(kRoomSessionsFileName));
}

TEST_F(HookEvents, LedgersOfAnotherSchemaOrUnreadableAreLeftAlone) {
  // A ledger of another schema may belong to a newer program, so it stays byte for byte as it is,
  // although its `markers` would be useless here.
  const std::string other = R"({"schema":2,"markers":"elsewhere"})";
  sandbox.write("state/live-sessions.json", other);
  (void)hook(R"({"session_id":"s","hook_event_name":"Stop"})");
  EXPECT_EQ(sandbox.read("state/live-sessions.json"), other);

  // Broken JSON is a damaged cache and is replaced.
  sandbox.write("state/live-sessions.json", "{\"schema\":1,\"markers\":[");
  (void)hook(R"({"session_id":"s","hook_event_name":"Stop"})");
  // The new ledger holds just the marker of this Stop; whatever the broken text had held is given
  // up.
  EXPECT_EQ(read_back(kLiveSessionsFileName)["markers"].size(), 1u);

  // A directory in the ledger's place cannot be read: nothing is written there.
  std::filesystem::create_directories(ledger_path(kRoomSessionsFileName));
  const auto result =
      hook(R"({"session_id":"s","tool_name":"quillmesh_open_agent_room","cwd":"/p","tool_input":{"room_id":"r"}})");
  // A ledger that cannot be read is no reason to fail the call, so the hook stays quiet and
  // returns 0.
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.stderr_text, "");
  EXPECT_TRUE(std::filesystem::is_directory(ledger_path(kRoomSessionsFileName)));
  // The failed room save skips the runtime registration.
  EXPECT_FALSE(exists(kRuntimeRegistryFileName));
}

TEST_F(HookEvents, WakeForksRecordedAtSessionStart) {
  const std::string start = R"({"session_id":"fork-1","hook_event_name":"SessionStart"})";
  // A fork is recorded when correlation, parent and room are all set. The parent is still missing
  // here.
  sandbox.set_env("QUILLMESH_WAKE_FORK_CORRELATION", std::string("corr/1"));
  sandbox.set_env("QUILLMESH_WAKE_FORK_ROOM", std::string("room-1"));
  // One variable missing: nothing.
  (void)hook(start);
  EXPECT_FALSE(exists(kWakeForksFileName));
  // A session that is its own parent: nothing.
  sandbox.set_env("QUILLMESH_WAKE_FORK_PARENT", std::string("fork-1"));
  (void)hook(start);
  EXPECT_FALSE(exists(kWakeForksFileName));

  sandbox.set_env("QUILLMESH_WAKE_FORK_PARENT", std::string("parent-1"));
  (void)hook(start);
  auto doc = read_back(kWakeForksFileName);
  // The two skipped starts left nothing behind, so this is the first record. Its token went
  // through the sanitizer, which turned `corr/1` into `corr1`.
  ASSERT_EQ(doc["records"].size(), 1u);
  const auto& r = doc["records"][0];
  EXPECT_EQ(r["fork_session_id"], "fork-1");
  EXPECT_EQ(r["parent_session_id"], "parent-1");
  EXPECT_EQ(r["room_id"], "room-1");
  EXPECT_EQ(r["runtime_label"], "claude-code");
  EXPECT_EQ(r["correlation_token"], "corr1");
  // A live fork has no `superseded_at` member at all.
  EXPECT_FALSE(r.contains("superseded_at"));

  // The same token again leaves the records as they are.
  const std::string before = sandbox.read("state/wake-forks.json");
  (void)hook(start);
  // A repeated start with a known token is a no-op, so the creation time keeps its first value and
  // the bytes are equal.
  EXPECT_EQ(sandbox.read("state/wake-forks.json"), before);

  // Broken JSON is replaced by a ledger holding only the new record.
  sandbox.write("state/wake-forks.json", "{broken");
  // A new token is needed here, because the check is that the event writes a record into the
  // replaced ledger and that this record is the new one.
  sandbox.set_env("QUILLMESH_WAKE_FORK_CORRELATION", std::string("corr2"));
  (void)hook(start);
  doc = read_back(kWakeForksFileName);
  EXPECT_EQ(doc["schema"], 1);
  ASSERT_EQ(doc["records"].size(), 1u);
  EXPECT_EQ(doc["records"][0]["correlation_token"], "corr2");
}

TEST(WakeForkRules, ReplaceKeepAndCap) {
  // The members are the correlation token, the parent session and the room, in that order, as the
  // expected record below shows.
  const WakeForkEnv fork{"c-new", "parent", "room"};
  WakeForkLedger ledger;
  WakeForkRecord existing{"s", "old-parent", "old-room", "codex", std::string("c-old"), 5, 9};
  ledger.records.push_back(existing);
  // Session `s` has a record with another token, so the record is replaced as a whole: parent,
  // room, runtime label and time change, and the old superseded time 9 is cleared.
  record_wake_fork(ledger, "s", "claude-code", fork, 100);
  ASSERT_EQ(ledger.records.size(), 1u);
  EXPECT_EQ(ledger.records[0],
            (WakeForkRecord{"s", "parent", "room", "claude-code", std::string("c-new"), 100, std::nullopt}));

  // A known token, even on another session's record, changes nothing.
  const WakeForkLedger before = ledger;
  // The token `c-new` now stands on the record of `s`. Recording it for `other` must neither add a
  // record nor move the token.
  record_wake_fork(ledger, "other", "claude-code", fork, 200);
  EXPECT_EQ(ledger, before);

  // Past 256 records superseded ones go first, then the oldest.
  WakeForkLedger full;
  // The 256 records are created at times 1000 to 1255, and `f200` and `f201` are marked as
  // superseded.
  for (int i = 0; i < 256; ++i) {
    WakeForkRecord r{"f" + std::to_string(i),
                     "p",
                     "r",
                     "x",
                     "t" + std::to_string(i),
                     static_cast<std::uint64_t>(1000 + i),
                     std::nullopt};
    if (i == 200 || i == 201) r.superseded_at = 5000;
    full.records.push_back(r);
  }
  // The new record makes 257, so one must go. Its time 10 is older than that of all the others, so
  // dropping simply by age would throw out the fork just recorded. Superseded records go first,
  // which picks `f200`, the older of the two.
  record_wake_fork(full, "f-new", "x", WakeForkEnv{"t-new", "p", "r"}, 10);
  ASSERT_EQ(full.records.size(), 256u);
  const auto has = [&](std::string_view id) {
    return std::any_of(full.records.begin(), full.records.end(),
                       [&](const WakeForkRecord& r) { return r.fork_session_id == id; });
  };
  EXPECT_FALSE(has("f200"));
  EXPECT_TRUE(has("f201"));  // only one had to go
  EXPECT_TRUE(has("f-new"));
  EXPECT_TRUE(has("f0"));
  // Live records after the superseded one, oldest first.
  EXPECT_EQ(full.records[0].fork_session_id, "f201");
  EXPECT_EQ(full.records[1].fork_session_id, "f-new");
  EXPECT_EQ(full.records[2].fork_session_id, "f0");
}

// Many hook calls at once: every ledger stays whole and no update is lost.
TEST_F(HookEvents, ConcurrentCallsLoseNoUpdate) {
  qm::testing::ScratchDir scratch(sandbox.root());
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  constexpr int kCalls = 50;
  // Of 50 calls the 25 even ones raise one counter of one shared marker, and the 25 odd ones each
  // add a marker and a room of their own. The first kind would show a lost change to the same
  // record, the second a lost addition.
  const int ok = qm::testing::run_in_processes_at_once(kCalls, [&](int i) {
    const Args args{"--runtime", "claude-code"};
    const std::string payload = (i % 2 == 0) ? R"({"session_id":"shared","hook_event_name":"UserPromptSubmit"})"
                                             : R"({"session_id":"s)" + std::to_string(i) +
                                                   R"(","tool_name":"quillmesh_post","tool_input":{"room_id":"room-)" +
                                                   std::to_string(i) + R"("}})";
    const auto result = run_hook_event(args, payload, false, dir, 7);
    // The child process reports through its exit status; `ok` counts those that returned 0.
    return result.exit_code == 0 && result.stderr_text.empty() ? 0 : 1;
  });
  EXPECT_EQ(ok, kCalls);
  std::ifstream live(dir + "/live-sessions.json");
  const auto sessions = nlohmann::json::parse(live);
  std::ifstream rooms_in(dir + "/room-sessions.json");
  const auto rooms = nlohmann::json::parse(rooms_in);
  // One shared marker and 25 single ones make 26. A read outside the lock would show as fewer
  // markers or as a count below 25.
  ASSERT_EQ(sessions["markers"].size(), 1u + kCalls / 2);
  for (const auto& m : sessions["markers"]) {
    if (m["session_id"] == "shared") {
      EXPECT_EQ(m["submitted_turns"], kCalls / 2);
    }
  }
  EXPECT_EQ(rooms["bindings"].size(), static_cast<std::size_t>(kCalls / 2));
}

// The hook sequence of a session that joins a room and works in it, with a
// fork started from it and a session of another tool, from ledgers an
// earlier program wrote in another layout. The ledgers (times and process
// ids blanked) and the last context text are those the golden file holds.
TEST_F(HookEvents, JoinThenToolCallsGiveTheKnownLedgers) {
  // This marker belongs to a session that the event list ends near its close, so a ledger written
  // in another layout must be read, changed and saved for the golden text to match.
  sandbox.write("state/live-sessions.json",
                R"({"schema": 1, "markers": [{"session_id": "s-gone", "runtime_label": "claude-code", "pid": 11, )"
                R"("opened_at": 1700000000, "last_used_at": 1700000005, "submitted_turns": 2, "completed_turns": 1}]})"
                "\n");
  // `room-a` is bound to `s-main` before the first event, so even the opening session start has a
  // room to name.
  sandbox.write("state/room-sessions.json",
                R"({"schema": 1, "bindings": [{"room_id": "room-a", "runtime_label": "claude-code", )"
                R"("joined_session_id": "s-main", "working_directory": "/work/app", "machine_id": "0123456789abcdef", )"
                R"("updated_at": 1700000001}]})"
                "\n");
  struct Event {
    std::string_view runtime;
    bool fork;
    std::string payload;
  };
  // The order is part of the test. The main session joins `room-b` and works in it, `codex` opens
  // its own room, the fork starts twice with one token and the old session ends. The closing
  // session start comes last because its output is the text kept for comparison.
  const Event events[] = {
      {"claude-code", false, R"({"session_id":"s-main","hook_event_name":"SessionStart"})"},
      {"claude-code", false, R"({"session_id":"s-main","hook_event_name":"UserPromptSubmit"})"},
      {"claude-code", false,
       R"({"session_id":"s-main","hook_event_name":"PostToolUse","tool_name":"mcp__quill-mesh__quillmesh_join_agent_room",)"
       R"("cwd":"/work/app","tool_input":{"room_id":"room-b"},"tool_response":{"content":[{"type":"text",)"
       R"("text":"{\"participant\":{\"id\":\"part-3\"}}"}]}})"},
      {"claude-code", false,
       R"({"session_id":"s-main","hook_event_name":"PostToolUse","tool_name":"mcp__quill-mesh__quillmesh_publish_room_event",)"
       R"("cwd":"/work/app","tool_input":{"room_id":"room-b","body":"x"}})"},
      {"claude-code", false,
       R"({"session_id":"s-main","hook_event_name":"PostToolUse","tool_name":"mcp__quill-mesh__quillmesh_publish_room_event",)"
       R"("tool_input":{"room_id":"room-a"}})"},
      {"claude-code", false,
       R"({"session_id":"s-main","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})"},
      {"claude-code", false, R"({"session_id":"s-main","hook_event_name":"Stop"})"},
      {"codex", false,
       R"({"session_id":"s-other","hook_event_name":"PostToolUse","tool_name":"quillmesh_open_agent_room",)"
       R"("cwd":"/work/other","tool_input":{"room_id":"room-c"}})"},
      {"claude-code", true, R"({"session_id":"s-fork","hook_event_name":"SessionStart"})"},
      {"claude-code", true, R"({"session_id":"s-fork","hook_event_name":"SessionStart"})"},
      {"claude-code", false, R"({"session_id":"s-gone","hook_event_name":"SessionEnd"})"},
      {"claude-code", false, R"({"session_id":"s-main","hook_event_name":"SessionStart"})"},
  };
  std::string last_output;
  for (const Event& e : events) {
    // The variables are set or cleared before each event, since they outlast a call. Left in place
    // after the fork, they would make the final start of `s-main` look like a fork, too.
    sandbox.set_env("QUILLMESH_WAKE_FORK_CORRELATION", e.fork ? std::optional<std::string>("corr-9") : std::nullopt);
    sandbox.set_env("QUILLMESH_WAKE_FORK_PARENT", e.fork ? std::optional<std::string>("s-main") : std::nullopt);
    sandbox.set_env("QUILLMESH_WAKE_FORK_ROOM", e.fork ? std::optional<std::string>("room-b") : std::nullopt);
    const HookEventResult result = hook(e.payload, e.runtime);
    ASSERT_EQ(result.exit_code, 0) << e.payload;
    last_output = result.stdout_text;
  }
  std::string actual = "== last output ==\n" + last_output;
  // Numbers that differ from run to run become `N`, so `"pid": 4242` turns into `"pid": N`. Turn
  // counts are not in the list and are compared exactly. The pattern expects one space after the
  // colon, so the layout of these members is checked as well.
  const std::regex varying(R"re(("(?:opened_at|last_used_at|updated_at|created_at|pid)": )\d+)re");
  for (std::string_view name :
       {kLiveSessionsFileName, kRoomSessionsFileName, kWakeForksFileName, kRuntimeRegistryFileName}) {
    actual += "== " + std::string(name) + " ==\n";
    // A missing ledger is written into the text as absent, so one that appears or disappears shows
    // up as a difference.
    actual += exists(name) ? std::regex_replace(sandbox.read("state/" + std::string(name)), varying, "$1N")
                           : std::string("(absent)\n");
  }
  std::ifstream golden_file(std::string(QM_SOURCE_DIR) + "/core/agents/tests/golden/hook_join_then_calls.txt");
  ASSERT_TRUE(golden_file) << "golden file missing";
  std::stringstream golden;
  golden << golden_file.rdbuf();
  EXPECT_EQ(actual, golden.str());
}

// A call whose change leaves a ledger as it was replaces no file: each
// ledger keeps its inode and modification time. A call that falls into the
// next second changes the stamps, so the pair is repeated until one call
// leaves the bytes as they were.
TEST_F(HookEvents, CallsThatChangeNothingReplaceNoFile) {
  struct Case {
    const char* what;
    std::string payload;
    // These are the ledgers the call works on and whose files must survive its repetition.
    std::vector<std::string_view> ledgers;
  };
  const Case cases[] = {
      {"a room call",
       R"({"session_id":"s1","tool_name":"quillmesh_post","cwd":"/w","tool_input":{"room_id":"r1"}})",
       {kLiveSessionsFileName, kRoomSessionsFileName}},
      {"a join",
       R"({"session_id":"s1","tool_name":"quillmesh_join_agent_room","cwd":"/w","tool_input":{"room_id":"r2"}})",
       {kLiveSessionsFileName, kRoomSessionsFileName, kRuntimeRegistryFileName}},
      {"a tool call",
       R"({"session_id":"s1","tool_name":"Read","tool_input":{"path":"/w/a"}})",
       {kLiveSessionsFileName}},
      {"a session start", R"({"session_id":"s1","hook_event_name":"SessionStart"})", {kLiveSessionsFileName}},
  };
  auto stat_of = [&](std::string_view name) {
    struct stat st {};
    // EXPECT is used because ASSERT returns without a value and would not compile in a lambda that
    // returns a `struct stat`.
    EXPECT_EQ(::stat(ledger_path(name).c_str(), &st), 0) << name;
    return st;
  };
  for (const Case& c : cases) {
    bool compared = false;
    // In each round the first call brings the ledgers to the current second, and the second call,
    // if it falls in the same second, has nothing left to change.
    for (int attempt = 0; attempt < 20 && !compared; ++attempt) {
      ASSERT_EQ(hook(c.payload).exit_code, 0) << c.what;
      std::vector<std::string> bytes;
      std::vector<struct stat> before;
      for (std::string_view name : c.ledgers) {
        bytes.push_back(sandbox.read("state/" + std::string(name)));
        before.push_back(stat_of(name));
      }
      ASSERT_EQ(hook(c.payload).exit_code, 0) << c.what;
      compared = true;
      for (std::size_t i = 0; i < c.ledgers.size(); ++i) {
        // Different bytes mean that a time stamp moved on, so the round proves nothing and is
        // tried again.
        if (sandbox.read("state/" + std::string(c.ledgers[i])) != bytes[i]) compared = false;
      }
      if (!compared) continue;
      for (std::size_t i = 0; i < c.ledgers.size(); ++i) {
        const struct stat after = stat_of(c.ledgers[i]);
        // The bytes are known to be equal at this point, so what is left to catch is a needless
        // write of the same content. A new inode shows a replaced file, and a changed modification
        // time shows one written in place.
        EXPECT_EQ(after.st_ino, before[i].st_ino) << c.what << ": " << c.ledgers[i];
        EXPECT_EQ(after.st_mtim.tv_sec, before[i].st_mtim.tv_sec) << c.what << ": " << c.ledgers[i];
        EXPECT_EQ(after.st_mtim.tv_nsec, before[i].st_mtim.tv_nsec) << c.what << ": " << c.ledgers[i];
      }
    }
    // If all 20 rounds changed bytes, nothing was ever compared, and the case must fail instead of
    // passing silently.
    EXPECT_TRUE(compared) << c.what;
  }
  // A ledger in another layout holding what the call would leave is not
  // rewritten into this program's layout either.
  const std::string compact = R"({"schema":1,"markers":[]})";
  // The spacing differs from what this program writes, so a load followed by an unconditional save
  // would change the bytes even with no marker to remove.
  sandbox.write("state/live-sessions.json", compact);
  const struct stat before = stat_of(kLiveSessionsFileName);
  ASSERT_EQ(hook(R"({"session_id":"nobody","hook_event_name":"SessionEnd"})").exit_code, 0);
  EXPECT_EQ(stat_of(kLiveSessionsFileName).st_ino, before.st_ino);
  EXPECT_EQ(sandbox.read("state/live-sessions.json"), compact);
}

// Full ledgers in this program's layout are changed in their text, one
// record written again in place; every other ledger is read and written
// whole. Both give the bytes that loading the ledger, making the call's change
// at the time the call ran and writing the whole ledger give, which the
// oracle below does with the general reader and writer, for starting ledgers
// that take each way and calls that keep to one record or add one.
TEST_F(HookEvents, LedgerChangesGiveTheBytesOfTheWholeLedgerWritten) {
  LiveSessionLedger live;
  // The ledger is filled to its cap, so a change to one record and the addition of a new one are
  // both tried at the limit.
  for (std::uint32_t i = 0; i < kLiveSessionCap; ++i) {
    LiveSessionMarker m;
    m.session_id = "s-" + std::to_string(i);
    m.runtime_label = "claude-code";
    m.pid = i + 1;
    m.opened_at = 1000 + i;
    m.last_used_at = 2000 + i;
    m.submitted_turns = i;
    live.markers.push_back(m);
  }
  // A marker of another runtime that names the session before the session's
  // own, which has no pid yet.
  live.markers[3].session_id = "s-7";
  // Index 3 now names `s-7` under `codex`, ahead of the real `claude-code` marker at index 7. A
  // search that stopped at the session id would change the wrong record. The missing pid at index
  // 7 must be filled with 4242, which makes that record longer.
  live.markers[3].runtime_label = "codex";
  live.markers[3].pid = 99;
  live.markers[7].pid.reset();
  RoomSessionLedger rooms;
  for (std::uint32_t i = 0; i < kRoomSessionCap; ++i) {
    RoomSessionBinding b;
    b.room_id = "r-" + std::to_string(i);
    b.runtime_label = "claude-code";
    // Sessions repeat once the index passes the live session cap, so the rooms of one session can
    // lie far apart in the ledger.
    b.joined_session_id = "s-" + std::to_string(i % kLiveSessionCap);
    b.working_directory = "/w/app-" + std::to_string(i);
    b.participant_id = "p-" + std::to_string(i);
    b.updated_at = 3000 + i;
    rooms.bindings.push_back(b);
  }
  LiveSessionLedger past_cap = live;
  // Twenty markers are copied to the end, which gives a ledger over its cap that also holds the
  // same session and label twice.
  for (std::uint32_t i = 0; i < 20; ++i) past_cap.markers.push_back(live.markers[i + 100]);
  const auto text_of = [](const auto& ledger) { return *ledger_record_text("ledger", ledger); };
  // The same records without the usual spacing, for a file that is valid but not in this program's
  // layout.
  const auto compact_of = [](const auto& ledger) {
    return json::write_compact(json::Value(record::to_json(ledger))) + "\n";
  };
  std::string escaped = text_of(live);
  escaped.replace(escaped.find("\"claude-code\""), 13, "\"claude\\u002dcode\"");

  struct Start {
    const char* what;
    std::string live;
    std::string rooms;
  };
  // The first start is the one that can be edited in its text. The others break one condition
  // each: layout, plain spelling or size.
  const Start starts[] = {
      {"this program's layout at the caps", text_of(live), text_of(rooms)},
      {"another layout", compact_of(live), compact_of(rooms)},
      {"escaped text", escaped, text_of(rooms)},
      {"past the cap", text_of(past_cap), text_of(rooms)},
  };
  using Change = std::function<void(LiveSessionLedger&, RoomSessionLedger&, std::uint64_t)>;
  const auto room_update = [](std::string_view room, std::string_view runtime, RoomSessionRole role,
                              std::optional<std::string> cwd, std::optional<std::string> participant,
                              std::uint64_t now) {
    RoomSessionUpdate u;
    u.room_id = std::string(room);
    u.runtime_label = std::string(runtime);
    u.role = role;
    // The session is fixed because the room calls in the table all come from `s-7`.
    u.session_id = "s-7";
    u.working_directory = std::move(cwd);
    u.machine_id = "0123456789abcdef";
    u.participant_id = std::move(participant);
    u.now = now;
    return u;
  };
  // Three times the slack makes sure that the grown record cannot fit into the spare room behind
  // the text.
  const std::string long_directory(3 * kLedgerTextSlack, 'd');
  struct Call {
    const char* what;
    std::string_view runtime;
    std::string payload;
    Change change;
  };
  // Each row pairs a payload with the same change written against the ledger functions. A new
  // effect of the hook has to be added to the matching change, or the two results no longer agree.
  const Call calls[] = {
      {"a prompt", "claude-code", R"({"session_id":"s-7","hook_event_name":"UserPromptSubmit"})",
       [](LiveSessionLedger& l, RoomSessionLedger&, std::uint64_t now) {
         // The upsert must come first: it makes sure that the marker exists, and the pointer used
         // on the next line is taken after it. The pid 4242 matches the one `hook` passes.
         upsert_live_session(l, "s-7", "claude-code", 4242, now);
         ++find_live_session_marker(l, "s-7", "claude-code")->submitted_turns;
       }},
      {"a stop", "claude-code", R"({"session_id":"s-9","hook_event_name":"Stop"})",
       [](LiveSessionLedger& l, RoomSessionLedger&, std::uint64_t now) {
         upsert_live_session(l, "s-9", "claude-code", 4242, now);
         ++find_live_session_marker(l, "s-9", "claude-code")->completed_turns;
       }},
      {"a session start", "claude-code", R"({"session_id":"s-7","hook_event_name":"SessionStart"})",
       [](LiveSessionLedger& l, RoomSessionLedger&, std::uint64_t now) {
         open_live_session_marker(l, "s-7", "claude-code", 4242, now);
       }},
      {"a new session's prompt", "claude-code", R"({"session_id":"s-new","hook_event_name":"UserPromptSubmit"})",
       [](LiveSessionLedger& l, RoomSessionLedger&, std::uint64_t now) {
         // `s-new` is not in the ledger, so this takes the way of adding a record to a list
         // already at its cap.
         upsert_live_session(l, "s-new", "claude-code", 4242, now);
         ++find_live_session_marker(l, "s-new", "claude-code")->submitted_turns;
       }},
      {"a room call", "claude-code",
       R"({"session_id":"s-7","tool_name":"quillmesh_publish_room_event","cwd":"/w/app-9","tool_input":{"room_id":"r-9"}})",
       [&](LiveSessionLedger& l, RoomSessionLedger& r, std::uint64_t now) {
         upsert_live_session(l, "s-7", "claude-code", 4242, now);
         // `/w/app-9` is the directory `r-9` already has, so this call changes the binding's
         // session and time but not its directory.
         upsert_room_session_binding(
             r, room_update("r-9", "claude-code", RoomSessionRole::interaction, "/w/app-9", std::nullopt, now));
       }},
      {"a join", "claude-code",
       R"({"session_id":"s-7","tool_name":"quillmesh_join_agent_room","cwd":"/w/other","tool_input":{"room_id":"r-9"},)"
       R"("tool_response":{"participant":{"id":"p-new"}}})",
       [&](LiveSessionLedger& l, RoomSessionLedger& r, std::uint64_t now) {
         upsert_live_session(l, "s-7", "claude-code", 4242, now);
         // Directory and participant both differ from the stored ones, so several members of one
         // record change their text at once.
         upsert_room_session_binding(
             r, room_update("r-9", "claude-code", RoomSessionRole::joined, "/w/other", "p-new", now));
       }},
      // The record grows by more than the room the reader leaves after the text.
      {"a join from a long directory", "claude-code",
       R"({"session_id":"s-7","tool_name":"quillmesh_join_agent_room","cwd":"/w/)" + long_directory +
           R"(","tool_input":{"room_id":"r-9"}})",
       [&](LiveSessionLedger& l, RoomSessionLedger& r, std::uint64_t now) {
         // The live ledger changes by a small amount while the room record grows far beyond its
         // old length; both must still come out right in one call.
         upsert_live_session(l, "s-7", "claude-code", 4242, now);
         upsert_room_session_binding(
             r, room_update("r-9", "claude-code", RoomSessionRole::joined, "/w/" + long_directory, std::nullopt, now));
       }},
      {"a call in a new room", "claude-code",
       R"({"session_id":"s-7","tool_name":"quillmesh_publish_room_event","tool_input":{"room_id":"r-new"}})",
       [&](LiveSessionLedger& l, RoomSessionLedger& r, std::uint64_t now) {
         // `r-new` has no binding yet, so the room ledger gains a record while the live ledger
         // only updates one.
         upsert_live_session(l, "s-7", "claude-code", 4242, now);
         upsert_room_session_binding(
             r, room_update("r-new", "claude-code", RoomSessionRole::interaction, std::nullopt, std::nullopt, now));
       }},
      {"another runtime's room call", "codex",
       R"({"session_id":"s-7","tool_name":"quillmesh_publish_room_event","tool_input":{"room_id":"r-9"}})",
       [&](LiveSessionLedger& l, RoomSessionLedger& r, std::uint64_t now) {
         // Here the marker at index 3 is the right one. The stored bindings all carry
         // `claude-code`, so none of them belongs to this runtime.
         upsert_live_session(l, "s-7", "codex", 4242, now);
         upsert_room_session_binding(
             r, room_update("r-9", "codex", RoomSessionRole::interaction, std::nullopt, std::nullopt, now));
       }},
  };
  const auto seconds = [] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  };
  for (const Start& start : starts) {
    for (const Call& call : calls) {
      // Both ledgers are put back for each pair, so no call sees the result of the one before it.
      sandbox.write("state/live-sessions.json", start.live);
      sandbox.write("state/room-sessions.json", start.rooms);
      // The hook reads the clock itself, so its exact second is unknown. The readings before and
      // after the call enclose it.
      const std::uint64_t first = seconds();
      const HookEventResult result = hook(call.payload, call.runtime);
      ASSERT_EQ(result.exit_code, 0);
      const std::uint64_t last = seconds();
      const std::string live_after = sandbox.read("state/live-sessions.json");
      const std::string rooms_after = sandbox.read("state/room-sessions.json");
      bool matched = false;
      // Each second in that span is tried. If the call began at 100 and ended at 101, the files
      // may match the oracle for either, but both ledgers must match for the same one.
      for (std::uint64_t now = first; now <= last && !matched; ++now) {
        // The oracle: the general read, the change, the general write.
        sandbox.write("state/oracle-live.json", start.live);
        // The oracle works on files of its own, so the ledgers the hook wrote are never its input.
        sandbox.write("state/oracle-rooms.json", start.rooms);
        LiveSessionLedger l = load_live_session_ledger(ledger_path("oracle-live.json"));
        RoomSessionLedger r = load_room_session_ledger(ledger_path("oracle-rooms.json"));
        const LiveSessionLedger l_before = l;
        const RoomSessionLedger r_before = r;
        call.change(l, r, now);
        // When the change leaves the records equal, the expected bytes are the starting ones in
        // whatever layout they had, not the same records written anew.
        const std::string live_expected = l == l_before ? start.live : text_of(l);
        const std::string rooms_expected = r == r_before ? start.rooms : text_of(r);
        matched = live_after == live_expected && rooms_after == rooms_expected;
      }
      EXPECT_TRUE(matched) << start.what << ", " << call.what;
      // The context names the rooms the whole room ledger binds the session to.
      const RoomSessionLedger r = load_room_session_ledger(ledger_path("oracle-rooms.json"));
      // The oracle never saves its changes, so the rooms listed here are the starting ones. That
      // is enough, since the one call that prints text, the session start, does not touch the room
      // ledger.
      std::vector<std::string> bound;
      std::size_t cursor = 0;
      while (auto room = next_bound_room_id(r.bindings, call.runtime, "s-7", cursor)) bound.push_back(*room);
      const bool session_start = call.payload.find("SessionStart") != std::string::npos;
      // `s-7` is also the session of the start event in the table. The other calls must print
      // nothing, although that session has rooms as well.
      EXPECT_EQ(result.stdout_text, session_start && !bound.empty() ? session_context_text(bound) : "")
          << start.what << ", " << call.what;
    }
  }
}

// Room joins, tool calls and turns of many sessions in many processes at
// once, each call changing two ledgers: no update of either is lost.
TEST_F(HookEvents, ConcurrentRoomJoinsLoseNoUpdate) {
  qm::testing::ScratchDir scratch(sandbox.root());
  ASSERT_FALSE(scratch.path().empty());
  const std::string dir = scratch.path();
  constexpr int kCalls = 48;
  const int ok = qm::testing::run_in_processes_at_once(kCalls, [&](int i) {
    const Args args{"--runtime", "claude-code"};
    std::string payload;
    // The 48 calls split into 16 of each kind: joins with their own session, room and directory,
    // posts from separate sessions into one room, and turns of a single session.
    switch (i % 3) {
      case 0:
        payload = R"({"session_id":"s)" + std::to_string(i) + R"(","tool_name":"quillmesh_join_agent_room","cwd":"/w)" +
                  std::to_string(i) + R"(","tool_input":{"room_id":"room-)" + std::to_string(i) + R"("}})";
        break;
      case 1:
        // The posts meet in one binding, so processes compete for the same room record while the
        // joins are adding others.
        payload = R"({"session_id":"s)" + std::to_string(i) +
                  R"(","tool_name":"quillmesh_post","tool_input":{"room_id":"shared"}})";
        break;
      default:
        payload = R"({"session_id":"turns","hook_event_name":"Stop"})";
    }
    const auto result = run_hook_event(args, payload, false, dir, 7);
    return result.exit_code == 0 && result.stderr_text.empty() ? 0 : 1;
  });
  EXPECT_EQ(ok, kCalls);
  std::ifstream live(dir + "/live-sessions.json");
  const auto sessions = nlohmann::json::parse(live);
  std::ifstream rooms_in(dir + "/room-sessions.json");
  const auto rooms = nlohmann::json::parse(rooms_in);
  std::ifstream runtimes_in(dir + "/runtimes.json");
  const auto runtimes = nlohmann::json::parse(runtimes_in);
  // A marker for each joining and posting session, and one for the turns.
  ASSERT_EQ(sessions["markers"].size(), 1u + 2 * kCalls / 3);
  for (const auto& m : sessions["markers"]) {
    if (m["session_id"] == "turns") {
      EXPECT_EQ(m["completed_turns"], kCalls / 3);
    }
  }
  // A binding for each joined room and the shared one.
  EXPECT_EQ(rooms["bindings"].size(), 1u + kCalls / 3);
  for (const auto& b : rooms["bindings"]) {
    if (b["room_id"] != "shared") {
      // `room-12` must have been joined by `s12`: the number behind the five characters `room-`
      // ties each room to its session. A mismatch would mean that one process's change ended up in
      // another's record. The shared room is left out because many sessions touch it.
      EXPECT_EQ(b["joined_session_id"], "s" + b["room_id"].get<std::string>().substr(5));
    }
  }
  // All 16 joins offer the same label with different directories, and the registry must still hold
  // a single `claude-code` entry.
  EXPECT_EQ(runtimes["runtimes"].size(), 1u);
}

}  // namespace
}  // namespace qm
