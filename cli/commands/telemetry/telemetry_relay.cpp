// The relay process: `telemetry relay|serve` and `agent telemetry relay`.
// It binds its port before it records itself in the state, so a second
// relay that cannot bind never overwrites the running one's pid.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "cli/commands/telemetry/telemetry.hpp"
#include "core/http/http_client.hpp"
#include "core/telemetry/relay_files.hpp"
#include "core/telemetry/relay_listener.hpp"
#include "core/telemetry/relay_maintenance.hpp"
#include "core/telemetry/relay_queue.hpp"
#include "core/telemetry/relay_upload.hpp"

namespace qm::cli {

namespace {

CommandOutput failure(const std::string& text) { return CommandOutput{"", text + "\n", 1}; }

// The relay runs for days: unlike a short command it gives freed memory
// back. Request bodies are mapped on their own and unmapped when freed, the
// connection threads share two arenas, and the top of the heap is returned
// past 1 MiB free.
void set_up_relay_heap() {
  ::mallopt(M_ARENA_MAX, 2);
  ::mallopt(M_MMAP_THRESHOLD, 128 << 10);
  ::mallopt(M_TRIM_THRESHOLD, 1 << 20);
}

// A burst of exporters holds a descriptor each while it waits: the soft
// limit on open files is raised to the hard one (or a generous bound), so
// that waiting requests are not turned away by a default of 1024. Returns
// how many heads may be read at once: a quarter of the limit, so that
// waiting requests, answered connections and files keep the rest.
std::size_t raise_open_file_limit() {
  constexpr rlim_t kWanted = 65536;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 256;
  const rlim_t target = limit.rlim_max == RLIM_INFINITY ? kWanted : std::min(limit.rlim_max, kWanted);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) limit.rlim_cur = before;
  }
  const rlim_t open_files = limit.rlim_cur == RLIM_INFINITY ? kWanted : limit.rlim_cur;
  return std::clamp<std::size_t>(static_cast<std::size_t>(open_files / 4), 64, kRelayMaxHeads);
}

// How the tray (a terminate of the process group) and a terminal (Ctrl-C)
// stop the relay: it stops accepting, counts the drops still waiting, and
// then ends by the same signal, as a killed relay would.
constexpr int kStopSignals[] = {SIGTERM, SIGINT};

[[noreturn]] void end_by_signal(int signal) {
  std::signal(signal, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);
}

// The longest a stop takes from its signal. The requests being served get
// their answers and the flusher's pass ends well within it; should anything
// still hold the stop up then (a disk that does not answer), the relay ends
// by the signal, as a kill would, so that whoever stops it never has to kill
// it; what was queued stays for the next start.
constexpr auto kStopBound = std::chrono::milliseconds(4500);

// The stop signals, waited for on a thread of their own, so that a stop
// begins the moment its signal comes however busy the accept thread is with
// a burst, and is bounded from that moment. The signals are blocked in the
// thread that makes it and in every thread started after.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&m_set);
    for (const int signal : kStopSignals) sigaddset(&m_set, signal);
    ::pthread_sigmask(SIG_BLOCK, &m_set, &m_previous);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals() {
    (void)finish();
    ::pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
  }

  // Starts waiting: `begin` runs on the waiting thread when a signal comes.
  [[nodiscard]] bool start(std::function<void()> begin) {
    try {
      m_thread = std::thread([this, begin = std::move(begin)] { wait(begin); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // Once the stop has done its work, or the relay ended another way: ends
  // the waiting. The signal that came, or 0.
  int finish() {
    {
      const std::lock_guard lock(m_mutex);
      m_finished = true;
    }
    m_done.notify_all();
    if (m_thread.joinable()) {
      // A waiting thread that saw no signal is woken by one of its own.
      if (m_signal.load() == 0) (void)::pthread_kill(m_thread.native_handle(), kStopSignals[0]);
      m_thread.join();
    }
    return m_signal.load();
  }

 private:
  void wait(const std::function<void()>& begin) {
    int signal = 0;
    while (::sigwait(&m_set, &signal) != 0) {
    }
    const auto bound = std::chrono::steady_clock::now() + kStopBound;
    std::unique_lock lock(m_mutex);
    if (m_finished) return;
    m_signal.store(signal);
    lock.unlock();
    begin();
    lock.lock();
    if (!m_done.wait_until(lock, bound, [&] { return m_finished; })) end_by_signal(signal);
  }

  sigset_t m_set{};
  sigset_t m_previous{};
  std::thread m_thread;
  std::mutex m_mutex;
  std::condition_variable m_done;
  bool m_finished = false;
  std::atomic<int> m_signal{0};
};

}  // namespace

CommandOutput cmd_telemetry_relay(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  if (args.empty() || (args[0] != "relay" && args[0] != "serve")) return cmd_telemetry(args, refresh_forbidden);
  bool once = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i].starts_with("-") && args[i] != "--once" && args[i] != "--config") {
      return CommandOutput{"", "error: unknown flag for telemetry relay: " + std::string(args[i]) + "\n", 2};
    }
    once = once || args[i] == "--once";
  }
  const std::string config_path = relay_config_argument(args).value_or(telemetry_config_path());
  auto config = load_relay_config(config_path);
  if (!config) return failure(config.error());
  const json::Value* enabled = config->find("enabled");
  if (!enabled || !enabled->is_bool() || !enabled->as_bool()) return failure("relay is disabled");
  RelayContext context;
  context.dir = relay_config_dir(config_path);
  const std::uint64_t port = relay_u64_member(*config, "listenPort").value_or(0);
  auto listener = RelayListener::bind(static_cast<std::uint16_t>(port));
  if (!listener) return failure(listener.error());
  const std::pair<std::string, json::Value> once_pairs[] = {
      {"startedAt", relay_utc_now()},
      {"relayPid", json::Value(static_cast<long long>(::getpid()))},
      {"lastError", nullptr}};
  // The start's facts, when the state reads but cannot be written (a full
  // disk), wait for the room the drained queue gives back: the relay runs,
  // since only its uploads can free the space.
  std::vector<std::pair<std::string, json::Value>> pending;
  if (auto recorded = update_relay_state(context.dir, once_pairs); !recorded) {
    if (!load_relay_state(context.dir)) return failure(recorded.error());
    pending.assign(std::begin(once_pairs), std::end(once_pairs) - 1);
  }
  context.config = std::move(*config);
  if (once) {
    const bool started_unrecorded = !pending.empty();
    auto flushed = flush_relay_queue(context.config, context.dir);
    listener->reset();
    if (!flushed) return failure(flushed.error());
    pending.emplace_back("relayPid", nullptr);
    // When the start could not record this run's pid either (a full disk),
    // the state names no pid of this run to clear.
    if (auto recorded = update_relay_state(context.dir, pending); !recorded && !started_unrecorded) {
      return failure(recorded.error());
    }
    return CommandOutput{};
  }
  set_up_relay_heap();
  context.max_heads = raise_open_file_limit();
  // Before any thread starts, so that none of them takes a stop signal.
  StopSignals stop_signals;
  std::jthread flusher;
  try {
    flusher = std::jthread([&context, &pending](std::stop_token stop) {
      run_relay_flusher(context.config, context.dir, context.drops, std::move(stop), &pending, &context.health,
                        &context.arrivals);
    });
  } catch (const std::system_error& e) {
    return failure(e.what());
  }
  // A request not committed yet is told to come back at once, the flusher
  // takes no further item and its upload in flight is cut within about a
  // second, even from a service that does not answer (the item keeps its
  // place and its idempotency key for the next start), and the listener
  // answers what it took and returns.
  std::stop_source flusher_stop = flusher.get_stop_source();
  RelayListener& serving = **listener;
  const bool watching = stop_signals.start([&context, flusher_stop, &serving]() mutable {
    context.stopping.store(true);
    flusher_stop.request_stop();
    service::interrupt_waiting_requests();
    serving.stop();
  });
  if (!watching) return failure("cannot start the relay's stop thread");
  auto served = serving.serve(context);
  // The flusher counts the drops still waiting as it ends.
  flusher.request_stop();
  flusher.join();
  // The stop's own work is over before the listener goes.
  const int signal = stop_signals.finish();
  listener->reset();
  if (signal != 0) end_by_signal(signal);
  if (!served) return failure(served.error());
  return CommandOutput{};
}

}  // namespace qm::cli
