// The window's wake commands through the tray's dispatcher: the store-wide
// wake limits and forwarding switch (read back with Python's json), the
// drafted replies waiting for approval, and the runtime snapshot.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "core/agents/wake_runs.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/wake_fixtures.hpp"
#include "desktop/wake/recording.hpp"
#include "desktop/wake/wake_commands.hpp"
#include "desktop/wake/wake_monitor.hpp"
#include "testing/independent_parser.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::wake {
namespace {

using qm::testing::read_with_independent_parser;
using testing::Recorder;

// Result of one command. With `ok` set, `text` is the reply value written as compact JSON, so a
// boolean reads `true` and an empty success reads `null`; otherwise `text` is the plain error
// message.
struct Answer {
  bool ok = false;
  std::string text;
};

// Each test drives the commands through one fake application. What a test puts into `app.state()`
// stays there for its later calls, so the same command can be tried before and after a service
// exists.
class WakeCommands : public qm::testing::SandboxTest {
 protected:
  // Runs `command` as the window would and waits for the task's answer.
  Answer call(const std::string& command, const std::string& args) {
    // The reply callback keeps its own share of the promise, which cannot be copied. The command
    // must answer exactly once: a second `set_value` would throw, and without an answer
    // `future.get()` below keeps waiting.
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    {
      shell::Invocation invocation;
      invocation.command = command;
      // The parse result is dereferenced directly, so `args` has to be well-formed JSON. Arguments
      // of a wrong type or with a missing field are fine here; the command refuses those itself.
      invocation.args = *json::parse(args);
      invocation.webview_label = "main";
      invocation.reply = std::make_shared<shell::Reply>([answered](shell::ReplyValue value) {
        answered->set_value(Answer{value.has_value(), value ? json::write_compact(*value) : value.error()});
      });
      CommandBodies bodies;
      // URLs go into `opened` instead of to a browser, so a test can check both what was opened
      // and that nothing was.
      add_wake_command_bodies(bodies, [this](const std::string& url) { opened.push_back(url); });
      EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
    }
    return future.get();
  }
  // Installs wake activation over `state_dir` as the tray's setup does.
  std::shared_ptr<WakeService> install_wake(std::optional<std::string> state_dir) {
    // With `std::nullopt` the service runs without a state directory, which the commands treat
    // differently from a directory whose files are missing. Until this helper has run, approvals
    // and the runtime snapshot answer "wake activation is unavailable".
    auto service = std::make_shared<WakeService>(testing::fake_context(recorder, std::move(state_dir)));
    auto services = std::make_shared<TrayServices>();
    services->wake_activation->value = service;
    app.state().manage(services);
    return service;
  }
  // The same file that the tests write as `state/wake-policy.json`, given as a full path for the
  // independent parser and the existence checks.
  std::string policy_file() const { return sandbox.state_dir() + "/wake-policy.json"; }

  // Declared first: wake activation in the application state uses them until it ends.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::vector<std::string> opened;
  tray::testing::FakeApplication app;
};

// Neither wake activation nor a supervisor is installed, so these two commands depend on the
// policy store alone. The last check shows that reading the defaults does not create the store.
TEST_F(WakeCommands, WithoutAStoreTheBuiltInLimitsAndForwardingAnswer) {
  EXPECT_EQ(call("tray_wake_limits", "{}").text, R"({"max_auto_wakes":15,"max_consecutive_auto":10})");
  EXPECT_EQ(call("tray_wake_auto_forward", "{}").text, "true");
  EXPECT_FALSE(std::filesystem::exists(policy_file()));
}

// The first case asks for 250 and 25 and gets the caps 100 and 20, while the window and timeout
// are filled in as 3600 and 900. The second asks for zeros, which are stored as given and not
// replaced by defaults, and its own 7200 and 120 survive.
TEST_F(WakeCommands, SettingLimitsCapsTheCountsAndKeepsEverythingElse) {
  struct Case {
    const char* before;  // the store's content, or nullptr for none
    const char* args;
    const char* answer;
    // The command has no argument for these two values, in seconds, so they must come from the
    // store or, when there is none, from the defaults.
    std::uint64_t window;
    std::uint64_t timeout;
  };
  const Case cases[] = {
      {nullptr, R"({"maxAutoWakes":250,"maxConsecutiveAuto":25})",
       R"({"max_auto_wakes":100,"max_consecutive_auto":20})", 3600, 900},
      {R"({"schema":1,"default_policy":"ask","default_limits":{"max_auto_wakes":3,"auto_wake_window_seconds":7200,"max_consecutive_auto":2,"child_timeout_seconds":120},"workspaces":{"ws-9":{"policy":"off","room_overrides":{"r1":"auto"},"limits":{"max_auto_wakes":1,"auto_wake_window_seconds":60,"max_consecutive_auto":1,"child_timeout_seconds":10}}}})",
       R"({"maxAutoWakes":0,"maxConsecutiveAuto":0})", R"({"max_auto_wakes":0,"max_consecutive_auto":0})", 7200, 120},
  };
  for (const auto& c : cases) {
    // All cases share one sandbox. Without the removal, a case that wants no store would start
    // from the file the previous case wrote.
    std::filesystem::remove(policy_file());
    if (c.before != nullptr) sandbox.write("state/wake-policy.json", c.before);
    const auto answer = call("tray_set_wake_limits", c.args);
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, c.answer);
    // The setter could merely echo its capped arguments; asking again through the getter shows
    // that the capped values were stored.
    EXPECT_EQ(call("tray_wake_limits", "{}").text, c.answer);
    const auto doc = read_with_independent_parser("json", policy_file());
    EXPECT_EQ(doc["default_limits"]["auto_wake_window_seconds"], c.window);
    EXPECT_EQ(doc["default_limits"]["child_timeout_seconds"], c.timeout);
    if (c.before != nullptr) {
      EXPECT_EQ(doc["default_policy"], "ask");
      // Parsed values are compared, so key order and spacing may change when the store is
      // rewritten. The workspace's own limits of 1, 60, 1 and 10 must come through, as the command
      // changes the store-wide limits alone.
      EXPECT_EQ(doc["workspaces"], nlohmann::json::parse(c.before)["workspaces"]);
    } else {
      // Setting limits on a missing store must not write a default policy as a side effect, so
      // that choice stays unset.
      EXPECT_FALSE(doc.contains("default_policy"));
    }
  }
}

// The store has three policy words but the switch has two positions. `off` reads as false, yet
// switching to false writes `ask`, so a store that began as `off` ends this test as `ask`.
TEST_F(WakeCommands, ForwardingWritesAutoOrAskAndLeavesTheLimitsAlone) {
  sandbox.write("state/wake-policy.json", R"({"schema":1,"default_policy":"off","workspaces":{}})");
  EXPECT_EQ(call("tray_wake_auto_forward", "{}").text, "false");
  // `enabled` is spliced in without quotes, as a JSON boolean, and the same text is then the
  // expected answer of both the setter and the getter.
  for (const auto& [enabled, word] : {std::pair{"true", "auto"}, std::pair{"false", "ask"}}) {
    const auto answer = call("tray_set_wake_auto_forward", std::string(R"({"enabled":)") + enabled + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, enabled);
    const auto doc = read_with_independent_parser("json", policy_file());
    EXPECT_EQ(doc["default_policy"], word);
    EXPECT_FALSE(doc.contains("default_limits"));
    EXPECT_EQ(call("tray_wake_auto_forward", "{}").text, enabled);
  }
}

// The store breaks off after its first field. Reads fall back to 15 and 10, but both setters fail
// and the bytes stay as they were: rewriting the file from the defaults would lose whatever it
// still holds.
TEST_F(WakeCommands, ADamagedStoreIsReadAsBuiltInAndNeverReplaced) {
  sandbox.write("state/wake-policy.json", "{\"schema\":1,");
  EXPECT_EQ(call("tray_wake_limits", "{}").text, R"({"max_auto_wakes":15,"max_consecutive_auto":10})");
  const auto limits = call("tray_set_wake_limits", R"({"maxAutoWakes":5,"maxConsecutiveAuto":5})");
  EXPECT_FALSE(limits.ok);
  EXPECT_FALSE(limits.text.empty());
  EXPECT_FALSE(call("tray_set_wake_auto_forward", R"({"enabled":false})").ok);
  EXPECT_EQ(sandbox.read("state/wake-policy.json"), "{\"schema\":1,");
}

// The refused limits are a negative count, 4294967296 (2^32, one more than an unsigned 32-bit
// integer can hold) and a missing field. This differs from a count such as 250, which is accepted
// and capped. The switch takes a JSON boolean, not a string.
TEST_F(WakeCommands, ABadArgumentIsRefusedBeforeAnythingIsWritten) {
  for (const char* args : {R"({"maxAutoWakes":-1,"maxConsecutiveAuto":1})",
                           R"({"maxAutoWakes":4294967296,"maxConsecutiveAuto":1})", R"({"maxAutoWakes":1})"}) {
    EXPECT_FALSE(call("tray_set_wake_limits", args).ok) << args;
  }
  EXPECT_FALSE(call("tray_set_wake_auto_forward", R"({"enabled":"yes"})").ok);
  // No store existed before the calls, so its absence shows that the arguments are checked before
  // the file is touched.
  EXPECT_FALSE(std::filesystem::exists(policy_file()));
}

// Nothing is put into the application state here. The arguments are complete, so the errors come
// from the missing services. Opening an approval names the supervisor, although wake activation is
// missing as well.
TEST_F(WakeCommands, WithoutWakeActivationOrSupervisorTheCommandsSaySo) {
  for (const char* command : {"tray_wake_approvals", "tray_wake_runtime_snapshot"}) {
    const auto answer = call(command, "{}");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.text, "wake activation is unavailable") << command;
  }
  EXPECT_EQ(call("tray_approve_wake", R"({"workspaceId":"w","roomId":"r","targetRuntime":"codex"})").text,
            "wake activation is unavailable");
  EXPECT_EQ(call("tray_open_wake_approval", R"({"roomId":"r"})").text, "skills supervisor is unavailable");
}

// Holds `candidate` for approval as an activation pass under the ask policy does.
void hold(const WakeRuntimeContext& context, const WakeCandidate& candidate) {
  // One lock covers both steps, so the run record and the approval queue change together. Both are
  // needed: the approvals list is built from the queue, and approving a wake rewrites its record.
  auto state = context.activation->lock();
  record_wake_run(**state, candidate, WakeTrigger::detected,
                  WakeRunOutcome::waiting_for_user(WakeWaitReason::policy_ask), {});
  (*state)->pending_approvals[launch_key(candidate)].push_back(candidate);
}

// Keys sort by workspace, then room, then runtime, which is why `room-a` of `ws-2` comes last. The
// three codex wakes share a key and become one entry with `queued_events` 3 and the fields of the
// first one held.
TEST_F(WakeCommands, ApprovalsListInKeyOrderWithTheOldestWakeOfEachKey) {
  auto service = install_wake(sandbox.state_dir());
  EXPECT_EQ(call("tray_wake_approvals", "{}").text, "[]");
  auto a1 = testing::candidate("e1", "codex", "room-b");
  a1.room_title = "Beta";
  auto a2 = testing::candidate("e2", "codex", "room-b");
  // This time is earlier than that of `a1`, yet the entry shows 999000000 ms from `a1`: the oldest
  // wake is the first in the queue, not the one with the smallest time.
  a2.observed_at = 5;
  auto a3 = testing::candidate("e3", "codex", "room-b");
  auto b = testing::candidate("e4", "claude-code", "room-b");
  // The product would be 18446744073709552000, above the 64-bit maximum of 18446744073709551615,
  // so the answer stops at that maximum instead of wrapping round to a small time.
  b.observed_at = 18'446'744'073'709'552ULL;  // times 1000 overflows
  b.ambient = true;
  auto c = testing::candidate("e5", "grok", "room-a", "ws-2");
  for (const auto& w : {a1, a2, a3, b, c}) hold(service->context(), w);
  {
    // Indexing the map creates the key with an empty list, and the answer below has no entry for
    // it. The lock ends with this block because the command needs the same state.
    auto state = service->context().activation->lock();
    (*state)->pending_approvals[WakeLaunchKey{"ws-0", "empty", "codex"}];  // an emptied entry
  }
  EXPECT_EQ(
      call("tray_wake_approvals", "{}").text,
      R"([{"workspace_id":"ws-1","room_id":"room-b","room_title":"","event_type":"question","target_runtime":"claude-code","observed_at_ms":18446744073709551615,"ambient":true,"queued_events":1},)"
      R"({"workspace_id":"ws-1","room_id":"room-b","room_title":"Beta","event_type":"question","target_runtime":"codex","observed_at_ms":999000000,"ambient":false,"queued_events":3},)"
      R"({"workspace_id":"ws-2","room_id":"room-a","room_title":"","event_type":"question","target_runtime":"grok","observed_at_ms":999000000,"ambient":false,"queued_events":1}])");
}

// Adds an enabled codex entry to the registry, so that an approved wake has a command to launch.
class WakeApprove : public WakeCommands {
 protected:
  WakeApprove() {
    sandbox.write(
        "state/runtimes.json",
        R"({"schema":1,"runtimes":[{"runtime_label":"codex","launch_command_template":"codex","working_directory":"/w","enabled":true}]})");
  }
  // Gives the text alone, so `false` means that the command succeeded but delivered nothing, while
  // a failure would show its message. `runtime` is pasted into the JSON unescaped and must contain
  // no quotes or backslashes.
  std::string approve(const std::string& runtime) {
    return call("tray_approve_wake", R"({"workspaceId":"ws-1","roomId":"room-1","targetRuntime":")" + runtime + R"("})")
        .text;
  }
  // Returns a copy, because the pointer found under the lock leads into shared state that may
  // change once the lock is released. No record gives `std::nullopt`.
  std::optional<WakeRunRecord> record_of(const WakeService& service, const WakeCandidate& c) {
    auto state = service.context().activation->lock();
    const WakeRunRecord* record = find_run_record(**state, c);
    return record ? std::optional<WakeRunRecord>(*record) : std::nullopt;
  }
};

// One held wake is approved three times: "Codex" matches no key, "codex" launches it, and the
// repeat finds the queue empty. One spawn in all shows that a second click cannot deliver the same
// wake twice.
TEST_F(WakeApprove, AnApprovedKeyIsDeliveredAsTheUsersActionOnce) {
  auto service = install_wake(sandbox.state_dir());
  const auto wake = testing::candidate("e1", "codex");
  hold(service->context(), wake);
  // A key that differs only in letter case is another key.
  EXPECT_EQ(approve("Codex"), "false");
  EXPECT_NE(call("tray_wake_approvals", "{}").text, "[]");
  EXPECT_EQ(approve("codex"), "true");
  ASSERT_EQ(recorder->spawns.size(), 1U);
  const auto record = record_of(*service, wake);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->trigger, WakeTrigger::user_action);
  EXPECT_NE(record->outcome.state, WakeRunState::waiting_for_user);
  EXPECT_EQ(call("tray_wake_approvals", "{}").text, "[]");
  EXPECT_EQ(approve("codex"), "false");
  EXPECT_EQ(recorder->spawns.size(), 1U);
  // The file must agree with the state in memory. A single record shows that approval updated the
  // held run, changing its trigger from `detected`, instead of adding another.
  const auto ledger = read_with_independent_parser("json", wake_runs_path(sandbox.state_dir(), "ws-1"));
  ASSERT_EQ(ledger["records"].size(), 1U);
  EXPECT_EQ(ledger["records"][0]["trigger"], "user_action");
}

// The policy is looked at again when the user approves, and `off` wins over the approval. The wake
// is still settled: its record becomes skipped, with the user's trigger, and the sender gets an
// undelivered receipt.
TEST_F(WakeApprove, AWakeWhosePolicyTurnedOffIsSkippedAndAnswersFalse) {
  sandbox.write(
      "state/wake-policy.json",
      R"({"schema":1,"workspaces":{"ws-1":{"policy":"off","room_overrides":{},"limits":{"max_auto_wakes":15,"auto_wake_window_seconds":3600,"max_consecutive_auto":10,"child_timeout_seconds":900}}}})");
  auto service = install_wake(sandbox.state_dir());
  const auto wake = testing::candidate("e1", "codex");
  hold(service->context(), wake);
  EXPECT_EQ(approve("codex"), "false");
  EXPECT_TRUE(recorder->spawns.empty());
  const auto record = record_of(*service, wake);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->outcome, WakeRunOutcome::skipped(WakeSkipReason::policy_off));
  EXPECT_EQ(record->trigger, WakeTrigger::user_action);
  EXPECT_EQ(recorder->receipt_states(), std::vector<std::string>{"undelivered:policy_off"});
}

// The answer is `false` as for a skipped wake, but here the wake stays in the queue, so the
// approval is not used up.
TEST_F(WakeApprove, WithoutAStateDirectoryNothingChanges) {
  auto service = install_wake(std::nullopt);
  hold(service->context(), testing::candidate("e1", "codex"));
  EXPECT_EQ(approve("codex"), "false");
  EXPECT_NE(call("tray_wake_approvals", "{}").text, "[]");
  EXPECT_TRUE(recorder->spawns.empty());
}

class WakeSnapshot : public WakeCommands {};

// One earlier check is put in first, so that clearing it can be seen. The status `unavailable`
// stands for no state directory, as opposed to `missing` for a directory without a run ledger.
TEST_F(WakeSnapshot, WithoutAStateDirectoryTheDocumentIsEmptyAndTheChecksCleared) {
  auto service = install_wake(std::nullopt);
  service->context().runtime_checks->checks.runtimes.push_back({"codex", "codex", std::nullopt, true, true, {}});
  EXPECT_EQ(call("tray_wake_runtime_snapshot", "{}").text,
            R"({"schema":2,"runtimes":[],"audit_status":"unavailable","latest_runs":[]})");
  EXPECT_TRUE(service->context().runtime_checks->checks.runtimes.empty());
}

// The registry is written after the service is installed, so the snapshot reads it when called.
// The first word of each template is looked up as a program; `missing_program` appears just for
// the one not found, and an omitted working directory is reported as null.
TEST_F(WakeSnapshot, RuntimesAreCheckedInFileOrderAndTheAuditSaysItIsMissing) {
  auto service = install_wake(sandbox.state_dir());
  sandbox.write(
      "state/runtimes.json",
      R"({"schema":1,"runtimes":[)"
      R"({"runtime_label":"codex","launch_command_template":"/bin/sh -c true","working_directory":"/w","enabled":true},)"
      R"({"runtime_label":"grok","launch_command_template":"no-such-agent-program --x","enabled":false}]})");
  const auto answer = call("tray_wake_runtime_snapshot", "{}");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(
      answer.text,
      R"({"schema":2,"runtimes":[{"runtime_label":"codex","launch_command_template":"/bin/sh -c true","working_directory":"/w","enabled":true,"launchable":true},)"
      R"({"runtime_label":"grok","launch_command_template":"no-such-agent-program --x","working_directory":null,"enabled":false,"launchable":false,"missing_program":"no-such-agent-program"}],)"
      R"("audit_status":"missing","latest_runs":[]})");
  // The results are kept for later use, including those of the disabled runtime.
  EXPECT_EQ(service->context().runtime_checks->checks.runtimes.size(), 2U);
}

// An unreadable registry is an error and leaves the cached check alone, unlike a missing state
// directory, which answers with an empty document and clears the cache.
TEST_F(WakeSnapshot, ABrokenRegistryFailsAndKeepsThePreviousChecks) {
  auto service = install_wake(sandbox.state_dir());
  service->context().runtime_checks->checks.runtimes.push_back({"codex", "codex", std::nullopt, true, true, {}});
  sandbox.write("state/runtimes.json", "{not json");
  const auto answer = call("tray_wake_runtime_snapshot", "{}");
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.text, "wake runtime registry is unavailable");
  EXPECT_EQ(service->context().runtime_checks->checks.runtimes.size(), 1U);
}

// A run counts with its finish time, or its observed time if it has none. For codex, 200 beats the
// 150 of the later record; for grok both give 50, and the later record wins the tie. The answer is
// sorted by runtime name, not by time.
TEST_F(WakeSnapshot, TheLatestRunOfEachRuntimeIsReportedInRuntimeOrder) {
  auto service = install_wake(sandbox.state_dir());
  const auto run = [](std::string event, std::string runtime, WakeRunOutcome outcome, std::uint64_t observed,
                      std::optional<std::uint64_t> finished, std::string workspace = "ws-1") {
    WakeRunRecord r;
    r.workspace_id = std::move(workspace);
    r.room_id = "room-1";
    r.event_id = std::move(event);
    r.target_runtime = std::move(runtime);
    r.outcome = outcome;
    r.observed_at = observed;
    r.finished_at = finished;
    return r;
  };
  WakeRunLedger ledger;
  ledger.records = {
      run("e1", "codex", WakeRunOutcome::of(WakeRunState::completed), 100, 200),
      run("e2", "codex", WakeRunOutcome::skipped(WakeSkipReason::policy_off), 150, std::nullopt),
      run("e3", "grok", WakeRunOutcome::of(WakeRunState::completed), 50, std::nullopt),
      run("e4", "grok", WakeRunOutcome::skipped(WakeSkipReason::policy_off), 50, std::nullopt),
      run("e5", "claude-code", WakeRunOutcome::failed(WakeFailureReason::launch_program_missing), 10, 20),
      run("e6", "hermes", WakeRunOutcome::of(WakeRunState::completed), 10, 20, ""),
  };
  const std::string path = wake_runs_path(sandbox.state_dir(), "");
  ASSERT_TRUE(save_wake_run_ledger(path, ledger));
  const auto answer = call("tray_wake_runtime_snapshot", "{}");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_EQ(answer.text,
            R"({"schema":2,"runtimes":[],"audit_status":"available","latest_runs":[)"
            R"({"target_runtime":"claude-code","outcome":"failed","reason":"launch_program_missing","updated_at":20},)"
            R"({"target_runtime":"codex","outcome":"completed","updated_at":200},)"
            R"({"target_runtime":"grok","outcome":"skipped","reason":"policy_off","updated_at":50}]})");
  // One text has a different schema number, the other breaks off. Either way the snapshot still
  // answers, with status `invalid` and no runs. The temporary stream closes at the end of its
  // statement, so the text is on disk before the call.
  for (const char* broken : {R"({"schema":2,"records":[]})", "{\"records\":"}) {
    std::ofstream(path, std::ios::trunc) << broken;
    EXPECT_NE(call("tray_wake_runtime_snapshot", "{}").text.find(R"("audit_status":"invalid","latest_runs":[])"),
              std::string::npos)
        << broken;
  }
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// URL and origin are chosen separately: a given inbox route is used as it stands, while the origin
// is the first usable one of attention, supervisor and rooms. "not an origin" is passed over, so
// that row uses the supervisor's for both. Without a route, the inbox view is appended to the
// chosen origin.
TEST(WakeWebAppTarget, TheInboxRouteThenTheInboxViewUnderTheFirstKnownOrigin) {
  struct Case {
    std::string attention, supervisor, rooms;
    std::optional<std::string> inbox;
    std::optional<std::string> url, origin;
  };
  const std::string a = "https://a.example", s = "https://s.example", r = "https://r.example";
  const Case cases[] = {
      {a, s, r, a + "/?view=inbox&ws=1", a + "/?view=inbox&ws=1", a},
      {"", s, r, a + "/?view=inbox&ws=1", a + "/?view=inbox&ws=1", s},  // checked against s: refused later
      {a, s, r, std::nullopt, a + "/?view=inbox", a},
      {"not an origin", s, r, std::nullopt, s + "/?view=inbox", s},
      {"", "", r, std::string(), r + "/?view=inbox", r},
      {"", "", "", a + "/?view=inbox", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto target = web_app_target(c.attention, c.inbox, c.supervisor, c.rooms);
    ASSERT_EQ(target.has_value(), c.url.has_value()) << c.attention << "|" << c.supervisor << "|" << c.rooms;
    // The check above has made sure that the target and the expected URL are present or absent
    // together, so both can be dereferenced below.
    if (!target) continue;
    EXPECT_EQ(target->url, *c.url);
    EXPECT_EQ(target->origin, *c.origin);
  }
}

// A joined room uses its stored link unchanged. For any other room the flag decides: with a
// pending wake the link is built from the room id, and without one there is no URL even though an
// origin is known.
TEST(WakeApprovalUrl, AJoinedRoomOpensItsPageAndAPendingOneTheRoomView) {
  const std::vector<JoinedRoomLink> rooms{{"room-1", "https://j.example/?view=rooms&id=room-1"}};
  EXPECT_EQ(wake_approval_url("room-1", false, "https://j.example", rooms, ""), rooms[0].url);
  EXPECT_EQ(wake_approval_url("room-2", true, "https://j.example", rooms, "https://s.example"),
            "https://j.example/?view=rooms&id=room-2");
  EXPECT_EQ(wake_approval_url("room-2", true, "", {}, "https://s.example"), "https://s.example/?view=rooms&id=room-2");
  EXPECT_EQ(wake_approval_url("room-2", false, "https://j.example", rooms, ""), std::nullopt);
  EXPECT_EQ(wake_approval_url("room-2", true, "", {}, ""), std::nullopt);
  // The flag is set and an origin is given, so these ids are refused for their own form: a space,
  // a parent path and a length of 161 characters.
  for (const std::string& bad : std::vector<std::string>{"a b", "..", std::string(161, 'r')}) {
    EXPECT_EQ(wake_approval_url(bad, true, "https://j.example", rooms, ""), std::nullopt) << bad;
  }
}

// The errors come in stages. Without a handle the supervisor is missing; once one is managed, the
// web app still lacks an origin, and a room that is neither joined nor held is unknown. None of
// these attempts may reach the opener.
TEST_F(WakeCommands, TheWebAppNeedsTheSupervisorAndAnOrigin) {
  EXPECT_EQ(call("tray_open_web_app", "{}").text, "skills supervisor is unavailable");
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  EXPECT_EQ(call("tray_open_web_app", "{}").text, "web app route is unavailable");
  EXPECT_EQ(call("tray_open_wake_approval", R"({"roomId":"room-1"})").text, "unknown drafted reply");
  EXPECT_TRUE(opened.empty());
  job->stop(*handle);
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// Setup completion answers `null`, a success without a value, both while the supervisor runs and
// after it has stopped, so a late call from the window is no error.
TEST_F(WakeCommands, TheOnboardingCommandsNeedTheSupervisorAndAnswerTheProjection) {
  EXPECT_EQ(call("tray_onboarding_wake_snapshot", "{}").text, "skills supervisor is unavailable");
  EXPECT_EQ(call("tray_onboarding_setup_complete", "{}").text, "skills supervisor is unavailable");
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  EXPECT_EQ(call("tray_onboarding_wake_snapshot", "{}").text, R"({"status":"idle","failure_code":""})");
  EXPECT_EQ(call("tray_onboarding_setup_complete", "{}").text, "null");
  job->stop(*handle);
  EXPECT_EQ(call("tray_onboarding_setup_complete", "{}").text, "null");  // stopping: no effect, no error

  WakeRuntimeContext context = testing::fake_context(recorder, std::nullopt);
  // The projection is set by hand on a separate context, since the supervisor built above reports
  // just the idle state. This covers how a failure and its code are written out.
  context.onboarding->projection = {"claim_failed", "network_error"};
  EXPECT_EQ(json::write_compact(onboarding_snapshot_json(&context)),
            R"({"status":"claim_failed","failure_code":"network_error"})");
}

}  // namespace
}  // namespace qm::tray::wake

namespace qm::tray::wake {
namespace {

// A room may be opened for either of two reasons: it is in the published joined list, or a wake
// for it is held for approval. `room-held` is not joined, so its URL is built under the published
// origin; `room-other` meets neither condition.
TEST_F(WakeCommands, OpeningADraftedReplyOpensItsRoomUnderTheKnownOrigin) {
  auto service = install_wake(sandbox.state_dir());
  hold(service->context(), testing::candidate("e1", "codex", "room-held"));
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  auto ticks = supervisor::supervisor_ticks(*handle);
  supervisor::JoinedRoomEntry room;
  room.room_id = "room-joined";
  room.title = "Joined";
  // Publishes the origin and the room list directly, in place of a refresh by the supervisor. Both
  // opened URLs depend on this origin.
  supervisor::publish_joined_rooms_refresh(ticks->joined_rooms, "https://quill.example", {room});
  EXPECT_EQ(call("tray_open_wake_approval", R"({"roomId":"room-joined"})").text, "null");
  EXPECT_EQ(call("tray_open_wake_approval", R"({"roomId":"room-held"})").text, "null");
  EXPECT_EQ(call("tray_open_wake_approval", R"({"roomId":"room-other"})").text, "unknown drafted reply");
  // The two entries, in call order, also show that the refused room opened nothing.
  EXPECT_EQ(opened, (std::vector<std::string>{"https://quill.example/?view=rooms&id=room-joined",
                                              "https://quill.example/?view=rooms&id=room-held"}));
  job->stop(*handle);
}

}  // namespace
}  // namespace qm::tray::wake
