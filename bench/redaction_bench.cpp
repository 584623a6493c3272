// redact_text on 1 MiB of mixed log text with a secret every few lines, and on
// 1 MiB and 4 MiB inputs made of would-be matches that never complete (the time
// per byte stays flat when the work is linear); a plain copy of the same bytes
// is the baseline. The mixed text also in pieces, as the redact command cuts
// it, and the cutting alone.
#include <benchmark/benchmark.h>

#include <string>

#include "core/redaction/redaction.hpp"
#include "core/redaction/redaction_split.hpp"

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

// The same text in pieces of about 64 KiB cut where no rule can match over
// the cut, with reused buffers, as `quillmesh redact` does.
void BM_RedactMixedInPieces(benchmark::State& state) {
  const std::string text = mixed_text();
  qm::RedactionBuffers buffers;
  for (auto _ : state) {
    std::size_t begin = 0;
    std::size_t written = 0;
    while (begin < text.size()) {
      const std::size_t cut = qm::find_redaction_split(text, begin, begin + (std::size_t{64} << 10));
      const std::size_t end = cut == std::string_view::npos ? text.size() : cut;
      written += qm::redact_text_with(std::string_view(text).substr(begin, end - begin), buffers).size();
      begin = end;
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_RedactMixedInPieces)->Unit(benchmark::kMillisecond);

// Finding the cuts alone, over text with quotes on every line.
void BM_FindSplitsInJsonLines(benchmark::State& state) {
  const std::string text = repeated("{\"level\":\"info\",\"msg\":\"served\",\"id\":7,\"path\":\"/a/b\"}\n", kSize);
  for (auto _ : state) {
    std::size_t cuts = 0;
    for (std::size_t begin = 0;;) {
      const std::size_t cut = qm::find_redaction_split(text, begin, begin + (std::size_t{64} << 10));
      if (cut == std::string_view::npos) break;
      ++cuts;
      begin = cut;
    }
    benchmark::DoNotOptimize(cuts);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_FindSplitsInJsonLines);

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
