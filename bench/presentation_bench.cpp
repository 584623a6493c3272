// The tray's audit log under concurrent appends (whole lines from several
// threads, each append opening, writing and closing the file, with its
// standard-error echo sent to /dev/null) and the counted texts' lookup.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/common/audit_log.hpp"
#include "desktop/presentation/messages.hpp"

namespace {

const std::string& state_dir() {
  static const std::string dir = [] {
    char pattern[] = "/tmp/qm-bench-audit-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    std::freopen("/dev/null", "w", stderr);
    return std::string(made == nullptr ? "/tmp" : made);
  }();
  return dir;
}

void BM_AuditLogAppend(benchmark::State& state) {
  const std::string& dir = state_dir();
  std::int32_t code = 0;
  for (auto _ : state) {
    qm::tray::append_tray_log(dir, qm::tray::TrayAuditKind::settle_waiting(code++));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditLogAppend)->Threads(1)->Threads(8)->UseRealTime();

void BM_FormatNeedsYou(benchmark::State& state) {
  std::uint64_t count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(qm::tray::format_needs_you(count++ % 5));
}
BENCHMARK(BM_FormatNeedsYou);

}  // namespace

BENCHMARK_MAIN();
