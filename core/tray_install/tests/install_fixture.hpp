// A managed tray layout inside a test sandbox, stand-in payloads and request
// builders for the install transaction tests.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/tray_install/install.hpp"
#include "testing/sandbox.hpp"

namespace qm::testing {

// Points TMPDIR at /dev/shm (when it is a writable directory) for as long as
// it lives, so that the journal's many flushes cost nothing in tests.
class TmpfsTmpdir {
 public:
  TmpfsTmpdir();
  TmpfsTmpdir(const TmpfsTmpdir&) = delete;
  TmpfsTmpdir& operator=(const TmpfsTmpdir&) = delete;
  ~TmpfsTmpdir();

 private:
  std::optional<std::string> m_saved;
  bool m_changed = false;
};

// Runs an action while an install waits in its pause hook: owns a named pipe
// for `TrayFaultHooks::pause_fifo` and a thread that, once the install opens
// the pipe, runs the action and then lets the install go on. An install that
// never pauses never runs the action.
class DuringPause {
 public:
  DuringPause(const std::string& fifo, std::function<void()> action);
  DuringPause(const DuringPause&) = delete;
  DuringPause& operator=(const DuringPause&) = delete;
  ~DuringPause();

  [[nodiscard]] const std::string& fifo() const { return m_fifo; }
  [[nodiscard]] bool ran() const { return m_ran.load(); }

 private:
  std::string m_fifo;
  std::atomic<bool> m_stop{false};
  std::atomic<bool> m_ran{false};
  std::thread m_thread;
};

// A layout of short folders in `sandbox` ("opt", "apps", "icons", and "tray"
// in the state directory), none of them created, for the tests of a record
// or a path list that only names the layout's paths.
[[nodiscard]] inline ManagedTrayLayout short_sandbox_layout(const Sandbox& sandbox) {
  return ManagedTrayLayout{
      sandbox.path("opt"), sandbox.path("apps"), sandbox.path("icons"), sandbox.state_dir() + "/tray", {}};
}

// Builds a squashfs image of the directory `tree` (relative to the sandbox)
// with `mksquashfs`, passing `options` after the defaults, and answers its
// bytes; fails the test when the tool does not succeed.
[[nodiscard]] std::string squashfs_image(const Sandbox& sandbox, const std::string& tree,
                                         const std::vector<std::string>& options = {"-root-owned"});

// An AppImage shaped file: the bytes of the ELF program `runtime` followed
// by `image`, as a type 2 AppImage places its squashfs image.
[[nodiscard]] std::string appimage_bytes(const std::string& image, const std::string& runtime = "/bin/true");

class TrayInstallTest : public ::testing::Test {
 protected:
  TmpfsTmpdir tmpdir;  // before the sandbox, which reads TMPDIR
  Sandbox sandbox;

  void SetUp() override;

  // A fresh journal directory for one install attempt.
  std::string next_journal();
  // An unpacked native payload whose files say `version`.
  std::string make_payload(const std::string& version);
  // A native request for `version`; with the uninstall helper when `helper`.
  TrayInstallRequest native_request(const std::string& version, bool helper = false);
  // An AppImage request for `version`.
  TrayInstallRequest appimage_request(const std::string& version);
  // Every file under the managed roots and the tray state directory, with its
  // mode and bytes.
  [[nodiscard]] std::map<std::string, std::string> snapshot() const;
  [[nodiscard]] std::string icon(const char* size) const;
  // Every directory under the sandbox's home and state directories.
  [[nodiscard]] std::set<std::string> directories() const;
  // Replaces whatever is at the provenance path with a directory that holds
  // one file.
  void plant_provenance_directory() const;

  ManagedTrayLayout layout;
  int journals = 0;
  std::string last_journal;
};

}  // namespace qm::testing
