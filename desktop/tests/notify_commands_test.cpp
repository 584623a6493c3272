// The attention commands through the tray's dispatcher: their errors before
// a supervisor exists and after it stopped, and the projection they answer.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/common/subsystems.hpp"
#include "desktop/notify/attention_commands.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"

namespace qm::tray {
namespace {

using testing::FakeApplication;

struct Answer {
  bool ok = false;
  std::string text;
};

// Runs `command` as the window would and waits for its answer, which the
// task pool gives.
Answer call(shell::Application& app, const std::string& command, const std::string& args,
            std::vector<std::string>* opened = nullptr) {
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  {
    shell::Invocation invocation;
    invocation.command = command;
    invocation.args = *json::parse(args);
    invocation.webview_label = "main";
    invocation.reply = std::make_shared<shell::Reply>([answered](shell::ReplyValue value) {
      answered->set_value(Answer{value.has_value(), value ? json::write_compact(*value) : value.error()});
    });
    CommandBodies bodies;
    notify::add_attention_command_bodies(bodies, [opened](const std::string& url) {
      if (opened != nullptr) opened->push_back(url);
    });
    EXPECT_TRUE(dispatch_tray_command(app, bodies, invocation));
  }
  return future.get();
}

TEST(NotifyCommands, WithoutASupervisorBothAreUnavailable) {
  FakeApplication app;
  const auto snapshot = call(app, "tray_attention_snapshot", "{}");
  EXPECT_FALSE(snapshot.ok);
  EXPECT_EQ(snapshot.text, "skills supervisor is unavailable");
  const auto check = call(app, "tray_check_attention", R"({"attended":true})");
  EXPECT_FALSE(check.ok);
  EXPECT_EQ(check.text, "skills supervisor is unavailable");
}

TEST(NotifyCommands, AttendedMustBeABoolean) {
  FakeApplication app;
  for (const char* args : {"{}", R"({"attended":"yes"})"}) {
    const auto check = call(app, "tray_check_attention", args);
    EXPECT_FALSE(check.ok) << args;
    EXPECT_NE(check.text.find("attended"), std::string::npos) << check.text;
  }
}

TEST(NotifyCommands, AStoppingSupervisorStillAnswersTheSnapshotButNoCheck) {
  FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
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

TEST(NotifyCommands, OpenAttentionOpensOnlyKnownRowsUnderTheOrigin) {
  FakeApplication app;
  auto job = supervisor::make_job_supervisor();
  auto handle = job->build(app, SupervisorInputs{});
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  auto ticks = supervisor::supervisor_ticks(*handle);
  ASSERT_TRUE(ticks);

  std::vector<std::string> opened;
  EXPECT_EQ(call(app, "tray_open_attention", R"({"key":"__inbox"})", &opened).text, "unknown attention row");
  {
    std::lock_guard lock(ticks->snapshot_mutex);
    ticks->snapshot.api_base = "https://app.example.test";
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
    const char* opened;
  };
  const Case cases[] = {
      {"__inbox", true, "https://app.example.test/?view=inbox"},
      {"review:r1", true, "https://app.example.test/?view=rooms&id=r1"},
      {"review:r2", true, nullptr},
      {"Review:r1", false, nullptr},
      {"missing", false, nullptr},
  };
  for (const auto& c : cases) {
    opened.clear();
    const auto answer = call(app, "tray_open_attention", std::string(R"({"key":")") + c.key + "\"}", &opened);
    EXPECT_EQ(answer.ok, c.ok) << c.key << " " << answer.text;
    if (c.ok) {
      EXPECT_EQ(answer.text, "null");
    } else {
      EXPECT_EQ(answer.text, "unknown attention row");
    }
    EXPECT_EQ(opened, c.opened ? std::vector<std::string>{c.opened} : std::vector<std::string>{}) << c.key;
  }
  job->stop(*handle);
}

}  // namespace
}  // namespace qm::tray
