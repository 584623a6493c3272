// The 50 MB tray release asset hashed as it is read (the digest a tray
// install checks against SHA256SUMS), beside `sha256sum` on the same file in
// the same run, so the ratio can be read off; and the growth of the peak
// resident set while hashing, which must not follow the file size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/process_timing.hpp"
#include "core/tray_install/file_digest.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kAssetBytes = 50U << 20;

// The asset, written once in 1 MiB pieces so that making it does not raise
// the peak resident set the hashing is measured against.
const std::string& asset() {
  static const std::string path = [] {
    char pattern[] = "/tmp/qm-bench-tray-asset.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return std::string();
    const std::string file = std::string(pattern) + "/Quillmesh-Tray-linux-x86_64.AppImage";
    std::ofstream out(file, std::ios::binary);
    std::string piece(1U << 20, '\0');
    std::uint32_t state = 2463534242U;
    for (std::size_t written = 0; written < kAssetBytes; written += piece.size()) {
      for (char& c : piece) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        c = static_cast<char>(state);
      }
      out.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    }
    return out ? file : std::string();
  }();
  return path;
}

long peak_rss_kb() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void BM_StreamingHash50MB(benchmark::State& state) {
  const std::string& path = asset();
  if (path.empty()) state.SkipWithError("could not write the asset");
  const long rss_before = peak_rss_kb();
  for (auto _ : state) {
    const auto digest = qm::digest_file(path);
    if (!digest) state.SkipWithError("the asset could not be hashed");
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kAssetBytes));
  state.counters["peak_rss_growth_kb"] = static_cast<double>(peak_rss_kb() - rss_before);
}
BENCHMARK(BM_StreamingHash50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration hashes the file both ways; the time is ours, `sha256sum_ms`
// the program's, `ratio` ours over the program's (below 1 is faster).
void BM_StreamingHashAgainstSha256sum50MB(benchmark::State& state) {
  const std::string& path = asset();
  if (path.empty()) state.SkipWithError("could not write the asset");
  double ours_s = 0;
  double theirs_s = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const auto digest = qm::digest_file(path);
    const auto mid = std::chrono::steady_clock::now();
    const auto child = qm::bench::run_child({"sha256sum", path});
    if (!digest || !child.ok) state.SkipWithError("a hash did not complete");
    const double ours = std::chrono::duration<double>(mid - start).count();
    state.SetIterationTime(ours);
    ours_s += ours;
    theirs_s += child.wall_us / 1e6;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["sha256sum_ms"] = theirs_s / n * 1e3;
  state.counters["ratio"] = theirs_s > 0 ? ours_s / theirs_s : 0;
}
BENCHMARK(BM_StreamingHashAgainstSha256sum50MB)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (const std::string& path = asset(); !path.empty()) {
    std::error_code ignored;
    fs::remove_all(fs::path(path).parent_path(), ignored);
  }
  return 0;
}
