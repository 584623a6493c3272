// One wake activation pass over 256 queued candidates with the wake run and
// fork ledgers at their caps of 256 records: every candidate is planned,
// decided by the policy and its limits and delivered to a stand-in spawn,
// and the ledger is written once. Reports the bytes written per pass.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "desktop/wake/activation_pass.hpp"
#include "desktop/wake/wake_state.hpp"

namespace {

using namespace qm;
using namespace qm::tray::wake;

// Stands for a started process that never reports its own end: try_wait answers with a success
// that holds no exit status, so polling it does not complete a run. No operating system process is
// behind it, and terminate has nothing to stop.
class StandInChild final : public WakeChild {
 public:
  std::expected<std::optional<int>, std::string> try_wait() override {
    return std::expected<std::optional<int>, std::string>(std::in_place);
  }
  void terminate() override {}
  std::expected<std::optional<int>, std::string> wait() override { return std::optional<int>(0); }
  std::expected<void, std::string> write_input(std::string_view) override { return {}; }
  std::optional<std::uint32_t> pid() const override { return 1; }
};

// The index and prefix alone decide the record, so the same i with another prefix gives the same
// workspace, room, type and runtime but another event. For i = 6 the type is "question" and the
// runtime "codex"; for i = 7 they are "answer" and "claude-code".
WakeCandidate make_candidate(int i, const char* prefix) {
  WakeCandidate c;
  c.workspace_id = "ws-1";
  c.room_id = std::string("room-") + std::to_string(i);
  c.room_title = "Room " + std::to_string(i);
  c.event_id = std::string(prefix) + std::to_string(i);
  c.event_type = i % 2 == 0 ? "question" : "answer";
  c.target_runtime = i % 3 == 0 ? "codex" : "claude-code";
  c.observed_at = 1'700'000'000;
  return c;
}

void BM_WakeActivationPass256(benchmark::State& state) {
  // mkdtemp replaces the X characters in place, so the name has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/qm-wake-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  (void)write_file_atomic(
      dir + "/runtimes.json",
      R"({"schema":1,"runtimes":[{"runtime_label":"claude-code","launch_command_template":"claude","working_directory":"/tmp","enabled":true},)"
      R"({"runtime_label":"codex","launch_command_template":"codex","working_directory":"/tmp","enabled":true}]})");
  WakeForkLedger forks;
  for (int i = 0; i < 256; ++i) {
    forks.records.push_back(
        {"fork-" + std::to_string(i), "parent", "room-" + std::to_string(i), "codex", std::nullopt, 1, std::nullopt});
  }
  (void)save_wake_fork_ledger(dir + "/wake-forks.json", forks);

  WakeActivationState full;
  for (int i = 0; i < 256; ++i) {
    const auto c = make_candidate(i, "old-");
    WakeRunRecord r;
    r.workspace_id = c.workspace_id;
    r.room_id = c.room_id;
    r.event_id = c.event_id;
    r.event_type = c.event_type;
    r.target_runtime = c.target_runtime;
    r.observed_at = c.observed_at;
    r.outcome = WakeRunOutcome::of(WakeRunState::completed);
    r.started_at = 1;
    r.finished_at = 2;
    full.ledger.records.push_back(r);
  }
  full.written = full.ledger;
  std::vector<WakeCandidate> candidates;
  // These share their rooms with the ledger's records but not their event ids: "new-7" and "old-7"
  // both belong to room-7.
  for (int i = 0; i < 256; ++i) candidates.push_back(make_candidate(i, "new-"));

  WakeRuntimeContext context;
  context.state_dir = dir;
  context.fork_ledger_path = dir + "/wake-forks.json";
  context.home_dir = "/tmp";
  context.alternate_state_dirs = std::vector<AlternateStateDir>{};
  context.ops.spawn = [](const WakeLaunchSpec&) -> WakeSpawnOutcome {
    return WakeSpawned{std::make_unique<StandInChild>()};
  };
  context.ops.receipt = [](const WakeReceipt&) {};
  // The fixed time is 100 above the candidates' observed_at, so their age is the same in every
  // pass, however long the benchmark runs.
  context.ops.clock = [] { return std::uint64_t{1'700'000'100}; };
  context.ops.process_alive = [](std::uint32_t) { return true; };
  context.ops.session_exists = [](std::string_view, std::string_view) { return false; };
  context.ops.audit = [](const std::optional<std::string>&, const WakeAuditEvent&) {};
  context.ops.harness_failed = [] {};
  context.ops.new_uuid = [] { return std::string("00000000-0000-4000-8000-000000000000"); };

  std::uint64_t bytes = 0;
  std::uint64_t passes = 0;
  for (auto _ : state) {
    // Putting the full ledger back on disk and into a fresh cell is kept out of the timing.
    // Without this step a later pass would start from what the one before it left.
    state.PauseTiming();
    (void)save_wake_run_ledger(dir + "/wake-runs.json", full.ledger);
    {
      WakeActivationState copy;
      copy.ledger = full.ledger;
      copy.written = full.written;
      context.activation = std::make_shared<WakeActivationCell>(std::move(copy));
    }
    auto queued = candidates;
    state.ResumeTiming();
    const auto report = run_wake_activation_pass(context, std::move(queued));
    benchmark::DoNotOptimize(report.ledger_written);
    state.PauseTiming();
    struct stat st {};
    // The size of the file stands for the bytes written; a second write within one pass would not
    // show up in it.
    if (::stat((dir + "/wake-runs.json").c_str(), &st) == 0) bytes += static_cast<std::uint64_t>(st.st_size);
    ++passes;
    // Dropping the cell while the clock is stopped keeps this release of the state out of the
    // measured time.
    context.activation.reset();
    state.ResumeTiming();
  }
  state.counters["bytes_written"] = passes == 0 ? 0.0 : static_cast<double>(bytes) / static_cast<double>(passes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WakeActivationPass256)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
