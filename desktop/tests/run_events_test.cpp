#include "desktop/tray/run_events.hpp"

#include <gtest/gtest.h>

#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/recording_subsystems.hpp"
#include "desktop/tests/stand_in_subsystems.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;
using testing::Recorder;

class RunEvents : public ::testing::Test {
 protected:
  // Only the subsystems are installed here. Tests that need the running parts call install_all,
  // which lets one test see what happens without them.
  RunEvents() { app.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder))); }

  void install_all() {
    auto services = std::make_shared<TrayServices>();
    services->wake_activation->value = std::make_shared<WakeActivation>();
    app.state().manage(services);
    app.state().manage(supervisor);
    app.state().manage(updates);
  }

  // Delivers an exit request; true when the handler cancelled it.
  bool request_exit(std::optional<int> code) {
    bool prevented = false;
    // The callback writes to a local variable by reference, so it is only valid while
    // handle_run_event runs.
    handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::exit_requested, code, [&] { prevented = true; }});
    return prevented;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  std::shared_ptr<SupervisorHandle> supervisor = std::make_shared<SupervisorHandle>();
  // send needs a working target from the start, because a resume event calls it before a test puts
  // in its own.
  std::shared_ptr<ApplicationUpdateSupervisor> updates = [] {
    auto u = std::make_shared<ApplicationUpdateSupervisor>();
    u->send = [](int) { return true; };
    return u;
  }();
  FakeApplication app;
};

// Diagnostics stops first and the wake monitor last. The 1 is the stop reason's enum number as the
// recorder writes it.
const std::vector<std::string> kShutdown{"diagnostics.stop 1", "updates.stop", "supervisor.stop", "relay.stop",
                                         "wake.shutdown"};

TEST_F(RunEvents, AnExitRequestWithoutACodeIsCancelledWhileNoSwitchRuns) {
  install_all();
  EXPECT_TRUE(request_exit(std::nullopt));
  EXPECT_TRUE(recorder->calls().empty());
}

TEST_F(RunEvents, AnExitRequestWithACodeShutsDownInOrder) {
  install_all();
  for (const int code : {0, 3, shell::kRestartExitCode}) {
    Recorder& r = *recorder;
    // The recorder keeps its list across the loop, so each round compares only what was added
    // after this point. Every round runs the full shutdown again, even though the first already
    // marked the updates as stopped.
    const auto before = r.calls().size();
    EXPECT_FALSE(request_exit(code));
    auto calls = r.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(before), calls.end()), kShutdown) << code;
  }
}

TEST_F(RunEvents, AnEnvironmentSwitchLetsAnExitWithoutACodeGoAhead) {
  install_all();
  // A count above zero means a switch is running, and a request without a code is then let through
  // with the usual shutdown.
  supervisor->environment_switches->store(1);
  EXPECT_FALSE(request_exit(std::nullopt));
  EXPECT_EQ(recorder->calls(), kShutdown);
}

TEST_F(RunEvents, AShutdownGoesAheadDuringAnUninstall) {
  install_all();
  // The flag is set to show that an uninstall under way neither cancels the exit nor skips a step.
  app.state().get<TrayServices>()->uninstall_in_progress->store(true);
  EXPECT_FALSE(request_exit(0));
  EXPECT_EQ(recorder->calls(), kShutdown);
}

TEST_F(RunEvents, WhatIsNotInstalledIsSkipped) {
  // Only the subsystems are in the state, so there is no supervisor, update or service object to
  // stop and diagnostics alone is called.
  EXPECT_FALSE(request_exit(0));
  EXPECT_EQ(recorder->calls(), std::vector<std::string>{"diagnostics.stop 1"});
}

TEST_F(RunEvents, TheExitEventStopsDiagnosticsAndResumedNudgesUpdatesUnlessStopped) {
  install_all();
  handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::exit, std::nullopt, {}});
  // This resume reaches the fixture's default send and is not counted below.
  handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::resumed, std::nullopt, {}});
  int sent = 0;
  updates->send = [&sent](int command) {
    EXPECT_EQ(command, 6);
    ++sent;
    return false;  // a failed send is dropped
  };
  handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::resumed, std::nullopt, {}});
  // Once updates are stopped, a resume must not call send, so the count stays at 1.
  updates->stopped = true;
  handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::resumed, std::nullopt, {}});
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(recorder->calls(), std::vector<std::string>{"diagnostics.stop 1"});
}

// The stand-in subsystems stop for real (the supervisor joins its threads);
// quitting, the exit request it causes and the exit event stop them again.
TEST(RunEventsStandIns, EveryStopMayRunTwice) {
  FakeApplication app;
  auto subsystems = std::make_shared<Subsystems>(testing::stand_in_subsystems(nullptr));
  app.state().manage(subsystems);
  auto handle = subsystems->supervisor->build(app, SupervisorInputs{});
  handle->worker_thread = (*handle->worker_start)();
  // The thread holds shared pointers to the supervisor and to the handle that owns the thread.
  // That cycle lasts until the stream ends, so the handle has to be stopped and not merely
  // released.
  handle->event_stream_thread = std::thread([s = subsystems->supervisor, handle] { s->run_event_stream(handle); });
  app.state().manage(handle);
  app.state().manage(std::make_shared<TrayServices>());
  app.state().manage(subsystems->application_updates->start(app, "0.5.92", "", {}, handle));

  shut_down_tray(app);  // as the quit path does
  bool prevented = false;
  handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::exit_requested, 0, [&] { prevented = true; }});
  handle_run_event(app, shell::RunEvent{shell::RunEvent::Kind::exit, std::nullopt, {}});
  EXPECT_FALSE(prevented);
  // An empty slot shows that the thread was joined and reset, which is what lets the later stops
  // pass over it.
  EXPECT_FALSE(handle->worker_thread.has_value());
  EXPECT_FALSE(handle->event_stream_thread.has_value());
  EXPECT_TRUE(app.state().get<ApplicationUpdateSupervisor>()->stopped.load());
}

TEST(RunEventsStandIns, TheHostMonitorsMenuRebuildRunsOnTheMainThread) {
  FakeApplication app;
  auto recorder = std::make_shared<Recorder>();
  app.state().manage(std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
  // The request comes from another thread, and joining it first proves that the rebuild was only
  // queued: nothing is recorded until the main tasks run.
  std::thread([&app] { post_tray_menu_rebuild(app); }).join();
  EXPECT_TRUE(recorder->calls().empty());
  EXPECT_EQ(app.run_main_tasks(), 1U);
  EXPECT_EQ(recorder->calls(), std::vector<std::string>{"menu.rebuild"});
}

}  // namespace
}  // namespace qm::tray
