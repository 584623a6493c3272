// Whole-process figures of `quillmesh agent hook-event` with every ledger at
// its cap (256 live-session markers, 512 room bindings, 256 wake forks),
// against `quillmesh version` measured in the same run, in turn with each.
// The hook runs inside every turn of every coding tool, so its wall time is
// what a user waits.
// Prints figures only; never fails on them. Usage: qm_bench_hook_event [runs] [dir] [program]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>
#include "bench/process_timing.hpp"

extern char** environ;

namespace {

struct Figures {
  double p50_us = 0;
  double p99_us = 0;
  double version_p50_us = 0;
};

double at(const std::vector<double>& sorted, std::size_t index) { return sorted[std::min(sorted.size() - 1, index)]; }

// Runs `argv` with standard input from `stdin_path`, in turn with `version`
// (standard input empty) so that a burst of load on a shared machine falls on
// both alike; output discarded.
Figures measure(const std::vector<std::string>& argv, const std::string& stdin_path,
                const std::vector<std::string>& version, const std::string& empty, int runs) {
  std::vector<double> times;
  std::vector<double> version_times;
  for (int i = 0; i < runs; ++i) {
    const qm::bench::ChildRun v = qm::bench::run_child(version, {.stdin_path = empty, .quiet = true});
    const qm::bench::ChildRun h = qm::bench::run_child(argv, {.stdin_path = stdin_path, .quiet = true});
    if (!v.ok || !h.ok) {
      std::fprintf(stderr, "could not run %s %s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
      std::exit(1);
    }
    times.push_back(h.wall_us);
    version_times.push_back(v.wall_us);
  }
  std::sort(times.begin(), times.end());
  std::sort(version_times.begin(), version_times.end());
  return {at(times, times.size() / 2), at(times, times.size() * 99 / 100), at(version_times, version_times.size() / 2)};
}

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Ledgers at their caps; the measured session is one of the entries.
void fill_state(const std::string& dir) {
  std::string live = "{\n  \"schema\": 1,\n  \"markers\": [";
  for (int i = 0; i < 256; ++i) {
    live += (i ? "," : "") + std::string("\n    {\"session_id\": \"session-") + std::to_string(i) +
            "\", \"runtime_label\": \"claude-code\", \"pid\": 4242, \"opened_at\": 1700000000, \"last_used_at\": " +
            std::to_string(1700000000 + i) + ", \"submitted_turns\": 12, \"completed_turns\": 11}";
  }
  write(dir + "/live-sessions.json", live + "\n  ]\n}\n");
  std::string rooms = "{\n  \"schema\": 1,\n  \"bindings\": [";
  for (int i = 0; i < 512; ++i) {
    rooms += (i ? "," : "") + std::string("\n    {\"room_id\": \"room-") + std::to_string(i) +
             "\", \"runtime_label\": \"claude-code\", \"joined_session_id\": \"session-" + std::to_string(i % 256) +
             "\", \"working_directory\": \"/home/dev/projects/app-" + std::to_string(i) +
             "\", \"machine_id\": \"0123456789abcdef\", \"participant_id\": \"participant-" + std::to_string(i) +
             "\", \"updated_at\": " + std::to_string(1700000000 + i) + "}";
  }
  write(dir + "/room-sessions.json", rooms + "\n  ]\n}\n");
  std::string forks = "{\n  \"schema\": 1,\n  \"records\": [";
  for (int i = 0; i < 256; ++i) {
    forks += (i ? "," : "") + std::string("\n    {\"fork_session_id\": \"fork-") + std::to_string(i) +
             "\", \"parent_session_id\": \"session-1\", \"room_id\": \"room-1\", \"runtime_label\": \"claude-code\", "
             "\"correlation_token\": \"corr-" +
             std::to_string(i) + "\", \"created_at\": " + std::to_string(1700000000 + i) + "}";
  }
  write(dir + "/wake-forks.json", forks + "\n  ]\n}\n");
  write(dir + "/runtimes.json",
        "{\n  \"schema\": 1,\n  \"runtimes\": [\n    {\"runtime_label\": \"claude-code\", "
        "\"launch_command_template\": \"claude --allowedTools mcp__quill-mesh -p\", \"working_directory\": "
        "\"/home/dev\", \"enabled\": true}\n  ]\n}\n");
  write(dir + "/machine-id", "0123456789abcdef0123456789abcdef\n");
}

}  // namespace

int main(int argc, char** argv) {
  // A third argument names another build of the program, to set figures of
  // two builds side by side.
  const std::string program = argc > 3 ? argv[3] : QM_CLI_PROGRAM;
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  // The second argument names the directory to hold the state (default /tmp);
  // a memory file system there separates the cost of syncing to disk.
  std::string templ = std::string(argc > 2 ? argv[2] : "/tmp") + "/qm-hook-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return 1;
  const std::string root = templ;
  const std::string state = root + "/state";
  std::filesystem::create_directories(state);
  fill_state(state);
  setenv("QM_STATE_DIR", state.c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  unsetenv("QUILLMESH_WAKE_FORK_CORRELATION");

  struct Payload {
    const char* name;
    std::string json;
  };
  const Payload payloads[] = {
      {"UserPromptSubmit", R"({"session_id":"session-7","hook_event_name":"UserPromptSubmit"})"},
      {"Stop", R"({"session_id":"session-7","hook_event_name":"Stop"})"},
      {"SessionStart", R"({"session_id":"session-7","hook_event_name":"SessionStart"})"},
      {"PostToolUse (room call)",
       R"({"session_id":"session-7","hook_event_name":"PostToolUse","tool_name":"mcp__quill-mesh__quillmesh_publish_room_event",)"
       R"("cwd":"/home/dev/projects/app-7","tool_input":{"room_id":"room-7","body":"progress"},)"
       R"("tool_response":{"content":[{"type":"text","text":"{\"event\":{\"id\":\"e1\"}}"}]}})"},
  };
  const std::string empty = root + "/empty";
  write(empty, "");
  const std::vector<std::string> version = {program, "version"};
  const std::vector<double> version_times =
      qm::bench::sorted_wall_times_us(version, runs, {.stdin_path = empty, .quiet = true});
  std::printf("quillmesh version                          p50 %8.0f us  p99 %8.0f us\n",
              version_times[version_times.size() / 2], at(version_times, version_times.size() * 99 / 100));
  for (const Payload& p : payloads) {
    const std::string file = root + "/payload.json";
    write(file, p.json);
    const Figures f = measure({program, "agent", "hook-event", "--runtime", "claude-code"}, file, version, empty, runs);
    std::printf("agent hook-event %-26s p50 %8.0f us  p99 %8.0f us  (version in turn %.0f us, + %.0f us)\n", p.name,
                f.p50_us, f.p99_us, f.version_p50_us, f.p50_us - f.version_p50_us);
  }
  std::filesystem::remove_all(root);
  return 0;
}
