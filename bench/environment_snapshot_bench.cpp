// The surface snapshot an environment change takes and its restore, over a
// home with a 5 MB ~/.claude.json, the other tools' files and two
// environment profiles, against `cp -a` of the same files there and back.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/base/process/process.hpp"
#include "core/environment_switch/surface_snapshot.hpp"

namespace {

// Creates missing parent directories first, since std::ofstream makes none itself; text already in
// the file is replaced.
void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A Claude Code file grown by many projects with long histories, about 5 MB.
std::string big_claude_json() {
  std::string out = "{\n  \"numStartups\": 400,\n  \"projects\": {\n";
  for (int p = 0; p < 400; ++p) {
    out += "    \"/home/u/src/project-" + std::to_string(p) + "\": {\"history\": [";
    for (int h = 0; h < 40; ++h) {
      // One entry is 305 bytes, 13 before the filler, 290 of it and 2 after, so 400 projects of 40
      // entries give about 4.9 million bytes. A comma goes before each entry but the first.
      out += std::string(h ? "," : "") + "{\"display\": \"" + std::string(290, 'a' + (h % 26)) + "\"}";
    }
    out += "]}" + std::string(p + 1 < 400 ? "," : "") + "\n";
  }
  out += "  }\n}\n";
  return out;
}

// Building one changes the environment of the whole process as well as the disk, so it has to
// exist before any code that looks up HOME or QM_STATE_DIR.
struct Fixture {
  std::string root;
  std::vector<std::string> paths;  // what `cp -a` copies: every file and both profile trees
  Fixture() {
    char tmpl[] = "/tmp/qm-env-snapshot-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array and
    // not a string literal.
    root = ::mkdtemp(tmpl);
    const std::string home = root + "/home";
    const std::string state = root + "/state";
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("QM_STATE_DIR", state.c_str(), 1);
    // Values inherited from the caller's shell are dropped, so they cannot reach the code being
    // measured.
    for (const char* name :
         {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "XDG_CONFIG_HOME", "OPENCLAW_STATE_DIR",
          "OPENCLAW_CONFIG_PATH", "QM_ENV_PRODUCTION_URL", "QM_ENV_STAGING_URL"}) {
      ::unsetenv(name);
    }
    auto add = [&](const std::string& path, const std::string& text) {
      paths.push_back(path);
      write(path, text);
    };
    add(home + "/.claude.json", big_claude_json());
    add(home + "/.claude/CLAUDE.md", "# Notes\n");
    add(home + "/.codex/config.toml", "model = \"o3\"\n[mcp_servers.quill-mesh]\nurl = \"https://a/mcp\"\n");
    add(home + "/.codex/AGENTS.md", "Codex notes\n");
    add(home + "/.grok/config.toml", "model = \"grok-4\"\n");
    add(home + "/.config/opencode/opencode.json", "{\"mcp\": {}}\n");
    add(home + "/.hermes/config.yaml", "model: hermes-4\n");
    add(home + "/.hermes/.env", "MCP_QUILL_MESH_API_KEY=x\n");
    add(home + "/.openclaw/openclaw.json", "{}\n");
    add(state + "/manifest.json", "{\"url\": \"https://app.quillmesh.com/mcp\"}\n");
    add(state + "/active", "production\n");
    for (const char* profile : {"production", "staging"}) {
      const std::string dir = state + "/envs/" + profile;
      write(dir + "/manifest.json", "{\"url\": \"https://a/mcp\"}\n");
      write(dir + "/oauth.json", "{\"refresh_token\": \"r\"}\n");
      write(dir + "/workspace-identity.json", "{}\n");
      // Only the directory is listed, since `cp -a` descends into it; listing its three files too
      // would copy them twice.
      paths.push_back(dir);
    }
  }
  // Also removes whatever the cp benchmarks left under root.
  ~Fixture() { std::filesystem::remove_all(root); }
};

// Built on the first call and shared by the benchmarks after it, then destroyed at normal process
// exit.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SnapshotAndRestore(benchmark::State& state) {
  // Called only for its effect: the files and environment must be in place before the first
  // snapshot, and building them stays outside the timed loop.
  fixture();
  for (auto _ : state) {
    auto snapshot = qm::snapshot_environment_surfaces(std::string("staging"), std::nullopt);
    if (!snapshot) {
      state.SkipWithError("snapshot failed");
      // SkipWithError does not leave the loop by itself, and the snapshot is dereferenced below.
      break;
    }
    auto preserved = qm::restore_surface_snapshot(*snapshot, std::nullopt);
    benchmark::DoNotOptimize(preserved);
  }
}
BENCHMARK(BM_SnapshotAndRestore)->Unit(benchmark::kMillisecond);

// The baseline: `cp -a` of the same files into a directory, and back over them.
void BM_CpArchiveThereAndBack(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string copy = f.root + "/cp-copy";
  for (auto _ : state) {
    // With several sources, cp needs its last argument to be an existing directory.
    std::filesystem::create_directories(copy);
    std::vector<std::string> there = {"-a"};
    there.insert(there.end(), f.paths.begin(), f.paths.end());
    there.push_back(copy);
    auto first = qm::run_process({.program = "cp", .args = there});
    // Back: each copied name over its original place.
    for (const std::string& path : f.paths) {
      const std::string name = std::filesystem::path(path).filename().string();
      // -T takes the target as the final name. Without it, copying `staging` onto the existing
      // `envs/staging` would create `envs/staging/staging`.
      auto back = qm::run_process({.program = "cp", .args = {"-a", "-T", copy + "/" + name, path}});
      benchmark::DoNotOptimize(back);
    }
    benchmark::DoNotOptimize(first);
    // Runs inside the timed loop, so the deletion counts in the figure and the next pass starts
    // without a copy.
    std::filesystem::remove_all(copy);
  }
}
BENCHMARK(BM_CpArchiveThereAndBack)->Unit(benchmark::kMillisecond);

// One `cp -a` of everything, without the way back.
void BM_CpArchiveOnce(benchmark::State& state) {
  Fixture& f = fixture();
  const std::string copy = f.root + "/cp-once";
  for (auto _ : state) {
    std::filesystem::create_directories(copy);
    std::vector<std::string> args = {"-a"};
    args.insert(args.end(), f.paths.begin(), f.paths.end());
    args.push_back(copy);
    auto done = qm::run_process({.program = "cp", .args = args});
    benchmark::DoNotOptimize(done);
    // Timed as well, as in the benchmark above.
    std::filesystem::remove_all(copy);
  }
}
BENCHMARK(BM_CpArchiveOnce)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main, which runs the registered benchmarks in one process; this is why they can share
// one fixture.
BENCHMARK_MAIN();
