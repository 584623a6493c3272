// A sandboxed uninstall for the finalizer's tests: a temporary directory of
// its own, a private hand-off directory, the transaction lock, a state root
// with a standalone CLI, the tray's data directories and stand-in tools.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/process/process.hpp"
#include "core/uninstall/uninstall_handoff.hpp"
#include "finalizer/finalizer.hpp"
#include "testing/sandbox.hpp"

namespace qm::finalizer::testing {

// Sixty-four characters long, unlike the identifier "short" that the tests use as an invalid one.
// It also appears in the lock's file name, so hand-off and lock agree by default.
inline const std::string kTransaction(64, 'a');

// A test adjusts `h` and `tools` first and then calls stage(), which writes `h` to disk; a later
// change to `h` does not reach the hand-off that run() reads.
class FinalizerFixture : public qm::testing::SandboxTest {
 protected:
  void SetUp() override {
    tmp = sandbox.path("tmp");
    sandbox.set_env("TMPDIR", tmp);
    private_dir = tmp + "/quillmesh-uninstall-1234";
    std::filesystem::create_directories(private_dir);
    ::chmod(private_dir.c_str(), 0700);
    handoff_path = private_dir + "/handoff.json";
    lock_path = tmp + "/quillmesh-uninstall-" + kTransaction + ".lock";
    state_root = sandbox.path("home/.quillmesh");
    write(state_root + "/cli/bin/quillmesh", "cli", 0755);
    write(state_root + "/active", "production\n");
    tray = sandbox.path("opt/quillmesh-tray/quillmesh-tray");
    config_dir = sandbox.path("home/.config/com.quillmesh.tray");
    cache_dir = sandbox.path("home/.cache/com.quillmesh.tray");
    write(config_dir + "/settings.json", "{}");
    write(cache_dir + "/blob", "x");

    h.transaction_id = kTransaction;
    h.plan_digest = std::string(64, 'b');
    h.owner = InstallOwner::Standalone;
    h.install_root = state_root + "/cli";
    h.current_cli = state_root + "/cli/bin/quillmesh";
    h.state_root = state_root;
    h.transaction_lock = lock_path;
    // With a process that is already gone, waiting for the tray ends at once, so tests about later
    // stages need no live tray.
    h.expected_tray_pid = gone_pid();
    h.tray_executable = tray;
    h.native_paths = {config_dir, cache_dir};
    h.cli_cleanup_complete = true;

    // Five probes at 10 ms bound the wait for the tray to about 50 ms, so a test in which it never
    // exits stays quick.
    tools.tray_probes = 5;
    tools.tray_probe_interval = std::chrono::milliseconds(10);
    tools.owner_wait_attempts = 5;
    tools.owner_wait_interval = std::chrono::milliseconds(10);
    tools.terminal_timeout = std::chrono::milliseconds(300);
  }

  // The pid of a process that has exited and been reaped.
  static std::uint32_t gone_pid() {
    // The child has to be reaped before its pid is returned, because an exited child that nobody
    // waited for still occupies its pid and would look like a running tray.
    ProcessSpec spec;
    spec.program = "/bin/true";
    spec.capture_stdout = false;
    spec.capture_stderr = false;
    const auto pid = start_process(spec);
    int status = 0;
    ::waitpid(*pid, &status, 0);
    return static_cast<std::uint32_t>(*pid);
  }

  // ASSERT_TRUE leaves this helper, not the calling test, so after a failed write the test runs
  // on, already marked as failed.
  static void write(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    AtomicWriteOptions options;
    options.mode = mode;
    ASSERT_TRUE(write_file_atomic(path, bytes, options).has_value()) << path;
  }

  // A missing or unreadable file reads as an empty string, so a test that must tell absent from
  // empty uses exists() as well.
  static std::string read(const std::string& path) {
    auto bytes = read_file(path);
    return bytes ? *bytes : std::string();
  }

  // lstat looks at the path itself, so a symbolic link counts as present even when its target is
  // missing.
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }

  // Writes the hand-off and a lock naming `lock_pid` (the tray's pid by default).
  void stage(std::optional<std::uint32_t> lock_pid = std::nullopt) {
    write(handoff_path, *uninstall_handoff::serialize_handoff(h), 0600);
    write(lock_path,
          uninstall_handoff::serialize_transaction_lock(
              {.schema = 2, .pid = lock_pid.value_or(h.expected_tray_pid), .transaction_id = h.transaction_id}),
          0600);
  }

  // A shell-script stand-in at `path`.
  static void script(const std::string& path, std::string_view body) {
    write(path, "#!/bin/sh\n" + std::string(body) + "\n", 0755);
  }

  std::expected<void, std::string> run(FinalizerStage& at) { return run_finalizer(handoff_path, tools, at); }

  std::string tmp;
  std::string private_dir;
  std::string handoff_path;
  std::string lock_path;
  std::string state_root;
  std::string tray;
  std::string config_dir;
  std::string cache_dir;
  uninstall_handoff::FinalizerHandoff h;
  FinalizerTools tools;
};

}  // namespace qm::finalizer::testing
