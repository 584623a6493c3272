// Notice bodies keep "&", "<" and ">": a window's "Skills & rooms" reaches
// the notification platform as the plain text it is, and only a service that
// reads markup gets it escaped.
#include <gtest/gtest.h>

#include <future>

#include "core/base/json.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/notify/desktop_notice.hpp"
#include "desktop/notify/notification_commands.hpp"
#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/tray_supervisor.hpp"
#include "desktop/tests/fake_application.hpp"
#include "desktop/tray/setup.hpp"
#include "testing/run.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

TEST(NoticeBody, MarkupCharactersSurviveTheCleaning) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"Open Quillmesh & review the Skills & Inbox.", "Open Quillmesh & review the Skills & Inbox."},
      {"Fix <b>this</b> & that", "Fix <b>this</b> & that"},
      {"a&&b   <  > c", "a&&b < > c"},
      {"&", "&"},
      // Everything else is cleaned as a title is.
      {"", "FALLBACK"},
      {"bad\x01 & body", "FALLBACK"},
      {"bad\xff & utf-8", "FALLBACK"},
      // The cut counts each kept character once and never splits one.
      {std::string(118, 'a') + "&&&&", std::string(118, 'a') + "&" + ellipsis},
      // A body that already holds a private-use stand-in is cleaned as a title.
      {"odd \uE000 & text", "odd \uE000 text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(notify::clean_notice_body(c.text, "FALLBACK"), c.expected) << c.text;
  }
  const std::string secret = "Token & Bearer 0123456789abcdefghijklmnopqrstuvwxyz0123456789";
  const std::string cleaned = notify::clean_notice_body(secret, "F");
  EXPECT_EQ(cleaned.find("0123456789abcdef"), std::string::npos) << cleaned;
  EXPECT_EQ(cleaned.rfind("Token & ", 0), 0U) << cleaned;
}

// An over-long body ends after its last whole sentence that fits, never
// inside a word; one long sentence is still cut with an ellipsis.
TEST(NoticeBody, ALongBodyEndsAtASentence) {
  const std::string reason =
      "Quillmesh could not reach its service. Check your internet connection (and any VPN or proxy), then try "
      "again.";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {reason + " Open Quillmesh to try again.", reason},
      {"Sign-in failed! " + std::string(110, 'b') + ". Next.", "Sign-in failed!"},
      {"Is it on? " + std::string(130, 'c'), "Is it on?"},
      // Markup characters count once and survive the cut.
      {"Skills & rooms failed. " + std::string(100, 'd') + " & more.", "Skills & rooms failed."},
      // A full stop without a space after it ends no sentence.
      {"Version 1.2.3 " + std::string(120, 'e'), "Version 1.2.3 " + std::string(105, 'e') + "\u2026"},
      // A text within the limit stays whole, its last sentence too.
      {"Short. Body.", "Short. Body."},
  };
  for (const auto& c : cases) {
    const std::string body = notify::clean_notice_body(c.text, "FALLBACK");
    EXPECT_EQ(body, c.expected) << c.text;
  }
  // Titles are no sentences: they are cut as before.
  EXPECT_EQ(notify::clean_notice_text(reason + " Open Quillmesh to try again.", "F").substr(0, 20),
            "Quillmesh could not ");
  EXPECT_TRUE(notify::clean_notice_text(reason + " Open Quillmesh to try again.", "F").ends_with("\u2026"));
}

// The window's notice goes through tray_notify and the supervisor worker to
// the platform as plain text; the platform escapes it for a service that
// reads markup.
TEST(NoticeBody, TheWindowsNoticeReachesThePlatformAsPlainText) {
  qm::testing::Sandbox sandbox;
  testing::FakeApplication app;
  auto platform = std::make_shared<supervisor::RecordingNotificationPlatform>();
  app.state().manage(std::shared_ptr<supervisor::NotificationPlatform>(platform));
  auto job = supervisor::make_job_supervisor();
  SupervisorInputs inputs;
  inputs.timing = supervisor_timing();
  inputs.attention_path = sandbox.path("tray/attention-state.json");
  inputs.state_dir = sandbox.state_dir();
  inputs.cli_program = sandbox.path("no-such-quillmesh");
  auto handle = job->build(app, inputs);
  ASSERT_TRUE(handle);
  app.state().manage(handle);
  handle->worker_thread = (*handle->worker_start)();

  CommandBodies bodies;
  notify::add_notification_command_bodies(bodies, {});
  auto answered = std::make_shared<std::promise<bool>>();
  auto future = answered->get_future();
  shell::Invocation invocation;
  invocation.command = "tray_notify";
  invocation.args = *json::parse(R"({"title":"Skills didn't sync","body":"Open <Quillmesh> & try again.",)"
                                 R"("category":"auth_system_blocking"})");
  invocation.webview_label = "main";
  invocation.reply =
      std::make_shared<shell::Reply>([answered](shell::ReplyValue value) { answered->set_value(value.has_value()); });
  ASSERT_TRUE(dispatch_tray_command(app, bodies, invocation));
  EXPECT_TRUE(future.get());

  ASSERT_TRUE(qm::testing::wait_until([&] { return platform->shown().size() == 1; }, std::chrono::seconds(20)));
  const auto shown = platform->shown()[0];
  EXPECT_EQ(shown.title, "Skills didn't sync");
  EXPECT_EQ(shown.body, "Open <Quillmesh> & try again.");
  job->stop(*handle);
}

}  // namespace
}  // namespace qm::tray
