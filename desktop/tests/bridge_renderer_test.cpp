// The renderer bridge: argument decoding of the bound commands, the tray
// lease and its generations, the restart hand-shake, renderer reads and
// writes with the jobs they produce, outcome mapping and diagnostic reports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <mutex>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/bridge/app_context.hpp"
#include "desktop/bridge/bridge_commands.hpp"
#include "desktop/bridge/diagnostic_report.hpp"
#include "desktop/bridge/main_webview.hpp"
#include "desktop/bridge/module_commands.hpp"
#include "desktop/bridge/renderer_calls.hpp"
#include "desktop/bridge/renderer_lease.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/common/tray_services.hpp"
#include "desktop/diagnostics/vocabulary.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/supervisor/catalogue.hpp"
#include "desktop/tests/fake_application.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::bridge {
namespace {

using namespace supervisor;
using testing::FakeApplication;

// The parse result is dereferenced unchecked, so the text handed in must be valid JSON. It serves
// for command arguments that the bridge should reject, not for text that fails to parse.
json::Value parse(std::string_view text) { return *json::parse(text); }

// Any failure of stat counts as absent, not just a missing file, and a symbolic link is followed
// to its target.
bool file_exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

// One call through the dispatcher, answered once.
shell::ReplyValue call(shell::Application& app, const CommandBodies& bodies, std::string command, json::Value args,
                       bool bytes = false) {
  // The promise sits behind a shared pointer because the reply callback captures it and a
  // std::promise can be moved but not copied. A second answer would throw from set_value, which is
  // what holds a command to a single reply.
  auto answer = std::make_shared<std::promise<shell::ReplyValue>>();
  auto future = answer->get_future();
  shell::Invocation invocation;
  invocation.command = std::move(command);
  invocation.args = std::move(args);
  invocation.webview_label = "main";
  invocation.bytes_payload = bytes;
  invocation.reply =
      std::make_shared<shell::Reply>([answer](shell::ReplyValue value) { answer->set_value(std::move(value)); });
  EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
  // Gives up this function's own hold on the reply, so that from here on only what the dispatcher
  // passed along keeps it alive.
  invocation.reply.reset();
  // Tasks posted to the fake's main thread run when asked for, and this thread is about to block.
  // They have to run before the wait, or a command that answers from such a task would sit out the
  // whole timeout.
  if (auto* fake = dynamic_cast<FakeApplication*>(&app)) fake->run_main_tasks();
  // This is an EXPECT because the ASSERT macros can't be used in a function that returns a value.
  EXPECT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  return future.get();
}

TEST(BridgeDecoding, ArgumentErrorsHaveTheExactTextsAndNoBodyRuns) {
  FakeApplication app;
  CommandBodies bodies;
  std::atomic<int> ran{0};
  for (const char* name : {"tray_set_wake_limits", "tray_open_install_guide", "tray_notify", "tray_renderer_closed",
                           "tray_report_skills_update", "tray_renderer_write", "tray_renderer_read"}) {
    bodies.set(name, [&ran](const CommandCall&) -> std::expected<json::Value, std::string> {
      ++ran;
      return json::Value(nullptr);
    });
  }
  struct Case {
    std::string command;
    std::string args;
    std::string error;
    // Marks a call whose payload arrived as raw bytes. Just the last row sets it, and there the
    // error talks about the payload instead of a missing key.
    bool bytes = false;
  };
  // Rows come in near pairs to pin down distinctions. A missing category is a missing key, while a
  // null one is an invalid type. With title and category both absent, title is the one named.
  // 4294967296 is one more than the largest u32, 4294967295, so it is an invalid value, whereas
  // 2.5 is an invalid type. An optional argument such as migration may be left out, but a value of
  // the wrong type is still refused.
  for (
      const Case& c : std::vector<Case>{
          {"tray_open_install_guide", "{}", "command tray_open_install_guide missing required key tool"},
          {"tray_notify", R"({"body":"b"})", "command tray_notify missing required key title"},
          {"tray_notify", R"({"title":"t","body":"b"})", "command tray_notify missing required key category"},
          {"tray_notify", R"({"title":"t","body":"b","category":null})",
           "invalid args `category` for command `tray_notify`: invalid type: null, expected a string"},
          {"tray_set_wake_limits", R"({"maxAutoWakes":-1,"maxConsecutiveAuto":1})",
           "invalid args `maxAutoWakes` for command `tray_set_wake_limits`: invalid value: integer `-1`, expected u32"},
          {"tray_set_wake_limits", R"({"maxAutoWakes":4294967296,"maxConsecutiveAuto":1})",
           "invalid args `maxAutoWakes` for command `tray_set_wake_limits`: invalid value: integer `4294967296`, "
           "expected u32"},
          {"tray_set_wake_limits", R"({"maxAutoWakes":2.5,"maxConsecutiveAuto":1})",
           "invalid args `maxAutoWakes` for command `tray_set_wake_limits`: invalid type: floating point `2.5`, "
           "expected u32"},
          {"tray_set_wake_limits", R"({"maxAutoWakes":5})",
           "command tray_set_wake_limits missing required key maxConsecutiveAuto"},
          {"tray_report_skills_update", R"({"count":-3})",
           "invalid args `count` for command `tray_report_skills_update`: invalid value: integer `-3`, expected u64"},
          {"tray_renderer_closed", R"({"lease":"1"})",
           "invalid args `lease` for command `tray_renderer_closed`: invalid type: string, expected u64"},
          {"tray_renderer_closed", R"({"lease":null})",
           "invalid args `lease` for command `tray_renderer_closed`: invalid type: null, expected u64"},
          {"tray_renderer_read", R"({"kind":"inbox","attended":"no"})",
           "invalid args `attended` for command `tray_renderer_read`: invalid type: string, expected a boolean"},
          {"tray_renderer_read", R"({"kind":"inbox"})", "command tray_renderer_read missing required key attended"},
          {"tray_renderer_write", R"({"op":"setup-apply","migration":1})",
           "invalid args `migration` for command `tray_renderer_write`: invalid type: number, expected a boolean"},
          {"tray_open_install_guide", "null",
           "command tray_open_install_guide expected a value for key tool but the IPC call used a bytes payload", true},
      }) {
    const auto answer = call(app, bodies, c.command, parse(c.args), c.bytes);
    ASSERT_FALSE(answer) << c.command << " " << c.args;
    EXPECT_EQ(answer.error(), c.error);
  }
  // The pool is stopped before the counter is read, so that no body on it can still be changing
  // the count.
  app.pool.stop();
  EXPECT_EQ(ran.load(), 0);
}

// Missing and null must look the same to a body: both reach it as no value. Zero is the lower edge
// of the unsigned range and must pass, where the test above has -3 refused for the same argument.
TEST(BridgeDecoding, OptionalArgumentsMayBeMissingOrNullAndZeroCountsAreFine) {
  FakeApplication app;
  CommandBodies bodies;
  std::mutex mutex;
  std::vector<std::string> categories;
  bodies.set("tray_renderer_write", [&](const CommandCall& c) -> std::expected<json::Value, std::string> {
    std::lock_guard lock(mutex);
    // The marker text keeps an absent slug apart from one sent as an empty string, which would be
    // recorded as "".
    categories.push_back(c.optional_text("slug").value_or("<absent>"));
    return json::Value(nullptr);
  });
  bodies.set("tray_report_skills_update", [](const CommandCall& c) -> std::expected<json::Value, std::string> {
    return json::Value(c.unsigned_value("count"));
  });
  EXPECT_TRUE(call(app, bodies, "tray_renderer_write", parse(R"({"op":"o"})")));
  EXPECT_TRUE(call(app, bodies, "tray_renderer_write", parse(R"({"op":"o","slug":null})")));
  EXPECT_TRUE(call(app, bodies, "tray_renderer_write", parse(R"({"op":"o","slug":"c"})")));
  EXPECT_EQ(categories, (std::vector<std::string>{"<absent>", "<absent>", "c"}));
  const auto zero = call(app, bodies, "tray_report_skills_update", parse(R"({"count":0})"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(json::write_compact(*zero), "0");
}

// Two conditions are checked separately: the page must be local and the window's label must be
// "main". The rows break one at a time, for a tray command and for a plugin command, because the
// two families refuse with different texts.
TEST(BridgeRouting, OnlyTheMainWindowsEmbeddedPageReachesTrayAndModuleCommands) {
  FakeApplication app;
  const CommandBodies bodies = shell_command_bodies();
  const AppContext context = build_app_context();
  const ModuleCommandContext modules{context.command_tables, {}, "Quillmesh Tray", "0.5.92", "com.quillmesh.tray"};
  struct Case {
    std::string command;
    std::string label;
    bool local;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {"tray_app_identity", "main", false, "this page may not call native commands"},
           {"tray_app_identity", "settings", true, "this page may not call native commands"},
           {"plugin:app|version", "main", false, "plugin:app|version not allowed for this window and origin"},
           {"plugin:app|version", "settings", true, "plugin:app|version not allowed for this window and origin"},
           {"plugin:app|version", "main", true, "ok \"0.5.92\""},
           {"tray_app_identity", "main", true, "ok"},
       }) {
    auto answer = std::make_shared<std::promise<shell::ReplyValue>>();
    auto future = answer->get_future();
    shell::Invocation invocation;
    invocation.command = c.command;
    invocation.args = json::Value(json::Object{});
    invocation.webview_label = c.label;
    invocation.local_origin = c.local;
    invocation.reply =
        std::make_shared<shell::Reply>([answer](shell::ReplyValue v) { answer->set_value(std::move(v)); });
    // The router returns true for refused calls too: it has dealt with the call by answering it
    // with an error, so its result says nothing about permission.
    EXPECT_TRUE(route_invocation(app, bodies, modules, invocation));
    invocation.reply.reset();
    // No main-thread tasks are run here, unlike in call(), so these commands must be answered
    // without one. Otherwise this would block without end.
    const auto value = future.get();
    // The value is spelled out just for the version command, where it is compact JSON and
    // therefore keeps its quotes. For the identity command the row checks success alone, not the
    // contents.
    const std::string got =
        value ? "ok" + (c.command == "plugin:app|version" ? " " + json::write_compact(*value) : "") : value.error();
    EXPECT_EQ(got, c.answer) << c.command << " from " << c.label;
  }
  app.pool.stop();
}

// A supervisor core whose worker runs fake runners that record every read and job.
class BridgeLease : public qm::testing::SandboxTest {
 protected:
  // Builds a real core around fake runners, registers it with the application and starts its
  // worker, so tests pass through the real command queue without launching a process. Both runners
  // capture this fixture, so the worker must end before the fixture does.
  BridgeLease() {
    WorkerSetup setup;
    setup.read = [this](RendererReadKind kind, bool attended, std::chrono::milliseconds, const CancelFlag& cancel) {
      // The read is noted before the cancel flag is looked at, so a canceled read still shows up
      // in the record. The kind is written as its enum number, which ties the expectations below
      // to the order of RendererReadKind.
      record("read " + std::to_string(static_cast<int>(kind)) + (attended ? " attended" : ""));
      if (cancel && cancel->load()) return CliJobOutput(JobCanceled{});
      return next_output;
    };
    setup.job = [this](const CliJob& job, std::chrono::milliseconds, const CancelFlag& cancel, const SwitchCounter&) {
      std::string line = "job";
      for (const auto& word : cli_job_arguments(job)) line += " " + word;
      record(line);
      if (cancel && cancel->load()) return CliJobOutput(JobCanceled{});
      return next_output;
    };
    core = build_supervisor_core(std::move(setup));
    app.state().manage(core);
    app.state().manage(services);
    std::optional<std::function<std::thread()>> starter;
    {
      // Swapping with an empty optional takes the starter out of the core, so nobody else can find
      // it there and start a second worker. The lock covers the swap alone and is released before
      // the starter runs.
      std::lock_guard lock(core->start_mutex);
      starter.swap(core->worker_starter);
    }
    std::lock_guard lock(core->join_mutex);
    core->worker_thread = (*starter)();
    add_bridge_command_bodies(bodies);
  }
  // The worker is stopped here, in the destructor's body, because members are destroyed after it
  // and the runners use the mutex, the record and next_output. One test stops the supervisor
  // itself, so this may be the second stop for the same core.
  ~BridgeLease() override {
    stop_supervisor(*core);
    app.pool.stop();
  }

  void record(std::string line) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(line));
  }
  // Hands over the record and empties it in one step under the lock, so each call sees just what
  // ran since the previous one.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(ran, {});
  }
  shell::ReplyValue invoke(std::string command, std::string_view args = "{}") {
    return call(app, bodies, std::move(command), parse(args));
  }
  // Folds both outcomes into one string for comparison: "ok " and the compact JSON on success, the
  // bare error text on failure. A null result thus reads "ok null".
  std::string error_of(std::string command, std::string_view args) {
    auto answer = invoke(std::move(command), args);
    return answer ? "ok " + json::write_compact(*answer) : answer.error();
  }

  FakeApplication app;
  CommandBodies bodies;
  std::shared_ptr<SupervisorCore> core;
  std::shared_ptr<TrayServices> services = std::make_shared<TrayServices>();
  // What the fake runners return next. The worker reads it without the mutex, so change it between
  // calls, when the previous call has been answered and no runner is at work.
  CliJobOutput next_output = JobExited{"{\"ok\":true}", "", 0};
  std::mutex mutex;
  std::vector<std::string> ran;
};

// A second claim is granted while the first is held and takes its place, after which lease 1 is
// stale. The one granted release, after two claims and two refused releases, leaves the generation
// at 1 and the claim id at 0. Zero stands for no lease and cannot be used to release, even when
// the stored id is 0. The next lease is 3, so a number is not handed out again after its release.
TEST_F(BridgeLease, LeasesCountFromOneAndOnlyTheCurrentOneIsGivenBack) {
  EXPECT_EQ(error_of("tray_renderer_ready", "{}"), "ok 1");
  EXPECT_TRUE(core->renderer_claimed.load());
  EXPECT_EQ(error_of("tray_renderer_ready", "{}"), "ok 2");
  EXPECT_EQ(error_of("tray_renderer_closed", R"({"lease":1})"), "native tray release failed");
  EXPECT_EQ(error_of("tray_renderer_closed", R"({"lease":0})"), "native tray release failed");
  EXPECT_EQ(error_of("tray_renderer_closed", R"({"lease":2})"), "ok null");
  EXPECT_FALSE(core->renderer_claimed.load());
  EXPECT_EQ(core->claim_id.load(), 0U);
  EXPECT_EQ(core->claim_generation.load(), 1U);
  EXPECT_EQ(error_of("tray_renderer_closed", R"({"lease":0})"), "native tray release failed");
  EXPECT_EQ(error_of("tray_renderer_closed", R"({"lease":-1})"),
            "invalid args `lease` for command `tray_renderer_closed`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error_of("tray_renderer_ready", "{}"), "ok 3");
  EXPECT_FALSE(core->paused.load());
  EXPECT_FALSE(core->cancel_requested->load());
}

// A claim carries the generation its requester read. The granted release in between makes that
// number out of date, so the worker must refuse the claim although the tray is free. It must also
// lower the pause and cancel flags raised for it, or later work would stay held up.
TEST_F(BridgeLease, AClaimReadBeforeAGrantedReleaseIsRefusedAndClearsItsFlags) {
  ASSERT_TRUE(claim_tray_for_renderer(*core));
  const auto stale = core->claim_generation.load();
  ASSERT_TRUE(release_tray_for_renderer(*core, 1));
  auto reply = std::make_shared<std::promise<ClaimReply>>();
  auto answer = reply->get_future();
  // The command is sent straight to the worker's queue, so the flags are raised by hand to give
  // the state in which a claim is under way.
  core->paused = true;
  core->cancel_requested->store(true);
  core->commands->send(CmdClaimTray{stale, reply});
  // Dropping the test's own copy leaves the command as the promise's holder. If the worker threw
  // the command away unanswered, get() would then fail with a broken promise instead of hanging.
  reply.reset();
  EXPECT_FALSE(answer.get().claimed);
  EXPECT_FALSE(core->paused.load());
  EXPECT_FALSE(core->cancel_requested->load());
  EXPECT_FALSE(core->renderer_claimed.load());
}

TEST_F(BridgeLease, ARefusedReleaseLeavesNoCancelFlagBehindForLaterWrites) {
  ASSERT_TRUE(claim_tray_for_renderer(*core));
  // A release without a lease number while none is held elsewhere is granted;
  // one with a stale number that the requester raced past is refused by the worker.
  core->cancel_requested->store(true);
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  // The lease held is 1, the first one claimed on this core, so a release naming 7 cannot match
  // it.
  core->commands->send(CmdReleaseTray{std::uint64_t{7}, reply});
  reply.reset();
  EXPECT_FALSE(answer.get());
  EXPECT_FALSE(core->cancel_requested->load());
  // This shows why the flag matters: were it still raised, the fake job runner would return
  // JobCanceled and the answer would be "quillmesh logout was canceled".
  EXPECT_EQ(error_of("tray_renderer_write", R"({"op":"logout"})"),
            R"(ok {"code":0,"stdout":"{\"ok\":true}","stderr":""})");
}

// The lease is claimed first, so the refusals come from the stop and not from a lease that was
// never held. Even the release naming the current lease is refused, and the empty record shows
// that no read or job reached a runner.
TEST_F(BridgeLease, AfterTheStopEveryClaimReleaseReadAndWriteIsRefused) {
  ASSERT_TRUE(claim_tray_for_renderer(*core));
  stop_supervisor(*core);
  EXPECT_EQ(error_of("tray_renderer_ready", "{}"), "native tray claim failed");
  EXPECT_EQ(error_of("tray_renderer_closed", R"({"lease":1})"), "native tray release failed");
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"inbox","attended":false})"),
            "the renderer does not own the tray");
  EXPECT_EQ(error_of("tray_renderer_write", R"({"op":"logout"})"), "the renderer does not own the tray");
  EXPECT_TRUE(take().empty());
}

// The fixture's own application has a core registered, so a bare one is used here. The arguments
// are well formed, which leaves the missing supervisor as the reason for each error.
TEST_F(BridgeLease, WithoutASupervisorEveryCommandSaysItIsUnavailable) {
  FakeApplication bare;
  CommandBodies bridge;
  add_bridge_command_bodies(bridge);
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, std::string>>{{"tray_renderer_ready", "{}"},
                                                        {"tray_renderer_closed", R"({"lease":1})"},
                                                        {"tray_renderer_read", R"({"kind":"inbox","attended":false})"},
                                                        {"tray_renderer_write", R"({"op":"logout"})"}}) {
    const auto answer = call(bare, bridge, command, parse(args));
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error(), "skills supervisor is unavailable") << command;
  }
}

// Follows a read from the refusal without a lease, through an unknown kind, to each way a run can
// end. Kinds are matched by exact case, so "Inbox" is unknown while "inbox" runs.
TEST_F(BridgeLease, ReadsNeedTheLeaseAndNameTheirKindInTheirErrors) {
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"inbox","attended":false})"),
            "the renderer does not own the tray");
  ASSERT_TRUE(claim_tray_for_renderer(*core));
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"Inbox","attended":false})"), "unknown renderer read: Inbox");
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"inbox","attended":false})"),
            R"(ok {"code":0,"stdout":"{\"ok\":true}","stderr":""})");
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"tray-repair-apply","attended":true})"),
            R"(ok {"code":0,"stdout":"{\"ok\":true}","stderr":""})");
  // Two entries for four calls: the read without the lease and the one with the unknown kind were
  // turned away before the runner. The numbers 6 and 9 are the enum values of the two kinds.
  EXPECT_EQ(take(), (std::vector<std::string>{"read 6", "read 9 attended"}));
  // A process that ended without an exit code still counts as an answer, with code null. Errors
  // are kept for runs that did not finish or did not start.
  next_output = JobExited{"", "killed", std::nullopt};
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"doctor-report","attended":false})"),
            R"(ok {"code":null,"stdout":"","stderr":"killed"})");
  next_output = JobDeadlineExceeded{};
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"doctor-report","attended":false})"),
            "quillmesh doctor-report timed out");
  next_output = JobCliNotFound{};
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"bridge-version","attended":false})"),
            "failed to spawn quillmesh");
  // A claim on its way interrupts the reads queued behind it.
  core->cancel_requested->store(true);
  // The output is set back to a normal exit, so the cancellation below can come from the raised
  // flag alone.
  next_output = JobExited{"", "", 0};
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"rooms-list","attended":false})"),
            "quillmesh rooms-list was canceled");
}

// The lease is held, so the uninstall flag is the only obstacle. The made-up kind and op get the
// same answer as a real one, which shows that the flag is checked before either word is examined.
TEST_F(BridgeLease, UninstallRefusesEveryReadAndWriteBeforeTheirWordsAreLookedAt) {
  ASSERT_TRUE(claim_tray_for_renderer(*core));
  services->uninstall_in_progress->store(true);
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"inbox","attended":false})"),
            "Quillmesh uninstall is in progress");
  EXPECT_EQ(error_of("tray_renderer_read", R"({"kind":"nothing","attended":false})"),
            "Quillmesh uninstall is in progress");
  EXPECT_EQ(error_of("tray_renderer_write", R"({"op":"nothing"})"), "Quillmesh uninstall is in progress");
  EXPECT_TRUE(take().empty());
}

TEST_F(BridgeLease, WritesAreValidatedBeforeAJobIsSentAndSentJobsHaveTheirCommandLines) {
  ASSERT_TRUE(claim_tray_for_renderer(*core));
  struct Case {
    std::string args;
    std::string command;  // the job's words, or "" for an invalid write
  };
  const std::string slug65(65, 'a');
  // An argument that an op does not take is refused for being present, whatever its value:
  // migration false on setup-status and an empty slug on logout are both invalid. A login without
  // a name and one for production give the same plain command, while env-use insists on a name.
  // For skills the clients must come in a fixed order, so "claude,codex" passes and "codex,claude"
  // does not.
  for (const Case& c : std::vector<Case>{
           {R"({"op":"setup-apply","clients":"claude,opencode","migration":true})",
            "job setup apply --clients claude,opencode --accept-owner-migration --json"},
           {R"({"op":"setup-apply","clients":"claude,opencode","migration":false})",
            "job setup apply --clients claude,opencode --json"},
           {R"({"op":"setup-apply","clients":"codex"})", "job setup apply --clients codex --json"},
           {R"({"op":"setup-status","migration":false})", ""},
           {R"({"op":"setup-status"})", "job setup status --json"},
           {R"({"op":"setup-plan","clients":"none"})", "job setup plan --clients none --json"},
           {R"({"op":"setup-plan","clients":"openclaw"})", ""},
           {R"({"op":"setup-plan","clients":"claude,claude"})", ""},
           {R"({"op":"setup-plan","clients":"claude,"})", ""},
           {R"({"op":"setup-plan","clients":""})", ""},
           {R"({"op":"skills-install","slug":"s","clients":"claude,codex"})",
            "job skills install s --clients claude,codex"},
           {R"({"op":"skills-install","slug":"s","clients":"codex,claude"})", ""},
           {R"({"op":"skills-install","slug":"s","clients":"opencode"})", ""},
           {R"({"op":"skills-update-one","slug":"-a"})", ""},
           {R"({"op":"skills-update-one","slug":"Ab"})", ""},
           {R"({"op":"skills-update-one","slug":")" + slug65 + R"("})", ""},
           {R"({"op":"skills-update-one","slug":"a"})", "job skills update a"},
           {R"({"op":"skills-update-one","slug":"a-1"})", "job skills update a-1"},
           {R"({"op":"logout","slug":""})", ""},
           {R"({"op":"tray-login"})", "job login"},
           {R"({"op":"tray-login","name":"staging"})", "job login --staging"},
           {R"({"op":"browser-login","name":"production"})", "job login"},
           {R"({"op":"tray-login","name":"Staging"})", ""},
           {R"({"op":"env-use"})", ""},
           {R"({"op":"env-use","name":"staging"})", "job env use staging"},
           {R"({"op":"cli-install"})", ""},
           {R"({"op":"workspace-use","slug":"team-a"})", "job workspace use team-a"},
           {R"({"op":"autoupdate-enable"})", "job skills sync --auto on"},
           {R"({"op":"selfupdate-disable"})", "job update auto off"},
           {R"({"op":"app-uninstall-plan"})", "job uninstall --app --dry-run --json"},
           {R"({"op":"Logout"})", ""},
       }) {
    const auto answer = invoke("tray_renderer_write", c.args);
    // The record is emptied for every row, refused ones included, so a job that slipped through
    // would be blamed on the row that caused it.
    const auto jobs = take();
    if (c.command.empty()) {
      ASSERT_FALSE(answer) << c.args;
      // The error repeats the op and does not say which argument was wrong. The op is read back
      // from the row, so each refused row needs one that is a string.
      EXPECT_EQ(answer.error(), "invalid renderer write: " + std::string(parse(c.args).find("op")->as_string()));
      EXPECT_TRUE(jobs.empty()) << c.args;
    } else {
      EXPECT_TRUE(answer) << c.args;
      EXPECT_EQ(jobs, std::vector<std::string>{c.command}) << c.args;
    }
  }
  // Runs that end without an exit become errors named after the op, not after the command line:
  // setup-status keeps its hyphen although the job's words are "setup status". A failed spawn has
  // one fixed text, the same one a read gives when the program is not found.
  next_output = JobCanceled{};
  EXPECT_EQ(error_of("tray_renderer_write", R"({"op":"logout"})"), "quillmesh logout was canceled");
  next_output = JobSpawnFailed{};
  EXPECT_EQ(error_of("tray_renderer_write", R"({"op":"logout"})"), "failed to spawn quillmesh");
  next_output = JobDeadlineExceeded{};
  EXPECT_EQ(error_of("tray_renderer_write", R"({"op":"setup-status"})"), "quillmesh setup-status timed out");
}

// The two lists follow different rules. A skills list keeps the order claude, codex, grok, hermes,
// may skip names, and takes neither repeats nor opencode. A setup list takes its names in any
// order and allows opencode, or is the single word none, which cannot be combined with a client.
// Spaces and empty entries are not trimmed: "claude, codex" is refused as a skills list and
// "claude,,codex" as a setup list.
TEST(BridgeLeaseRules, ClientListRules) {
  for (const char* ok : {"claude", "claude,codex,grok,hermes", "codex,hermes", "grok"}) {
    EXPECT_TRUE(is_valid_skill_client_list(ok)) << ok;
  }
  for (const char* bad : {"", "codex,claude", "claude,claude", "opencode", "claude,", ",claude", "claude, codex"}) {
    EXPECT_FALSE(is_valid_skill_client_list(bad)) << bad;
  }
  for (const char* ok : {"none", "opencode,claude", "hermes,grok,codex"}) EXPECT_TRUE(is_valid_setup_client_list(ok));
  for (const char* bad : {"", "None", "none,claude", "openclaw", "claude,,codex"}) {
    EXPECT_FALSE(is_valid_setup_client_list(bad)) << bad;
  }
}

// The restart hand-shake after a granted claim.
class BridgeHandshake : public qm::testing::SandboxTest {
 protected:
  static constexpr std::string_view kBuild = "0123456789abcdef0123456789abcdef01234567";
  // Writes both files anew on every run, so a test can tell from last-apply.json whether the
  // hand-shake removed it, even after earlier runs in the same sandbox.
  bool complete(const std::string& pending) {
    sandbox.write("state/application-updates/pending-handshake.json", pending);
    sandbox.write("state/application-updates/last-apply.json", "{}");
    return complete_renderer_handshake(sandbox.state_dir(), "0.5.92", std::string(kBuild));
  }
  // Reads as an empty string when no completed record has been written, which the mismatch test
  // relies on.
  std::string completed() { return sandbox.read("state/application-updates/completed-handshake.json"); }
};

// The pending members are deliberately out of order. The completed record must come out in
// alphabetical order with renderer_ready added, so it is built anew and not copied from the
// pending text. The pending file itself stays untouched.
TEST_F(BridgeHandshake, AMatchingRecordGetsTheCompactCompletedRecordPrivatelyAndLastApplyGoes) {
  const std::string pending =
      R"({"request_id":"req-9","version":"0.5.92","schema":1,"build_sha":")" + std::string(kBuild) + "\"}";
  ASSERT_TRUE(complete(pending));
  EXPECT_EQ(completed(), R"({"build_sha":"0123456789abcdef0123456789abcdef01234567","renderer_ready":true,)"
                         R"("request_id":"req-9","schema":1,"version":"0.5.92"})");
  struct stat info {};
  ASSERT_EQ(::stat((sandbox.state_dir() + "/application-updates/completed-handshake.json").c_str(), &info), 0);
  // The mask drops the file-type bits from the mode. What is left must be 0600, readable and
  // writable by the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600U);
  EXPECT_FALSE(file_exists(sandbox.state_dir() + "/application-updates/last-apply.json"));
  EXPECT_EQ(sandbox.read("state/application-updates/pending-handshake.json"), pending);
}

// Each JSON row spoils one member and keeps the rest right, so each check is tested by itself. The
// schema must be the integer 1: neither 1.0 nor the text "1" will do. The shortened build drops
// one character and must not pass as a partial match. Last-apply.json has to survive each refusal.
TEST_F(BridgeHandshake, RecordsThatDoNotMatchWriteNothing) {
  const std::string build(kBuild);
  for (const std::string& pending : std::vector<std::string>{
           R"({"schema":1.0,"request_id":"r","version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":"1","request_id":"r","version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":2,"request_id":"r","version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":1,"request_id":"r","version":"0.5.92","build_sha":")" + build.substr(1) + "\"}",
           R"({"schema":1,"request_id":5,"version":"0.5.92","build_sha":")" + build + "\"}",
           R"({"schema":1,"request_id":"r","version":"0.5.91","build_sha":")" + build + "\"}",
           std::string("not json"),
       }) {
    EXPECT_FALSE(complete(pending)) << pending;
    EXPECT_EQ(completed(), "") << pending;
    EXPECT_TRUE(file_exists(sandbox.state_dir() + "/application-updates/last-apply.json"));
  }
  // With no state directory there is nowhere to look for a record, and the hand-shake reports
  // false.
  EXPECT_FALSE(complete_renderer_handshake(std::nullopt, "0.5.92", build));
}

// A main window that records what is asked of it.
class FakeWindow final : public MainWebview {
 public:
  bool usable() override { return !destroyed; }
  bool is_visible() override { return visible; }
  bool is_focused() override { return focused; }
  bool is_minimized() override { return minimized; }
  void unminimize() override { calls.push_back("unminimize"), minimized = false; }
  void show() override { calls.push_back("show"), visible = true; }
  // The request is recorded even when it is not granted. With grants_focus false the window ends
  // up unfocused after being asked, which lets a caller's fallback be exercised.
  void focus() override {
    calls.push_back("focus");
    focused = grants_focus;
  }
  void request_attention() override { calls.push_back("attention"); }
  void destroy() override { calls.push_back("destroy"), destroyed = true; }
  bool visible = false, focused = false, minimized = false, destroyed = false, grants_focus = true;
  std::vector<std::string> calls;
};

TEST(BridgeHiddenWindow, OnlyAHiddenMainWindowIsDestroyed) {
  for (const bool visible : {false, true}) {
    FakeApplication app;
    auto window = std::make_shared<FakeWindow>();
    window->visible = visible;
    // The window is found through a lookup registered in the application's state, so the code
    // under test receives the fake without knowing its type. The lambda shares ownership, which
    // keeps the window alive for the check afterwards.
    app.state().manage(std::make_shared<MainWebviewLookup>(
        MainWebviewLookup{[window](shell::Application&) -> std::shared_ptr<MainWebview> { return window; }}));
    close_hidden_main_window(app);
    EXPECT_EQ(window->destroyed, !visible);
  }
  // An application with no lookup registered must be left alone without a crash. There is nothing
  // to assert beyond returning.
  FakeApplication none;
  close_hidden_main_window(none);
}

// Diagnostic reports: decoding and the six recorded codes.
class RecordingDiagnostics final : public Diagnostics {
 public:
  void install_settings(DiagnosticsSettings) override {}
  void stop(DiagnosticsStopReason) override {}
  void record_event(const DiagnosticSignal& signal) override { signals.push_back(signal); }
  std::optional<std::string> source_label(std::string_view) override { return std::nullopt; }
  std::vector<DiagnosticSignal> signals;
};

// The flag picks the vocabulary: false for codes, true for operations. A word may come as plain
// text or as an object whose single member is the word with the value null. Any other value, a
// second member, a different case or a trailing space is refused.
TEST(BridgeDiagnostics, WordsDecodeFromTextsOrOneMemberObjectsWithNull) {
  EXPECT_EQ(decode_diagnostic_word(parse(R"("ipc_failed")"), false), 6);
  EXPECT_EQ(decode_diagnostic_word(parse(R"({"ipc_failed":null})"), false), 6);
  EXPECT_EQ(decode_diagnostic_word(parse(R"("renderer_unresponsive")"), false), 16);
  EXPECT_EQ(decode_diagnostic_word(parse(R"("unknown")"), true), 10);
  for (const char* bad : {R"({"ipc_failed":true})", R"({"ipc_failed":null,"react_error":null})", R"({})",
                          R"("IPC_FAILED")", R"("ipc_failed ")", "3", "null", "[]", "false"}) {
    EXPECT_FALSE(decode_diagnostic_word(parse(bad), false)) << bad;
  }
  const auto unknown = parse_diagnostic_code("nope");
  ASSERT_FALSE(unknown);
  // The error has to quote the rejected word and list accepted ones. The last code's word stands
  // in for that list.
  EXPECT_NE(unknown.error().find("`nope`"), std::string::npos);
  EXPECT_NE(unknown.error().find("`renderer_unresponsive`"), std::string::npos);
}

// Every code has one word: the front end's word decodes to the number whose
// stored word it is, the fatal-error code included.
TEST(BridgeDiagnostics, EachCodeWordIsTheStoredWord) {
  // The loop relies on the codes running from 0 without gaps and on RendererUnresponsive being the
  // last. A code added after it would go unchecked until this bound is moved.
  for (int code = 0; code <= static_cast<int>(diagnostics::DiagnosticCode::RendererUnresponsive); ++code) {
    const std::string_view stored = diagnostics::word(static_cast<diagnostics::DiagnosticCode>(code));
    EXPECT_EQ(parse_diagnostic_code(stored), code) << stored;
  }
  EXPECT_EQ(parse_diagnostic_code("panic"), static_cast<int>(diagnostics::DiagnosticCode::Panic));
}

// Three reports succeed but two signals arrive: child_timeout is a known word, so it is accepted,
// yet it is not one of the recorded codes and is dropped without an error. The fourth has a
// recordable code, but "Read" with a capital is no operation, so the whole report is refused.
TEST(BridgeDiagnostics, OnlyTheSixRendererCodesAreRecorded) {
  FakeApplication app;
  auto diagnostics = std::make_shared<RecordingDiagnostics>();
  auto subsystems = std::make_shared<Subsystems>();
  subsystems->diagnostics = diagnostics;
  app.state().manage(subsystems);
  CommandBodies bodies;
  add_bridge_command_bodies(bodies);
  const auto report = [&](std::string_view args) { return call(app, bodies, "tray_report_diagnostic", parse(args)); };
  EXPECT_TRUE(report(R"({"code":"renderer_exception","operation":"renderer"})"));
  EXPECT_TRUE(report(R"({"code":"child_timeout","operation":"read"})"));
  EXPECT_TRUE(report(R"({"code":{"react_recoverable":null},"operation":"unknown"})"));
  const auto bad = report(R"({"code":"ipc_failed","operation":"Read"})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("invalid args `operation` for command `tray_report_diagnostic`: "))
      << bad.error();
  // This must be an ASSERT, since the lines after it index into the vector.
  ASSERT_EQ(diagnostics->signals.size(), 2U);
  EXPECT_EQ(diagnostics->signals[0].component, SignalComponent::renderer);
  EXPECT_EQ(diagnostics->signals[0].code, 2);
  EXPECT_EQ(diagnostics->signals[0].operation, 1);
  EXPECT_FALSE(diagnostics->signals[0].exit_code);
  EXPECT_EQ(diagnostics->signals[0].source_line, 0U);
  EXPECT_FALSE(diagnostics->signals[0].source_label);
  // 5 is react_recoverable, sent in the object form, and 10 is the operation "unknown". The
  // dropped child_timeout leaves no gap, so the third report is the second signal.
  EXPECT_EQ(diagnostics->signals[1].code, 5);
  EXPECT_EQ(diagnostics->signals[1].operation, 10);
  // Goes through all the codes, 0 to 16. The recorded ones are 0 and 2 to 6, so 1 is left out
  // between them and renderer_unresponsive, 16, is not recorded either.
  for (int code = 0; code < 17; ++code) {
    EXPECT_EQ(is_recorded_renderer_code(code), code == 0 || (code >= 2 && code <= 6)) << code;
  }
}

}  // namespace
}  // namespace qm::tray::bridge
