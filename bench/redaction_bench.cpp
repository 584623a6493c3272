// redact_text on 1 MiB of mixed log text with a secret every few lines, and on
// 1 MiB and 4 MiB inputs made of would-be matches that never complete (the time
// per byte stays flat when the work is linear); a plain copy of the same bytes
// is the baseline.
#include <benchmark/benchmark.h>

#include <string>

#include "core/redaction/redaction.hpp"

namespace {

constexpr std::size_t kSize = 1024 * 1024;

std::string mixed_text() {
  const std::string lines[] = {
      "2026-12-15T10:00:00Z info  connected to https://mesh.example.com/mcp in 12 ms\n",
      "2026-12-15T10:00:01Z debug request headers: Authorization: Bearer qm_9f8e7d6c5b4a3210\n",
      "2026-12-15T10:00:02Z info  wrote /home/user/.codex/config.toml (naïve café — ok)\n",
      "2026-12-15T10:00:03Z warn  {\"refresh_token\": \"r-123\", \"expires_in\": 3600}\n",
      "2026-12-15T10:00:04Z info  OPENAI_API_KEY=sk-abcdefghijklmnopqrst set in .env\n",
      "2026-12-15T10:00:05Z info  plain progress line without anything secret in it\n",
  };
  std::string out;
  for (std::size_t i = 0; out.size() < kSize; ++i) out += lines[i % 6];
  out.resize(kSize);
  return out;
}

std::string repeated(std::string_view piece, std::size_t size) {
  std::string out;
  while (out.size() < size) out += piece;
  out.resize(size);
  return out;
}

void BM_CopyBaseline(benchmark::State& state) {
  const std::string text = mixed_text();
  for (auto _ : state) {
    std::string copy = text;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_CopyBaseline);

void BM_RedactMixed(benchmark::State& state) {
  const std::string text = mixed_text();
  for (auto _ : state) benchmark::DoNotOptimize(qm::redact_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RedactMixed)->Unit(benchmark::kMillisecond);

void BM_RedactPathological(benchmark::State& state) {
  const char* pieces[] = {"eyJ-", "http://", "Bearer ", "A_"};
  const auto size = kSize * static_cast<std::size_t>(state.range(1));
  const std::string text = repeated(pieces[state.range(0)], size);
  state.SetLabel(pieces[state.range(0)]);
  for (auto _ : state) benchmark::DoNotOptimize(qm::redact_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}
BENCHMARK(BM_RedactPathological)->ArgsProduct({{0, 1, 2, 3}, {1, 4}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
