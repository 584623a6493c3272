// A stand-in tray for process tests. Copied to the path under test; reads
// "<own path>.conf" (line 1: cache file, line 2: api_base, line 3: "string"
// or "number" for the pid), writes its environment to "<own path>.env", then
// reports itself in the cache like the tray does and waits for a signal.
// Started with "--quillmesh-unattended-launch" it answers an application
// update's hand-shake as line 4 says ("ready", "string-ready", "wrong-id",
// or "ready-floor-dir", which also puts a directory where the sequence floor
// of line 6 goes), reading the pending record in the directory of line 5.
// When "$QM_STATE_DIR/stand-in-exit-ms" names a number of milliseconds it
// exits that long after its start instead, as a tray that gives up soon
// after it started (a started tray keeps QM_STATE_DIR of its environment).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <climits>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"

extern char** environ;

namespace {

void answer_handshake(const std::string& mode, const std::string& dir, const std::string& floor) {
  for (int i = 0; i < 400; ++i) {
    const auto text = qm::read_file(dir + "/pending-handshake.json");
    std::optional<qm::json::Value> pending;
    if (text) {
      if (auto parsed = qm::json::parse(*text)) pending = std::move(*parsed);
    }
    if (pending && pending->is_object()) {
      const auto* id = pending->find("request_id");
      const auto* version = pending->find("version");
      const auto* build = pending->find("build_sha");
      if (id && id->is_string() && version && version->is_string() && build && build->is_string()) {
        if (mode == "ready-floor-dir") std::filesystem::create_directories(floor);
        qm::json::Object done{{"request_id", mode == "wrong-id" ? std::string("1-1") : id->as_string()},
                              {"version", version->as_string()},
                              {"build_sha", build->as_string()}};
        if (mode == "string-ready") {
          done.set("renderer_ready", qm::json::Value("true"));
        } else {
          done.set("renderer_ready", qm::json::Value(true));
        }
        (void)qm::write_file_atomic(dir + "/completed-handshake.json", qm::json::write_compact(qm::json::Value(done)));
        return;
      }
    }
    ::usleep(10'000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char self[PATH_MAX] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  const std::string exe(self, static_cast<std::size_t>(n));
  std::ifstream conf(exe + ".conf");
  std::string cache, api_base, pid_kind;
  std::getline(conf, cache);
  std::getline(conf, api_base);
  std::getline(conf, pid_kind);
  std::string handshake, updates_dir, floor;
  std::getline(conf, handshake);
  std::getline(conf, updates_dir);
  std::getline(conf, floor);
  {
    std::ofstream env(exe + ".env");
    for (char** e = environ; e && *e; ++e) env << *e << "\n";
  }
  if (!cache.empty()) {
    const std::string pid = std::to_string(::getpid());
    const std::string value = pid_kind == "number" ? pid : "\"" + pid + "\"";
    (void)qm::write_file_atomic(
        cache, "{\"api_base\": \"" + api_base + "\", \"pid\": " + value + ", \"observed_at\": \"now\"}\n");
  }
  if (argc > 1 && std::string(argv[1]) == "--quillmesh-unattended-launch" && !handshake.empty()) {
    answer_handshake(handshake, updates_dir, floor);
  }
  if (const char* state = std::getenv("QM_STATE_DIR"); state != nullptr) {
    if (const auto exit_ms = qm::read_file(std::string(state) + "/stand-in-exit-ms"); exit_ms && !exit_ms->empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(exit_ms->c_str())));
      return 0;
    }
  }
  for (;;) ::pause();
}
