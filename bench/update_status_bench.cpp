// `quillmesh update status --json` as a whole process next to `quillmesh
// version`, run in turn in the same fresh home: a standalone toolkit at its
// managed path, no tray installed and no feed configured, so no network step.
// Prints figures only; never fails on them.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"

int main(int argc, char** argv) {
  // At least 3 runs: an argument of "10" gives 10, while "1" or a word, which atoi turns into 0,
  // gives 3.
  const int runs = argc > 1 ? std::max(3, std::atoi(argv[1])) : 41;
  char pattern[] = "/tmp/qm-update-status-bench.XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::string root = pattern;
  const std::string state = root + "/home/.quillmesh";
  const std::string program = state + "/cli/bin/quillmesh";
  std::filesystem::create_directories(state + "/cli/bin");
  std::filesystem::copy_file(QM_CLI_PROGRAM, program);
  ::chmod(program.c_str(), 0755);

  std::vector<std::string> env = {"HOME=" + root + "/home",
                                  "QM_STATE_DIR=" + state,
                                  "PATH=/usr/bin:/bin",
                                  "QM_SYSTEM_INSTALLATION_STATE_DIR=" + root + "/sys",
                                  "QM_SCHEDULER=systemd",
                                  "QM_SYSTEMCTL=/bin/true",
                                  "QM_AUTOUPDATE_UNIT_DIR=" + root + "/units"};
  // Holds a pointer to `env`, which therefore has to outlive each run_child call below.
  const qm::bench::ChildIo io{.stdin_path = "/dev/null", .quiet = true, .env = &env};
  const std::vector<std::string> version = {program, "version"};
  const std::vector<std::string> status = {program, "update", "status", "--json"};
  // One run whose time is thrown away. It stops early if the command does not work, and leaves the
  // first-run costs out of the samples.
  if (!qm::bench::run_child(status, io).ok) {
    std::fprintf(stderr, "update status --json failed\n");
    return 1;
  }
  std::vector<double> version_us;
  std::vector<double> status_us;
  std::vector<double> ratios;
  long status_rss = 0;
  for (int i = 0; i < runs; ++i) {
    // The two commands alternate, so a slow spell of the machine tends to affect both halves of a
    // pair.
    const auto v = qm::bench::run_child(version, io);
    const auto s = qm::bench::run_child(status, io);
    if (!v.ok || !s.ok) return 1;
    version_us.push_back(v.wall_us);
    status_us.push_back(s.wall_us);
    ratios.push_back(s.wall_us / v.wall_us);
    // The highest peak over all runs, unlike the times, which are medians.
    status_rss = std::max(status_rss, s.peak_rss_kb);
  }
  // Takes a copy, so sorting leaves the caller's samples in order. With 41 values it picks index
  // 20, the middle; with an even count, the upper of the two middle ones. It needs at least one
  // value, which the minimum of 3 runs ensures.
  const auto median = [](std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  std::printf("version: median %.0f us\n", median(version_us));
  std::printf("update status --json: median %.0f us, peak RSS %ld kB\n", median(status_us), status_rss);
  // The median of the per-pair ratios, which can differ from the ratio of the two medians above.
  // The goal is only printed; the exit code does not depend on it.
  std::printf("ratio (median of pairs): %.2f (goal: under 5)\n", median(ratios));
  std::filesystem::remove_all(root);
  return 0;
}
