// Whole-process figures of `quillmesh agent hook-event` with every ledger at
// its cap (256 live-session markers, 512 room bindings, 256 wake forks),
// against `quillmesh version` measured in the same run, in turn with each.
// The hook runs inside every turn of every coding tool, so its wall time is
// what a user waits. Calls named "each run ..." take another session and room
// each time, so that every one of them writes its ledgers; the others repeat
// one session's call, which writes only when the second has moved on.
// Beside them, the floor of any call that changes a ledger durably: one and
// two files replaced by write, fsync, rename and one directory fsync, with
// nothing else, in the same directory; and the two ledgers a room call
// writes, at their sizes.
// Prints figures only; never fails on them.
// Usage: qm_bench_hook_event [runs] [dir] [program] [reference program]
// The state lies under `dir` (default /tmp): a memory file system there hides
// the cost of syncing to disk. A reference program (another build) runs in
// turn with the first, each on a state directory of its own.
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
#include <iterator>
#include <string>
#include <vector>
#include "bench/process_timing.hpp"

extern char** environ;

namespace {

double at(const std::vector<double>& sorted, std::size_t index) { return sorted[std::min(sorted.size() - 1, index)]; }

void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Ledgers at their caps; the measured session is one of the entries.
void fill_state(const std::string& dir) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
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

// One program under measurement: its path, its state directory and the
// environment that points it there.
struct Build {
  std::string program;
  std::string state;
  std::vector<std::string> env;
  std::vector<double> times;
};

std::vector<std::string> environment_with(const std::string& state, const std::string& home) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    if (entry.starts_with("QM_STATE_DIR=") || entry.starts_with("HOME=") || entry.starts_with("QUILLMESH_WAKE_FORK_")) {
      continue;
    }
    env.push_back(entry);
  }
  env.push_back("QM_STATE_DIR=" + state);
  env.push_back("HOME=" + home);
  return env;
}

// The payload of run `i`: `text` with each "{i}" replaced by the run's number
// (the numbers cycle through the sessions and rooms of the filled ledgers).
std::string payload_of(const std::string& text, int i) {
  std::string out = text;
  const std::string n = std::to_string(i);
  for (std::size_t at_pos = out.find("{i}"); at_pos != std::string::npos; at_pos = out.find("{i}", at_pos + n.size())) {
    out.replace(at_pos, 3, n);
  }
  return out;
}

// Replaces each of `names` in `dir` with its text of `texts` as a durable
// atomic write does at the least: write a temporary, fsync it, rename it over
// the file, and fsync the directory once after the renames. Returns the wall
// time.
double durable_replace_us(const std::string& dir, const std::vector<std::string>& names,
                          const std::vector<std::string>& texts) {
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t n = 0; n < names.size(); ++n) {
    const std::string& name = names[n];
    const std::string& text = texts[n];
    const std::string tmp = dir + "/." + name + ".floor";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!written || !synced || ::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) return -1;
  }
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  const bool synced = ::fsync(dfd) == 0;
  ::close(dfd);
  if (!synced) return -1;
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

// The text of the ledger `name` as the last call left it, or `fallback` bytes.
std::string ledger_text(const std::string& dir, const std::string& name, std::size_t fallback) {
  std::ifstream in(dir + "/../state/" + name);
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (text.empty()) text.assign(fallback, 'x');
  return text;
}

// The floor: one and two files of the live-session ledger's size, and the
// live-session and room-session ledgers together, as a room call writes them.
// The last line repeats the first with a payload file written (not synced)
// before each replace, as the timed calls above have theirs: the first sync
// after it also commits the payload, so this is the floor of whichever call
// goes first in a turn. `payload` is the text of such a file.
void report_durable_floor(const std::string& dir, int runs, const std::string& payload) {
  std::filesystem::create_directories(dir);
  const std::string live = ledger_text(dir, "live-sessions.json", 48 * 1024);
  const std::string rooms = ledger_text(dir, "room-sessions.json", 128 * 1024);
  struct Floor {
    std::vector<std::string> names;
    std::vector<std::string> texts;
    bool after_payload = false;
  };
  const Floor floors[] = {
      {{"one.json"}, {live}},
      {{"one.json", "two.json"}, {live, live}},
      {{"one.json", "rooms.json"}, {live, rooms}},
      {{"one.json"}, {live}, true},
  };
  const std::string payload_file = dir + "/payload.json";
  for (const Floor& floor : floors) {
    const std::vector<std::string>& names = floor.names;
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      if (floor.after_payload) write(payload_file, payload_of(payload, i));
      const double us = durable_replace_us(dir, names, floor.texts);
      if (us < 0) {
        std::fprintf(stderr, "could not replace a file in %s\n", dir.c_str());
        return;
      }
      times.push_back(us);
    }
    std::sort(times.begin(), times.end());
    std::string sizes;
    for (const std::string& text : floor.texts) sizes += (sizes.empty() ? "" : " + ") + std::to_string(text.size());
    std::printf("floor: %zu durable file replace%s, %s bytes%s  p50 %8.0f us  p99 %8.0f us\n", names.size(),
                names.size() == 1 ? " " : "s", sizes.c_str(), floor.after_payload ? ", after a payload write" : "",
                at(times, times.size() / 2), at(times, times.size() * 99 / 100));
  }
}

bool run_or_report(const std::vector<std::string>& argv, const qm::bench::ChildIo& io, std::vector<double>& times) {
  const qm::bench::ChildRun run = qm::bench::run_child(argv, io);
  if (!run.ok) {
    std::fprintf(stderr, "could not run %s %s\n", argv[0].c_str(), argv.size() > 1 ? argv[1].c_str() : "");
    return false;
  }
  times.push_back(run.wall_us);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 200;
  std::string templ = std::string(argc > 2 ? argv[2] : "/tmp") + "/qm-hook-bench-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) return 1;
  const std::string root = templ;
  std::vector<Build> builds;
  builds.push_back({argc > 3 ? argv[3] : QM_CLI_PROGRAM, root + "/state", {}, {}});
  if (argc > 4) builds.push_back({argv[4], root + "/reference-state", {}, {}});
  for (Build& b : builds) b.env = environment_with(b.state, root);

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
      {"PostToolUse (each run a room call)",
       R"({"session_id":"session-{i}","hook_event_name":"PostToolUse","tool_name":"mcp__quill-mesh__quillmesh_publish_room_event",)"
       R"("cwd":"/home/dev/projects/app-{i}","tool_input":{"room_id":"room-{i}","body":"progress"},)"
       R"("tool_response":{"content":[{"type":"text","text":"{\"event\":{\"id\":\"e1\"}}"}]}})"},
      {"PostToolUse (each run a room join)",
       R"({"session_id":"session-{i}","hook_event_name":"PostToolUse","tool_name":"mcp__quill-mesh__quillmesh_join_agent_room",)"
       R"("cwd":"/home/dev/projects/app-{i}","tool_input":{"room_id":"room-{i}"},)"
       R"("tool_response":{"content":[{"type":"text","text":"{\"participant\":{\"id\":\"joined-{i}\"}}"}]}})"},
  };
  const std::string empty = root + "/empty";
  write(empty, "");
  const std::vector<std::string> version = {builds[0].program, "version"};
  const qm::bench::ChildIo version_io{.stdin_path = empty, .quiet = true, .env = &builds[0].env};
  const std::vector<double> version_times = qm::bench::sorted_wall_times_us(version, runs, version_io);
  std::printf("quillmesh version                             p50 %8.0f us  p99 %8.0f us\n",
              version_times[version_times.size() / 2], at(version_times, version_times.size() * 99 / 100));
  const std::string file = root + "/payload.json";
  for (const Payload& p : payloads) {
    // Every payload starts from full ledgers (the first call of a build may
    // rewrite them into its own layout; it is one run of many).
    for (Build& b : builds) {
      fill_state(b.state);
      b.times.clear();
    }
    std::vector<double> in_turn;
    for (int i = 0; i < runs; ++i) {
      write(file, payload_of(p.json, (i * 37) % 256));
      if (!run_or_report(version, version_io, in_turn)) return 1;
      // The builds take turns at going first: the first call to sync after
      // the payload is written also commits what came before it.
      for (std::size_t k = 0; k < builds.size(); ++k) {
        Build& b = builds[i % 2 == 0 ? k : builds.size() - 1 - k];
        const qm::bench::ChildIo io{.stdin_path = file, .quiet = true, .env = &b.env};
        if (!run_or_report({b.program, "agent", "hook-event", "--runtime", "claude-code"}, io, b.times)) return 1;
      }
    }
    std::sort(in_turn.begin(), in_turn.end());
    const double version_p50 = at(in_turn, in_turn.size() / 2);
    const double version_p99 = at(in_turn, in_turn.size() * 99 / 100);
    for (std::size_t n = 0; n < builds.size(); ++n) {
      Build& b = builds[n];
      std::sort(b.times.begin(), b.times.end());
      const double p50 = at(b.times, b.times.size() / 2);
      const double p99 = at(b.times, b.times.size() * 99 / 100);
      std::printf(
          "agent hook-event %-30s%s p50 %8.0f us  p99 %8.0f us  (version in turn p50 %.0f, p99 %.0f: + %.0f / + %.0f "
          "us)\n",
          p.name, n == 0 ? "" : " ref", p50, p99, version_p50, version_p99, p50 - version_p50, p99 - version_p99);
    }
  }
  report_durable_floor(root + "/floor", runs, payloads[0].json);
  std::filesystem::remove_all(root);
  return 0;
}
