// What the composition root joins, read back through the application state
// as the tray's parts read it: the native menu's attention snapshot, the
// ticks' window events and the restart flag of application updates.
#include "desktop/tray/tray_subsystems.hpp"

#include <gtest/gtest.h>

#include "desktop/bridge/window_commands.hpp"
#include "desktop/presentation/tray_icon.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tests/recording_subsystems.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;

class TrayComposition : public ::testing::Test {
 protected:
  TrayComposition() {
    install_tray_subsystems(app, std::make_shared<Subsystems>(testing::recording_subsystems(recorder)));
    job = supervisor::make_job_supervisor();
    handle = job->build(app, SupervisorInputs{});
    app.state().manage(handle);
    app.state().manage(std::make_shared<TrayServices>());
  }
  ~TrayComposition() override { job->stop(*handle); }

  std::size_t projections() const {
    std::size_t count = 0;
    for (const auto& [event, payload] : app.emitted) count += event == "attention-projection" ? 1 : 0;
    return count;
  }

  std::shared_ptr<testing::Recorder> recorder = std::make_shared<testing::Recorder>();
  FakeApplication app;
  std::shared_ptr<Supervisor> job;
  std::shared_ptr<SupervisorHandle> handle;
};

TEST_F(TrayComposition, TheNativeMenuReadsTheSupervisorsAttentionSnapshot) {
  const auto source = app.state().get<AttentionSnapshotSource>();
  ASSERT_TRUE(source && source->read);
  EXPECT_EQ(source->read().item_count, 0U);
  const auto ticks = supervisor::supervisor_ticks(*handle);
  {
    std::lock_guard lock(ticks->snapshot_mutex);
    ticks->snapshot.item_count = 2;
  }
  EXPECT_EQ(source->read().item_count, 2U);
  EXPECT_EQ(gather_tray_menu_inputs(app, false, SupervisorStatus{}).attention.needs_you, 2U);
}

// The ticks' outlets send the projection to the window only while its front
// end holds the tray; every call asks for the native tray's refresh, which
// the tray skips while the front end holds it.
TEST_F(TrayComposition, TheTicksOutletsEmitTheProjectionOnlyWhileTheWindowHoldsTheTray) {
  const auto outlets = app.state().get<supervisor::TickOutlets>();
  ASSERT_TRUE(outlets && outlets->publish_snapshot && outlets->reemit_attention);
  const auto core = supervisor::supervisor_core(*handle);
  ASSERT_TRUE(core);

  outlets->publish_snapshot(attention::AttentionSnapshot{});
  EXPECT_EQ(projections(), 0U);
  EXPECT_EQ(app.run_main_tasks(), 1U);

  core->renderer_claimed = true;
  outlets->publish_snapshot(attention::AttentionSnapshot{});
  outlets->reemit_attention();
  ASSERT_EQ(projections(), 2U);
  const json::Value& payload = app.emitted.back().second;
  ASSERT_TRUE(payload.is_object());
  EXPECT_NE(payload.find("total_count"), nullptr);
  EXPECT_NE(payload.find("feed_health"), nullptr);

  handle->stopping = true;
  outlets->reemit_attention();
  EXPECT_EQ(projections(), 2U);
}

TEST_F(TrayComposition, RestartNowFollowsTheUpdateProjectionsRestartFlag) {
  const auto source = app.state().get<bridge::ApplicationUpdateRestartSource>();
  ASSERT_TRUE(source && source->restart_required);
  EXPECT_FALSE(source->restart_required());
  auto updates = std::make_shared<ApplicationUpdateSupervisor>();
  auto projection = std::make_shared<json::Value>(json::Object{{"restart_required", false}});
  updates->snapshot_projection = [projection] { return *projection; };
  app.state().manage(updates);
  EXPECT_FALSE(source->restart_required());
  *projection = json::Object{{"restart_required", true}};
  EXPECT_TRUE(source->restart_required());
  *projection = json::Object{{"restart_required", "yes"}};
  EXPECT_FALSE(source->restart_required());
}

}  // namespace
}  // namespace qm::tray
