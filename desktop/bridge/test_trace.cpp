#include "desktop/bridge/test_trace.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "desktop/shell/gtk_shell.hpp"

namespace qm::tray::bridge {

namespace {

constexpr const char* kProbeCommand = "tray_test_surface";
// Reports the data-surface of the shown screen when it differs from the one
// reported last; the page's answer is ignored. A page that shows one screen
// makes no call for it, as a page without the trace makes none.
constexpr const char* kProbeScript =
    "(function(){var e=document.querySelector('[data-surface]');var s=e?e.getAttribute('data-surface'):'';"
    "if(window.__qmReportedSurface===s)return;window.__qmReportedSurface=s;var h=window.webkit&&window.webkit."
    "messageHandlers;if(h&&h.quillmesh)h.quillmesh.postMessage({cmd:'tray_test_surface',args:{surface:s}})"
    ".catch(function(){});})();";

std::once_flag g_probe_started;

// The test's own page script (QM_TRAY_TEST_DRIVER names its file), run after
// each probe so that a test can act on the screen it sees; empty when unset.
const std::string& driver_script() {
  static const std::string script = [] {
#if defined(QM_TEST_HOOKS)
    const char* path = std::getenv("QM_TRAY_TEST_DRIVER");
#else
    const char* path = nullptr;   // a shipped program runs no test script
#endif
    if (path == nullptr || *path == '\0') return std::string();
    auto text = read_file(path);
    return text ? *text : std::string();
  }();
  return script;
}

int probe(void* app_pointer) {
  auto& app = *static_cast<shell::Application*>(app_pointer);
  if (auto* gtk = dynamic_cast<shell::GtkShell*>(&app)) {
    if (auto* window = gtk->window(shell::kMainWindowLabel)) {
      window->evaluate(kProbeScript);
      if (!driver_script().empty()) window->evaluate(driver_script());
    }
  }
  return G_SOURCE_CONTINUE;
}

std::string text_member(const json::Value& args, std::string_view key) {
  const auto* value = args.is_object() ? args.find(key) : nullptr;
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

}  // namespace

bool test_trace_enabled() {
  static const bool enabled = [] {
#if defined(QM_TEST_HOOKS)
    const char* value = std::getenv("QM_TRAY_TEST_TRACE");
#else
    const char* value = nullptr;  // a shipped program traces nothing
#endif
    return value != nullptr && std::string_view(value) == "1";
  }();
  return enabled;
}

bool trace_invocation(shell::Application& app, shell::Invocation& invocation) {
  if (!test_trace_enabled()) return false;
  if (invocation.command == kProbeCommand) {
    std::fprintf(stderr, "[quillmesh-tray] test_trace surface=%s\n", text_member(invocation.args, "surface").c_str());
    invocation.reply->resolve(json::Value(nullptr));
    return true;
  }
  std::string detail = text_member(invocation.args, "kind");
  if (detail.empty()) detail = text_member(invocation.args, "op");
  std::fprintf(stderr, "[quillmesh-tray] test_trace call=%s%s%s\n", invocation.command.c_str(),
               detail.empty() ? "" : " ", detail.c_str());
  std::call_once(g_probe_started, [&app] { app.post_to_main([&app] { g_timeout_add(500, probe, &app); }); });
  return false;
}

}  // namespace qm::tray::bridge
