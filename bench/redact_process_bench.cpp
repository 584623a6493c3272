// Whole-process figures of `quillmesh redact` on a mixed log of 10 and 50 MB
// read from a file, taking turns with a reference in the same run: `cat` of
// the same file (the cost of moving the bytes) and, when given, another build
// of the program (the one before a change). Throughput in MB/s and peak RSS
// over the input size. Prints figures only; never fails on them.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/process_timing.hpp"

namespace {

// A log as a service writes it: ordinary lines, with a secret of some kind
// on about one line in forty.
std::string mixed_log(std::size_t bytes) {
  const std::vector<std::string> secrets = {
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl",
      "connecting to https://user:hunter2@db.example.com:5432/app",
      "config token=qm_Xy7k_Q2mN9-pR4sT6vW8zA1bC3dE5fG",
      "{\"client_secret\": \"s3cr3t-value-here\", \"id\": 4}",
      "Cookie: session=abcdef0123456789; theme=dark",
  };
  std::string out;
  out.reserve(bytes + 256);
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i % 40 == 7) {
      out += "2026-12-16T09:00:00Z WARN " + secrets[(i / 40) % secrets.size()] + "\n";
    } else {
      out += "2026-12-16T09:00:00Z INFO request " + std::to_string(i) +
             " served in 12 ms from cache shard 3 of the document index\n";
    }
  }
  return out;
}

struct Figures {
  double median_us = 0;
  long peak_rss_kb = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : QM_CLI_PROGRAM;
  const std::string other = argc > 2 ? argv[2] : "";
  const int runs = argc > 3 ? std::atoi(argv[3]) : 7;
  for (const std::size_t mb : {std::size_t{10}, std::size_t{50}}) {
    char path[] = "/tmp/qm-redact-bench-XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) return 1;
    // Written by a child: the peak RSS that a spawned program reports starts
    // from the peak of the process that spawned it, which stays small so.
    const pid_t writer = ::fork();
    if (writer == 0) {
      const std::string log = mixed_log(mb << 20);
      _exit(::write(fd, log.data(), log.size()) == static_cast<ssize_t>(log.size()) ? 0 : 1);
    }
    int status = 1;
    if (writer < 0 || ::waitpid(writer, &status, 0) != writer || status != 0) return 1;
    const auto size = static_cast<std::size_t>(::lseek(fd, 0, SEEK_END));
    ::close(fd);
    const qm::bench::ChildIo io{.stdin_path = path, .quiet = false, .env = nullptr};
    std::vector<std::vector<std::string>> commands = {{"cat"}, {program, "redact"}};
    if (!other.empty()) commands.push_back({other, "redact"});
    std::vector<std::vector<double>> times(commands.size());
    std::vector<long> rss(commands.size(), 0);
    for (int i = 0; i < runs; ++i) {
      for (std::size_t c = 0; c < commands.size(); ++c) {
        const qm::bench::ChildRun run = qm::bench::run_child(commands[c], io);
        if (!run.ok) {
          std::fprintf(stderr, "could not run %s\n", commands[c][0].c_str());
          return 1;
        }
        times[c].push_back(run.wall_us);
        rss[c] = std::max(rss[c], run.peak_rss_kb);
      }
    }
    const double size_mb = static_cast<double>(size) / 1e6;
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const double us = median(times[c]);
      std::printf("%zu MB: %-40s %8.1f ms %7.1f MB/s, peak RSS %.2f x the input\n", mb, commands[c][0].c_str(),
                  us / 1000, size_mb / (us / 1e6), static_cast<double>(rss[c]) * 1024 / static_cast<double>(size));
    }
    ::unlink(path);
  }
  return 0;
}
