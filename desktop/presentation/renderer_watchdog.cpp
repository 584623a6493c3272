/*
 * Repeatedly pings the page of the main window and records an event when the answer stays out. The
 * loop reaches clocks, window and diagnostics only through hooks, and the second function fills
 * these for the running application. It runs on its own thread, so window access is posted to the
 * main thread with a limited wait. The page's answer arrives elsewhere, through the
 * tray_diagnostics_pong command, and meets the loop in the atomic last_pong.
 */
#include "desktop/presentation/renderer_watchdog.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "core/base/process/env_vars.hpp"
#include "desktop/presentation/main_window.hpp"
#include "desktop/presentation/shell_commands.hpp"

namespace qm::tray {

namespace {

using std::chrono::seconds;

constexpr seconds kPeriod{30};
constexpr seconds kVerdictWait{10};
constexpr seconds kLongestWait{20};
constexpr seconds kClockSkew{2};

// Runs `query` on the main thread and waits briefly for its answer.
template <typename T>
T on_main(Application& app, std::function<T()> query, T fallback) {
  // Shared between this thread and the posted task, because the task may still run after the wait
  // below has given up and then needs a live promise to set.
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  app.post_to_main([promise, query = std::move(query)] { promise->set_value(query()); });
  if (future.wait_for(seconds(5)) != std::future_status::ready) return fallback;
  return future.get();
}

// How long the thread sleeps when the loop asks for `delay`. A test build's
// switch shortens the wait between pings; the verdict wait after a ping stays
// as users get it, so a late answer is judged as it is for them.
std::chrono::milliseconds sleep_length(seconds delay) {
#if defined(QM_TEST_HOOKS)
  // Comparing with kPeriod is what singles out the wait between pings, so kPeriod and kVerdictWait
  // must stay different.
  if (const auto ms = env_whole_number("QM_TRAY_TEST_WATCHDOG_PERIOD_MS"); delay == kPeriod && ms) {
    return std::chrono::milliseconds(*ms);
  }
#endif
  return delay;
}

}  // namespace

void run_watchdog(DiagnosticsWatchdog& watchdog, std::uint64_t generation, const WatchdogHooks& hooks) {
  // Asked after every sleep, since a restart or a stop can happen meanwhile. A watchdog of an old
  // generation ends at its next check, so it may linger for one sleep.
  const auto current = [&] { return watchdog.generation.load() == generation && hooks.diagnostics_running(); };
  std::uint64_t pings = 0;
  while (true) {
    hooks.sleep(kPeriod);
    if (!current()) return;
    if (!hooks.window_visible()) continue;
    // The generation fills the upper half and the ping count the lower: generation 3 and its first
    // ping give 3 * 2^32 + 1 = 12884901889. A late answer to an earlier generation therefore never
    // equals the current number.
    const std::uint64_t sequence = (generation << 32) + ++pings;
    const auto sent_monotonic = hooks.monotonic();
    const auto sent_wall = hooks.wall();
    if (!hooks.ping(sequence)) continue;
    hooks.sleep(kVerdictWait);
    if (!current()) return;
    if (hooks.ping_failed && hooks.ping_failed(sequence)) continue;
    const auto monotonic_passed = hooks.monotonic() - sent_monotonic;
    const auto wall_passed = hooks.wall() - sent_wall;
    // The two clocks should advance alike. After a system sleep or a clock change they can differ:
    // 10 s on one and 15 s on the other is a skew of -5 s, and the round is dropped without a
    // verdict.
    const auto skew = std::chrono::duration_cast<std::chrono::nanoseconds>(monotonic_passed) -
                      std::chrono::duration_cast<std::chrono::nanoseconds>(wall_passed);
    const bool undisturbed =
        monotonic_passed < kLongestWait && wall_passed < kLongestWait && skew < kClockSkew && skew > -kClockSkew;
    // The window is asked again because it may have been hidden during the wait. If the main
    // thread does not answer, that counts as not visible and nothing is recorded. A page that
    // stays silent is recorded again in each further round.
    if (undisturbed && hooks.window_visible() && watchdog.last_pong.load() != sequence) hooks.record_unresponsive();
  }
}

// Returns at once when diagnostics were not set up. The hooks keep a reference to app, which must
// outlive this loop.
void run_diagnostics_watchdog(Application& app, std::uint64_t generation) {
  const auto watchdog = app.state().get<DiagnosticsWatchdog>();
  const auto subsystems = app.state().get<Subsystems>();
  if (!watchdog || !subsystems || !subsystems->diagnostics) return;
  WatchdogHooks hooks;
  hooks.sleep = [](seconds delay) { std::this_thread::sleep_for(sleep_length(delay)); };
  hooks.monotonic = [] { return std::chrono::steady_clock::now(); };
  hooks.wall = [] { return std::chrono::system_clock::now(); };
  hooks.diagnostics_running = [subsystems] { return subsystems->diagnostics->reporter_running(); };
  hooks.window_visible = [&app] {
    return on_main<bool>(
        app,
        [&app] {
          auto* window = main_webview(app);
          return window != nullptr && window->is_visible();
        },
        false);
  };
  // The sequence of the last ping whose script the page failed to run.
  const auto failed = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The initial 0 matches no ping, because the ping count starts at 1.
  hooks.ping_failed = [failed](std::uint64_t sequence) { return failed->load() == sequence; };
  hooks.ping = [&app, failed](std::uint64_t sequence) {
    // The sequence becomes a JavaScript number, exact up to 2^53, which covers generations below
    // 2097152. The trailing catch absorbs a rejected reply, so only a script that could not run is
    // reported as failed.
    const std::string script =
        "window.webkit.messageHandlers.quillmesh.postMessage({cmd:'tray_diagnostics_pong',args:{sequence:" +
        std::to_string(sequence) + "}}).catch(()=>{});";
    return on_main<bool>(
        app,
        [&app, script, failed, sequence] {
          auto* window = main_webview(app);
          if (window == nullptr) return false;
          window->evaluate(script, [failed, sequence](bool ok) {
            if (!ok) failed->store(sequence);
          });
          // True means only that the script was handed over. Its outcome comes through the
          // callback, which holds copies because it can run after this query has ended.
          return true;
        },
        false);
  };
  hooks.record_unresponsive = [subsystems] {
    DiagnosticSignal signal;
    signal.component = kDiagnosticComponentNative;
    signal.operation = kDiagnosticOperationRenderer;
    signal.code = kDiagnosticCodeRendererUnresponsive;
    set_signal_area(signal, kShellSignalArea);
    subsystems->diagnostics->record_event(signal);
  };
  run_watchdog(*watchdog, generation, hooks);
}

}  // namespace qm::tray
