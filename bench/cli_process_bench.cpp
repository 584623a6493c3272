// Whole-process figures of the command-line program, each against a baseline
// measured in the same run: `quillmesh version` against /bin/true (run in
// turn) and against a statically linked C++ hello, that hello linked to the
// shared C library against itself static (what any dynamic program pays),
// `agent hook-event` with an empty payload against `version`, and version
// requests over one `serve --stdio` child against one child process per
// request; and the page faults and peak RSS of each of those starts, beside
// another build's `version` when one is given (the one before a change).
// Prints figures only; never fails on them.
//
//   qm_bench_cli_process [program [runs [requests [other-program]]]]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include "bench/process_timing.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Median wall times of `baseline` and `program`, in microseconds, run in
// turn `runs` times each, so that a burst of load on a shared machine falls
// on both alike; and the median of the ratios of the pairs.
struct Paired {
  double baseline_us = 0;
  double program_us = 0;
  double ratio = 0;
};
Paired paired_medians(const std::vector<std::string>& baseline, const std::vector<std::string>& program, int runs) {
  std::vector<double> base_times;
  std::vector<double> program_times;
  std::vector<double> ratios;
  for (int i = 0; i < runs; ++i) {
    const qm::bench::ChildRun b = qm::bench::run_child(baseline);
    const qm::bench::ChildRun p = qm::bench::run_child(program);
    if (!b.ok || !p.ok) {
      std::fprintf(stderr, "could not run %s %s\n", program[0].c_str(), program.size() > 1 ? program[1].c_str() : "");
      std::exit(1);
    }
    base_times.push_back(b.wall_us);
    program_times.push_back(p.wall_us);
    ratios.push_back(p.wall_us / b.wall_us);
  }
  return {median(base_times), median(program_times), median(ratios)};
}

bool run_once(const std::vector<std::string>& argv) { return qm::bench::run_child(argv).ok; }

// One run of `argv` with its output discarded: its minor page faults and its
// peak RSS in KiB, or -1 when it did not exit 0.
struct Faults {
  long minor = -1;
  long peak_rss_kb = -1;
};
Faults faults_of(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  Faults faults;
  int status = 0;
  struct rusage usage {};
  if (rc != 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return faults;
  }
  faults.minor = usage.ru_minflt;
  faults.peak_rss_kb = usage.ru_maxrss;
  return faults;
}

// The median minor faults and peak RSS of each of `programs`, run in turn
// `runs` times, one line each.
void print_faults(const std::vector<std::vector<std::string>>& programs, int runs) {
  std::vector<std::vector<double>> minor(programs.size());
  std::vector<std::vector<double>> rss(programs.size());
  for (int i = 0; i < runs; ++i) {
    for (std::size_t p = 0; p < programs.size(); ++p) {
      const Faults f = faults_of(programs[p]);
      if (f.minor < 0) {
        std::fprintf(stderr, "could not run %s\n", programs[p][0].c_str());
        std::exit(1);
      }
      minor[p].push_back(static_cast<double>(f.minor));
      rss[p].push_back(static_cast<double>(f.peak_rss_kb));
    }
  }
  for (std::size_t p = 0; p < programs.size(); ++p) {
    std::string name;
    for (const auto& a : programs[p]) name += (name.empty() ? "" : " ") + a;
    std::printf("faults: %-60s %5.0f minor faults, peak RSS %6.0f KiB (medians of %d runs in turn)\n", name.c_str(),
                median(minor[p]), median(rss[p]), runs);
  }
}

// Total wall time of `requests` version requests over one serve child, in milliseconds.
double serve_round_trips_ms(const std::string& program, int requests) {
  int to_child[2];
  int from_child[2];
  if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  std::vector<char*> args = {const_cast<char*>(program.c_str()), const_cast<char*>("serve"),
                             const_cast<char*>("--stdio"), nullptr};
  pid_t pid = 0;
  const auto start = Clock::now();
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) std::exit(1);
  posix_spawn_file_actions_destroy(&actions);
  close(to_child[0]);
  close(from_child[1]);
  const std::string request = R"({"schema":1,"id":"b","cmd":"version","attended":false})"
                              "\n";
  std::string pending;
  char buffer[65536];
  for (int i = 0; i < requests; ++i) {
    if (write(to_child[1], request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::exit(1);
    while (pending.find('\n') == std::string::npos) {
      const ssize_t n = read(from_child[0], buffer, sizeof buffer);
      if (n <= 0) std::exit(1);
      pending.append(buffer, static_cast<std::size_t>(n));
    }
    pending.erase(0, pending.find('\n') + 1);
  }
  close(to_child[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  close(from_child[0]);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : QM_CLI_PROGRAM;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  const int requests = argc > 3 ? std::atoi(argv[3]) : 1000;
  const std::string other = argc > 4 ? argv[4] : "";

  std::vector<std::vector<std::string>> starts = {{"/bin/true"},
                                                  {QM_STATIC_HELLO},
                                                  {QM_DYNAMIC_HELLO},
                                                  {program, "version"},
                                                  {program, "agent", "hook-event", "--runtime", "claude-code"}};
  if (!other.empty()) {
    starts.push_back({other, "version"});
    starts.push_back({other, "agent", "hook-event", "--runtime", "claude-code"});
  }
  print_faults(starts, runs);
  if (!other.empty()) {
    const Paired builds = paired_medians({other, "version"}, {program, "version"}, runs);
    std::printf(
        "start-up: the other build's version %.0f us, this build's %.0f us (medians of %d runs in turn): %.2f times "
        "the other, median of the paired ratios %.2f\n",
        builds.baseline_us, builds.program_us, runs, builds.program_us / builds.baseline_us, builds.ratio);
  }

  const Paired start = paired_medians({"/bin/true"}, {program, "version"}, runs);
  std::printf(
      "start-up: /bin/true %.0f us, quillmesh version %.0f us (medians of %d runs in turn): %.2f times the "
      "baseline, median of the paired ratios %.2f (goal: within 1.3)\n",
      start.baseline_us, start.program_us, runs, start.program_us / start.baseline_us, start.ratio);
  const Paired hello = paired_medians({QM_STATIC_HELLO}, {program, "version"}, runs);
  std::printf(
      "start-up: static C++ hello %.0f us, quillmesh version %.0f us (medians of %d runs in turn): %.2f times the "
      "baseline, median of the paired ratios %.2f (goal: within 1.5)\n",
      hello.baseline_us, hello.program_us, runs, hello.program_us / hello.baseline_us, hello.ratio);

  // The floor of a dynamically linked program here: the same hello with the
  // C library shared (libstdc++ static, as in quillmesh) against the static one.
  const Paired floor = paired_medians({QM_STATIC_HELLO}, {QM_DYNAMIC_HELLO}, runs);
  std::printf(
      "start-up: static C++ hello %.0f us, the same hello linked to the shared C library %.0f us (medians of %d "
      "runs in turn): %.2f times the baseline, median of the paired ratios %.2f (the floor of a dynamic program)\n",
      floor.baseline_us, floor.program_us, runs, floor.program_us / floor.baseline_us, floor.ratio);
  // A hook event with an empty payload pays the start-up of `version`, no more.
  const Paired hook =
      paired_medians({program, "version"}, {program, "agent", "hook-event", "--runtime", "claude-code"}, runs);
  std::printf(
      "start-up: quillmesh version %.0f us, agent hook-event with an empty payload %.0f us (medians of %d runs in "
      "turn): %+.0f us, median of the paired ratios %.2f (goal: no more than version)\n",
      hook.baseline_us, hook.program_us, runs, hook.program_us - hook.baseline_us, hook.ratio);

  const double serve_ms = serve_round_trips_ms(program, requests);
  const auto processes_start = Clock::now();
  for (int i = 0; i < requests; ++i) {
    if (!run_once({program, "version", "--json"})) return 1;
  }
  const double processes_ms = std::chrono::duration<double, std::milli>(Clock::now() - processes_start).count();
  std::printf(
      "version --json x%d: one serve child %.1f ms, one process each %.1f ms: serve is %.1f times faster "
      "(goal: at least 50)\n",
      requests, serve_ms, processes_ms, processes_ms / serve_ms);
  return 0;
}
