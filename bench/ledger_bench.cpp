// Load, change and save of each agent ledger at its cap: parsing the file
// text, one change with rendering, and the whole locked update cycle on disk
// (lock, read, parse, change, render, temporary file, fsync, rename). A plain
// parse of the same text into a JSON value is the baseline of the loads.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/agents/live_sessions.hpp"
#include "core/agents/presence.hpp"
#include "core/agents/room_sessions.hpp"
#include "core/agents/runtime_registry.hpp"
#include "core/agents/wake_forks.hpp"
#include "core/agents/wake_policy.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/ledger_file.hpp"
#include "core/base/json.hpp"
#include "core/base/record.hpp"

namespace {

// The directory is made once: the static is initialised on the first call and later calls return
// the same path, so the disk benchmarks and the clean-up in main agree on it. An empty TMPDIR
// counts as unset and falls back to /tmp.
std::string scratch_dir() {
  static const std::string dir = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-ledger-bench-XXXXXX";
    // mkdtemp replaces the trailing X characters in place, so after this call templ holds the real
    // directory name. Without a directory no disk figure is possible, hence the abort.
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

// Each maker gives its entries distinct ids and rising times, so the calls describe different
// entries instead of repeating one. Here i = 2 gives "session-2-4d1f9a2e", 1002 and time
// 1765800002.
qm::LiveSessionLedger full_live() {
  qm::LiveSessionLedger l;
  for (std::uint64_t i = 0; i < qm::kLiveSessionCap; ++i) {
    qm::upsert_live_session(l, "session-" + std::to_string(i) + "-4d1f9a2e", "claude-code",
                            static_cast<std::uint32_t>(1000 + i), 1765800000 + i);
  }
  return l;
}

qm::RoomSessionLedger full_rooms() {
  qm::RoomSessionLedger l;
  for (std::uint64_t i = 0; i < qm::kRoomSessionCap; ++i) {
    qm::RoomSessionUpdate u;
    u.room_id = "room-" + std::to_string(i);
    u.runtime_label = "codex";
    u.role = qm::RoomSessionRole::joined;
    u.session_id = "session-" + std::to_string(i);
    u.working_directory = "/home/user/src/project-" + std::to_string(i);
    u.machine_id = "0123456789abcdef0123456789abcdef";
    u.participant_id = "participant-" + std::to_string(i);
    u.now = 1765800000 + i;
    qm::upsert_room_session_binding(l, u);
  }
  return l;
}

qm::PresencePublishLedger full_presence() {
  qm::PresencePublishLedger l;
  for (std::uint64_t i = 0; i < qm::kPresencePublishCap; ++i) {
    qm::record_presence_published(l, "room-" + std::to_string(i), "participant-" + std::to_string(i),
                                  "1|devbox|proj|main|abc123|2", true, 1765800000 + i);
  }
  return l;
}

qm::WakeRunLedger full_runs() {
  qm::WakeRunLedger l;
  for (std::uint64_t i = 0; i < qm::kWakeRunCap; ++i) {
    qm::WakeRunRecord r;
    r.workspace_id = "3f2c9d1e-8a7b-4c6d-9e0f-1a2b3c4d5e6f";
    // Runs share 16 rooms while event ids stay distinct: events 0 and 16 both fall in room-0.
    r.room_id = "room-" + std::to_string(i % 16);
    r.event_id = std::to_string(i);
    r.event_type = "message";
    r.target_runtime = "claude-code";
    r.target_participant_id = "participant-1";
    r.observed_at = 1765800000 + i;
    r.trigger = qm::WakeTrigger::auto_wake;
    r.outcome = qm::WakeRunOutcome::of(qm::WakeRunState::completed);
    r.started_at = r.observed_at + 1;
    r.finished_at = r.observed_at + 60;
    qm::record_wake_run(l, r);
  }
  return l;
}

qm::WakeForkLedger full_forks() {
  qm::WakeForkLedger l;
  for (std::uint64_t i = 0; i < qm::kWakeForkCap; ++i) {
    qm::upsert_wake_fork_record(l, {"fork-" + std::to_string(i), "parent-" + std::to_string(i), "room-1", "claude-code",
                                    "token-" + std::to_string(i), 1765800000 + i, std::nullopt});
  }
  return l;
}

// Fills two levels: each of the 256 workspaces gets its own policy and one room policy. Room i
// exists only under workspace i, so workspace-7 starts with just room-7, which the policy changes
// below rely on.
qm::WakePolicyStore full_policy() {
  qm::WakePolicyStore s;
  for (int i = 0; i < 256; ++i) {
    const std::string ws = "workspace-" + std::to_string(i);
    qm::set_workspace_wake_policy(s, ws, qm::WakePolicy::ask);
    qm::set_room_wake_policy(s, ws, "room-" + std::to_string(i), qm::WakePolicy::auto_wake);
  }
  return s;
}

// Renders a ledger as its file text. The load benchmarks and their baseline both take their input
// from here, so for one ledger type they parse the same text.
template <typename L>
std::string text_of(const L& ledger) {
  return qm::ledger_file_text(qm::json::Value(qm::record::to_json(ledger)));
}

// The baseline: the same text parsed into a JSON value only.
template <typename L, L (*Make)()>
void BM_PlainJsonParse(benchmark::State& state) {
  const std::string text = text_of(Make());
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text));
  // Turns the time into bytes per second: 1000 iterations over a 50000 byte text count as 50000000
  // bytes. BM_Load reports the same measure, so the two can be compared directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Parses straight into the ledger type. The difference from the plain parse of the same type is
// what the typed record costs.
template <typename L, L (*Make)()>
void BM_Load(benchmark::State& state) {
  const std::string text = text_of(Make());
  for (auto _ : state) benchmark::DoNotOptimize(qm::record::parse<L>(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The type picks its branch at compile time, and discarded branches are not instantiated, so each
// may call functions that accept only its own ledger. The final else serves WakePolicyStore;
// another ledger type needs its own branch ahead of it.
template <typename L, L (*Make)()>
void BM_ChangeAndRender(benchmark::State& state) {
  const L base = Make();
  std::uint64_t n = 0;
  for (auto _ : state) {
    // A fresh copy keeps every iteration starting from the full ledger, otherwise changes would
    // pile up. The copy is inside the loop, so its cost is part of the figure.
    L ledger = base;
    ++n;
    if constexpr (std::is_same_v<L, qm::LiveSessionLedger>) {
      qm::upsert_live_session(ledger, "new-" + std::to_string(n), "codex", 1, 1765900000 + n);
    } else if constexpr (std::is_same_v<L, qm::RoomSessionLedger>) {
      qm::RoomSessionUpdate u;
      u.room_id = "new";
      u.runtime_label = "codex";
      u.session_id = "s";
      u.now = 1765900000 + n;
      qm::upsert_room_session_binding(ledger, u);
    } else if constexpr (std::is_same_v<L, qm::PresencePublishLedger>) {
      qm::record_presence_published(ledger, "new", "p", "f", true, 1765900000 + n);
    } else if constexpr (std::is_same_v<L, qm::WakeRunLedger>) {
      // Copies a filled record and changes only the event id, so the new run has realistic fields.
      // front() needs a ledger that is not empty.
      qm::WakeRunRecord r = ledger.records.front();
      r.event_id = "new";
      qm::record_wake_run(ledger, r);
    } else if constexpr (std::is_same_v<L, qm::WakeForkLedger>) {
      qm::upsert_wake_fork_record(ledger, {"new", "p", "r", "codex", std::nullopt, 1765900000 + n, std::nullopt});
    } else {
      qm::set_room_wake_policy(ledger, "workspace-7", "new", qm::WakePolicy::off);
    }
    benchmark::DoNotOptimize(text_of(ledger));
  }
}

template <typename L, L (*Make)()>
void BM_UpdateCycleOnDisk(benchmark::State& state) {
  // The address of Make goes into the name, so each ledger's benchmark has its own file in the
  // shared directory.
  const std::string path =
      scratch_dir() + "/ledger-" + std::to_string(reinterpret_cast<std::uintptr_t>(Make)) + ".json";
  // The file is written before the timed loop, so whenever the library calls this function again
  // it starts from the full ledger. Within one call the changes stay in the file from one
  // iteration to the next.
  if (!qm::save_ledger_record(path, Make())) std::abort();
  std::uint64_t n = 0;
  for (auto _ : state) {
    ++n;
    if constexpr (std::is_same_v<L, qm::LiveSessionLedger>) {
      benchmark::DoNotOptimize(qm::update_live_session_ledger(path, [&](qm::LiveSessionLedger& l) {
        // The ids have the form full_live uses and wrap around: n = 1 and n = 257 both name
        // "session-1-4d1f9a2e". The loop therefore touches at most 256 different sessions.
        qm::upsert_live_session(l, "session-" + std::to_string(n % 256) + "-4d1f9a2e", "claude-code", 1,
                                1765900000 + n);
      }));
    } else if constexpr (std::is_same_v<L, qm::RoomSessionLedger>) {
      benchmark::DoNotOptimize(qm::update_room_session_ledger(path, [&](qm::RoomSessionLedger& l) {
        qm::RoomSessionUpdate u;
        u.room_id = "room-" + std::to_string(n % 512);
        u.runtime_label = "codex";
        u.session_id = "s";
        u.now = 1765900000 + n;
        qm::upsert_room_session_binding(l, u);
      }));
    } else if constexpr (std::is_same_v<L, qm::WakeForkLedger>) {
      benchmark::DoNotOptimize(qm::update_wake_fork_ledger(path, [&](qm::WakeForkLedger& l) {
        qm::upsert_wake_fork_record(
            l, {"fork-" + std::to_string(n % 256), "p", "r", "codex", std::nullopt, 1765900000 + n, std::nullopt});
      }));
    } else if constexpr (std::is_same_v<L, qm::WakePolicyStore>) {
      benchmark::DoNotOptimize(qm::update_wake_policy_store(path, [&](qm::WakePolicyStore& s) {
        // Iterations 1 to 64 cover room-0 to room-63 once each. Only room-7 is there at the start,
        // going from auto_wake to off; from n = 65 on, the same rooms are set to off again.
        qm::set_room_wake_policy(s, "workspace-7", "room-" + std::to_string(n % 64), qm::WakePolicy::off);
      }));
    } else if constexpr (std::is_same_v<L, qm::PresencePublishLedger>) {
      // Load, change and save are separate calls here, while the branches above hand their change
      // to one update function as a callback. The participant is fixed, so only room-1 matches a
      // pair that full_presence made.
      auto l = qm::load_presence_publish_ledger(path);
      qm::record_presence_published(l, "room-" + std::to_string(n % 512), "participant-1", "f", true, 1765900000 + n);
      benchmark::DoNotOptimize(qm::save_presence_publish_ledger(path, l));
    } else {
      auto l = qm::load_wake_run_ledger(path);
      if (!l) std::abort();
      // Taken by value, so the record stays valid while record_wake_run changes the ledger it came
      // from.
      qm::WakeRunRecord r = l->records.front();
      r.event_id = std::to_string(n);
      qm::record_wake_run(*l, r);
      benchmark::DoNotOptimize(qm::save_wake_run_ledger(path, *l));
    }
  }
}

// The same bytes written with a bare write and rename, without lock or fsync.
void BM_BaselineWriteRename(benchmark::State& state) {
  // Uses the live session text, so the figure belongs beside UpdateCycleOnDisk for
  // LiveSessionLedger.
  const std::string text = text_of(full_live());
  const std::string path = scratch_dir() + "/baseline.json";
  qm::AtomicWriteOptions options;
  for (auto _ : state) {
    // The temporary file sits next to its target, which keeps the rename within one file system.
    const std::string temp = path + ".tmp";
    FILE* f = std::fopen(temp.c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::rename(temp.c_str(), path.c_str());
  }
}

// Registers the four benchmarks of one ledger. #Type becomes part of the name, as in
// "Load/qm::LiveSessionLedger", which a benchmark filter can select. Make must return exactly Type
// or the template does not compile. The last line has no semicolon because each use supplies it.
#define QM_LEDGER_BENCHES(Type, Make)                                                 \
  BENCHMARK_TEMPLATE(BM_PlainJsonParse, Type, Make)->Name("PlainJsonParse/" #Type);   \
  BENCHMARK_TEMPLATE(BM_Load, Type, Make)->Name("Load/" #Type);                       \
  BENCHMARK_TEMPLATE(BM_ChangeAndRender, Type, Make)->Name("ChangeAndRender/" #Type); \
  BENCHMARK_TEMPLATE(BM_UpdateCycleOnDisk, Type, Make)->Name("UpdateCycleOnDisk/" #Type)->Unit(benchmark::kMicrosecond)

QM_LEDGER_BENCHES(qm::LiveSessionLedger, full_live);
QM_LEDGER_BENCHES(qm::RoomSessionLedger, full_rooms);
QM_LEDGER_BENCHES(qm::PresencePublishLedger, full_presence);
QM_LEDGER_BENCHES(qm::WakeRunLedger, full_runs);
QM_LEDGER_BENCHES(qm::WakeForkLedger, full_forks);
QM_LEDGER_BENCHES(qm::WakePolicyStore, full_policy);
BENCHMARK(BM_BaselineWriteRename)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // Runs after all benchmarks, since they share the directory. With the error code overload a
  // failed removal does not throw, and the exit status stays 0. If no disk benchmark ran, this
  // call creates the directory and removes it at once.
  std::filesystem::remove_all(scratch_dir(), ec);
  return 0;
}
