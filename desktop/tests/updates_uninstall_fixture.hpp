// Pieces shared by the uninstall tests: a stand-in finalizer that records the
// arguments it was started with, and a sandboxed standalone installation of
// the built command-line program that the supervisor's job runner uses.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/install_ownership.hpp"
#include "testing/sandbox.hpp"

namespace qm::tray::updates::testing {

// Writes `quillmesh-uninstall-finalizer` into the sandbox folder `dir`; once
// started it leaves its arguments, one a line, in the file `marker`.
inline void install_finalizer_stand_in(qm::testing::Sandbox& sandbox, const std::string& dir,
                                       const std::string& marker) {
  const std::string finalizer =
      sandbox.write(dir + "/quillmesh-uninstall-finalizer", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + marker +
                                                                ".tmp'\nmv '" + marker + ".tmp' '" + marker + "'\n");
  ::chmod(finalizer.c_str(), 0755);
}

// Installs the built `quillmesh` as a standalone installation under `state`
// (its owner record included), with the machine-wide and tray paths inside the
// sandbox and no connection; returns the installed program's path.
inline std::string install_standalone_cli(qm::testing::Sandbox& sandbox, const std::string& state) {
  namespace fs = std::filesystem;
  for (const char* name : {"CODEX_HOME", "HERMES_HOME", "OPENCODE_CONFIG_DIR", "OPENCLAW_STATE_DIR", "XDG_CONFIG_HOME",
                           "QM_DRY_RUN", "QM_UNINSTALL_OWNER_PID", "QM_DESKTOP_INSTALL_OWNER_PID", "APPIMAGE"}) {
    sandbox.set_env(name, std::nullopt);
  }
  sandbox.set_env("QM_SYSTEM_INSTALLATION_STATE_DIR", sandbox.path("sys"));
  sandbox.set_env("QM_TRAY_OPT_DIR", sandbox.path("opt/quillmesh-tray"));
  sandbox.set_env("QM_TRAY_APPS_DIR", sandbox.path("apps"));
  sandbox.set_env("QM_TRAY_ICONS_DIR", sandbox.path("icons"));
  sandbox.set_env("QM_AUTOUPDATE_UNIT_DIR", sandbox.path("units"));
  sandbox.set_env("QM_LOCAL_BIN", sandbox.home() + "/.local/bin");
  const std::string program = state + "/cli/bin/quillmesh";
  fs::create_directories(fs::path(program).parent_path());
  std::error_code linked;
  fs::create_hard_link(QM_CLI_PROGRAM, program, linked);
  if (linked) fs::copy_file(QM_CLI_PROGRAM, program);
  InstallationRecord record;
  record.owner = InstallOwner::Standalone;
  record.channel = "stable";
  record.version = this_toolkit_build().version;
  record.build_sha = "0123456789abcdef0123456789abcdef01234567";
  record.executable_path = *resolve_fully(program);
  record.install_root = *resolve_fully(state + "/cli");
  EXPECT_TRUE(commit_installation_record(state + "/installation.json", record));
  // The job runner takes the development build while the connection is a loopback one.
  sandbox.write("state/dev-cli.json", R"({"path":")" + program + R"("})");
  sandbox.write("state/manifest.json", R"({"url":"http://127.0.0.1:9/mcp"})");
  return program;
}

}  // namespace qm::tray::updates::testing
