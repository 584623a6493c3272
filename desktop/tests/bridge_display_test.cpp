// The renderer bridge in a real web view: a page served from the embedded
// scheme claims the tray, reads through the supervisor worker, calls the
// module commands its capability allows (and is refused the others), runs
// named command-line commands collected and streamed, and measures the
// invoke round trip; a second window's page has no bridge at all. The window
// is saved as a screenshot. Runs under a display and a session bus.
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <sys/stat.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "desktop/bridge/app_context.hpp"
#include "desktop/bridge/bridge_commands.hpp"
#include "desktop/bridge/module_commands.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/supervisor/worker.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::bridge {
namespace {

using namespace supervisor;

// The "out" element is where the script puts its results, so that the saved screenshot shows them.
constexpr std::string_view kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Quillmesh</title>
<script type="module" src="/app.js"></script></head>
<body style="font-family:sans-serif"><h1>Bridge</h1><pre id="out">running</pre></body></html>)";

constexpr std::string_view kOtherPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script type="module" src="/other.js"></script></head><body>other</body></html>)";

// This page cannot report through the bridge, so it leaves its finding in the document title,
// which the test reads from the outside when the shell exits.
constexpr std::string_view kOtherScript = R"(
document.title = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quillmesh)
  ? 'bridge' : 'no-bridge';
)";

// The order of the calls matters. The first read runs before the tray is claimed and must fail,
// and the same read after tray_renderer_ready must succeed. The channel listener is added before
// spawn is called, so no early event is missed, and the script waits for "Terminated" before it
// copies the events. A rejected call becomes an error member, so one refusal does not stop the
// rest.
constexpr std::string_view kScriptBody = R"(
const post = (msg) => window.webkit.messageHandlers.quillmesh.postMessage(msg);
async function call(cmd, args) {
  try { return { ok: await post({ cmd, args }) }; } catch (e) { return { error: String(e && e.message !== undefined ? e.message : e) }; }
}
(async () => {
  const r = { stage: 'calls' };
  r.readBefore = await call('tray_renderer_read', { kind: 'bridge-version', attended: false });
  r.lease = await call('tray_renderer_ready', {});
  r.read = await call('tray_renderer_read', { kind: 'bridge-version', attended: false });
  r.visible = await call('plugin:window|is_visible', {});
  r.close = await call('plugin:window|close', {});
  r.restart = await call('plugin:process|restart', {});
  r.clipboard = await call('plugin:clipboard-manager|write_text', { text: 'x' });
  r.version = await call('plugin:app|version', {});
  r.execute = await call('plugin:shell|execute', { program: 'qm-autoupdate-enable',
    args: ['skills', 'sync', '--auto', 'on'], options: { env: { PATH: BIN, HOME: '/h', LD_PRELOAD: '/x.so' } } });
  r.spawnRefused = await call('plugin:shell|spawn', { program: 'qm-autoupdate-enable', args: [], options: {}, onEvent: 1 });
  const events = [];
  const done = new Promise((resolve) => window.addEventListener('quillmesh-channel', (e) => {
    if (e.detail.id !== 7) return;
    events.push(e.detail.message);
    if (e.detail.message.event === 'Terminated') resolve();
  }));
  r.spawn = await call('plugin:shell|spawn', { program: 'qm-skills-update-one',
    args: ['skills', 'remove', 'web-search', 'extra'], options: { env: { PATH: BIN } }, onEvent: 7 });
  await done;
  r.events = events;
  const times = [];
  for (let i = 0; i < 1000; i++) {
    const t = performance.now();
    await post({ cmd: 'tray_app_identity', args: {} });
    times.push(performance.now() - t);
  }
  times.sort((a, b) => a - b);
  r.median_ms = times[500];
  r.p99_ms = times[990];
  r.closed = await call('tray_renderer_closed', { lease: r.lease.ok });
  document.getElementById('out').textContent = JSON.stringify(r, null, 1);
  await post({ cmd: 'test_report', args: r });
})();
)";

// Carries state through the two nested C callbacks that take the picture. Those lambdas cannot
// capture, so they get a pointer to this object, which must stay alive until the shell has
// stopped. The shell pointer does not own the shell.
struct Snapshot {
  shell::GtkShell* shell;
  std::string path;
  bool saved = false;
};

class BridgeDisplay : public qm::testing::SandboxTest {};

TEST_F(BridgeDisplay, AnEmbeddedPageUsesTheBridgeAndAnotherWindowCannot) {
  // A stand-in command-line program that prints its arguments and environment.
  sandbox.write("bin/quillmesh",
                "#!/bin/sh\necho \"args: $*\"\necho \"home: $HOME preload: ${LD_PRELOAD:-none}\"\necho oops >&2\n"
                "exit 3\n");
  ASSERT_EQ(::chmod(sandbox.path("bin/quillmesh").c_str(), 0755), 0);
  // Quoting the path as JSON also makes it a valid JavaScript string. The constant goes in front
  // because the script body refers to BIN.
  const std::string script = "const BIN = " + json::quote(sandbox.path("bin")) + ";\n" + std::string(kScriptBody);

  auto assets = std::make_shared<shell::AssetTable>();
  assets->add("/index.html", std::string(kPage));
  assets->add("/app.js", script);
  assets->add("/other.html", std::string(kOtherPage));
  assets->add("/other.js", std::string(kOtherScript));

  WorkerSetup setup;
  // Answers each read with the same successful output, so the test needs no real command-line
  // program for this part.
  setup.read = [](RendererReadKind, bool, std::chrono::milliseconds, const CancelFlag&) {
    return CliJobOutput(JobExited{R"({"version":"1.2.3"})", "", 0});
  };
  auto core = build_supervisor_core(std::move(setup));
  {
    // The starter is swapped out under its lock, leaving the core without one, so the worker
    // cannot be started from it a second time. The inner block releases both locks before the
    // shell begins to run.
    std::optional<std::function<std::thread()>> starter;
    std::lock_guard lock(core->start_mutex);
    starter.swap(core->worker_starter);
    std::lock_guard join(core->join_mutex);
    core->worker_thread = (*starter)();
  }

  CommandBodies bodies = shell_command_bodies();
  add_bridge_command_bodies(bodies);
  const AppContext context = build_app_context();
  auto modules = std::make_shared<ModuleCommandContext>(
      ModuleCommandContext{context.command_tables, {}, context.product_name, context.version, context.application_id});

  std::vector<json::Value> reports;
  Snapshot snapshot{nullptr, sandbox.path("bridge-window.png")};
  // Setting this variable writes the picture to a chosen place instead of the sandbox.
  if (const char* keep = std::getenv("QM_BRIDGE_SCREENSHOT")) snapshot.path = keep;
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.bridgetest";
  config.unique = false;
  config.assets = assets;
  // Captures locals by reference, so bodies, modules, reports and snapshot have to outlive the
  // shell's run. Only "test_report" is handled here; the other commands take the normal route with
  // its permission checks.
  config.invoke = [&](shell::Application& app, shell::Invocation& invocation) {
    if (invocation.command != "test_report") return route_invocation(app, bodies, *modules, invocation);
    reports.push_back(invocation.args);
    // The reply is sent before the delay, so the page's last await can finish while the timer is
    // pending.
    invocation.reply->resolve(json::Value(nullptr));
    // Let the page paint its results, then save the window and end.
    g_timeout_add(
        500,
        [](gpointer data) {
          auto* shot = static_cast<Snapshot*>(data);
          auto* main = shot->shell->window(shell::kMainWindowLabel);
          auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(main->widget())));
          webkit_web_view_get_snapshot(
              view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
              [](GObject* source, GAsyncResult* result, gpointer inner) {
                // Runs once the picture is ready. The finish call hands over ownership of the
                // surface, or null on failure, in which case saved stays false.
                auto* s = static_cast<Snapshot*>(inner);
                cairo_surface_t* surface =
                    webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
                if (surface != nullptr) {
                  s->saved = cairo_surface_write_to_png(surface, s->path.c_str()) == CAIRO_STATUS_SUCCESS;
                  cairo_surface_destroy(surface);
                }
                // Exits whether or not the picture was saved, so a failed snapshot shows up as a
                // failed check instead of a wait for the time limit.
                s->shell->exit(0);
              },
              shot);
          return G_SOURCE_REMOVE;
        },
        &snapshot);
    return true;
  };
  auto shell = shell::GtkShell::create(std::move(config), {"qm_tray_tests"});
  ASSERT_NE(shell, nullptr);
  // The shell exists only after create(), which took the config with the callback already in it.
  // The pointer is therefore filled in here, before run() can deliver a report.
  snapshot.shell = shell.get();
  core->renderer_claimed = false;
  shell->state().manage(core);
  // Channel messages are posted to the main loop, because a web view may only be used from there.
  // The window is looked up when the message is delivered, so one that arrives after the window
  // has gone is dropped.
  modules->send = [app = shell.get()](std::uint64_t id, json::Value message) {
    app->post_to_main([app, id, message = std::move(message)] {
      if (auto* window = app->window(shell::kMainWindowLabel)) window->evaluate(channel_script(id, message));
    });
  };
  // The label "main" is what the capability grants match on. The second window differs in label
  // and names its own page.
  shell->create_window(shell::WindowSpec{.label = "main", .width = 900, .height = 700, .visible = true});
  shell->create_window(shell::WindowSpec{.label = "settings", .visible = true, .path = "/other.html"});
  g_timeout_add_seconds(
      90,
      [](gpointer self) {
        // Ends the run with code 1 if no report has come after 90 seconds, so a stuck page fails
        // the test instead of hanging it.
        static_cast<shell::GtkShell*>(self)->exit(1);
        return G_SOURCE_REMOVE;
      },
      shell.get());
  std::string other_title;
  const int code = shell->run([&other_title](shell::Application& app, const shell::RunEvent& event) {
    // The title is read at the exit request, while the window can still be looked up. If the other
    // page never ran its script, the title is not "no-bridge" and the check fails.
    if (event.kind != shell::RunEvent::Kind::exit_requested) return;
    auto* gtk = dynamic_cast<shell::GtkShell*>(&app);
    if (auto* other = gtk->window("settings")) {
      const char* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(other->widget()))));
      other_title = title == nullptr ? "" : title;
    }
  });
  // The worker is stopped before the checks, because a failing ASSERT returns from the test at
  // once.
  stop_supervisor(*core);
  EXPECT_EQ(code, 0) << "the page did not report in time";
  ASSERT_EQ(reports.size(), 1U);
  const json::Value& r = reports[0];
  const auto text = [&r](std::string_view key) { return json::write_compact(*r.find(key)); };
  EXPECT_EQ(text("readBefore"), R"({"error":"the renderer does not own the tray"})");
  EXPECT_EQ(text("lease"), R"({"ok":1})");
  // Member order is the page's own after the round trip, so members are compared one by one.
  const auto member = [&r](std::string_view key, std::string_view name) {
    const auto* ok = r.find(key)->find("ok");
    const auto* value = ok == nullptr ? nullptr : ok->find(name);
    return value == nullptr ? std::string("<none>") : json::write_compact(*value);
  };
  EXPECT_EQ(member("read", "code"), "0");
  EXPECT_EQ(member("read", "stdout"), R"("{\"version\":\"1.2.3\"}")");
  EXPECT_EQ(member("read", "stderr"), R"("")");
  EXPECT_EQ(text("visible"), R"({"ok":true})");
  EXPECT_EQ(text("close"), R"({"error":"plugin:window|close not allowed for this window and origin"})");
  EXPECT_EQ(text("restart"), R"({"error":"plugin:process|restart not allowed for this window and origin"})");
  EXPECT_EQ(text("clipboard"),
            R"({"error":"plugin:clipboard-manager|write_text not allowed for this window and origin"})");
  EXPECT_EQ(text("version"), R"({"ok":"0.5.92"})");
  // Only PATH and HOME come from the page: its LD_PRELOAD never reaches the child.
  EXPECT_EQ(member("execute", "code"), "3");
  // Execute returns the whole output as one text with its line breaks, whereas the spawn events
  // below carry one line each without the break.
  EXPECT_EQ(member("execute", "stdout"), R"("args: skills sync --auto on\nhome: /h preload: none\n")");
  EXPECT_EQ(member("execute", "stderr"), R"("oops\n")");
  EXPECT_EQ(text("spawnRefused"), R"({"error":"Scoped command qm-autoupdate-enable not found"})");
  EXPECT_TRUE(r.find("spawn")->find("ok") != nullptr) << text("spawn");
  // Fixed words come from the entry and extra arguments are dropped.
  std::vector<std::string> events;
  for (const auto& event : r.find("events")->as_array()) {
    events.push_back(std::string(event.find("event")->as_string()) + " " + json::write_compact(*event.find("payload")));
  }
  // The page passed no HOME to spawn, so the child reports the sandbox's own, unlike the "/h" seen
  // with execute. Terminated must come last, after all the output.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"(Stdout "args: skills update web-search")",
                        "Stdout \"home: " + sandbox.home() + " preload: none\"",
                        R"(Stderr "oops")",
                        R"(Terminated {"code":3,"signal":null})",
                    }));
  EXPECT_EQ(text("closed"), R"({"ok":null})");
  EXPECT_EQ(other_title, "no-bridge");
  EXPECT_TRUE(snapshot.saved);
  // The timings are printed and not checked, so a slow machine does not fail the test.
  std::printf("invoke round trip over 1000 calls: median %s ms, p99 %s ms\n", text("median_ms").c_str(),
              text("p99_ms").c_str());
}

}  // namespace
}  // namespace qm::tray::bridge
