// Whole-process timings for the benchmarks: one run of a program with its
// output discarded, and the sorted wall times of several runs.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace qm::bench {

// One finished child: whether it exited 0 (and its exit code, -1 when it
// could not start or ended by a signal), its wall time and its peak RSS.
struct ChildRun {
  bool ok = false;
  int exit_code = -1;
  double wall_us = 0;
  long peak_rss_kb = 0;
};

// Standard input from `stdin_path`; standard output discarded, and standard
// error too when `quiet`; the whole environment `env` ("NAME=value"), or ours.
struct ChildIo {
  std::string stdin_path = "/dev/null";
  bool quiet = false;
  const std::vector<std::string>* env = nullptr;
};

// Starts `argv` (a name without "/" is searched on PATH) and waits for it.
inline ChildRun run_child(const std::vector<std::string>& argv, const ChildIo& io = {}) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (io.env != nullptr) {
    for (const auto& e : *io.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, io.stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (io.quiet) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  ChildRun run;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), io.env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  run.wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
  run.peak_rss_kb = usage.ru_maxrss;
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.ok = run.exit_code == 0;
  return run;
}

// The wall times of `runs` runs of `argv` in microseconds, sorted; the
// benchmark ends with a message when a run fails.
inline std::vector<double> sorted_wall_times_us(const std::vector<std::string>& argv, int runs,
                                                const ChildIo& io = {}) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const ChildRun run = run_child(argv, io);
    if (!run.ok) {
      std::fprintf(stderr, "could not run %s %s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
      std::exit(1);
    }
    times.push_back(run.wall_us);
  }
  std::sort(times.begin(), times.end());
  return times;
}

// The median wall time of `runs` runs of `argv`, in microseconds.
inline double median_wall_us(const std::vector<std::string>& argv, int runs, const ChildIo& io = {}) {
  const std::vector<double> times = sorted_wall_times_us(argv, runs, io);
  return times[times.size() / 2];
}

}  // namespace qm::bench
