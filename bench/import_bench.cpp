// Figures of the local import inventory. As a whole process: the inventory of
// a tree just inside the caps (10,000 Markdown and code files in nested
// folders, beside a skipped node_modules of 50,000 files) against listing and
// reading the same counted files with find and cat, in the same run, with the
// peak RSS of each; then the whole `docs import --recursive` of that tree by
// the built program against a service double that answers every call in
// 50 ms, under the import's limit for each request. As a function:
// `inventory_revision` over 20,000 entries.
// Prints figures only; never fails on them.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/import/inventory.hpp"
#include "testing/service_double/import_tools.hpp"
#include "testing/service_double/service_double.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kSkippedFiles = 50'000;

// A Markdown or code text of about `bytes` bytes.
std::string sample_text(int i, std::size_t bytes) {
  std::string out = i % 2 == 0 ? "# Note " + std::to_string(i) + "\n\n" : "// file " + std::to_string(i) + "\n";
  while (out.size() < bytes) {
    out += i % 2 == 0 ? "Some prose about the project, with a [link](https://example.com) and *emphasis*.\n"
                      : "int value_" + std::to_string(out.size()) + " = compute(" + std::to_string(i) + ");\n";
  }
  out.resize(bytes);
  return out;
}

void build_tree(const std::string& root) {
  fs::remove_all(root);
  for (int d = 0; d < kFolders; ++d) {
    const std::string dir = root + "/area" + std::to_string(d / 10) + "/topic" + std::to_string(d % 10);
    fs::create_directories(dir);
    for (int f = 0; f < kFilesPerFolder; ++f) {
      const int i = d * kFilesPerFolder + f;
      const std::string name =
          dir + (i % 2 == 0 ? "/note" : "/code") + std::to_string(f) + (i % 2 == 0 ? ".md" : ".cpp");
      // 1,900 bytes a file keeps the 10,000 texts under the 20 MiB decoded-text cap.
      std::ofstream(name) << sample_text(i, 1900);
    }
  }
  for (int f = 0; f < kSkippedFiles; ++f) {
    const std::string dir = root + "/node_modules/pkg" + std::to_string(f / 500);
    if (f % 500 == 0) fs::create_directories(dir);
    std::ofstream(dir + "/index" + std::to_string(f % 500) + ".js") << "module.exports = " << f << ";\n";
  }
}

struct ChildFigures {
  double wall_ms = 0;
  long peak_rss_kb = 0;
  bool ok = false;
};

ChildFigures run_child(const std::vector<std::string>& argv, bool quiet = true) {
  const qm::bench::ChildRun run = qm::bench::run_child(argv, {.quiet = quiet});
  return {run.wall_us / 1000.0, run.peak_rss_kb, run.ok};
}

ChildFigures median(const std::vector<std::string>& argv, int runs) {
  std::vector<ChildFigures> all;
  for (int i = 0; i < runs; ++i) all.push_back(run_child(argv));
  std::sort(all.begin(), all.end(), [](const ChildFigures& a, const ChildFigures& b) { return a.wall_ms < b.wall_ms; });
  return all[all.size() / 2];
}

// The child: one whole inventory, as `docs import --recursive` takes it.
int scan(const std::string& root) {
  auto inventory = qm::collect_import_files(root);
  if (!inventory) {
    std::fprintf(stderr, "%s\n", inventory.error().message().c_str());
    return 1;
  }
  // VmHWM of this process alone: its peak resident set since it started.
  long hwm_kb = 0;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) hwm_kb = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  std::fprintf(stderr, "inventory: %llu entries, %llu files, %llu decoded-text bytes, peak RSS %ld KiB\n",
               static_cast<unsigned long long>(inventory->caps.entry_count),
               static_cast<unsigned long long>(inventory->caps.file_count),
               static_cast<unsigned long long>(inventory->caps.total_decoded_text_bytes), hwm_kb);
  return 0;
}

void whole_process_figures(const std::string& self) {
  const std::string root = (fs::temp_directory_path() / ("qm-import-bench-" + std::to_string(::getpid()))).string();
  build_tree(root);
  // The child reports the tree and its own peak RSS; this process never holds the inventory, since a spawned
  // child starts from this process's high-water mark.
  std::printf("tree: %d files in %d folders, beside a node_modules of %d files\n", kFolders * kFilesPerFolder, kFolders,
              kSkippedFiles);
  std::fflush(stdout);
  constexpr int kRuns = 7;
  // Warm the page cache for both; this run prints the inventory's own figures.
  run_child({self, "--scan", root}, false);
  std::fflush(stderr);
  const ChildFigures ours = median({self, "--scan", root}, kRuns);
  const ChildFigures baseline =
      median({"find", root, "-name", "node_modules", "-prune", "-o", "-type", "f", "-exec", "cat", "{}", "+"}, kRuns);
  if (!ours.ok || !baseline.ok) std::fprintf(stderr, "a run failed\n");
  std::printf("inventory process: %.1f ms median of %d\n", ours.wall_ms, kRuns);
  std::printf("find + cat of the same files: %.1f ms median of %d (peak RSS of find %ld KiB)\n", baseline.wall_ms,
              kRuns, baseline.peak_rss_kb);
  std::printf("ratio: %.2fx (goal at most 1.5x)\n", ours.wall_ms / baseline.wall_ms);
  fs::remove_all(root);
}

// The built program plans the import of the whole tree against a double
// whose every MCP call takes 50 ms: how long the run takes, and whether it
// finished under the import's limit, which holds for each request.
void slow_service_import_figures() {
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "the service double did not start: %s\n", started.error().c_str());
    return;
  }
  auto& service = **started;
  qm::testing::ImportTools tools;
  tools.install(service);
  const std::string token = service.issue_session().access_token;
  constexpr int kCallDelayMs = 50;
  service.set_fault("POST", "/mcp", qm::testing::Fault{.delay = std::chrono::milliseconds(kCallDelayMs)});

  const std::string root = (fs::temp_directory_path() / ("qm-import-slow-" + std::to_string(::getpid()))).string();
  build_tree(root + "/tree");
  fs::create_directories(root + "/state");
  const qm::json::Object manifest{{"url", service.mcp_url()}, {"auth", "token-env:QM_BENCH_BEARER"}};
  (void)qm::write_file_atomic(root + "/state/manifest.json", qm::json::write_compact(manifest));
  const std::vector<std::string> env = {"HOME=" + root + "/home", "QM_STATE_DIR=" + root + "/state",
                                        "PATH=/usr/bin:/bin", "QM_BENCH_BEARER=" + token, "TZ=UTC"};
  const qm::bench::ChildRun run = qm::bench::run_child(
      {QM_CLI_PROGRAM, "docs", "import", root + "/tree", "--recursive"}, {.quiet = true, .env = &env});
  const std::size_t calls = service.count("POST", "/mcp");
  std::printf(
      "docs import --recursive of %d files, every call %d ms: %.1f ms, exit %d, %zu MCP calls (%zu ms of "
      "waiting), plan requests %zu\n",
      kFolders * kFilesPerFolder, kCallDelayMs, run.wall_us / 1000.0, run.exit_code, calls, calls * kCallDelayMs,
      tools.plan_requests().size());
  service.clear_faults();
  fs::remove_all(root);
}

void BM_InventoryRevision(benchmark::State& state) {
  std::vector<qm::InventoryEntry> entries;
  for (int i = 0; i < 20'000; ++i) {
    qm::InventoryEntry entry;
    entry.relative_path = "area" + std::to_string(i / 1000) + "/Topic " + std::to_string(i / 100) +
                          "/Caf\xC3\xA9 note " + std::to_string(i) + ".md";
    entry.entry_type = "regular_file";
    entry.byte_length = 1900;
    entry.raw_content_hash = std::string(64, 'a');
    entry.decoded_utf8 = qm::json::Object{{"ok", true}, {"content", "x"}};
    entries.push_back(std::move(entry));
  }
  for (auto _ : state) benchmark::DoNotOptimize(qm::inventory_revision(entries));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(BM_InventoryRevision)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--scan") return scan(argv[2]);
  whole_process_figures(fs::canonical("/proc/self/exe").string());
  slow_service_import_figures();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
