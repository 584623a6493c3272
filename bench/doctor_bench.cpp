// Whole-process timing of `quillmesh doctor` on a home where all six coding
// tools are configured and installed, against the service double on
// loopback, next to a bare `quillmesh version` start. The probes' share comes
// from a home whose Claude Code and Grok entries are missing, so that both
// tools' own programs are asked (answering at once), against the same home
// without those two programs (nothing to ask).
//
// Usage: qm_bench_doctor [RUNS]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace {

using qm::json::Object;

// Takes its argument by value, so the caller's order is untouched. An even count gives the upper
// of the two middle values; 15 runs give index 7, the true middle.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void write(const std::string& path, const std::string& text, mode_t mode = 0600) {
  // Parent directories are created first, so callers can name deep paths in a home that does not
  // exist yet.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  (void)qm::write_file_atomic(path, text);
  ::chmod(path.c_str(), mode);
}

// The six tools' configuration, guidance and skill files, all naming `url`.
void configure_tools(const std::string& home, const std::string& url) {
  const std::string guidance = "# >>> quill-mesh devkit (managed) >>>\nMCP server configured (" + url + ")\n";
  // Shared by Codex and Grok, whose files are written with the same table and key.
  const std::string toml = "[mcp_servers.quill-mesh]\nurl = \"" + url + "\"\n";
  const std::vector<std::pair<std::string, std::string>> files = {
      {home + "/.claude.json", R"({"mcpServers":{"quill-mesh":{"type":"http","url":")" + url + "\"}}}"},
      {home + "/.claude/CLAUDE.md", guidance},
      {home + "/.claude/skills/quillmesh/SKILL.md", "skill\n"},
      {home + "/.codex/config.toml", toml},
      {home + "/.codex/AGENTS.md", guidance},
      {home + "/.agents/skills/quillmesh/SKILL.md", "skill\n"},
      {home + "/.grok/config.toml", toml},
      {home + "/.grok/AGENTS.md", guidance},
      {home + "/.grok/skills/quillmesh/SKILL.md", "skill\n"},
      {home + "/.config/opencode/opencode.json", R"({"mcp":{"quill-mesh":{"type":"remote","url":")" + url + "\"}}}"},
      {home + "/.config/opencode/AGENTS.md", guidance},
      {home + "/.config/opencode/skills/quillmesh/SKILL.md", "skill\n"},
      {home + "/.hermes/config.yaml", "mcp_servers:\n  quill-mesh:\n    url: " + url + "\n"},
      {home + "/.hermes/SOUL.md", guidance},
      {home + "/.hermes/skills/quillmesh/SKILL.md", "skill\n"},
      {home + "/.openclaw/openclaw.json", R"({"mcp":{"servers":{"quill-mesh":{"url":")" + url + "\"}}}}"},
      {home + "/.openclaw/workspace/AGENTS.md", guidance},
      {home + "/.openclaw/skills/quillmesh/SKILL.md", "skill\n"},
  };
  for (const auto& [path, text] : files) write(path, text);
}

// Each tool's program, whose `mcp get` and `mcp list` find the entry at once.
void install_programs(const std::string& bin) {
  for (const char* name : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
    // The script ignores its arguments and answers any call with the entry's name and exit code 0.
    // It needs mode 0755 because the default of 0600 would leave it unable to run.
    write(bin + "/" + name, "#!/bin/sh\necho quill-mesh\nexit 0\n", 0755);
  }
}

// Holds one time per run, failed runs included, so the failure count has to be read beside the
// medians.
struct Figures {
  std::vector<double> ms;
  int failures = 0;
};

Figures time_runs(const std::vector<std::string>& argv, const std::vector<std::string>& env, int runs) {
  Figures figures;
  for (int i = 0; i < runs; ++i) {
    // The environment is passed by address, so the caller's vector must outlive the call. Output
    // is silenced to keep the children's reports out of the figures.
    const auto run = qm::bench::run_child(argv, {.quiet = true, .env = &env});
    // Exit code 1 (a failed check) is an answer too.
    figures.failures += run.exit_code == 0 || run.exit_code == 1 ? 0 : 1;
    figures.ms.push_back(run.wall_us / 1000.0);
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one run: atoi gives 0 for text that is no number, and the request figures at the end
  // divide by this value.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "service double: %s\n", started.error().c_str());
    return 1;
  }
  // A reference into what `started` owns, so `started` has to stay alive until the last doctor run
  // is over.
  auto& service = **started;
  // The slug team-a returned here is the workspace the manifest below names, so the two must be
  // changed together.
  service.add_tool("quillmesh_get_workspace_info", [](const qm::json::Value&, const qm::testing::DoubleRequest&) {
    return qm::testing::ToolResult::text(
        R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}],"workspace":{"id":"ws-1","slug":"team-a"}})");
  });
  const std::string token = service.issue_session().access_token;
  // The process id in the name keeps two runs at the same time out of each other's files.
  const std::string root = std::filesystem::temp_directory_path() / ("qm-doctor-bench-" + std::to_string(::getpid()));
  const std::string home = root + "/home";
  const std::string state = root + "/state";
  configure_tools(home, service.mcp_url());
  install_programs(root + "/bin");
  // The manifest names the variable that carries the bearer token and not the token itself; the
  // value reaches the child through QM_BENCH_BEARER in the environment below.
  const Object manifest{{"url", service.mcp_url()},
                        {"auth", "token-env:QM_BENCH_BEARER"},
                        {"workspace", "team-a"},
                        {"clients", "claude,codex,grok,opencode,hermes,openclaw"}};
  write(state + "/manifest.json", qm::json::write_compact(manifest));
  // HOME and the state directory point into the temporary tree, so the user's own configuration is
  // not measured. The stub directory leads PATH, so the stubs win over real installations, and the
  // feed URL names a local folder that is never created here.
  const std::vector<std::string> env{"HOME=" + home,
                                     "QM_STATE_DIR=" + state,
                                     "PATH=" + root + "/bin:/usr/bin:/bin",
                                     "QM_BENCH_BEARER=" + token,
                                     "TZ=UTC",
                                     "QM_TRAY_BASE_URL=file://" + root + "/no-feed/",
                                     "QM_TRAY_DISTRO_FAMILY=unknown"};

  const std::vector<std::string> version{QM_CLI_PROGRAM, "version"};
  const std::vector<std::string> doctor{QM_CLI_PROGRAM, "doctor"};
  const auto baseline = time_runs(version, env, runs);
  const auto configured = time_runs(doctor, env, runs);
  // Both counts are taken before the later doctor runs, which would add to them. Dividing by the
  // number of runs then gives the requests of a doctor with every entry in place.
  const std::size_t requests = service.count("POST", "/mcp");
  const std::size_t skill_requests = service.count("GET", "/api/skills");

  // Claude Code and Grok without their entries: both probes run.
  std::filesystem::remove(home + "/.claude.json");
  // The file is emptied and not removed, so Grok still has a configuration, only without the
  // entry.
  write(home + "/.grok/config.toml", "");
  const auto probed = time_runs(doctor, env, runs);
  // Only the two programs go; the configuration stays as in the runs just timed. The difference
  // between the two medians is therefore the cost of asking them.
  std::filesystem::remove(root + "/bin/claude");
  std::filesystem::remove(root + "/bin/grok");
  const auto unprobed = time_runs(doctor, env, runs);

  std::error_code ignored;
  // The overload with an error code does not throw on a file system error, so a failed clean-up
  // cannot lose the figures, which are printed after it.
  std::filesystem::remove_all(root, ignored);

  std::printf("doctor with six configured and installed tools against the double, %d runs (median wall time)\n", runs);
  std::printf("  quillmesh version (baseline)          %8.2f ms\n", median(baseline.ms));
  std::printf("  doctor, every entry in place          %8.2f ms  (%.1fx baseline)\n", median(configured.ms),
              median(configured.ms) / median(baseline.ms));
  std::printf("  doctor, two probes answering at once  %8.2f ms\n", median(probed.ms));
  // The share is a difference of two medians: 80 ms with the programs and 60 ms without would
  // print 20 ms. When the probes cost little, noise can make it negative.
  std::printf("  doctor, the same without the two tools %7.2f ms  (probes' share %.2f ms)\n", median(unprobed.ms),
              median(probed.ms) - median(unprobed.ms));
  // The cast comes before the division to keep fractions: 50 requests over 15 runs print as 3.3,
  // not 3. Failed runs are summed over all four series.
  std::printf("  service requests per run: %.1f POST /mcp, %.1f GET /api/skills; failed runs: %d\n",
              static_cast<double>(requests) / runs, static_cast<double>(skill_requests) / runs,
              baseline.failures + configured.failures + probed.failures + unprobed.failures);
  // Failed runs do not change the exit code; they show only in the printed count.
  return 0;
}
