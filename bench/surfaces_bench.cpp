// Planning the full setup edits of all six coding tools on realistic files
// (a 5 MB ~/.claude.json among them), against reading the same files.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"

namespace {

constexpr std::string_view kUrl = "https://qm.example/mcp";

// The parent directories are made first because an ofstream does not create them. The stream is a
// temporary, so the text is flushed and the file closed by the end of the statement.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Claude Code file grown by many projects with long histories, about 5 MB.
std::string big_claude_json() {
  std::string out =
      "{\n  \"numStartups\": 400,\n  \"mcpServers\": {\n    \"github\": {\"type\": \"http\", \"url\": "
      "\"https://api.github.example/mcp\"}\n  },\n  \"projects\": {\n";
  // The size comes from 400 projects of 40 history entries each: an entry is 280 filler characters
  // plus about 38 of JSON around them, so 16,000 entries of about 318 bytes give roughly 5.1 MB.
  for (int p = 0; p < 400; ++p) {
    out += "    \"/home/u/src/project-" + std::to_string(p) + "\": {\"allowedTools\": [], \"history\": [";
    for (int h = 0; h < 40; ++h) {
      // The comma goes before each entry except the first, which keeps the array valid JSON. The
      // filler letter cycles with h: 'a' at 0, 'z' at 25, 'a' again at 26.
      out += std::string(h ? "," : "") + "{\"display\": \"" + std::string(280, 'a' + (h % 26)) +
             "\", \"pastedContents\": {}}";
    }
    out += "]}" + std::string(p + 1 < 400 ? "," : "") + "\n";
  }
  out += "  }\n}\n";
  return out;
}

// Building one changes HOME and the state directory for the whole process, so it has to exist
// before any planning call; destroying it deletes the whole temporary tree.
struct Fixture {
  std::string root;
  std::vector<std::string> files;
  Fixture() {
    char tmpl[] = "/tmp/qm-surfaces-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    const std::string home = root + "/home";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QM_STATE_DIR", (root + "/state").c_str(), 1);
    // Cleared so that values inherited from the calling shell cannot lead the planning away from
    // the files made here.
    for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME",
                             "OPENCLAW_STATE_DIR", "OPENCLAW_CONFIG_PATH"}) {
      ::unsetenv(name);
    }
    auto add = [&](const std::string& relative, const std::string& text) {
      files.push_back(home + "/" + relative);
      write(files.back(), text);
    };
    add(".claude.json", big_claude_json());
    add(".claude/settings.json", "{\n  \"env\": {\"A\": \"b\"},\n  \"permissions\": {\"allow\": []}\n}\n");
    add(".claude/CLAUDE.md", "# Notes\n\nSome guidance of my own.\n");
    add(".codex/config.toml", "# Codex\nmodel = \"o3\"\n\n[mcp_servers.linear]\ncommand = \"npx\"\n");
    add(".codex/AGENTS.md", "Codex notes\n");
    add(".grok/config.toml", "model = \"grok-4\"\n");
    add(".config/opencode/opencode.json",
        "{\n  \"mcp\": {\"local\": {\"type\": \"local\", \"command\": [\"x\"]}}\n}\n");
    add(".hermes/config.yaml", "model: hermes-4\nmcp_servers:\n  files:\n    command: files-mcp\n");
    add(".openclaw/openclaw.json", "{\n  \"mcp\": {\"servers\": {}}\n}\n");
  }
  ~Fixture() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by the three benchmarks, then destroyed at process exit,
// which removes the files.
Fixture& fixture() {
  static Fixture f;
  return f;
}

const std::vector<std::string> kAll = {"claude", "codex", "grok", "opencode", "hermes", "openclaw"};

void BM_ReadSetupFiles(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    std::size_t bytes = 0;
    // A file that cannot be read counts as zero bytes. The sum is handed to DoNotOptimize so that
    // the reads keep a visible result.
    for (const auto& path : f.files) bytes += qm::read_file(path).value_or(std::string()).size();
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadSetupFiles)->Unit(benchmark::kMillisecond);

void BM_PlanFullSetupAllSixTools(benchmark::State& state) {
  // Called for its side effects: the files and environment are set up here, before the timed loop.
  fixture();
  for (auto _ : state) {
    // A new plan for each iteration, so that none starts with edits gathered by the one before.
    qm::ConfigPlan plan;
    auto done = qm::plan_client_setup_edits(plan, kAll, kUrl);
    if (!done) state.SkipWithError(done.error().to_string().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanFullSetupAllSixTools)->Unit(benchmark::kMillisecond);

void BM_PlanWorkspaceConvergenceAllSixTools(benchmark::State& state) {
  fixture();
  for (auto _ : state) {
    qm::ConfigPlan plan;
    auto targets = qm::apply_workspace_header(plan, kAll, kUrl, std::string_view("team-a"));
    if (!targets) state.SkipWithError(targets.error().c_str());
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_PlanWorkspaceConvergenceAllSixTools)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
