// Parsing and writing of a 1 MB document and a typical 1 KB record, and an
// atomic record write; a plain copy of the same bytes is the baseline. An
// object of 100,000 members is parsed against an array of the same values.
// A realistic 10 MB Claude Code file is parsed by this parser and, beside it,
// by nlohmann-json (both its sorted and its insertion-ordered form); it is
// also parsed with the destruction of the result left out of the timing, and
// checked without building a value. The same file, at 10 MB and 48 MB, is
// parsed and freed by RapidJSON (its default pool allocator, strings copied)
// and by simdjson's DOM parser as references, and the memory each parsed
// result holds is reported against the text's size. The heap is set up as
// the command line sets it up, since that is where large files are parsed.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#if defined(QM_BENCH_RAPIDJSON)
#include <rapidjson/document.h>
#endif
#if defined(QM_BENCH_SIMDJSON)
#include <simdjson.h>
#endif

#include "core/base/command_heap.hpp"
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

// A pretty-printed `~/.claude.json` of about `target` bytes, shaped like the
// files the tool writes: account and tip settings at the top, then per-project
// records with their prompt history, pasted multi-line snippets full of
// escapes, some non-ASCII text, token counts and costs.
std::string make_claude_file(std::size_t target) {
  using qm::json::Array;
  using qm::json::Number;
  using qm::json::Object;
  static const char* const kPrompts[] = {
      "refactor the \"parser\" module so that errors carry their line and column",
      "why does `cargo test` fail on CI but not locally? see the log below",
      "add a retry with back-off to the upload step; keep the existing timeout",
      "résumé de la session précédente : les tests d’intégration échouent",
      "写一个函数，把配置文件里的路径展开成绝对路径",
      "fix the flaky test in tests/sync_test.cpp 🙂 it times out about once in 20 runs",
      "explain this stack trace:\n  at Object.<anonymous> (/home/user/src/app/index.js:12:5)",
  };
  static const char* const kSnippet =
      "#include <stdio.h>\n\nint main(int argc, char** argv) {\n\tif (argc < 2) {\n\t\tfprintf(stderr, "
      "\"usage: %s <file>\\n\", argv[0]);\n\t\treturn 1;\n\t}\n\treturn 0;\n}\n";
  Object projects;
  std::size_t bytes = 0;
  for (std::size_t p = 0; bytes < target; ++p) {
    Array history;
    for (std::size_t h = 0; h < 40; ++h) {
      std::string display = kPrompts[(p + h) % std::size(kPrompts)];
      display += " (" + std::to_string(h) + ")";
      Object pasted;
      if (h % 5 == 0) {
        pasted.push_back("1", Object{{"id", 1}, {"type", "text"}, {"content", std::string(kSnippet)}});
      }
      bytes += display.size() + (h % 5 == 0 ? 310 : 72);
      history.push_back(Object{{"display", std::move(display)}, {"pastedContents", std::move(pasted)}});
    }
    const std::string n = std::to_string(p);
    projects.push_back("/home/user/src/project-" + n,
                       Object{{"allowedTools", Array{"Bash(git status:*)", "Edit", "Read"}},
                              {"history", std::move(history)},
                              {"mcpContextUris", Array{}},
                              {"mcpServers", Object{}},
                              {"enabledMcpjsonServers", Array{}},
                              {"disabledMcpjsonServers", Array{}},
                              {"hasTrustDialogAccepted", p % 3 != 0},
                              {"projectOnboardingSeenCount", static_cast<int>(p % 4)},
                              {"hasClaudeMdExternalIncludesApproved", false},
                              {"lastCost", Number{"0." + std::to_string(1000 + p * 37 % 9000)}},
                              {"lastAPIDuration", 12000 + static_cast<int>(p) * 13},
                              {"lastDuration", 98000 + static_cast<int>(p) * 71},
                              {"lastLinesAdded", static_cast<int>(p % 300)},
                              {"lastLinesRemoved", static_cast<int>(p % 120)},
                              {"lastTotalInputTokens", 183000 + static_cast<int>(p) * 11},
                              {"lastTotalOutputTokens", 9100 + static_cast<int>(p) * 3},
                              {"lastSessionId", "3f2c9d1e-8a7b-4c6d-9e0f-" +
                                                    std::string(12 - std::min<std::size_t>(n.size(), 12), '0') + n},
                              {"exampleFiles", Array{"src/main.rs", "src/lib.rs", "tests/integration.rs"}}});
    bytes += 1050;
  }
  Object root{{"numStartups", 412},
              {"installMethod", "npm-global"},
              {"autoUpdates", true},
              {"tipsHistory", Object{{"new-user-warmup", 1}, {"memory-command", 7}, {"theme-command", 12}}},
              {"userID", "9b1f3c5e7a9d2b4f6e8c0a1b3d5f7e9c1a3b5d7f9e1c3a5b7d9f1e3c5a7b9d1f"},
              {"firstStartTime", "2025-03-04T09:12:44.120Z"},
              {"oauthAccount", Object{{"accountUuid", "5e0d2c1b-7a9f-4e3d-8c6b-2a1f0e9d8c7b"},
                                      {"emailAddress", "dev@example.com"},
                                      {"organizationRole", "admin"}}},
              {"mcpServers", Object{{"other", Object{{"command", "npx"}, {"args", Array{"-y", "other-server"}}}}}},
              {"projects", std::move(projects)},
              {"cachedChangelog", "# Changelog\n\n## 1.0.51\n\n- Faster start-up\n- Fixed \"/resume\" on Windows\n"}};
  return qm::json::write_pretty(qm::json::Value(std::move(root))) + "\n";
}

const std::string& claude_file() {
  static const std::string text = make_claude_file(10u << 20);
  return text;
}

// The Claude file of about `megabytes` MB, made once.
const std::string& claude_file_of(std::int64_t megabytes) {
  if (megabytes == 10) return claude_file();
  static std::map<std::int64_t, std::string> files;
  auto [it, added] = files.try_emplace(megabytes);
  if (added) it->second = make_claude_file(static_cast<std::size_t>(megabytes) << 20);
  return it->second;
}

// The bytes the allocator hands out at this moment, both from its heap and
// as separate mappings.
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

// Reports the memory `make` leaves held, over the size of `text`, as counters.
template <class Make>
void report_held(benchmark::State& state, const std::string& text, Make make) {
  const std::size_t before = heap_in_use();
  auto held = make();
  const std::size_t after = heap_in_use();
  benchmark::DoNotOptimize(held);
  state.counters["held_MB"] = static_cast<double>(after - before) / (1 << 20);
  state.counters["held_per_text_byte"] = static_cast<double>(after - before) / static_cast<double>(text.size());
}

// The least memory a value of this type can hold for `v`, whatever its
// allocator: each array's elements and each object's members in one block
// with its header and no spare room, and each text too long for the value's
// own bytes with its NUL, with no allocator header, rounding or index
// counted. The value's storage fixes those sizes, so no parser filling it
// can hold less.
std::size_t api_floor_bytes(const qm::json::Value& v) {
  // The bytes a text of this length keeps outside its value or key.
  const auto outside = [](std::string_view s) { return s.size() > 13 ? s.size() + 1 : 0; };
  if (const auto s = v.if_string()) return outside(*s);
  if (const auto n = v.if_number()) return outside(n->text);
  std::size_t bytes = 0;
  if (const auto* a = v.if_array()) {
    if (!a->empty()) bytes += 8 + a->size() * sizeof(qm::json::Value);
    for (const auto& item : *a) bytes += api_floor_bytes(item);
  } else if (const auto* o = v.if_object()) {
    if (!o->empty()) bytes += 16 + o->size() * sizeof(qm::json::Object::Member);
    for (const auto& [key, value] : *o) bytes += outside(key) + api_floor_bytes(value);
  }
  return bytes;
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

// What a caller pays: the parse and the destruction of its result.
void BM_ParseClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The parse and its freeing on the 10 MB and 48 MB files, with the memory the
// result holds and the least that any value of this type could hold; the
// references below run on the same texts.
void BM_ParseAndFreeClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file_of(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  report_held(state, text, [&] { return qm::json::parse(text); });
  const auto parsed = qm::json::parse(text);
  if (parsed) {
    state.counters["api_floor_per_text_byte"] =
        static_cast<double>(sizeof(qm::json::Value) + api_floor_bytes(*parsed)) / static_cast<double>(text.size());
  }
}

#if defined(QM_BENCH_RAPIDJSON)
void BM_Reference_RapidJsonClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file_of(state.range(0));
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    benchmark::DoNotOptimize(doc.HasParseError());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  report_held(state, text, [&] {
    auto doc = std::make_unique<rapidjson::Document>();
    doc->Parse(text.data(), text.size());
    return doc;
  });
}
#endif

#if defined(QM_BENCH_SIMDJSON)
// A parser per document, so that its buffers are made and freed with it.
void BM_Reference_SimdjsonDomClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file_of(state.range(0));
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    benchmark::DoNotOptimize(parser.parse(padded).get(root));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  report_held(state, text, [&] {
    auto parser = std::make_unique<simdjson::dom::parser>();
    simdjson::dom::element root;
    benchmark::DoNotOptimize(parser->parse(padded).get(root));
    return parser;
  });
}
#endif

// The parse alone, as JSON parser benchmarks usually time it: the result is
// destroyed outside the timed region.
void BM_ParseClaudeFileWithoutDestruction(benchmark::State& state) {
  const std::string& text = claude_file();
  for (auto _ : state) {
    auto parsed = qm::json::parse(text);
    benchmark::DoNotOptimize(parsed);
    state.PauseTiming();
    parsed = qm::json::Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// A check of the same text that builds no value.
void BM_ValidateClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file();
  for (auto _ : state) benchmark::DoNotOptimize(qm::json::validate(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Copying the parsed value makes and frees the same strings and vectors a
// parse does, without reading any text: the floor for any parser of this type.
void BM_Baseline_CopyClaudeValue(benchmark::State& state) {
  const std::string& text = claude_file();
  const auto value = qm::json::parse(text).value();
  for (auto _ : state) {
    qm::json::Value copy = value;
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The same copy with its destruction outside the timed region: the floor for
// the parse alone.
void BM_Baseline_CopyClaudeValueWithoutDestruction(benchmark::State& state) {
  const std::string& text = claude_file();
  const auto value = qm::json::parse(text).value();
  for (auto _ : state) {
    qm::json::Value copy = value;
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    copy = qm::json::Value();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Reference_NlohmannClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Reference_NlohmannOrderedClaudeFile(benchmark::State& state) {
  const std::string& text = claude_file();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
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
BENCHMARK(BM_ParseClaudeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndFreeClaudeFile)->Arg(10)->Arg(48)->Unit(benchmark::kMillisecond);
#if defined(QM_BENCH_RAPIDJSON)
BENCHMARK(BM_Reference_RapidJsonClaudeFile)->Arg(10)->Arg(48)->Unit(benchmark::kMillisecond);
#endif
#if defined(QM_BENCH_SIMDJSON)
BENCHMARK(BM_Reference_SimdjsonDomClaudeFile)->Arg(10)->Arg(48)->Unit(benchmark::kMillisecond);
#endif
BENCHMARK(BM_ParseClaudeFileWithoutDestruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateClaudeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_CopyClaudeValue)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_CopyClaudeValueWithoutDestruction)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_NlohmannClaudeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_NlohmannOrderedClaudeFile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WritePrettyDocument);
BENCHMARK(BM_ParseRecord);
BENCHMARK(BM_WriteRecord);
BENCHMARK(BM_WriteJsonAtomic);
BENCHMARK(BM_Baseline_ParseWideArray)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObject)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideObjectRejectingDuplicates)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindInWideObject);

int main(int argc, char** argv) {
  qm::set_up_command_heap();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
