// The GTK shell with a real web view: a page of the application's origin
// calls native commands through the message handler and gets their replies,
// receives emitted events, loads a module script by its MIME type, and cannot
// navigate away. Runs under a display and a session bus.
#include <gtest/gtest.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "desktop/bridge/main_webview.hpp"
#include "desktop/common/dispatch.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "testing/fake_process_runner.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray {
namespace {

constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/app.js"></script></head><body>test</body></html>)";

constexpr std::string_view kScript = R"(
const post = (msg) => window.webkit.messageHandlers.quillmesh.postMessage(msg);
async function call(cmd, args) {
  try { return { ok: await post({ cmd, args }) }; } catch (e) { return { error: String(e && e.message !== undefined ? e.message : e) }; }
}
window.addEventListener('quillmesh-event', (e) => {
  post({ cmd: 'test_report', args: { stage: 'event', detail: e.detail } });
  location.href = 'https://example.com/elsewhere';
  setTimeout(() => post({ cmd: 'test_report', args: { stage: 'after-navigation', href: location.href } }), 300);
});
(async () => {
  const results = { stage: 'calls' };
  results.identity = await call('tray_app_identity', { ignored: 1 });
  results.missing = await call('tray_set_wake_limits', { maxAutoWakes: 1 });
  results.unknown = await call('no_such_command', {});
  results.bad = await (async () => { try { return { ok: await post('not an object') }; } catch (e) { return { error: String(e && e.message !== undefined ? e.message : e) }; } })();
  await post({ cmd: 'test_report', args: results });
})();
)";

class WebviewShell : public qm::testing::SandboxTest {};

// A shell of its own application id, with no page, windows or commands.
std::unique_ptr<shell::GtkShell> bare_shell(const char* application_id) {
  shell::ShellConfig config;
  config.application_id = application_id;
  config.unique = false;
  return shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
}

TEST_F(WebviewShell, APageCallsCommandsGetsRepliesAndEventsAndStaysOnItsOrigin) {
  qm::testing::FakeProcessRunner runner;
  ScopedProcessRunner scoped(runner);
  auto assets = std::make_shared<shell::AssetTable>();
  assets->add("/index.html", std::string(kPage));
  assets->add("/app.js", std::string(kScript));

  std::vector<json::Value> reports;
  const CommandBodies bodies = shell_command_bodies();
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.webviewtest";
  config.unique = false;
  config.assets = assets;
  config.invoke = [&](shell::Application& app, shell::Invocation& invocation) {
    if (invocation.command != "test_report") return dispatch_tray_command(app, bodies, invocation);
    reports.push_back(invocation.args);
    invocation.reply->resolve(json::Value(nullptr));
    if (reports.size() == 1) app.emit("test-event", *json::parse(R"({"n":1,"text":"a\"b</script>"})"));
    if (reports.size() == 3) app.exit(0);
    return true;
  };
  auto shell = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(shell->is_primary());
  shell->create_window(shell::WindowSpec{.label = "main", .visible = true});
  g_timeout_add_seconds(
      60,
      [](gpointer self) {
        static_cast<shell::GtkShell*>(self)->exit(1);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  std::vector<std::string> run_events;
  const int code = shell->run([&run_events](shell::Application&, const shell::RunEvent& event) {
    run_events.push_back(event.kind == shell::RunEvent::Kind::exit ? "exit" : "exit_requested");
  });
  EXPECT_EQ(code, 0) << "the page did not report in time";
  EXPECT_EQ(run_events, (std::vector<std::string>{"exit_requested", "exit"}));
  ASSERT_EQ(reports.size(), 3U);

  const json::Value& calls = reports[0];
  const auto* identity = calls.find("identity")->find("ok");
  ASSERT_NE(identity, nullptr) << json::write_compact(calls);
  EXPECT_EQ(identity->find("version")->as_string(), "0.5.92");
  EXPECT_EQ(identity->find("channel")->as_string(), "stable");
  EXPECT_EQ(calls.find("missing")->find("error")->as_string(),
            "command tray_set_wake_limits missing required key maxConsecutiveAuto");
  EXPECT_EQ(calls.find("unknown")->find("error")->as_string(), "command no_such_command not found");
  EXPECT_EQ(calls.find("bad")->find("error")->as_string(), "a native call needs an object with the text member cmd");

  const json::Value& detail = *reports[1].find("detail");
  EXPECT_EQ(detail.find("event")->as_string(), "test-event");
  EXPECT_EQ(detail.find("payload")->find("text")->as_string(), "a\"b</script>");
  EXPECT_EQ(detail.find("payload")->find("n")->as_number().text, "1");

  // The navigation was refused and the link went to the opener instead.
  EXPECT_EQ(reports[2].find("href")->as_string(), "quillmesh-app://localhost/index.html");
  const auto starts = runner.starts();
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].program, "/usr/bin/xdg-open");
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"https://example.com/elsewhere"});
}

TEST_F(WebviewShell, ClosingTheLastWindowAsksToExitWithoutACode) {
  auto shell = bare_shell("com.quillmesh.tray.windowtest");
  ASSERT_NE(shell, nullptr);
  auto& window = shell->create_window(shell::WindowSpec{.label = "main", .visible = false});
  shell->post_to_main([&window] { gtk_widget_destroy(window.widget()); });
  std::vector<std::optional<int>> requests;
  const int code = shell->run([&requests](shell::Application& app, const shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::exit_requested) return;
    requests.push_back(event.exit_code);
    if (requests.size() == 1) {
      event.prevent_exit();  // the tray keeps running without a window
      app.exit(5);
    }
  });
  EXPECT_EQ(code, 5);
  EXPECT_EQ(requests, (std::vector<std::optional<int>>{std::nullopt, 5}));
}

// Threads ask the main loop and wait for its answer (the tray icon, the
// window). A question still queued when the loop ends, or asked after it, is
// dropped unanswered, so that its asker carries on and the shell, which waits
// for its tasks as it goes, is not held up for ever.
TEST_F(WebviewShell, QuestionsToTheMainLoopAfterItEndsGoUnansweredAndTheExitGoesOn) {
  auto shell = bare_shell("com.quillmesh.tray.exittest");
  ASSERT_NE(shell, nullptr);
  std::promise<void> loop_ended;
  std::shared_future<void> ended = loop_ended.get_future().share();
  std::promise<void> asker_started;
  std::promise<bool> late_answer;
  shell->spawn_task([&app = *shell, ended, &asker_started, &late_answer] {
    asker_started.set_value();
    ended.wait();
    late_answer.set_value(bridge::ask_main_thread(
        app, [] { return true; }, false));
  });
  asker_started.get_future().wait();
  auto queued = std::make_shared<std::promise<void>>();
  std::future<void> queued_ran = queued->get_future();
  shell->exit(0);
  const int code = shell->run([&](shell::Application& app, const shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::exit_requested) {
      app.post_to_main([queued = std::move(queued)] { queued->set_value(); });
    } else if (event.kind == shell::RunEvent::Kind::exit) {
      loop_ended.set_value();
    }
  });
  EXPECT_EQ(code, 0);
  const bool queued_dropped = queued_ran.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  EXPECT_TRUE(queued_dropped) << "a task queued as the loop ended was kept";
  if (queued_dropped) {
    EXPECT_THROW(queued_ran.get(), std::future_error);
  }

  std::atomic<bool> gone{false};
  std::thread watchdog([&gone] {
    for (int i = 0; i < 600 && !gone.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!gone.load()) {
      std::fputs("the shell waited for ever for a task that waits on the ended main loop\n", stderr);
      std::_Exit(1);
    }
  });
  shell.reset();
  gone = true;
  watchdog.join();
  EXPECT_FALSE(late_answer.get_future().get());
}

TEST_F(WebviewShell, TheClipboardAndTheLaunchAtLoginEntryWork) {
  sandbox.set_env("XDG_CONFIG_HOME", sandbox.path("config"));
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.partstest";
  config.unique = false;
  config.autostart = shell::AutostartEntry{"quillmesh-tray", "Quillmesh Tray", "", {"--quillmesh-unattended-launch"}};
  auto shell = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(shell, nullptr);
  shell->set_clipboard_text("diagnostic report \u2014 1");
  EXPECT_EQ(shell->clipboard_text(), "diagnostic report \u2014 1");

  EXPECT_EQ(shell->launch_at_login_enabled(), false);
  ASSERT_TRUE(shell->set_launch_at_login(true));
  EXPECT_EQ(shell->launch_at_login_enabled(), true);
  const std::string entry = sandbox.read("config/autostart/quillmesh-tray.desktop");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_NE(entry.find("\nExec=" + self + " --quillmesh-unattended-launch\n"), std::string::npos) << entry;
  ASSERT_TRUE(shell->set_launch_at_login(false));
  EXPECT_EQ(shell->launch_at_login_enabled(), false);
}

// In a suite of its own, so that it runs in a process of its own: an earlier
// application of the same process that was never run keeps GTK from making a
// unique one primary.
class TrayRestart : public qm::testing::SandboxTest {};

TEST_F(TrayRestart, TheProgramStartsAgainThroughTheRunnerWithTheBusNameFree) {
  qm::testing::FakeProcessRunner runner;
  runner.on_start = [](const ProcessSpec&) { return std::optional<pid_t>(4242); };
  ScopedProcessRunner scoped(runner);
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.restarttest.p" + std::to_string(::getpid());
  config.unique = true;
  auto shell = shell::GtkShell::create(config, {"qm_tray_tests", "--quillmesh-unattended-launch"});
  ASSERT_NE(shell, nullptr);
  ASSERT_TRUE(shell->is_primary());
  shell->post_to_main([&shell] { shell->exit(shell::kRestartExitCode); });
  const int code = shell->run([](shell::Application&, const shell::RunEvent&) {});
  EXPECT_EQ(code, 0);

  const auto starts = runner.starts();
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_EQ(starts[0].program, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(starts[0].args, std::vector<std::string>{"--quillmesh-unattended-launch"});
  EXPECT_TRUE(starts[0].inherit_stdin);
  EXPECT_TRUE(starts[0].inherit_output);
  EXPECT_FALSE(starts[0].capture_stdout);
  EXPECT_FALSE(starts[0].capture_stderr);

  // The new instance comes up while the old one is still here, and must be
  // the primary one rather than hand its command line to the old.
  auto next = shell::GtkShell::create(config, {"qm_tray_tests"});
  ASSERT_NE(next, nullptr);
  EXPECT_TRUE(next->is_primary());
}

}  // namespace
}  // namespace qm::tray
