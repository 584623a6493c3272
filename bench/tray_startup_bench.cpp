// Tray start-up: from the process's start (and from main) to the shell
// registered, setup done, and the first page's invoke answered in the web
// view. Run under a display and a session bus (bench/tray_bench.sh does).
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "desktop/common/dispatch.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/presentation/main_window.hpp"
#include "desktop/presentation/shell_commands.hpp"
#include "desktop/shell/gtk_shell.hpp"
#include "desktop/tests/stand_in_subsystems.hpp"
#include "desktop/tray/run_events.hpp"
#include "desktop/tray/setup.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The second message is sent only when the promise of the first resolves, and carries its result.
// Receiving `bench_done` therefore proves that the answer reached the page's script, not just that
// the command was handled.
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><script>
const post = (msg) => window.webkit.messageHandlers.quillmesh.postMessage(msg);
post({ cmd: 'tray_app_identity', args: {} }).then((identity) => post({ cmd: 'bench_done', args: identity }));
</script></head><body>bench</body></html>)";

// Milliseconds since the process started, from its start time in clock ticks.
double ms_since_exec() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The program name in field 2 stands in parentheses and may itself hold spaces or parentheses,
  // so the search is for the last one. Skipping it and the space leaves field 3 as the first
  // token, which is why the count below starts at 3; field 22 is the start time.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) start_ticks = std::stoull(field);
  }
  timespec now{};
  // The start time is counted from boot with suspended time included, and this clock does the
  // same. At 100 ticks a second, 12,345 ticks are 123,450 ms, so the result is no finer than 10
  // ms.
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double now_ms = static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
  return now_ms - static_cast<double>(start_ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double ms(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace

int main() {
  using namespace qm::tray;
  // Read before anything else in main, so that later work is not counted as time before main.
  const double exec_to_main = ms_since_exec();
  const auto t_main = Clock::now();
  auto assets = std::make_shared<shell::AssetTable>();
  assets->add("/index.html", kPage);
  const CommandBodies bodies = shell_command_bodies();
  Clock::time_point t_first_invoke;
  Clock::time_point t_answered;
  double exec_to_answer = 0;
  shell::ShellConfig config;
  config.application_id = "com.quillmesh.tray.bench";
  config.assets = assets;
  // Captures the timing variables by reference; they are locals of main and outlive the run loop
  // that calls this.
  config.invoke = [&](shell::Application& app, shell::Invocation& invocation) {
    if (invocation.command == "bench_done") {
      // Both times are taken before the reply and the exit, so shutting down is not measured.
      t_answered = Clock::now();
      exec_to_answer = ms_since_exec();
      invocation.reply->resolve(nullptr);
      app.exit(0);
      return true;
    }
    // A default time point means "not yet set", so only the first command is recorded.
    if (t_first_invoke == Clock::time_point()) t_first_invoke = Clock::now();
    return dispatch_tray_command(app, bodies, invocation);
  };
  auto shell = shell::GtkShell::create(std::move(config), {"qm_bench_tray_startup"});
  if (!shell || !shell->is_primary()) {
    std::fputs("tray start-up: the shell could not be registered as the primary instance\n", stderr);
    return 1;
  }
  const auto t_registered = Clock::now();
  shell->state().manage(std::make_shared<Subsystems>(testing::stand_in_subsystems(std::make_shared<TrayMainWindow>())));
  // Silenced only now, so the registration message above can still be seen; failures from here on
  // show just as exit code 1.
  std::freopen("/dev/null", "w", stderr);
  if (!setup_tray(*shell)) return 1;
  const auto t_setup = Clock::now();
  const int code = shell->run(handle_run_event);
  // A run that ends normally without `bench_done` also fails, so no figures are printed from unset
  // times.
  if (code != 0 || t_answered == Clock::time_point()) return 1;
  // The figures after the first are all measured from main, not from the previous stage, so they
  // overlap and must not be added up.
  std::printf(
      "tray start-up: exec to main %.1f ms; main to shell registered %.1f ms; to setup done %.1f ms; "
      "to the first invoke %.1f ms; to its answer in the page %.1f ms (exec to answer %.1f ms)\n",
      exec_to_main, ms(t_main, t_registered), ms(t_main, t_setup), ms(t_main, t_first_invoke), ms(t_main, t_answered),
      exec_to_answer);
  return 0;
}
