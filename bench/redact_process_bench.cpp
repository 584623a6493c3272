// Whole-process figures of `quillmesh redact` on a mixed log of 10 and 50 MB,
// taking turns with a reference in the same run: `cat` of the same file (the
// cost of moving the bytes) and, when given, another build of the program
// (the one before a change). Standard input is the file itself or a pipe fed
// by `cat`; standard output is a file or a pipe drained by `cat`. Throughput
// in MB/s of wall time and of the program's own CPU time (steadier on a
// loaded machine), and its peak RSS (from wait4) over the input size; first,
// the RSS and page faults of each build's `version` and of `redact` on empty input, the part
// of that figure that does not grow with the input.
// Prints figures only; never fails on them.
//
//   qm_bench_redact_process [program [other-program [runs]]]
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

extern char** environ;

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

struct Arrangement {
  const char* name;
  bool pipe_in;
  bool pipe_out;
};

struct Run {
  bool ok = false;
  double wall_us = 0;
  double cpu_us = 0;  // user and system time of the program alone
  long peak_rss_kb = 0;
  long minor_faults = 0;
};

pid_t spawn(const std::vector<std::string>& argv, int in, int out, const std::vector<int>& close_fds) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  for (const int fd : close_fds) posix_spawn_file_actions_addclose(&actions, fd);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One run of `argv` in `how`: from the start of the program (and its feeder)
// to the end of the program; the drainer is waited for afterwards.
Run run_once(const std::vector<std::string>& argv, const std::string& input, const std::string& output,
             const Arrangement& how) {
  Run run;
  const int in_file = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  const int out_file =
      ::open(how.pipe_out ? "/dev/null" : output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (in_file < 0 || out_file < 0 || (how.pipe_in && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (how.pipe_out && ::pipe2(out_pipe, O_CLOEXEC) != 0)) {
    return run;
  }
  const auto start = std::chrono::steady_clock::now();
  pid_t feeder = -1;
  pid_t drainer = -1;
  if (how.pipe_in) feeder = spawn({"cat"}, in_file, in_pipe[1], {});
  if (how.pipe_out) drainer = spawn({"cat"}, out_pipe[0], out_file, {});
  const pid_t pid = spawn(argv, how.pipe_in ? in_pipe[0] : in_file, how.pipe_out ? out_pipe[1] : out_file, {});
  for (const int fd : {in_file, out_file, in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
    if (fd >= 0) ::close(fd);
  }
  int status = 0;
  struct rusage usage {};
  if (pid > 0 && ::wait4(pid, &status, 0, &usage) == pid) {
    run.wall_us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    run.peak_rss_kb = usage.ru_maxrss;
    run.minor_faults = usage.ru_minflt;
    run.cpu_us = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e6 +
                 static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  for (const pid_t helper : {feeder, drainer}) {
    if (helper > 0) ::waitpid(helper, nullptr, 0);
  }
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The fixed part of the figures: `argv` with empty standard input (from
// /dev/null) and its output to /dev/null, `runs` times; the median wall time
// and the largest peak RSS. What the program holds whatever its input (its
// pages, the libraries', the heap at start) is most of the RSS of a small one.
void print_fixed(const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  std::vector<double> faults;
  long rss = 0;
  for (int i = 0; i < runs; ++i) {
    const Run run = run_once(argv, "/dev/null", "/dev/null", Arrangement{"empty", false, false});
    if (!run.ok) return;
    times.push_back(run.wall_us);
    faults.push_back(static_cast<double>(run.minor_faults));
    rss = std::max(rss, run.peak_rss_kb);
  }
  std::string name;
  for (const auto& a : argv) name += (name.empty() ? "" : " ") + a;
  std::printf("empty input : %-45s %7.1f ms; peak RSS %ld KiB; %.0f minor faults\n", name.c_str(), median(times) / 1000,
              rss, median(faults));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : QM_CLI_PROGRAM;
  const std::string other = argc > 2 ? argv[2] : "";
  const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::vector<Arrangement> arrangements = {
      {"file to file", false, false},
      {"file to pipe", false, true},
      {"pipe to pipe", true, true},
      {"pipe to file", true, false},
  };
  for (const std::string& p : {program, other}) {
    if (p.empty()) continue;
    print_fixed({p, "version"}, runs);
    print_fixed({p, "redact"}, runs);
  }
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
    const std::string output = std::string(path) + ".out";
    std::vector<std::vector<std::string>> commands = {{"cat"}, {program, "redact"}};
    if (!other.empty()) commands.push_back({other, "redact"});
    const double size_mb = static_cast<double>(size) / 1e6;
    for (const Arrangement& how : arrangements) {
      std::vector<std::vector<double>> times(commands.size());
      std::vector<std::vector<double>> cpu(commands.size());
      std::vector<long> rss(commands.size(), 0);
      // The commands take turns, so that a change of load falls on all.
      for (int i = 0; i < runs; ++i) {
        for (std::size_t c = 0; c < commands.size(); ++c) {
          const Run run = run_once(commands[c], path, output, how);
          if (!run.ok) {
            std::fprintf(stderr, "could not run %s\n", commands[c][0].c_str());
            return 1;
          }
          times[c].push_back(run.wall_us);
          cpu[c].push_back(run.cpu_us);
          rss[c] = std::max(rss[c], run.peak_rss_kb);
        }
      }
      for (std::size_t c = 0; c < commands.size(); ++c) {
        const double us = median(times[c]);
        const double cpu_us = median(cpu[c]);
        std::printf("%zu MB %-12s: %-32s %7.1f ms %6.1f MB/s; cpu %7.1f ms %6.1f MB/s; peak RSS %.2f x the input\n", mb,
                    how.name, commands[c][0].c_str(), us / 1000, size_mb / (us / 1e6), cpu_us / 1000,
                    size_mb / (cpu_us / 1e6), static_cast<double>(rss[c]) * 1024 / static_cast<double>(size));
      }
    }
    ::unlink(output.c_str());
    ::unlink(path);
  }
  return 0;
}
