// The wake-signal stream against the service double's wake socket, in one
// process: how many signals per second are relayed as lines to an output
// descriptor (/dev/null, written as standard output is), and the delay from
// the double's send to the line written (median and 99th percentile).
//
// Figures only; never a pass or a fail.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/service/wake_stream.hpp"
#include "testing/service_double/service_double.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBurst = 20000;
constexpr std::size_t kSingles = 2000;

}  // namespace

int main() {
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "wake_stream_bench: %s\n", started.error().c_str());
    return 1;
  }
  auto& service = **started;
  const std::string token = service.issue_session().access_token;
  const int out_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (out_fd < 0) return 1;

  // Line count and the time of the latest line, published by the stream thread.
  std::atomic<std::size_t> lines{0};
  std::atomic<Clock::rep> last_line_at{0};

  qm::wake::WakeStreamServices services = qm::wake::default_wake_stream_services();
  services.resolve_credential = [&](bool) -> qm::CredentialResult { return token; };
  services.random_byte = [] { return std::optional<std::uint8_t>(0); };
  services.wait = [](std::chrono::milliseconds) { return false; };
  services.write_error = [](std::string_view) {};
  services.write_line = [&](std::string_view line) {
    std::string text(line);
    text += '\n';
    if (::write(out_fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return false;
    last_line_at.store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    lines.fetch_add(1, std::memory_order_acq_rel);
    return true;
  };

  std::thread stream([&] { (void)qm::wake::wake_signal_stream(service.wake_socket_url(), false, false, services); });
  if (!service.wait_for_wake_connections(1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "wake_stream_bench: the stream did not connect\n");
    service.close_wake_connections();
    stream.join();
    return 1;
  }
  while (lines.load() < 1) std::this_thread::yield();  // the "connected" line

  const std::string signal = R"({"type":"wake","room":"r-0001","seq":12345,"at":"2026-12-16T00:00:00Z"})";

  // Throughput: a burst of signals sent back to back.
  const std::size_t before = lines.load();
  const auto burst_start = Clock::now();
  for (std::size_t i = 0; i < kBurst; ++i) service.push_wake_text(signal);
  while (lines.load() < before + kBurst) std::this_thread::yield();
  const auto burst_end = Clock::time_point(Clock::duration(last_line_at.load()));
  const double burst_s = std::chrono::duration<double>(burst_end - burst_start).count();

  // Delay: one signal at a time, each sent after the previous line was written.
  std::vector<double> delays_us;
  delays_us.reserve(kSingles);
  for (std::size_t i = 0; i < kSingles; ++i) {
    const std::size_t seen = lines.load();
    const auto sent = Clock::now();
    service.push_wake_text(signal);
    while (lines.load() == seen) std::this_thread::yield();
    const auto printed = Clock::time_point(Clock::duration(last_line_at.load()));
    delays_us.push_back(std::chrono::duration<double, std::micro>(printed - sent).count());
  }
  std::sort(delays_us.begin(), delays_us.end());

  service.close_wake_connections();
  stream.join();
  ::close(out_fd);

  std::printf("wake stream: %zu signals relayed in %.3f s = %.0f signals/s\n", kBurst, burst_s,
              static_cast<double>(kBurst) / burst_s);
  std::printf("wake stream: send-to-line delay over %zu signals: median %.1f us, p99 %.1f us, max %.1f us\n", kSingles,
              delays_us[delays_us.size() / 2], delays_us[delays_us.size() * 99 / 100], delays_us.back());
  return 0;
}
