// Parsing and writing of a 1 MB document and a typical 1 KB record, and an
// atomic record write; a plain copy of the same bytes is the baseline. An
// object of 100,000 members is parsed against an array of the same values.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/base/json.hpp"
#include "core/state/state_files.hpp"

namespace {

std::string make_document(std::size_t target) {
  qm::json::Object root;
  qm::json::Array projects;
  std::size_t n = 0;
  std::string text;
  while (text.size() < target) {
    for (int i = 0; i < 1000; ++i, ++n) {
      projects.push_back(
          qm::json::Object{{"path", "/home/user/src/project-" + std::to_string(n)},
                           {"allowedTools", qm::json::Array{"Bash", "Edit", "Read"}},
                           {"lastCost", 0.125 * static_cast<double>(n)},
                           {"history", qm::json::Array{qm::json::Object{{"display", "fix the \"tests\"\n"}}}},
                           {"trusted", n % 2 == 0}});
    }
    root.set("projects", projects);
    text = qm::json::write_pretty(qm::json::Value(root));
  }
  return text;
}

std::string make_record() {
  qm::json::Object o{{"schema", 1},
                     {"url", "https://quillmesh.example/mcp"},
                     {"workspace", "team-alpha"},
                     {"workspace_id", "3f2c9d1e-8a7b-4c6d-9e0f-1a2b3c4d5e6f"},
                     {"expires_at", 1765800000},
                     {"clients", qm::json::Array{"claude", "codex", "grok", "opencode", "hermes", "openclaw"}}};
  while (qm::json::write_record(o).size() < 1024)
    o.set("note" + std::to_string(o.size()), "padding text for the record");
  return qm::json::write_record(o);
}

constexpr std::size_t kWideMembers = 100000;

// `{"member-0":0,...}`, or with `as_array` the same values in an array.
std::string make_wide(bool as_array) {
  std::string text(1, as_array ? '[' : '{');
  for (std::size_t i = 0; i < kWideMembers; ++i) {
    if (i > 0) text += ',';
    if (!as_array) text += "\"member-" + std::to_string(i) + "\":";
    text += std::to_string(i);
  }
  text += as_array ? ']' : '}';
  return text;
}

const std::string& document() {
  static const std::string doc = make_document(1 << 20);
  return doc;
}

const std::string& record() {
  static const std::string rec = make_record();
  return rec;
}

void BM_Baseline_CopyDocument(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    std::string copy = doc;
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_ParseDocument(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_WritePrettyDocument(benchmark::State& state) {
  const auto value = qm::json::parse(document()).value();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::write_pretty(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document().size()));
}

void BM_ParseRecord(benchmark::State& state) {
  const std::string& rec = record();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(rec));
}

void BM_WriteRecord(benchmark::State& state) {
  const auto value = qm::json::parse(record()).value();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::write_record(value.as_object()));
}

void BM_Baseline_ParseWideArray(benchmark::State& state) {
  const std::string text = make_wide(true);
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWideMembers));
}

void BM_ParseWideObject(benchmark::State& state) {
  const std::string text = make_wide(false);
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWideMembers));
}

void BM_ParseWideObjectRejectingDuplicates(benchmark::State& state) {
  const std::string text = make_wide(false);
  const qm::json::ParseOptions options{.duplicates = qm::json::DuplicateKeys::error};
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text, options));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWideMembers));
}

void BM_FindInWideObject(benchmark::State& state) {
  const auto value = qm::json::parse(make_wide(false)).value();
  const qm::json::Object& object = value.as_object();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(object.find("member-" + std::to_string(i)));
    i = (i + 7919) % kWideMembers;
  }
}

void BM_WriteJsonAtomic(benchmark::State& state) {
  char dir[] = "/tmp/qm-bench-XXXXXX";
  if (!::mkdtemp(dir)) {
    state.SkipWithError("no temporary directory");
    return;
  }
  const std::string path = std::string(dir) + "/record.json";
  const auto value = qm::json::parse(record()).value();
  for (auto _ : state) {
    if (!qm::write_json_atomic(path, value.as_object())) state.SkipWithError("write failed");
  }
  ::unlink(path.c_str());
  ::rmdir(dir);
}

}  // namespace

BENCHMARK(BM_Baseline_CopyDocument);
BENCHMARK(BM_ParseDocument);
BENCHMARK(BM_WritePrettyDocument);
BENCHMARK(BM_ParseRecord);
BENCHMARK(BM_WriteRecord);
BENCHMARK(BM_WriteJsonAtomic);
BENCHMARK(BM_Baseline_ParseWideArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObjectRejectingDuplicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindInWideObject);
BENCHMARK_MAIN();
