// The attention commands through the tray's dispatcher: their errors before
// a supervisor exists and after it stopped, and the projection they answer.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "desktop/attention/state.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/notify/attention_commands.hpp"
#include "desktop/notify/cli_resolution.hpp"
#include "desktop/notify/desktop_notice.hpp"
#include "desktop/notify/notification_commands.hpp"
#include "desktop/presentation/tray_icon.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tray/setup.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;

// Sends tray commands through the real dispatcher and checks the text that comes back. `call`
// builds an invocation, blocks until the reply arrives and folds value or error into one answer.
// What a command finds depends on what a test has put into the app's managed state first: nothing,
// a supervisor handle whose worker was not started, or the `RunningTray` fixture with a recording
// platform. State shared with the worker is changed under its lock or before the worker starts.
// The functions that clean notice text, map categories and build the CLI report are also tested
// directly, without a command.
struct Answer {
  bool ok = false;
  std::string text;
};

// Runs `command` as the window would and waits for its answer, which the
// task pool gives.
Answer call(shell::Application& app, const std::string& command, const std::string& args,
            std::vector<std::string>* opened = nullptr, notify::Clipboard clipboard = {}) {
  // Shared, because the reply callback runs on another thread and holds its own reference. A
  // command must reply once only: a second `set_value` on the same promise would throw.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  {
    shell::Invocation invocation;
    invocation.command = command;
    // `args` must be valid JSON, since the parse result is dereferenced without a check. Tests of
    // bad arguments therefore pass well-formed JSON with wrong or missing members.
    invocation.args = *json::parse(args);
    invocation.webview_label = "main";
    invocation.reply = std::make_shared<shell::Reply>([answered](shell::ReplyValue value) {
      // A value is written as compact JSON, so a command that returns nothing reads as `null` and
      // a string would keep its quotes. An error is passed on as its plain message.
      answered->set_value(Answer{value.has_value(), value ? json::write_compact(*value) : value.error()});
    });
    CommandBodies bodies;
    // Takes the place of the opener, so no test launches a browser. The vector is captured by
    // pointer and filled before the caller looks at it, since callers read it only after `call`
    // has returned.
    notify::add_attention_command_bodies(bodies, [opened](const std::string& url) {
      if (opened != nullptr) opened->push_back(url);
    });
    notify::add_notification_command_bodies(bodies, std::move(clipboard));
    notify::add_cli_resolution_body(bodies);
    EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
  }
  // Blocks without a time limit. `answered` is still alive here, so a command that never replied
  // would leave this waiting rather than end it with a broken promise.
  return future.get();
}

// With no handle managed, the commands have to answer with an error at once. The valid argument of
// the second call makes sure that it gets past argument checking to the lookup of the supervisor.
TEST(NotifyCommands, WithoutASupervisorBothAreUnavailable) {
  FakeApplication app;
  const auto snapshot = call(app, "tray_attention_snapshot", "{}");
  EXPECT_FALSE(snapshot.ok);
  EXPECT_EQ(snapshot.text, "skills supervisor is unavailable");
  const auto check = call(app, "tray_check_attention", R"({"attended":true})");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.text, "skills supervisor is unavailable");
}

// No supervisor is managed here either, yet the error names the argument: arguments are checked
// before the supervisor is looked up. A missing key and a string are both refused, so "yes" is not
// converted.
TEST(NotifyCommands, AttendedMustBeABoolean) {
  FakeApplication app;
  for (const char* args : {"{}", R"({"attended":"yes"})"}) {
    const auto check = call(app, "tray_check_attention", args);
    EXPECT_FALSE(check.ok) << args;
    EXPECT_NE(check.text.find("attended"), std::string::npos) << check.text;
  }
}

// The worker is never started, so the snapshot has to come from state the handle already holds. A
// check needs the worker to take it on, which a stopping supervisor no longer allows.
TEST(NotifyCommands, AStoppingSupervisorStillAnswersTheSnapshotButNoCheck) {
  FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  // Set by hand instead of through `job->stop`, which keeps the handle managed and built while it
  // already counts as stopping.
  handle->stopping = true;

  const auto snapshot = call(app, "tray_attention_snapshot", "{}");
  ASSERT_TRUE(snapshot.ok) << snapshot.text;
  const auto parsed = json::parse(snapshot.text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->is_object());
  const auto check = call(app, "tray_check_attention", R"({"attended":false})");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.text, "native attention check failed to start");
  job->stop(*handle);
}

// The tray menu shows the checking state only while an attended check runs:
// the handle's flag is the worker's, clear at start.
TEST(NotifyCommands, TheMenuChecksOnlyWhileTheWorkerRunsAnAttendedCheck) {
  FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  auto core = supervisor::supervisor_core(*handle);
  ASSERT_TRUE(core);
  EXPECT_FALSE(gather_tray_menu_inputs(app, false, SupervisorStatus{}).checking_flag);
  // No worker runs in this test, so nothing else changes the flag between the assignment and the
  // menu inputs gathered after it.
  core->skills_check_running = true;
  EXPECT_TRUE(gather_tray_menu_inputs(app, false, SupervisorStatus{}).checking_flag);
  core->skills_check_running = false;
  EXPECT_FALSE(gather_tray_menu_inputs(app, false, SupervisorStatus{}).checking_flag);
}

// Two separate decisions are tested: whether the key is known, which sets the answer, and whether
// its route lies under `api_base`, which decides if anything opens.
TEST(NotifyCommands, OpenAttentionOpensOnlyKnownRowsUnderTheOrigin) {
  FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  auto ticks = supervisor::supervisor_ticks(*handle);
  ASSERT_TRUE(ticks);

  std::vector<std::string> opened;
  // The snapshot is still empty, so even the fixed inbox key has no route and counts as unknown.
  EXPECT_EQ(call(app, "tray_open_attention", R"({"key":"__inbox"})", &opened).text, "unknown attention row");
  {
    // Commands read the snapshot from the task pool, so it is filled under its mutex. The block
    // ends before the next `call`, because this thread then waits for a command that may need the
    // same lock.
    std::lock_guard lock(ticks->snapshot_mutex);
    ticks->snapshot.api_base = "https://app.example.test";
    // The inbox is not one of the entries: the key `__inbox` is answered from this route.
    ticks->snapshot.inbox_route = "https://app.example.test/?view=inbox";
    attention::AttentionMenuEntry review;
    review.key = "review:r1";
    review.route = "https://app.example.test/?view=rooms&id=r1";
    attention::AttentionMenuEntry foreign;
    foreign.key = "review:r2";
    foreign.route = "https://elsewhere.test/?view=inbox";
    ticks->snapshot.entries = {review, foreign};
  }
  struct Case {
    const char* key;
    bool ok;
    // Null where nothing may open, which can go together with `ok` being true.
    const char* opened;
  };
  // `review:r2` is a known row, so the command succeeds, but its route is on another host and is
  // dropped silently. `Review:r1` shows that keys are compared with their case.
  const Case cases[] = {
      {"__inbox", true, "https://app.example.test/?view=inbox"},
      {"review:r1", true, "https://app.example.test/?view=rooms&id=r1"},
      {"review:r2", true, nullptr},
      {"Review:r1", false, nullptr},
      {"missing", false, nullptr},
  };
  for (const auto& c : cases) {
    opened.clear();
    // The key is pasted into the JSON unescaped, so the keys in the table must hold no quotes or
    // backslashes.
    const auto answer = call(app, "tray_open_attention", std::string(R"({"key":")") + c.key + "\"}", &opened);
    EXPECT_EQ(answer.ok, c.ok) << c.key << " " << answer.text;
    if (c.ok) {
      EXPECT_EQ(answer.text, "null");
    } else {
      EXPECT_EQ(answer.text, "unknown attention row");
    }
    // Comparing the whole list also catches a route that was opened twice.
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.key;
  }
  job->stop(*handle);
}

// A tray whose job supervisor runs its worker with a platform that records
// what it is asked to show, its attention state in a sandbox.
struct RunningTray {
  // Declared first and so destroyed last: the directory that holds the attention state outlives
  // the app, the job and the handle.
  qm::testing::Sandbox sandbox;
  FakeApplication app;
  std::shared_ptr<supervisor::RecordingNotificationPlatform> platform =
      std::make_shared<supervisor::RecordingNotificationPlatform>();
  std::shared_ptr<Supervisor> job = supervisor::make_job_supervisor();
  std::shared_ptr<SupervisorHandle> handle;

  // With `start` false the handle is built but no worker runs, so a test can set up the
  // supervisor's state first or check answers that must not need a worker.
  explicit RunningTray(bool start = true) {
    // Managed as the interface type and before `build`, so the platform is in place when the
    // supervisor is put together. The member keeps the recording type, through which tests read
    // what was shown.
    app.state().manage(std::shared_ptr<supervisor::NotificationPlatform>(platform));
    SupervisorInputs inputs;
    inputs.timing = supervisor_timing();
    inputs.attention_path = sandbox.path("tray/attention-state.json");
    inputs.state_dir = sandbox.state_dir();
    // The fixture creates no file at this path, so the worker cannot run an installed CLI by
    // accident.
    inputs.cli_program = sandbox.path("no-such-quillmesh");
    handle = job->build(app, inputs);
    app.state().manage(handle);
    // Comes after the handle is managed, so commands and worker share one handle from the worker's
    // first step.
    if (start) handle->worker_thread = (*handle->worker_start)();
  }
  // Runs before any member is destroyed, so the worker is stopped while the app, the platform and
  // the sandbox it uses still exist.
  ~RunningTray() { job->stop(*handle); }

  // Fails the test on an error answer but still returns an empty object, so that later lookups
  // find a missing member instead of ending the test program.
  json::Value projection(const std::string& command, const std::string& args = "{}") {
    const auto answer = call(app, command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    auto parsed = json::parse(answer.ok ? answer.text : "{}");
    return parsed ? std::move(*parsed) : json::Value(json::Object{});
  }
};

// An absent key gives a shared default value, which lets lookups be nested. The result refers into
// `object`: copy it when `object` is a temporary, as a reference kept beyond that statement would
// dangle.
const json::Value& member(const json::Value& object, std::string_view key) {
  static const json::Value missing;
  const json::Value* found = object.find(key);
  return found != nullptr ? *found : missing;
}

// Two limits show in the expected texts. 200 one-byte letters become 119 plus the ellipsis, which
// is 120 characters. The wide text has only 110 characters but 180 bytes, so there the byte limit
// decides.
TEST(NotifyNotices, TextsAreCleanedAndLongOnesCutWithAnEllipsis) {
  const std::string long_title(200, 'a');
  std::string wide;
  for (int i = 0; i < 70; ++i) wide += "\u00e9";  // 140 bytes, 70 characters
  wide += std::string(40, 'b');                   // 180 bytes, 110 characters
  struct Case {
    std::string text;
    std::string expected;
  };
  // One character but three bytes in UTF-8, so it counts differently against the two limits.
  const std::string ellipsis = "\u2026";
  // A control character or invalid UTF-8 costs the whole text, not just the bad byte: the fallback
  // is used, as it is for empty or blank text.
  const Case cases[] = {
      {"Update ready", "Update ready"},
      {"", "FALLBACK"},
      {"bad\x01title", "FALLBACK"},
      {"bad\xff utf-8", "FALLBACK"},
      {"  \t ", "FALLBACK"},
      // "&", "<" and ">" stay: a summary is plain text.
      {"Fix <b>this</b> & that", "Fix <b>this</b> & that"},
      {"Ship R&D release notes?", "Ship R&D release notes?"},
      {long_title, std::string(119, 'a') + ellipsis},
      // Cut at a character boundary within the byte limit, the ellipsis included.
      {wide,
       [&] {
         std::string cut;
         for (int i = 0; i < 70; ++i) cut += "\u00e9";
         // 70 two-byte letters make 140 bytes, 17 more letters 157, and the ellipsis brings it to
         // 160. One more letter would give 161.
         return cut + std::string(17, 'b') + ellipsis;
       }()},
  };
  for (const auto& c : cases) {
    const std::string cleaned = notify::clean_notice_text(c.text, "FALLBACK");
    EXPECT_EQ(cleaned, c.expected) << c.text;
    // `size()` counts bytes, which is the unit of this limit, and the ellipsis is included.
    EXPECT_LE(cleaned.size(), notify::kNoticeTextBytes);
  }
  // A secret is redacted whole even where the cut falls inside it.
  const std::string secret = std::string(100, 'x') + " Bearer 0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  EXPECT_EQ(notify::clean_notice_text(secret, "F").find("0123456789abcdef"), std::string::npos);
}

// Words are matched exactly. Anything unknown, including a known word in other case or an empty
// one, falls back to `auth_system_blocking` and so leads to the tray.
TEST(NotifyNotices, CategoryWordsAndTheirDestinations) {
  using attention::NotificationCategory;
  using attention::NotificationDestination;
  struct Case {
    const char* word;
    NotificationCategory category;
    NotificationDestination destination;
  };
  const Case cases[] = {
      {"human_decision_required", NotificationCategory::human_decision_required, NotificationDestination::inbox},
      {"agent_failed", NotificationCategory::agent_failed, NotificationDestination::room},
      {"watched_agent_completed", NotificationCategory::watched_agent_completed, NotificationDestination::room},
      {"room_activity", NotificationCategory::room_activity, NotificationDestination::room},
      {"application_updates", NotificationCategory::application_updates, NotificationDestination::settings},
      {"skills_updates", NotificationCategory::skills_updates, NotificationDestination::tray},
      {"auth_system_blocking", NotificationCategory::auth_system_blocking, NotificationDestination::tray},
      {"Skills_Updates", NotificationCategory::auth_system_blocking, NotificationDestination::tray},
      {"", NotificationCategory::auth_system_blocking, NotificationDestination::tray},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify::notice_category(c.word), c.category) << c.word;
    EXPECT_EQ(notify::notice_destination(notify::notice_category(c.word)), c.destination) << c.word;
  }
}

TEST(NotifyCommands, NotifyQueuesThroughTheWorkersRules) {
  RunningTray tray;
  // Default switches: skills_updates is off, so only the second is shown.
  for (const char* args : {R"({"title":"Skills","body":"One update","category":"skills_updates"})",
                           R"({"title":"Setup <done>","body":"","category":"Skills_Updates"})"}) {
    const auto answer = call(tray.app, "tray_notify", args);
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
  }
  // The platform is called on the worker's thread, so the test polls. The skills notice was queued
  // first, yet it is never shown, so a count of one means that the second has arrived.
  ASSERT_TRUE(qm::testing::wait_until([&] { return tray.platform->shown().size() == 1; }, std::chrono::seconds(20)));
  const auto shown = tray.platform->shown()[0];
  EXPECT_EQ(shown.title, "Setup <done>");
  // The empty body was replaced by the fallback text. The title keeps its angle brackets, since
  // cleaning does not escape markup.
  EXPECT_EQ(shown.body, std::string(notify::kFallbackBody));
  // `Skills_Updates` is not a known word, so the notice takes the fallback category and escapes
  // the switch that held back the first one.
  EXPECT_EQ(shown.category, attention::NotificationCategory::auth_system_blocking);
  // The worker records the outcome after the platform has shown it.
  json::Value history;
  EXPECT_TRUE(qm::testing::wait_until([&] {
    // Assigned to a value and so copied out of the temporary projection before that is destroyed.
    history = member(tray.projection("tray_attention_snapshot"), "notification_history");
    return history.is_array() && history.as_array().size() == 2;
  }));
  ASSERT_TRUE(history.is_array());
  ASSERT_EQ(history.as_array().size(), 2U) << json::write_compact(history);
  // Newest first: the shown notice, then the suppressed skills notice.
  EXPECT_EQ(json::write_compact(member(history.as_array()[1], "category")), R"("skills_updates")");
  EXPECT_EQ(json::write_compact(member(history.as_array()[1], "reason")), R"("category_disabled")");
  // A category that is not a string is refused, whereas an unknown word is accepted and mapped.
  EXPECT_EQ(call(tray.app, "tray_notify", R"({"title":"t","body":"b","category":3})").ok, false);

  // A notice posted to the main thread is shown only once that thread runs it.
  notify::post_desktop_notification(tray.app, "Update ready", "Restart to finish",
                                    attention::NotificationCategory::application_updates);
  // Can be checked without waiting: the posted task has not run, because this test itself plays
  // the main thread and runs tasks only in the next step.
  EXPECT_EQ(tray.platform->shown().size(), 1U);
  EXPECT_GE(tray.app.run_main_tasks(), 1U);
  // Running the main task only hands the notice on. The worker shows it later on its own thread,
  // hence the wait.
  ASSERT_TRUE(qm::testing::wait_until([&] { return tray.platform->shown().size() == 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(tray.platform->shown()[1].title, "Update ready");
  EXPECT_EQ(tray.platform->shown()[1].category, attention::NotificationCategory::application_updates);
}

TEST(NotifyCommands, SettingsHistoryAndTestThroughTheWorker) {
  // Each preferences change makes the feed due at once, and the feed of this tray always fails: its read, run
  // between a test notice and the answer's projection, would turn "delivered" into "feed_disconnected". Held
  // paused, the worker runs only the commands.
  RunningTray tray(false);
  auto core = supervisor::supervisor_core(*tray.handle);
  ASSERT_TRUE(core);
  // Set before the worker starts, so that not even its first round can read the feed.
  core->paused = true;
  tray.handle->worker_thread = (*tray.handle->worker_start)();
  // An empty record takes every default; unknown and differently cased keys are ignored.
  auto prefs = member(tray.projection("tray_set_notification_preferences",
                                      R"({"preferences":{"Agent_Failed":false,"extra":1,)"
                                      R"("quiet_hours":{"enabled":true,"start_minute":1500,"end_minute":420,)"
                                      R"("timezone":"utc"}}})"),
                      "notification_preferences");
  // The start minute 1500 is cut to 1439, the last minute of a day, and the time zone `utc`
  // becomes `system`. `Agent_Failed` is ignored for its case, so `agent_failed` keeps its default
  // of true.
  EXPECT_EQ(json::write_compact(prefs),
            R"({"human_decision_required":true,"agent_failed":true,"watched_agent_completed":false,)"
            R"("room_activity":true,"auth_system_blocking":true,"application_updates":true,"skills_updates":false,)"
            R"("quiet_hours":{"enabled":true,"start_minute":1439,"end_minute":420,"timezone":"system"}})");
  // The whole quiet day with the category off: a test is forced through anyway.
  (void)tray.projection("tray_set_notification_preferences",
                        R"({"preferences":{"auth_system_blocking":false,)"
                        R"("quiet_hours":{"enabled":true,"start_minute":0,"end_minute":0,"timezone":"Asia/Tokyo"}}})");
  auto tested = tray.projection("tray_send_test_notification");
  // No polling here: the command answers only after the worker has dealt with the test notice, so
  // the count is already final.
  ASSERT_EQ(tray.platform->shown().size(), 1U);
  EXPECT_EQ(tray.platform->shown()[0].title, "Quillmesh test notification");
  EXPECT_EQ(json::write_compact(member(tested, "notification_delivery_state")), R"("delivered")");
  // Equal start and end minutes are kept as given, and a region name such as this one is accepted
  // as the time zone.
  EXPECT_EQ(json::write_compact(member(member(tested, "notification_preferences"), "quiet_hours")),
            R"({"enabled":true,"start_minute":0,"end_minute":0,"timezone":"Asia/Tokyo"})");

  // Switched off, the test is held back and recorded as such.
  auto off = tray.projection("tray_set_attention_notifications", R"({"enabled":false})");
  EXPECT_EQ(json::write_compact(member(off, "notifications_enabled")), "false");
  auto held = tray.projection("tray_send_test_notification");
  EXPECT_EQ(tray.platform->shown().size(), 1U);
  // History is newest first, so index 0 is the notice just held back. The reference stays valid
  // because `held` is a named variable that outlives it.
  const auto& newest = member(held, "notification_history").as_array().at(0);
  EXPECT_EQ(json::write_compact(member(newest, "reason")), R"("preference_off")");
  auto on = tray.projection("tray_set_attention_notifications", R"({"enabled":true})");
  // The master switch is separate from the category preferences: turning it off and on again
  // leaves them as they were.
  EXPECT_EQ(member(on, "notification_preferences"), member(held, "notification_preferences"));

  auto cleared = tray.projection("tray_clear_notification_history");
  EXPECT_EQ(json::write_compact(member(cleared, "notification_history")), "[]");
  // Clearing removes the history only. The diagnostics stay, both in the answer and in the file.
  EXPECT_NE(json::write_compact(member(cleared, "notification_diagnostics")), "[]");
  // The file says the same, read back with the state's own reader.
  const auto stored = attention::parse_persisted_attention_state(tray.sandbox.path("tray/attention-state.json"));
  ASSERT_TRUE(stored.has_value());
  // The two test notices (one shown, one held back by the master switch) must not return.
  for (const auto& row : stored->notification_history) {
    // Only the reasons of the two test notices are ruled out. Rows with other reasons would not
    // fail the test.
    EXPECT_NE(row.reason, attention::NotificationReason::delivered);
    EXPECT_NE(row.reason, attention::NotificationReason::preference_off);
  }
  EXPECT_FALSE(stored->notification_diagnostics.empty());
  // The preferences set earlier must survive the rewrite of the file that clearing causes.
  EXPECT_EQ(stored->notification_preferences.quiet_hours.timezone, "Asia/Tokyo");
  EXPECT_FALSE(stored->notification_preferences.auth_system_blocking);
}

TEST(NotifyCommands, WorkerCommandsRefuseBadArgumentsAndAStoppedSupervisor) {
  FakeApplication bare;
  for (const char* command : {"tray_send_test_notification", "tray_clear_notification_history"}) {
    EXPECT_EQ(call(bare, command, "{}").text, "skills supervisor is unavailable") << command;
  }
  // The worker is never started, so the refusals below cannot depend on it: bad arguments have to
  // be caught before anything is queued.
  RunningTray tray(false);
  struct Bad {
    const char* command;
    const char* args;
    const char* key;
  };
  // A value that is present but wrong is refused, null included, while a missing preference takes
  // its default. Minutes of -1, 70000 or 12.5 are errors, unlike 1500, which the settings test
  // sees accepted and cut to 1439.
  const Bad bad[] = {
      {"tray_set_attention_notifications", "{}", "enabled"},
      {"tray_set_attention_notifications", R"({"enabled":"true"})", "enabled"},
      {"tray_set_notification_preferences", R"({"preferences":{"agent_failed":null}})", "agent_failed"},
      {"tray_set_notification_preferences", R"({"preferences":{"room_activity":"yes"}})", "room_activity"},
      {"tray_set_notification_preferences", R"({"preferences":{"quiet_hours":{"start_minute":-1}}})", "start_minute"},
      {"tray_set_notification_preferences", R"({"preferences":{"quiet_hours":{"end_minute":70000}}})", "end_minute"},
      {"tray_set_notification_preferences", R"({"preferences":{"quiet_hours":{"start_minute":12.5}}})", "start_minute"},
      {"tray_set_notification_preferences", R"({"preferences":{"quiet_hours":{"timezone":7}}})", "timezone"},
  };
  for (const auto& c : bad) {
    const auto answer = call(tray.app, c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.args;
    // There are two forms of argument error, one for a value of the wrong kind and one for a
    // required key that is absent. Either must name the key, which is checked next.
    const bool argument_error = answer.text.starts_with("invalid args `") ||
                                answer.text.starts_with(std::string("command ") + c.command + " missing required key");
    EXPECT_TRUE(argument_error) << answer.text;
    EXPECT_NE(answer.text.find(c.key), std::string::npos) << answer.text;
  }
  // Set only after the argument cases, so that those errors are seen on a supervisor that is not
  // stopping. From here on the arguments are valid and the refusal comes from the supervisor.
  tray.handle->stopping = true;
  struct Stopped {
    const char* command;
    const char* args;
    const char* text;
  };
  const Stopped stopped[] = {
      {"tray_set_attention_notifications", R"({"enabled":true})", "the notification preference could not be updated"},
      {"tray_set_notification_preferences", R"({"preferences":{}})",
       "the notification preferences could not be updated"},
      {"tray_send_test_notification", "{}", "the native notification worker is unavailable"},
      {"tray_clear_notification_history", "{}", "the notification history could not be cleared"},
  };
  for (const auto& c : stopped) EXPECT_EQ(call(tray.app, c.command, c.args).text, c.text) << c.command;
  // Covers both tables: no refused command may have reached the platform.
  EXPECT_TRUE(tray.platform->shown().empty());
}

TEST(NotifyCommands, CopyTextIsVerifiedByReadingItBack) {
  FakeApplication app;
  std::string board;
  // While set, a write reports success but leaves this text on the board, which only reading back
  // can reveal.
  std::optional<std::string> intruder;  // written by "another program" between write and read
  bool write_fails = false;
  bool read_fails = false;
  notify::Clipboard clipboard;
  // The callbacks capture the locals by reference. That holds because `call` does not return
  // before the command has answered, and the locals outlive each call.
  clipboard.write = [&](const std::string& text) -> std::expected<void, std::string> {
    if (write_fails) return std::unexpected(std::string("the clipboard is held by another program"));
    board = intruder.value_or(text);
    return {};
  };
  clipboard.read = [&]() -> std::expected<std::string, std::string> {
    if (read_fails) return std::unexpected(std::string("nothing in text form"));
    return board;
  };
  // In a raw string the escapes reach the JSON parser as written. The parser decodes them, so the
  // board must hold a real dash and a real line break.
  const std::string report = R"({"text":"report \u2014 line\nsecond"})";
  EXPECT_EQ(call(app, "tray_copy_text", report, nullptr, clipboard).text, "null");
  EXPECT_EQ(board, "report \u2014 line\nsecond");
  intruder = "something else";
  EXPECT_EQ(call(app, "tray_copy_text", report, nullptr, clipboard).text, "The clipboard did not keep the report");
  intruder.reset();
  // The intruder is gone, so the write itself succeeds and only the check of it fails. The message
  // therefore speaks of verification, not of the write.
  read_fails = true;
  EXPECT_EQ(call(app, "tray_copy_text", report, nullptr, clipboard).text,
            "The clipboard write could not be verified: nothing in text form");
  // `read_fails` is still set, so getting the write's error proves that a failed write is reported
  // without going on to the read.
  write_fails = true;
  EXPECT_EQ(call(app, "tray_copy_text", report, nullptr, clipboard).text,
            "The clipboard write failed: the clipboard is held by another program");
  EXPECT_FALSE(call(app, "tray_copy_text", R"({"text":5})", nullptr, clipboard).ok);
}

TEST(NotifyCommands, NotificationSettingsFallBackToTheOpener) {
  FakeApplication app;
  qm::testing::FakeProcessRunner runner;
  // Puts the fake runner in place for the length of the test, so no real settings program is
  // started.
  const qm::ScopedProcessRunner scope(runner);
  struct Case {
    std::set<std::string> present;
    std::vector<std::string> tried;
    std::string answer;
  };
  // The control center is tried first and the opener only when that cannot start, so the first
  // case never touches `xdg-open` although it is present. With neither, both are tried before the
  // error is given.
  const Case cases[] = {
      {{"/usr/bin/gnome-control-center", "/usr/bin/xdg-open"}, {"/usr/bin/gnome-control-center notifications"}, "null"},
      {{"/usr/bin/xdg-open"}, {"/usr/bin/gnome-control-center notifications", "/usr/bin/xdg-open settings://"}, "null"},
      {{},
       {"/usr/bin/gnome-control-center notifications", "/usr/bin/xdg-open settings://"},
       "Linux notification settings could not be opened"},
  };
  // The runner's list of starts grows across the cases. This marks where the current case begins,
  // so that only its own attempts are compared.
  std::size_t seen = 0;
  for (const auto& c : cases) {
    // Replaced for each case, since it refers to the current `c`. An empty result means that the
    // program could not be started, which sends the command on to its next choice.
    runner.on_start = [&c](const ProcessSpec& spec) -> std::optional<pid_t> {
      // A pid that is no child of ours, so reaping it ends at once.
      if (c.present.contains(spec.program)) return 0x7ffffff0;
      return std::nullopt;
    };
    EXPECT_EQ(call(app, "tray_open_notification_settings", "{}").text, c.answer);
    const auto starts = runner.starts();
    std::vector<std::string> tried;
    for (std::size_t i = seen; i < starts.size(); ++i) {
      tried.push_back(starts[i].program + " " + starts[i].args.at(0));
      EXPECT_TRUE(starts[i].inherit_stdin);
      EXPECT_TRUE(starts[i].inherit_output);
    }
    seen = starts.size();
    EXPECT_EQ(tried, c.tried);
  }
}

TEST(NotifyCli, TheResolutionReportNamesANativeSiblingOnly) {
  qm::testing::Sandbox sandbox;
  // Exists and could be run, but is a shell script, so it must not be reported as the bundled
  // native program.
  sandbox.write("script/quillmesh", "#!/bin/sh\necho hi\n");
  notify::CliConvergence convergence;
  struct Case {
    std::optional<std::string> sibling;
    bool available;
    std::optional<std::string> error;
    const char* json;
  };
  // `bundled` depends on the sibling file: true for a native program, false for a script, a
  // missing file or no sibling. `cli_available` simply repeats the flag passed in, as the script
  // case shows with false beside true.
  const Case cases[] = {
      {"/bin/true", true, std::nullopt,
       R"({"bundled":true,"cli_available":true,"converge_error":null,"install_key_pinned":false})"},
      {sandbox.path("script/quillmesh"), true, std::nullopt,
       R"({"bundled":false,"cli_available":true,"converge_error":null,"install_key_pinned":false})"},
      {sandbox.path("missing/quillmesh"), false, "the packaged toolkit could not be linked",
       R"({"bundled":false,"cli_available":false,"converge_error":"the packaged toolkit could not be linked","install_key_pinned":false})"},
      {std::nullopt, false, std::nullopt,
       R"({"bundled":false,"cli_available":false,"converge_error":null,"install_key_pinned":false})"},
  };
  for (const auto& c : cases) {
    {
      // The error is written under the mutex, which is released before the report is made from the
      // same object.
      std::lock_guard lock(convergence.mutex);
      convergence.error = c.error;
    }
    const auto report = notify::cli_resolution_report(c.sibling, c.available, &convergence);
    EXPECT_EQ(json::write_compact(notify::cli_resolution_json(report)), c.json) << c.sibling.value_or("none");
  }
  // Without a store of the convergence error the report still answers.
  EXPECT_FALSE(notify::cli_resolution_report(std::nullopt, true, nullptr).converge_error.has_value());
  // The command answers from the tray's convergence slot, and refuses when
  // the tray state holds none.
  FakeApplication bare;
  const auto refused = call(bare, "tray_cli_resolution", "{}");
  EXPECT_FALSE(refused.ok) << refused.text;
  EXPECT_NE(refused.text.find("tray state is unavailable"), std::string::npos) << refused.text;
  FakeApplication app;
  auto slot = std::make_shared<notify::CliConvergence>();
  // No lock is needed yet: the slot is not managed, so no other thread can reach it.
  slot->error = "the toolkit link belongs to another install";
  app.state().manage(slot);
  const auto answer = call(app, "tray_cli_resolution", "{}");
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_NE(answer.text.find(R"("converge_error":"the toolkit link belongs to another install")"), std::string::npos)
      << answer.text;
  // The window's install can verify a download only with a complete pinned
  // key pair: either pair counts, half a pair does not.
  struct Keys {
    std::optional<std::string> id, key, next_id, next_key;
    bool pinned;
  };
  // Each id counts only with its own key, and the current or the next pair is enough. An empty id
  // is treated like an absent one, so the last row is not pinned although its key is set.
  const Keys keys[] = {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
                       {"k1", std::nullopt, std::nullopt, std::nullopt, false},
                       {"k1", "RWQ-current", std::nullopt, std::nullopt, true},
                       {std::nullopt, std::nullopt, "k2", "RWQ-next", true},
                       {"", "RWQ-current", std::nullopt, std::nullopt, false}};
  for (const auto& k : keys) {
    // All four variables are assigned in each round, absent ones included, so nothing carries over
    // from the row before.
    sandbox.set_env("QM_CLI_SIGNING_KEY_ID", k.id);
    sandbox.set_env("QM_CLI_SIGNING_PUBKEY", k.key);
    sandbox.set_env("QM_CLI_SIGNING_KEY_ID_NEXT", k.next_id);
    sandbox.set_env("QM_CLI_SIGNING_PUBKEY_NEXT", k.next_key);
    // The same app is asked every time, so the changing answers show that the environment is read
    // at each call and not remembered.
    const auto pinned = call(app, "tray_cli_resolution", "{}");
    ASSERT_TRUE(pinned.ok) << pinned.text;
    EXPECT_NE(pinned.text.find(k.pinned ? R"("install_key_pinned":true)" : R"("install_key_pinned":false)"),
              std::string::npos)
        << pinned.text;
  }
}

}  // namespace
}  // namespace qm::tray
