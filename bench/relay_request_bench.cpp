// The relay's own work for one accepted export, without the network and the
// disk: parsing the request, building its usage events and writing the
// payload's canonical text, for the small (one record) and the largest
// (100 records, just under the body limit) export, each step alone and the
// three together. A plain copy of the body is the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "core/base/json.hpp"
#include "core/telemetry/relay_descriptor.hpp"
#include "core/telemetry/relay_usage.hpp"
#include "otlp_bodies.hpp"

namespace {

const qm::json::Value& relay_config() {
  static const qm::json::Value config(qm::json::Object{
      {"workspaceId", "5f0c2a3e-8d1b-4c6f-9a7e-2b4d6f8a0c1e"},
      {"deviceIdentityHash", "abcdef0123456789abcdef0123456789"},
      {"clients", qm::json::Array{"claude"}},
  });
  return config;
}

std::string body_for(std::int64_t records) {
  return records == 1 ? qm::bench::logs_body(1, 14) : qm::bench::largest_logs_body(static_cast<int>(records));
}

void BM_CopyBody(benchmark::State& state) {
  const std::string body = body_for(state.range(0));
  for (auto _ : state) {
    std::string copy = body;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Parse(benchmark::State& state) {
  const std::string body = body_for(state.range(0));
  for (auto _ : state) {
    auto parsed = qm::json::parse(body);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Extract(benchmark::State& state) {
  const std::string body = body_for(state.range(0));
  const qm::json::Value parsed = *qm::json::parse(body);
  for (auto _ : state) {
    auto payload = qm::extract_relay_usage_events(parsed, relay_config(), "claude", "2026-12-18T08:00:00Z");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_Serialize(benchmark::State& state) {
  const std::string body = body_for(state.range(0));
  const qm::json::Value payload(
      *qm::extract_relay_usage_events(*qm::json::parse(body), relay_config(), "claude", "2026-12-18T08:00:00Z"));
  for (auto _ : state) {
    std::string text = qm::serialize_relay_json(payload);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_WholeRequest(benchmark::State& state) {
  const std::string body = body_for(state.range(0));
  for (auto _ : state) {
    auto parsed = qm::json::parse(body);
    auto payload = qm::extract_relay_usage_events(*parsed, relay_config(), "claude", "2026-12-18T08:00:00Z");
    parsed = qm::json::Value();
    std::string text = qm::serialize_relay_json(qm::json::Value(std::move(*payload)));
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

BENCHMARK(BM_CopyBody)->Arg(1)->Arg(100);
BENCHMARK(BM_Parse)->Arg(1)->Arg(100);
BENCHMARK(BM_Extract)->Arg(1)->Arg(100);
BENCHMARK(BM_Serialize)->Arg(1)->Arg(100);
BENCHMARK(BM_WholeRequest)->Arg(1)->Arg(100);
// A fixed count, for counting instructions per request under callgrind,
// which a shared machine's timings cannot show:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='qm::extract_relay_usage_events*'
//     qm_bench_relay_request --benchmark_filter=iterations
BENCHMARK(BM_WholeRequest)->Arg(100)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
