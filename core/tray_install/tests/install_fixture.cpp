/*
 * Builds the inputs of the install transaction tests and captures the disk state they can compare.
 * SetUp fixes the layout's paths, make_payload writes versioned files into the sandbox, and the
 * request builders tie those sources to their destinations in the layout. The snapshot and
 * directory listings are returned as ordered containers, so two of them taken at different times
 * compare with a plain equality.
 */
#include "core/tray_install/tests/install_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/base/process/process.hpp"

namespace qm::testing {

namespace fs = std::filesystem;

TmpfsTmpdir::TmpfsTmpdir() {
  // Creating entries in a directory takes both write and search permission. If either is missing,
  // m_changed stays false and the destructor leaves the environment alone.
  if (::access("/dev/shm", W_OK | X_OK) != 0) return;
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  if (const char* old = std::getenv("TMPDIR")) m_saved = old;
  ::setenv("TMPDIR", "/dev/shm", 1);
  m_changed = true;
}

TmpfsTmpdir::~TmpfsTmpdir() {
  if (!m_changed) return;
  // An empty m_saved means TMPDIR was not set before, so it is removed again rather than set to an
  // empty string.
  if (m_saved) {
    ::setenv("TMPDIR", m_saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

DuringPause::DuringPause(const std::string& fifo, std::function<void()> action) : m_fifo(fifo) {
  // mkfifo also fails when the path already exists. No thread is started then, and ran() stays
  // false.
  if (::mkfifo(m_fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "could not create the pause pipe " << m_fifo;
    return;
  }
  // The thread works on this object's members, so the object must stay in place until the
  // destructor has joined it. An exception that escapes the action would end the whole test
  // process.
  m_thread = std::thread([this, action = std::move(action)] {
    // Opening for writing without blocking succeeds once the install reads.
    int fd = -1;
    // ENXIO means that no reader has the pipe open yet, so the loop tries again. A blocking open
    // would hang for good if the install never paused, and the join in the destructor would hang
    // with it.
    while (!m_stop.load()) {
      fd = ::open(m_fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0 || errno != ENXIO) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (fd < 0) return;
    action();
    // Set before the close, because closing the write end is what gives the reader its end of
    // file. Once the install moves on, the action is complete and ran() already answers true.
    m_ran.store(true);
    ::close(fd);
  });
}

DuringPause::~DuringPause() {
  // This ends only the wait for a reader; an action that has already begun is still waited for by
  // the join.
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
}

std::string squashfs_image(const Sandbox& sandbox, const std::string& tree, const std::vector<std::string>& options) {
  // The counter is shared by all calls in the process, so every image gets a file name of its own.
  static int images = 0;
  const std::string image = sandbox.path("image-" + std::to_string(++images) + ".squashfs");
  ProcessSpec spec;
  spec.program = "mksquashfs";
  spec.args = {sandbox.path(tree), image, "-noappend", "-no-progress", "-quiet", "-processors", "1"};
  spec.args.insert(spec.args.end(), options.begin(), options.end());
  const auto result = run_process(spec);
  EXPECT_TRUE(result && result->success()) << (result ? result->err : "mksquashfs did not start");
  // Sandbox::read takes a path relative to the sandbox root, hence the conversion.
  return sandbox.read(fs::relative(image, sandbox.root()).string());
}

std::string appimage_bytes(const std::string& image, const std::string& runtime) {
  std::ifstream in(runtime, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str() + image;
}

void TrayInstallTest::SetUp() {
  layout.install_root = sandbox.path("home/.local/opt/quillmesh-tray");
  layout.applications_dir = sandbox.path("home/.local/share/applications");
  layout.icons_dir = sandbox.path("home/.local/share/icons");
  layout.tray_state_dir = sandbox.path("state/tray");
}

std::string TrayInstallTest::next_journal() {
  last_journal = sandbox.path("staging/" + std::to_string(++journals));
  return last_journal;
}

std::string TrayInstallTest::icon(const char* size) const {
  return layout.icons_dir + "/hicolor/" + size + "/apps/quillmesh-tray.png";
}

// The version is written into each file, so a snapshot tells an old install from a new one. The
// toolkit and the helper lie beside the returned stage directory, not in it, because requests name
// them as separate sources.
std::string TrayInstallTest::make_payload(const std::string& version) {
  const std::string root = "payload-" + version + "/stage";
  sandbox.write(root + "/usr/bin/quillmesh-tray", "#!/bin/sh\necho tray " + version + "\n");
  ::chmod(sandbox.path(root + "/usr/bin/quillmesh-tray").c_str(), 0755);
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    sandbox.write(root + "/usr/share/icons/hicolor/" + size + "/apps/quillmesh-tray.png",
                  "png " + std::string(size) + " " + version);
  }
  sandbox.write("payload-" + version + "/toolkit", "#!/bin/sh\necho toolkit " + version + "\n");
  sandbox.write("payload-" + version + "/helper", "#!/bin/sh\necho helper " + version + "\n");
  return sandbox.path(root);
}

TrayInstallRequest TrayInstallTest::native_request(const std::string& version, bool helper) {
  TrayInstallRequest r;
  r.version = version;
  r.arch = "x86_64";
  r.asset = "Quillmesh-Tray-linux-x86_64.deb";
  r.sha256 = std::string(64, '0');
  r.tag = "tray-v" + version;
  r.format = "native";
  r.payload_root = make_payload(version);
  // These names are relative to the install root, while the destination fields below hold full
  // paths. The list and the helper fields must change together.
  r.files = helper ? "quillmesh-tray;quillmesh;quillmesh-uninstall-finalizer" : "quillmesh-tray;quillmesh";
  r.desktop_entry = layout.applications_dir + "/quillmesh-tray.desktop";
  r.executable = layout.install_root + "/quillmesh-tray";
  r.toolkit_source = sandbox.path("payload-" + version + "/toolkit");
  r.toolkit = layout.install_root + "/quillmesh";
  if (helper) {
    r.uninstall_helper_source = sandbox.path("payload-" + version + "/helper");
    r.uninstall_helper = layout.install_root + "/quillmesh-uninstall-finalizer";
  }
  // Paths relative to payload_root; they must match the three sizes that make_payload writes.
  r.icon_sources =
      "usr/share/icons/hicolor/128x128/apps/quillmesh-tray.png;usr/share/icons/hicolor/256x256/apps/"
      "quillmesh-tray.png;usr/share/icons/hicolor/32x32/apps/quillmesh-tray.png";
  r.installed_at = "2026-12-15T00:00:00Z";
  return r;
}

TrayInstallRequest TrayInstallTest::appimage_request(const std::string& version) {
  TrayInstallRequest r;
  r.version = version;
  r.asset = "Quillmesh-Tray-linux-x86_64.AppImage";
  r.format = "appimage";
  r.appimage_source = sandbox.write("appimage-" + version, "AppImage " + version);
  r.files = "Quillmesh-Tray.AppImage";
  r.desktop_entry = layout.applications_dir + "/quillmesh-tray.desktop";
  r.executable = layout.install_root + "/Quillmesh-Tray.AppImage";
  return r;
}

std::set<std::string> TrayInstallTest::directories() const {
  std::set<std::string> out;
  for (const std::string& dir : {sandbox.path("home"), sandbox.path("state")}) {
    if (!fs::is_directory(dir)) continue;
    out.insert(dir);
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      // is_directory follows symbolic links, so the second test is what keeps a link to a
      // directory out of the set.
      if (entry.is_directory() && !entry.is_symlink()) out.insert(entry.path().string());
    }
  }
  return out;
}

void TrayInstallTest::plant_provenance_directory() const {
  const std::string path = layout.tray_state_dir + "/install.provenance";
  // Clears an existing record first, since the write below needs a directory of that name.
  fs::remove_all(path);
  sandbox.write(fs::relative(path, sandbox.root()).string() + "/planted", "not a provenance record");
}

std::map<std::string, std::string> TrayInstallTest::snapshot() const {
  std::map<std::string, std::string> out;
  for (const std::string& dir : {sandbox.path("home"), layout.tray_state_dir}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      // Directories are left out, so a leftover empty folder shows up only in directories(). A
      // link to a directory is skipped as well.
      if (entry.is_directory()) continue;
      struct stat st {};
      ::lstat(entry.path().c_str(), &st);
      // The mode is printed in decimal: a file with mode 0755 gives a value that starts with
      // "493:", followed by its bytes.
      out[entry.path().string()] =
          std::to_string(st.st_mode & 07777) + ":" + sandbox.read(fs::relative(entry.path(), sandbox.root()).string());
    }
  }
  return out;
}

}  // namespace qm::testing
