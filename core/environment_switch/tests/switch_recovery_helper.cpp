// A child program for the signal tests of the switch recovery: it takes a
// snapshot of the fixture home in HOME and QM_STATE_DIR, arms the recovery,
// changes the files as an environment switch would and then ends in the way
// its first argument names.
//
//   idle                guard installed twice, nothing armed; prints whether the second install added a thread, waits
//   unarmed-work        nothing armed; makes and discards snapshots and writes a record in the state directory
//                       without end, printing "working" once the first round is done
//   change <fifo|->     arms, changes, waits on the FIFO (unless "-"), then disarms
//   take                arms, changes, signals itself with SIGHUP and rolls back
//   disarm              arms, changes, disarms, prints "disarmed", waits
//   request <url>       arms, changes, prints "waiting", sends a GET to <url> (a 600 s limit), prints
//                       "request ended" once it ends, then disarms
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/base/fs/atomic_file.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environment_switch/switch_state.hpp"
#include "core/http/http_client.hpp"

namespace {

void say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& item : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)item;
    ++n;
  }
  return n;
}

void write_file(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
}

// The fixture change of surface_fixture.hpp, written against HOME and
// QM_STATE_DIR, with the interrupt hook after the Claude step.
void change_files(std::uint64_t generation) {
  const std::string home = std::getenv("HOME");
  const std::string state = std::getenv("QM_STATE_DIR");
  write_file(home + "/../dotfiles/claude.json", "{\"changed\": true}\n");
  qm::interrupt_after_step("claude", generation);
  write_file(home + "/.codex/config.toml", "[mcp_servers.quillmesh]\nurl = \"https://b/mcp\"\n");
  ::chmod((home + "/.codex/config.toml").c_str(), 0644);
  write_file(home + "/.grok/config.toml", "[mcp]\n");
  ::unlink((home + "/.hermes/.env").c_str());
  write_file(state + "/manifest.json", "{\"url\": \"https://staging.quillmesh.com/mcp\"}\n");
  write_file(state + "/active", "staging\n");
  ::unlink((state + "/envs/production/oauth.json").c_str());
  write_file(state + "/envs/production/extra.json", "{}\n");
  write_file(state + "/envs/staging/manifest.json", "{}\n");
}

void wait_for_fifo(const std::string& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY);
  if (fd < 0) return;
  char buffer[16];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  qm::install_signal_guard();
  if (mode == "idle") {
    // A sanitizer may start threads of its own, so compare the counts around
    // the second install rather than expecting a fixed number.
    const std::size_t threads_after_first = thread_count();
    qm::install_signal_guard();
    say(thread_count() == threads_after_first ? "no new thread\n" : "a new thread\n");
    for (;;) ::pause();
  }
  if (mode == "unarmed-work") {
    // A command's own thread at work before it arms anything, when a signal
    // comes: what it is making must go with it all the same.
    const std::string record = std::string(std::getenv("QM_STATE_DIR")) + "/work.json";
    for (int round = 0;; ++round) {
      auto made = qm::snapshot_environment_surfaces(std::string("staging"), std::nullopt);
      if (!made) {
        say("snapshot failed: " + made.error() + "\n");
        return 2;
      }
      qm::discard_surface_snapshot(*made);
      (void)qm::write_file_atomic(record, std::string(64 * 1024, 'x'));
      if (round == 0) say("working\n");
    }
  }
  auto snapshot = qm::snapshot_environment_surfaces(std::string("staging"), std::nullopt);
  if (!snapshot) {
    say("snapshot failed: " + snapshot.error() + "\n");
    return 2;
  }
  const qm::SwitchStateHandle state = qm::begin_switch_state("staging", "production");
  auto handle = qm::arm_switch_recovery(std::move(*snapshot), std::nullopt, state);
  const std::uint64_t generation = handle.generation();
  change_files(generation);
  if (mode == "change") {
    const std::string fifo = argc > 2 ? argv[2] : "-";
    if (fifo != "-") {
      wait_for_fifo(fifo);
      qm::wait_until_interrupted(generation);
    }
    qm::disarm_switch_recovery(std::move(handle));
    say("disarmed without a signal\n");
    return 0;
  }
  if (mode == "take") {
    ::kill(::getpid(), SIGHUP);
    const auto preserved = qm::take_switch_recovery(std::move(handle));
    say(preserved ? "take preserved\n" : "take restored\n");
    for (;;) ::pause();
  }
  if (mode == "request" && argc > 2) {
    say("waiting\n");
    qm::HttpRequest request;
    request.method = "GET";
    request.url = argv[2];
    request.timeout = std::chrono::seconds(600);
    (void)qm::http_send(request);
    say("request ended\n");
    qm::disarm_switch_recovery(std::move(handle));
    say("disarmed without a signal\n");
    return 0;
  }
  if (mode == "disarm-then-exit") {
    // The change is done; a signal comes while the program is ending with
    // its own code.
    qm::disarm_switch_recovery(std::move(handle));
    say("disarmed\n");
    qm::wait_for_guarded_signal();
    return 0;
  }
  if (mode == "disarm") {
    qm::disarm_switch_recovery(std::move(handle));
    say("disarmed\n");
    for (;;) ::pause();
  }
  return 2;
}
