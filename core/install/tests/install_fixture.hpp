// A sandboxed machine for the toolkit-installation tests: state, system and
// tray directories, a user bin directory, and stub toolkits that answer
// `version --json`.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/install_ownership.hpp"
#include "testing/sandbox.hpp"

namespace qm::testing {

class InstallMachine : public SandboxTest {
 protected:
  void SetUp() override {
    sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
    sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
    sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
    sandbox.set_env("QM_DEVKIT_BUILD_SHA", std::string(kSha));
    sandbox.set_env("APPIMAGE", std::nullopt);
    sandbox.set_env("SHELL", std::string("/bin/bash"));
    sandbox.set_env("PATH", std::string("/usr/bin:/bin"));
    ::mkdir(sandbox.home().c_str(), 0755);
    running_.emplace(sandbox.path("run/bin/quillmesh"));
    stub(sandbox.path("run/bin/quillmesh"), this_toolkit_build().version, kSha);
  }

  static constexpr const char* kSha = "0123456789abcdef0123456789abcdef01234567";

  // An executable script that reports `version` and `sha`.
  std::string stub(const std::string& path, const std::string& version, const std::string& sha) {
    const std::string rel = path.substr(sandbox.root().size() + 1);
    sandbox.write(
        rel, "#!/bin/sh\nprintf '{\"version\": \"%s\", \"build_sha\": \"%s\"}\\n' '" + version + "' '" + sha + "'\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string standalone_exe() { return sandbox.state_dir() + "/cli/bin/quillmesh"; }
  std::string standalone_root() { return sandbox.state_dir() + "/cli"; }
  std::string tray_root() { return sandbox.path("opt/quillmesh-tray"); }
  std::string link_path() { return sandbox.home() + "/.local/bin/quillmesh"; }
  std::string user_record_path() { return sandbox.state_dir() + "/installation.json"; }
  std::string system_record_path() { return sandbox.path("sys/installation.json"); }

  void make_standalone() { stub(standalone_exe(), this_toolkit_build().version, kSha); }

  // Runs from an AppImage that reports `sha`.
  std::string run_from_appimage(const std::string& sha = kSha) {
    const std::string image = stub(sandbox.path("dl/Quillmesh.AppImage"), this_toolkit_build().version, sha);
    sandbox.set_env("APPIMAGE", image);
    return image;
  }

  InstallationRecord standalone_record() {
    InstallationRecord r;
    r.owner = InstallOwner::Standalone;
    r.channel = "stable";
    r.version = this_toolkit_build().version;
    r.build_sha = kSha;
    r.executable_path = *resolve_fully(standalone_exe());
    r.install_root = *resolve_fully(standalone_root());
    return r;
  }

  // A linux-deb record whose program lives under sys-root/usr.
  InstallationRecord package_record(InstallOwner owner = InstallOwner::LinuxDeb, const std::string& sha = kSha) {
    const std::string exe = stub(sandbox.path("pkg/usr/bin/quillmesh"), this_toolkit_build().version, sha);
    InstallationRecord r;
    r.owner = owner;
    r.channel = "stable";
    r.version = this_toolkit_build().version;
    r.build_sha = kSha;
    r.executable_path = exe;
    r.install_root = sandbox.path("pkg/usr");
    return r;
  }

  InstallationRecord appimage_record() {
    InstallationRecord r;
    r.owner = InstallOwner::LinuxAppimage;
    r.channel = "stable";
    r.version = this_toolkit_build().version;
    r.build_sha = kSha;
    r.executable_path = tray_root() + "/quillmesh";
    r.install_root = tray_root();
    return r;
  }

  void store(const std::string& path, const InstallationRecord& r) {
    ASSERT_TRUE(commit_installation_record(path, r)) << path;
  }

  // True when nobody holds the registration lock of `dir`.
  static bool register_lock_free(const std::string& dir) {
    const int fd = ::open((dir + "/.register.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return true;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  std::optional<ScopedRunningProgram> running_;
};

}  // namespace qm::testing
