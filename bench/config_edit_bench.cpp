// Plan and commit of an upsert of the product's MCP entry into a large
// `~/.claude.json` (200 projects with their history), against a plain read
// and atomic write of the same file. The size argument is in MiB, so the
// figures show how the cost grows with the file.
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/clients/json_client_entries.hpp"

namespace {

// A pretty-printed Claude Code file of about `mib` MiB: 200 projects whose
// history lists fill the size, and a few servers already configured.
std::string make_claude_json(std::size_t mib) {
  const std::size_t target = mib << 20;
  const std::size_t per_project = target / 200;
  qm::json::Object projects;
  for (int p = 0; p < 200; ++p) {
    qm::json::Array history;
    std::size_t bytes = 0;
    for (int h = 0; bytes < per_project; ++h) {
      std::string display =
          "refactor the \"parser\" module, step " + std::to_string(h) + " of project " + std::to_string(p);
      bytes += display.size() + 80;
      history.push_back(qm::json::Object{{"display", std::move(display)}, {"pastedContents", qm::json::Object{}}});
    }
    projects.push_back("/home/user/src/project-" + std::to_string(p),
                       qm::json::Object{{"allowedTools", qm::json::Array{"Bash", "Edit"}},
                                        {"history", std::move(history)},
                                        {"lastCost", qm::json::Number{"0.1250"}},
                                        {"hasTrustDialogAccepted", true}});
  }
  qm::json::Object root{{"numStartups", 412},
                        {"mcpServers", qm::json::Object{{"other", qm::json::Object{{"command", "npx"}}}}},
                        {"projects", std::move(projects)}};
  return qm::json::write_pretty(qm::json::Value(std::move(root))) + "\n";
}

struct BenchFile {
  std::string dir;
  std::string path;
};

// The files made for the run; removed when the program ends.
struct BenchFiles {
  std::map<std::size_t, BenchFile> by_size;
  ~BenchFiles() {
    for (const auto& [mib, file] : by_size) {
      ::unlink(file.path.c_str());
      ::rmdir(file.dir.c_str());
    }
  }
};

BenchFile bench_file(std::size_t mib) {
  static BenchFiles holder;
  auto& files = holder.by_size;
  if (auto it = files.find(mib); it != files.end()) return it->second;
  char dir[] = "/tmp/qm-bench-edit-XXXXXX";
  if (::mkdtemp(dir) == nullptr) std::abort();
  BenchFile file{dir, std::string(dir) + "/.claude.json"};
  if (!qm::write_file_atomic(file.path, make_claude_json(mib))) std::abort();
  files[mib] = file;
  return file;
}

void BM_Baseline_ReadAndWrite(benchmark::State& state) {
  const BenchFile file = bench_file(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = qm::read_file(file.path);
    if (!text || !qm::write_file_atomic(file.path, *text)) state.SkipWithError("read or write failed");
    bytes = text ? text->size() : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PlanAndCommitUpsert(benchmark::State& state) {
  const BenchFile file = bench_file(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = qm::read_file(file.path).value_or("").size();
  int round = 0;
  for (auto _ : state) {
    // Alternate the URL so that every round makes a real change.
    const std::string url = "https://quillmesh.example/mcp/" + std::to_string(round++ % 2);
    qm::ConfigPlan plan;
    if (!qm::plan_json_mcp_entry(plan, qm::ClientKind::ClaudeCode, file.path, "quill-mesh", url)) {
      state.SkipWithError("plan failed");
      break;
    }
    if (!qm::commit_planned_file_changes(plan.changes)) {
      state.SkipWithError("commit failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_PlanUpsertOnly(benchmark::State& state) {
  const BenchFile file = bench_file(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    qm::ConfigPlan plan;
    if (!qm::plan_json_mcp_entry(plan, qm::ClientKind::ClaudeCode, file.path, "quill-mesh", "https://x.example/mcp")) {
      state.SkipWithError("plan failed");
      break;
    }
    benchmark::DoNotOptimize(plan.changes.data());
  }
}

// One strict parse of the file, as the plan makes of the current text and
// again of the planned one: the floor of the plan while the parser is what it is.
void BM_StrictParseOnly(benchmark::State& state) {
  const BenchFile file = bench_file(static_cast<std::size_t>(state.range(0)));
  const std::string text = qm::read_file(file.path).value_or("");
  for (auto _ : state) {
    auto parsed = qm::json::parse(text, qm::kClientJsonParseOptions);
    if (!parsed) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The SHA-256 of a planned text, as the plan digest takes one of each text
// before and after: libsodium's hasher beside the one the plan uses (the same
// digest, with the processor's SHA instructions where it has them).
void BM_PlanTextDigestLibsodium(benchmark::State& state) {
  const BenchFile file = bench_file(static_cast<std::size_t>(state.range(0)));
  const std::string text = qm::read_file(file.path).value_or("");
  for (auto _ : state) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_PlanTextDigest(benchmark::State& state) {
  const BenchFile file = bench_file(static_cast<std::size_t>(state.range(0)));
  const std::string text = qm::read_file(file.path).value_or("");
  state.SetLabel(qm::sha256_uses_cpu_instructions() ? "SHA instructions" : "portable");
  for (auto _ : state) {
    auto digest = qm::sha256_digest(text);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_Baseline_ReadAndWrite)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanAndCommitUpsert)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanUpsertOnly)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StrictParseOnly)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanTextDigestLibsodium)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanTextDigest)->Arg(10)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
