// Whole-process timing of `quillmesh status --json` with all six coding tools
// configured, against the service double on loopback, next to a bare
// `quillmesh version` start in the same run. When strace is on PATH, one more
// run counts how often each tool file is opened.
//
// Usage: qm_bench_status [RUNS]
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"

namespace {

using qm::json::Object;

// Takes its own copy to sort, so the caller's samples stay in run order. An even count yields the
// upper middle value: for 1, 2, 3, 4 the index is 4 / 2 = 2, which gives 3.
double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  (void)qm::write_file_atomic(path, text);
}

// The six tools' configuration, guidance and skill files, all naming `url`.
std::vector<std::string> configure_tools(const std::string& home, const std::string& url) {
  const std::string guidance = "# >>> quill-mesh devkit (managed) >>>\nMCP server configured (" + url + ")\n";
  const std::string toml = "[mcp_servers.quill-mesh]\nurl = \"" + url + "\"\n";
  // Each JSON raw literal stops just after the quote that opens the URL value; the ordinary
  // literal after `url` supplies the closing quote and the braces. The brace count must match the
  // nesting, hence four for the openclaw entry with its extra "servers" level. `url` goes in
  // unescaped.
  const std::vector<std::pair<std::string, std::string>> files = {
      {home + "/.claude.json", R"({"mcpServers":{"quill-mesh":{"type":"http","url":")" + url + "\"}}}"},
      {home + "/.claude/CLAUDE.md", guidance},
      {home + "/.codex/config.toml", toml},
      {home + "/.codex/AGENTS.md", guidance},
      {home + "/.grok/config.toml", toml},
      {home + "/.grok/AGENTS.md", guidance},
      {home + "/.config/opencode/opencode.json", R"({"mcp":{"quill-mesh":{"type":"remote","url":")" + url + "\"}}}"},
      {home + "/.config/opencode/AGENTS.md", guidance},
      {home + "/.hermes/config.yaml", "mcp_servers:\n  quill-mesh:\n    url: " + url + "\n"},
      {home + "/.hermes/SOUL.md", guidance},
      {home + "/.openclaw/openclaw.json", R"({"mcp":{"servers":{"quill-mesh":{"url":")" + url + "\"}}}}"},
      {home + "/.openclaw/workspace/AGENTS.md", guidance},
  };
  std::vector<std::string> paths;
  for (const auto& [path, text] : files) {
    write(path, text);
    paths.push_back(path);
  }
  return paths;
}

// How often each of `paths` is opened by one run of `argv` under strace; empty
// when strace cannot run.
std::map<std::string, int> open_counts(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                       const std::vector<std::string>& paths, const std::string& trace) {
  // -f also follows child processes, and -o keeps the trace in its own file, apart from the output
  // of the traced program.
  std::vector<std::string> traced{"strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace};
  traced.insert(traced.end(), argv.begin(), argv.end());
  std::vector<std::string> traced_env = env;
  traced_env.push_back("PATH=/usr/bin:/bin");
  const qm::bench::ChildRun run = qm::bench::run_child(traced, {.quiet = true, .env = &traced_env});
  std::map<std::string, int> counts;
  // Only a negative code counts as not having run. A positive one is still parsed, because strace
  // passes on the exit code of its program and status may answer 1.
  if (run.exit_code < 0) return counts;
  std::ifstream in(trace);
  std::string line;
  while (std::getline(in, line)) {
    for (const std::string& path : paths) {
      // strace prints file names in full between double quotes, so matching the quotes too keeps a
      // longer name such as config.toml.tmp from counting as config.toml. The result of the call
      // is not looked at, so a failed open counts as well. A path without a match gets no entry.
      if (line.find("\"" + path + "\"") != std::string::npos) ++counts[path];
    }
  }
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is no number, so "abc", "0" and "-3" all become one run and the
  // medians have at least one sample.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "service double: %s\n", started.error().c_str());
    return 1;
  }
  // `started` owns the double, so it has to outlive every child run and the request count printed
  // at the end.
  auto& service = **started;
  service.add_tool("quillmesh_get_workspace_info", [](const qm::json::Value&, const qm::testing::DoubleRequest&) {
    return qm::testing::ToolResult::text(
        R"({"workspaces":[{"id":"ws-1","slug":"team-a","name":"Team A"}],"workspace":{"id":"ws-1","slug":"team-a"}})");
  });
  const std::string token = service.issue_session().access_token;
  const std::string root = std::filesystem::temp_directory_path() / ("qm-status-bench-" + std::to_string(::getpid()));
  const std::string home = root + "/home";
  const std::string state = root + "/state";
  // The tool files and the manifest take their URL from the running double, so they can only be
  // written once it has started.
  const std::vector<std::string> tool_files = configure_tools(home, service.mcp_url());
  const Object manifest{{"url", service.mcp_url()},
                        {"auth", "token-env:QM_BENCH_BEARER"},
                        {"workspace", "team-a"},
                        {"clients", "claude,codex,grok,opencode,hermes,openclaw"}};
  write(state + "/manifest.json", qm::json::write_compact(manifest));
  // The manifest names only the variable QM_BENCH_BEARER; the token itself reaches the child here.
  // Nothing in this program creates the bin or no-feed directories under the root.
  const std::vector<std::string> env{"HOME=" + home,
                                     "QM_STATE_DIR=" + state,
                                     "PATH=" + root + "/bin",
                                     "QM_BENCH_BEARER=" + token,
                                     "TZ=UTC",
                                     "QM_TRAY_BASE_URL=file://" + root + "/no-feed/",
                                     "QM_TRAY_DISTRO_FAMILY=unknown"};

  const std::vector<std::string> version{QM_CLI_PROGRAM, "version"};
  const std::vector<std::string> status{QM_CLI_PROGRAM, "status", "--json"};
  int failures = 0;
  std::vector<double> baseline, timed;
  // Baseline and status alternate, so a slow drift in machine load touches both medians alike. All
  // runs share one home and state directory, and failed runs keep their times in the samples.
  for (int i = 0; i < runs; ++i) {
    const auto base = qm::bench::run_child(version, {.quiet = true, .env = &env});
    const auto run = qm::bench::run_child(status, {.quiet = true, .env = &env});
    failures += base.ok ? 0 : 1;
    // Exit code 1 (a problem found) is an answer too.
    failures += run.exit_code == 0 || run.exit_code == 1 ? 0 : 1;
    baseline.push_back(base.wall_us / 1000.0);
    timed.push_back(run.wall_us / 1000.0);
  }
  // Runs after the timed loop, so tracing costs stay out of the medians, and before the removal,
  // since it needs the home and writes its trace under the root. Its requests are included in the
  // POST count below.
  const auto counts = open_counts(status, env, tool_files, root + "/trace");
  // With an error code the removal does not throw on a file system error, so the figures still get
  // printed.
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);

  std::printf("status --json with six configured tools against the double, %d runs (median wall time)\n", runs);
  std::printf("  quillmesh version (baseline)   %8.2f ms\n", median(baseline));
  std::printf("  status --json                  %8.2f ms  (%.1fx baseline)\n", median(timed),
              median(timed) / median(baseline));
  std::printf("  service requests: %zu POST /mcp; failed runs: %d\n", service.count("POST", "/mcp"), failures);
  if (counts.empty()) {
    std::printf("  tool file opens: strace not available\n");
  } else {
    int most = 0;
    for (const auto& [path, n] : counts) most = std::max(most, n);
    std::printf("  tool file opens in one run (most for one file: %d)\n", most);
    for (const auto& [path, n] : counts) {
      // Every path was built from `home` and so begins with `root`; cutting that length turns
      // /tmp/qm-status-bench-42/home/.claude.json into /home/.claude.json.
      std::printf("    %2d  %s\n", n, path.substr(root.size()).c_str());
    }
  }
  return 0;
}
