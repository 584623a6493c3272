/*
 * Checks how tray commands travel from a name and JSON arguments to a single answer. A test fills
 * a CommandBodies with small lambdas, wraps the request in a Call and hands its invocation to
 * dispatch_tray_command, which returns whether the name is a tray command. The outcome arrives
 * separately through the reply, either before dispatch returns or later from a pool thread, so
 * tests wait on the Call before reading what a body wrote. The last tests cover the parts
 * underneath: thread names, the answer-once Reply, and the TaskPool that drops queued work when
 * stopped.
 */
#include "desktop/common/dispatch.hpp"
#include "desktop/presentation/shell_commands.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <set>
#include <thread>

#include "desktop/common/command_table.hpp"
#include "desktop/common/thread_names.hpp"
#include "desktop/tests/fake_application.hpp"
#include "testing/run.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;

// A call whose answer the test can wait for.
struct Call {
  // Declared before future, whose initializer takes the future from this promise.
  std::promise<shell::ReplyValue> answer;
  std::future<shell::ReplyValue> future = answer.get_future();
  // Last, so that a reply dropped unanswered still finds the promise.
  shell::Invocation invocation;

  // The reply callback keeps a pointer to this Call, so the Call must stay where it is until the
  // reply has been answered or dropped. A promise takes one value only; a second answer reaching
  // set_value would throw.
  Call(std::string command, json::Value args) {
    invocation.command = std::move(command);
    invocation.args = std::move(args);
    invocation.webview_label = "main";
    invocation.reply =
        std::make_shared<shell::Reply>([this](shell::ReplyValue value) { answer.set_value(std::move(value)); });
  }
  // get() uses up the future, so wait() may be called once per Call.
  shell::ReplyValue wait() {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return future.get();
  }
};

// The parse result is dereferenced unchecked, so the text must be well-formed JSON.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Arguments that satisfy every command of the table.
json::Value full_args() {
  // One object can serve every command because dispatch ignores keys that a command does not
  // declare. A new command with a required key not listed here needs that key added, or
  // EveryNameIsHandledAndAnsweredOnce gets a missing-key error for it.
  return parse(R"({"title":"t","body":"b","category":"c","text":"x","attended":true,"workspaceId":"w","roomId":"r",
    "targetRuntime":"codex","kind":"bridge-version","op":"setup-status","lease":1,"key":"k","maxAutoWakes":1,
    "maxConsecutiveAuto":2,"sequence":3,"code":"ipc_failed","operation":"read","subject":"s","tool":"codex",
    "planDigest":"d","acceptRemnants":false,"runtimeLabel":"l","diagnosis":"d","count":4,"enabled":true,
    "preferences":{},"slug":"acme","name":"Acme"})");
}

// Pins the size of the table and its split between main thread and pool. Adding or removing a
// command means changing the 53 here and in the run count of the next test, and also the 10 below
// if the row runs on main.
TEST(CommandTable, HasTheFiftyThreeNamesOnce) {
  const auto table = tray_command_table();
  EXPECT_EQ(table.size(), 53U);
  std::set<std::string_view> names;
  std::size_t on_main = 0;
  for (const auto& row : table) {
    // insert() reports false for a name already in the set, so a duplicate row fails under its own
    // name.
    EXPECT_TRUE(names.insert(row.name).second) << row.name;
    EXPECT_TRUE(row.name.starts_with("tray_")) << row.name;
    if (row.runs == Runs::main) ++on_main;
  }
  EXPECT_EQ(on_main, 10U);
}

TEST(Dispatch, EveryNameIsHandledAndAnsweredOnce) {
  FakeApplication app;
  CommandBodies bodies;
  // Atomic because bodies run on the pool's threads as well as on the test's own.
  std::atomic<int> ran{0};
  for (const auto& row : tray_command_table()) {
    bodies.set(row.name, [&ran](const CommandCall&) -> std::expected<json::Value, std::string> {
      ++ran;
      return json::Value(nullptr);
    });
  }
  for (const auto& row : tray_command_table()) {
    Call call(std::string(row.name), full_args());
    // True says only that the name belongs to the table; success or failure of the command comes
    // through the reply.
    ASSERT_TRUE(dispatch_tray_command(app, bodies, call.invocation)) << row.name;
    const auto answer = call.wait();
    ASSERT_TRUE(answer) << row.name << ": " << answer.error();
    EXPECT_TRUE(answer->is_null());
  }
  // One run for each row: a body that was skipped or run twice would move the total off 53.
  EXPECT_EQ(ran.load(), 53);
}

TEST(Dispatch, NamesMatchOnlyWhole) {
  FakeApplication app;
  const CommandBodies bodies = shell_command_bodies();
  // Variants by case, by surrounding space, by a missing prefix, and one character short or long,
  // so neither prefix matching nor trimming nor case folding would pass.
  for (const std::string name : {"TRAY_APP_IDENTITY", "Tray_app_identity", "tray_app_identity ", " tray_app_identity",
                                 "app_identity", "tray_app_identit", "tray_app_identityx", ""}) {
    Call call(name, json::Value(json::Object{}));
    EXPECT_FALSE(dispatch_tray_command(app, bodies, call.invocation)) << "'" << name << "'";
    // An unknown name must leave the reply untouched. It is then dropped with the Call at the end
    // of the iteration, which rejects it into a promise that still exists.
    EXPECT_FALSE(call.invocation.reply->answered());
  }
}

// Arguments are checked against the command's declared keys before its body is called, so each row
// here must end in an error whose full text is compared.
TEST(Dispatch, AMissingOrMistypedArgumentNamesKeyAndCommandAndTheBodyNeverRuns) {
  FakeApplication app;
  CommandBodies bodies;
  bool ran = false;
  for (const auto& row : tray_command_table()) {
    // Every command gets a body, so an error can't come from a body being absent.
    bodies.set(row.name, [&ran](const CommandCall&) -> std::expected<json::Value, std::string> {
      ran = true;
      return json::Value(nullptr);
    });
  }
  struct Case {
    std::string command;
    std::string args;
    std::string error;
  };
  // The rows separate near neighbours. An absent key is "missing", while a null one has an invalid
  // type. 4294967296 is 2^32, one more than a u32 holds, and 18446744073709551616 is 2^64, one
  // more than a u64 holds; both are invalid values, as is -1, whereas 1.5 is an invalid type.
  // Arguments that are null as a whole count as having no keys. The migration row shows that a key
  // which may be left out is still type-checked when present.
  for (const Case& c : std::vector<Case>{
           {"tray_set_wake_limits", R"({"maxAutoWakes":3})",
            "command tray_set_wake_limits missing required key maxConsecutiveAuto"},
           {"tray_set_wake_limits", R"({"maxAutoWakes":3,"maxConsecutiveAuto":null})",
            "invalid args `maxConsecutiveAuto` for command `tray_set_wake_limits`: invalid type: null, expected u32"},
           {"tray_set_wake_limits", R"({"maxAutoWakes":4294967296,"maxConsecutiveAuto":1})",
            "invalid args `maxAutoWakes` for command `tray_set_wake_limits`: invalid value: integer `4294967296`, "
            "expected u32"},
           {"tray_renderer_closed", R"({"lease":-1})",
            "invalid args `lease` for command `tray_renderer_closed`: invalid value: integer `-1`, expected u64"},
           {"tray_renderer_closed", R"({"lease":1.5})",
            "invalid args `lease` for command `tray_renderer_closed`: invalid type: floating point `1.5`, expected "
            "u64"},
           {"tray_renderer_closed", R"({"lease":18446744073709551616})",
            "invalid args `lease` for command `tray_renderer_closed`: invalid value: integer `18446744073709551616`, "
            "expected u64"},
           {"tray_check_attention", R"({"attended":"yes"})",
            "invalid args `attended` for command `tray_check_attention`: invalid type: string, expected a boolean"},
           {"tray_notify", R"({"title":"t","body":1,"category":"c"})",
            "invalid args `body` for command `tray_notify`: invalid type: number, expected a string"},
           {"tray_set_notification_preferences", R"({"preferences":[]})",
            "invalid args `preferences` for command `tray_set_notification_preferences`: invalid type: sequence, "
            "expected a map"},
           {"tray_copy_text", "null", "command tray_copy_text missing required key text"},
           {"tray_renderer_write", R"({"op":"setup-status","migration":"no"})",
            "invalid args `migration` for command `tray_renderer_write`: invalid type: string, expected a boolean"},
       }) {
    Call call(c.command, parse(c.args));
    ASSERT_TRUE(dispatch_tray_command(app, bodies, call.invocation)) << c.command;
    const auto answer = call.wait();
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error);
  }
  // ran is a plain bool that a body on a pool thread would write, so the pool is stopped before it
  // is read.
  app.pool.stop();
  EXPECT_FALSE(ran);
}

TEST(Dispatch, OptionalKeysMayBeAbsentAndUnrelatedKeysAreIgnored) {
  FakeApplication app;
  CommandBodies bodies = shell_command_bodies();
  // Starts with a value so that finding nullopt afterwards proves the body ran and saw no slug.
  std::optional<std::string> slug = "unset";
  bodies.set("tray_renderer_write", [&slug](const CommandCall& call) -> std::expected<json::Value, std::string> {
    slug = call.optional_text("slug");
    return json::Value(call.text("op"));
  });
  Call write("tray_renderer_write", parse(R"({"op":"skills-update-all"})"));
  ASSERT_TRUE(dispatch_tray_command(app, bodies, write.invocation));
  EXPECT_EQ(json::write_compact(*write.wait()), R"("skills-update-all")");
  EXPECT_EQ(slug, std::nullopt);

  // planDigest is a number here although full_args gives it as text; this command does not declare
  // the key, so its type is not checked.
  Call identity("tray_app_identity", parse(R"({"unrelated":[1,2],"planDigest":5})"));
  ASSERT_TRUE(dispatch_tray_command(app, bodies, identity.invocation));
  const auto answer = identity.wait();
  ASSERT_TRUE(answer);
  const auto& object = answer->as_object();
  ASSERT_EQ(object.size(), 3U);
  // Members are read by position, so their order is part of what is checked. For build_sha only
  // the length is compared, not the value.
  EXPECT_EQ(object.members()[0].first, "version");
  EXPECT_EQ(object.members()[0].second.as_string(), "0.5.92");
  EXPECT_EQ(object.members()[1].first, "build_sha");
  EXPECT_EQ(object.members()[1].second.as_string().size(), 40U);
  EXPECT_EQ(object.members()[2].second.as_string(), "stable");
}

TEST(Dispatch, MainCommandsAnswerBeforeTheHandlerReturnsAndTasksRunElsewhere) {
  FakeApplication app;
  CommandBodies bodies;
  const auto handler_thread = std::this_thread::get_id();
  std::thread::id body_thread;
  bodies.set("tray_diagnostics_enabled", [&](const CommandCall&) -> std::expected<json::Value, std::string> {
    body_thread = std::this_thread::get_id();
    return json::Value(false);
  });
  Call main_call("tray_diagnostics_enabled", json::Value());
  ASSERT_TRUE(dispatch_tray_command(app, bodies, main_call.invocation));
  // Checked without waiting: for a main-thread command the answer must already be there when
  // dispatch returns.
  EXPECT_TRUE(main_call.invocation.reply->answered());
  EXPECT_EQ(body_thread, handler_thread);

  // The gate holds the body back until the test has looked at the reply, so the unanswered state
  // below does not depend on timing. The shared future is copied into the lambda.
  std::promise<void> release;
  auto released = release.get_future().share();
  bodies.set("tray_wake_limits", [released](const CommandCall&) -> std::expected<json::Value, std::string> {
    released.wait();
    // An error returned by a body reaches the caller word for word, unlike a thrown one, which is
    // replaced by the command's task text.
    return std::unexpected(std::string("wake state directory is unavailable"));
  });
  Call task_call("tray_wake_limits", json::Value());
  ASSERT_TRUE(dispatch_tray_command(app, bodies, task_call.invocation));
  EXPECT_FALSE(task_call.invocation.reply->answered());  // the handler did not wait for the body
  release.set_value();
  const auto answer = task_call.wait();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "wake state directory is unavailable");
}

// A name in the table counts as handled even when no body is set for it: dispatch returns true and
// the reply is rejected with the command's name.
TEST(Dispatch, ACommandWithoutABodySaysSo) {
  FakeApplication app;
  Call call("tray_open_web_app", json::Value());
  // The empty CommandBodies is a temporary that is gone after this statement, before the answer is
  // awaited.
  ASSERT_TRUE(dispatch_tray_command(app, CommandBodies{}, call.invocation));
  const auto answer = call.wait();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "tray_open_web_app is not available in this build yet");
}

// A body that throws fails its own call with the command's task text, on the
// main thread and as a task, and the tray goes on answering.
TEST(Dispatch, ABodyThatThrowsRejectsItsCallWithTheTaskText) {
  FakeApplication app;
  CommandBodies bodies;
  const auto throws = [](const CommandCall&) -> std::expected<json::Value, std::string> {
    throw std::runtime_error("boom");
  };
  // Five commands have wording of their own; tray_app_identity shows the general form, built
  // around the command name. The exception's own text, "boom", must not appear in any answer.
  const std::pair<const char*, const char*> cases[] = {
      {"tray_check_attention", "native attention check task failed"},
      {"tray_send_test_notification", "the test notification task failed"},
      {"tray_set_notification_preferences", "the notification preferences task failed"},
      {"tray_check_skills", "native Skills check task failed"},
      {"tray_converge_package_cli", "the packaged toolkit convergence task failed"},
      {"tray_app_identity", "the tray_app_identity task failed"},
  };
  for (const auto& [command, text] : cases) bodies.set(command, throws);
  for (const auto& [command, text] : cases) {
    Call call(command, full_args());
    ASSERT_TRUE(dispatch_tray_command(app, bodies, call.invocation)) << command;
    const auto answer = call.wait();
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), text) << command;
  }
  // Guards the list above: tray_app_identity covers the main-thread path only while its row runs
  // on main. If that row moves to the pool, this fails and another main-thread command has to take
  // its place.
  bool main_thread_row = false;
  for (const auto& row : tray_command_table()) {
    if (row.runs == Runs::main) main_thread_row = main_thread_row || row.name == "tray_app_identity";
  }
  EXPECT_TRUE(main_thread_row);
  // The pool's workers survived: a later task still runs.
  bodies.set("tray_check_attention",
             [](const CommandCall&) -> std::expected<json::Value, std::string> { return json::Value(true); });
  Call after("tray_check_attention", full_args());
  ASSERT_TRUE(dispatch_tray_command(app, bodies, after.invocation));
  const auto answer = after.wait();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->as_bool());
}

// Every thread name of the tray is one the system keeps whole.
TEST(ThreadNames, EachNameReadsBackWholeAndOnce) {
  std::set<std::string_view> seen;
  for (const std::string_view name : thread_names::kAll) {
    EXPECT_TRUE(seen.insert(name).second) << name;
    std::string read_back;
    bool named = false;
    // Each name is set on a fresh thread, so the test's own thread keeps its name. join() comes
    // before the checks, which makes reading named and read_back free of races.
    std::thread([&] {
      named = thread_names::name_this_thread(name);
      std::array<char, 64> buffer{};
      if (::pthread_getname_np(::pthread_self(), buffer.data(), buffer.size()) == 0) read_back = buffer.data();
    }).join();
    EXPECT_TRUE(named) << name;
    EXPECT_EQ(read_back, name);
  }
  // A name the system would refuse is refused before it is tried.
  std::thread([] { EXPECT_FALSE(thread_names::name_this_thread("quillmesh-wake-pty-drain")); }).join();
}

TEST(DispatchConcurrent, TwoCallsInFlightAreBothAnswered) {
  FakeApplication app;
  CommandBodies bodies;
  std::mutex mutex;
  std::condition_variable both;
  // Guarded by mutex while the bodies run; the final check reads it after both answers have
  // arrived.
  int started = 0;
  bodies.set("tray_check_attention", [&](const CommandCall& call) -> std::expected<json::Value, std::string> {
    // wait_for gives up this mutex while it sleeps, which lets the second body enter and raise
    // started to 2.
    std::unique_lock lock(mutex);
    ++started;
    both.notify_all();
    // Each body waits until the other has started too: both run at once.
    both.wait_for(lock, std::chrono::seconds(30), [&] { return started == 2; });
    return json::Value(call.boolean("attended"));
  });
  Call first("tray_check_attention", parse(R"({"attended":true})"));
  // The opposite value to the first call, so that swapped answers would show.
  Call second("tray_check_attention", parse(R"({"attended":false})"));
  ASSERT_TRUE(dispatch_tray_command(app, bodies, first.invocation));
  ASSERT_TRUE(dispatch_tray_command(app, bodies, second.invocation));
  const auto a = first.wait();
  const auto b = second.wait();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->as_bool());
  EXPECT_FALSE(b->as_bool());
  EXPECT_EQ(started, 2);
}

TEST(Reply, AnswersOnceAndRejectsWhenDroppedUnanswered) {
  std::vector<shell::ReplyValue> answers;
  {
    // The inner blocks end each Reply's life at a known point. The first adds one entry when
    // resolved and none when destroyed; the second adds its rejection on destruction, giving two
    // in all.
    shell::Reply reply([&answers](shell::ReplyValue v) { answers.push_back(std::move(v)); });
    EXPECT_TRUE(reply.resolve(json::Value(1)));
    // A late answer is refused by return value and does not reach the callback.
    EXPECT_FALSE(reply.reject("late"));
  }
  {
    shell::Reply dropped([&answers](shell::ReplyValue v) { answers.push_back(std::move(v)); });
  }
  ASSERT_EQ(answers.size(), 2U);
  EXPECT_TRUE(answers[0]);
  ASSERT_FALSE(answers[1]);
  EXPECT_EQ(answers[1].error(), "the native command ended without an answer");
}

TEST(TaskPoolThreads, RunsEveryTaskAndDropsWaitingOnesOnStop) {
  shell::TaskPool pool(2);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) pool.spawn([&ran] { ++ran; });
  EXPECT_TRUE(qm::testing::wait_until([&] { return ran.load() == 100; }));
  std::promise<void> gate;
  // Shared, because both blocking tasks wait on the same gate.
  auto opened = gate.get_future().share();
  std::atomic<int> blocked{0};
  for (int i = 0; i < 2; ++i)
    pool.spawn([opened, &blocked] {
      ++blocked;
      opened.wait();
    });
  // Both of the pool's two workers are now inside a task, so whatever is spawned next has to
  // queue.
  ASSERT_TRUE(qm::testing::wait_until([&] { return blocked.load() == 2; }));
  std::optional<std::string> dropped_answer;
  auto tracked = std::make_shared<shell::Reply>(
      [&dropped_answer](shell::ReplyValue v) { dropped_answer = v ? std::string("answered") : v.error(); });
  pool.spawn([tracked] { tracked->resolve(json::Value(1)); });
  // Leaves the queued task as the only owner of the reply. With this reference still held,
  // dropping the task would not destroy the reply and no rejection would be sent.
  tracked.reset();
  // Both workers are busy, so the third task waits; the stop drops it.
  std::thread stopper([&pool] { pool.stop(); });
  // spawn() returns false once the pool is stopping. Opening the gate before that could let a
  // freed worker run the tracked task instead of having it dropped.
  ASSERT_TRUE(qm::testing::wait_until([&pool] { return !pool.spawn([] {}); }));
  gate.set_value();
  // Joined before the read, so that the stop has finished when dropped_answer is checked.
  stopper.join();
  EXPECT_EQ(dropped_answer, "the native command ended without an answer");
}

}  // namespace
}  // namespace qm::tray
