// The uninstall planning on a used machine: six coding tools with the
// product's entries, hooks and skill bundle, registry skills with their
// provenance, and a state directory of a given size (one large log, many
// small session files). Reports the time of one plan and the growth of the
// peak resident set while planning, which should not follow the state size.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/uninstall/uninstall_plan.hpp"

namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// A scratch machine whose state directory holds about `state_mib` MiB.
fs::path make_machine(std::size_t state_mib) {
  const fs::path root = fs::temp_directory_path() / ("qm-uninstall-bench-" + std::to_string(state_mib));
  fs::remove_all(root);
  const fs::path home = root / "home";
  const fs::path state = root / "state";
  const std::string entry =
      "{\n  \"mcpServers\": {\n    \"quill-mesh\": {\"type\": \"http\", \"url\": "
      "\"https://mesh.example/mcp\"}\n  }\n}\n";
  write_file(home / ".claude.json", entry);
  write_file(home / ".claude/settings.json",
             "{\n  \"hooks\": {\n    \"Stop\": [{\"hooks\": [{\"type\": \"command\", \"command\": \"quillmesh agent "
             "hook-event --runtime claude-code\"}]}]\n  }\n}\n");
  write_file(home / ".codex/config.toml",
             "model = \"o3\"\n\n[mcp_servers.quill-mesh]\nurl = \"https://mesh.example/mcp\"\n");
  write_file(home / ".grok/config.toml", "[mcp_servers.quill-mesh]\nurl = \"https://mesh.example/mcp\"\n");
  write_file(home / ".config/opencode/opencode.json", "{\n  \"mcp\": {}\n}\n");
  write_file(home / ".hermes/config.yaml", "model:\n  default: sonnet\n");
  write_file(home / ".openclaw/openclaw.json", "{\n  \"mcp\": {\"servers\": {}}\n}\n");
  for (const char* dir :
       {".claude/skills/quillmesh", ".agents/skills/quillmesh", ".grok/skills/quillmesh",
        ".config/opencode/skills/quillmesh", ".hermes/skills/quillmesh", ".openclaw/skills/quillmesh"}) {
    for (const auto& file : qm::builtin_skill_bundle())
      write_file(home / dir / std::string(file.name), std::string(file.text));
  }
  for (int i = 0; i < 20; ++i) {
    const std::string slug = "skill-" + std::to_string(i);
    write_file(home / ".claude/skills" / slug / "SKILL.md", "# " + slug + "\n");
    write_file(state / "skills" / (slug + ".claude.provenance"),
               "{\"slug\": \"" + slug + "\", \"client\": \"claude\", \"root\": \"" +
                   (home / ".claude/skills" / slug).string() + "\", \"files\": \"SKILL.md\"}\n");
  }
  // Most of the state is one log; the rest small session files.
  const std::size_t total = state_mib << 20;
  {
    // Written in blocks, so that making the machine does not raise the peak itself.
    fs::create_directories(state / "logs");
    std::ofstream log(state / "logs/tray.log", std::ios::binary);
    const std::string block(1 << 20, 'l');
    for (std::size_t i = 0; i < (total * 6 / 10) / block.size(); ++i) log << block;
  }
  const std::string session(16 << 10, 's');
  for (std::size_t i = 0; i < (total * 4 / 10) / session.size(); ++i) {
    write_file(state / "sessions" / ("s" + std::to_string(i) + ".json"), session);
  }
  write_file(state / "cli/bin/quillmesh", "#!/bin/sh\n");
  return root;
}

void BM_BuildUninstallPlan(benchmark::State& bench) {
  const auto state_mib = static_cast<std::size_t>(bench.range(0));
  const bool purge = bench.range(1) != 0;
  const fs::path root = make_machine(state_mib);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("QM_STATE_DIR", (root / "state").c_str(), 1);
  ::setenv("QM_SYSTEM_INSTALLATION_STATE_DIR", (root / "sys").c_str(), 1);
  for (const char* name :
       {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME"}) {
    ::unsetenv(name);
  }
  const std::string exe = *qm::resolve_fully((root / "state/cli/bin/quillmesh").string());
  qm::ScopedRunningProgram running(exe);
  qm::InstallationRecord record;
  record.owner = qm::InstallOwner::Standalone;
  record.channel = "stable";
  record.version = std::string(qm::kToolkitVersion);
  record.build_sha = "0123456789abcdef0123456789abcdef01234567";
  record.executable_path = exe;
  record.install_root = *qm::resolve_fully((root / "state/cli").string());
  (void)qm::commit_installation_record((root / "state/installation.json").string(), record);

  const long before = peak_rss_kib();
  std::size_t steps = 0;
  for (auto _ : bench) {
    auto plan = qm::build_uninstall_plan(purge, false);
    if (!plan) {
      bench.SkipWithError(plan.error().c_str());
      break;
    }
    steps = plan->local_targets.size() + plan->program_targets.size() + plan->client_changes.changes.size();
    benchmark::DoNotOptimize(plan);
  }
  bench.counters["steps"] = static_cast<double>(steps);
  bench.counters["peak_rss_growth_kib"] = static_cast<double>(peak_rss_kib() - before);
  bench.counters["peak_rss_kib"] = static_cast<double>(peak_rss_kib());
  fs::remove_all(root);
}

// State sizes 1 MiB and 100 MiB, each without and with purge; the small
// machine runs first, so the growth of the large one shows what it adds.
BENCHMARK(BM_BuildUninstallPlan)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
