// Whole-process timing of `quillmesh skills sync --install-clients all` for
// the six coding tools against the service double's skill registry on
// loopback, against a bare `quillmesh version` start in the same run.
//
// Two sync figures: a first sync into a fresh home (the registry copy of the
// product skill is downloaded and swapped in, pickers and guidance blocks
// created), and a repeated sync where every file is current. Each is the
// median of the runs; figures only, never a pass or a fail.
//
// Usage: qm_bench_skills_sync [RUNS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "testing/service_double/service_double.hpp"
#include "testing/service_double/skill_registry.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Runs `argv` with `env`, all three standard streams on the null device; its exit status, or -1.
int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  return qm::bench::run_child(argv, {.quiet = true, .env = &env}).exit_code;
}

double timed_ms(const std::vector<std::string>& argv, const std::vector<std::string>& env, int& status) {
  const auto start = Clock::now();
  status = run(argv, env);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  auto started = qm::testing::ServiceDouble::start();
  if (!started) {
    std::fprintf(stderr, "service double: %s\n", started.error().c_str());
    return 1;
  }
  auto& service = **started;
  qm::testing::SkillRegistryDouble registry(service);
  std::vector<std::pair<std::string, std::string>> files;
  files.emplace_back("SKILL.md", std::string(4000, 'x'));
  for (int i = 0; i < 8; ++i) files.emplace_back("reference/part-" + std::to_string(i) + ".md", std::string(6000, 'y'));
  registry.put(qm::testing::RegistrySkill{
      .slug = "quillmesh", .version = "9.9", .content = qm::testing::skill_content_text("9.9", "h", files)});
  const std::string token = service.issue_session().access_token;

  const std::string root =
      std::filesystem::temp_directory_path() / ("qm-skills-sync-bench-" + std::to_string(::getpid()));
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  for (const char* tool : {"claude", "codex", "grok", "opencode", "hermes", "openclaw"}) {
    const std::string path = bin + "/" + tool;
    (void)qm::write_file_atomic(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
  }
  const auto environment = [&](int i) {
    const std::string home = root + "/home" + std::to_string(i);
    const std::string state = root + "/state" + std::to_string(i);
    std::filesystem::create_directories(state);
    const qm::json::Object manifest{{"url", service.mcp_url()}, {"auth", "token-env:QM_BENCH_BEARER"}};
    (void)qm::write_file_atomic(state + "/manifest.json", qm::json::write_compact(manifest));
    return std::vector<std::string>{
        "HOME=" + home, "QM_STATE_DIR=" + state, "PATH=" + bin + ":/usr/bin:/bin", "QM_BENCH_BEARER=" + token,
        "TZ=UTC",       "HOSTNAME=bench"};
  };

  const std::vector<std::string> version{QM_CLI_PROGRAM, "version"};
  const std::vector<std::string> sync{QM_CLI_PROGRAM, "skills", "sync", "--install-clients", "all"};
  std::vector<double> baseline, first, repeated;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    const auto env = environment(i);
    int status = 0;
    baseline.push_back(timed_ms(version, env, status));
    failures += status != 0;
    first.push_back(timed_ms(sync, env, status));
    failures += status != 0;
    repeated.push_back(timed_ms(sync, env, status));
    failures += status != 0;
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  std::printf("skills sync, six tools, %d runs (median wall time)\n", runs);
  std::printf("  quillmesh version (baseline)   %8.2f ms\n", median(baseline));
  std::printf("  skills sync, fresh home        %8.2f ms  (%.1fx baseline)\n", median(first),
              median(first) / median(baseline));
  std::printf("  skills sync, everything current %7.2f ms  (%.1fx baseline)\n", median(repeated),
              median(repeated) / median(baseline));
  std::printf("  registry requests served: %zu; non-zero exits: %d\n", service.count("GET", "/api/skills"), failures);
  return 0;
}
