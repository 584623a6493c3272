// The attention poll in process: a 500-item inbox document parsed and
// projected, then the engine's decisions over it, with the heap allocations
// of one pass counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "desktop/attention/engine.hpp"

namespace {

// Counts calls to the replaced operator new below. It is atomic because any thread in the process
// may allocate, and relaxed order is enough since no other data is published through it.
std::atomic<std::uint64_t> g_allocations{0};

std::string inbox_document(int items) {
  std::string doc = R"({"schema":3,"workspaceId":"ws1","items":[)";
  for (int i = 0; i < items; ++i) {
    if (i > 0) doc += ',';
    const std::string id = "item-" + std::to_string(i);
    doc += R"({"type":"proposal","itemId":")" + id + R"(","workspaceId":"ws1","title":"Review the plan for )" + id +
           R"(","createdAt":"2025-01-01T10:00:00Z","deepLinkPath":"?view=inbox&item=)" + id +
           R"(&type=proposal","preview":"A longer preview text that the window shows under the entry.",)"
           R"("actionReason":"decider"})";
  }
  // The count equals the number of items written, so the document agrees with itself; zero items
  // still give valid JSON with an empty list.
  doc += R"(],"digests":[],"needsYouCount":)" + std::to_string(items) + "}";
  return doc;
}

void BM_AttentionTick500(benchmark::State& state) {
  using namespace qm::tray::attention;
  const std::string doc = inbox_document(500);
  AttentionTickInput input{doc, std::nullopt, "https://quill.example"};
  AttentionEngine engine = restore_attention_engine(std::nullopt, std::nullopt, 1736942400);
  (void)run_attention_tick(engine, input, 1736942400);  // the baseline poll
  std::uint64_t allocations = 0;
  // One second after the baseline poll, then one more per pass, so the engine never sees time
  // stand still or run backwards.
  std::uint64_t now = 1736942401;
  for (auto _ : state) {
    const auto before = g_allocations.load(std::memory_order_relaxed);
    auto update = run_attention_tick(engine, input, now++);
    benchmark::DoNotOptimize(update);
    // Overwritten rather than summed, so the reported counter is the last pass alone. The document
    // and the baseline poll were allocated earlier and stay out of the difference.
    allocations = g_allocations.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocations"] = static_cast<double>(allocations);
  state.counters["bytes"] = static_cast<double>(doc.size());
}
BENCHMARK(BM_AttentionTick500)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

// Replacement allocation functions must sit at global scope, outside the namespace above. The
// default array form calls this one, so array allocations are counted as well.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would be mistaken here for exhausted memory, so an empty
  // request asks for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

BENCHMARK_MAIN();
