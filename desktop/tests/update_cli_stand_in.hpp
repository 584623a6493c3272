// A stand-in `quillmesh` for the update tests: a native shim where the tray
// finds a development command-line program (dev-cli.json with a loopback
// manifest), running a shell script the test writes.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "testing/sandbox.hpp"

namespace qm::tray::testing {

// Installs the shim and `script` (the body of a /bin/sh script; $STATE is the
// state directory) into `sandbox`.
inline void install_update_cli_stand_in(qm::testing::Sandbox& sandbox, const std::string& script) {
  std::filesystem::create_directories(sandbox.path("dev"));
  const std::string shim = sandbox.path("dev/quillmesh");
  std::filesystem::copy_file(QM_CLI_SCRIPT_SHIM, shim, std::filesystem::copy_options::overwrite_existing);
  ::chmod(shim.c_str(), 0755);
  sandbox.write("state/dev-cli.json", R"({"path":")" + shim + R"("})");
  sandbox.write("state/manifest.json", R"({"url":"http://127.0.0.1:9/mcp"})");
  sandbox.write("cli.sh", "STATE=\"" + sandbox.state_dir() + "\"\n" + script);
  sandbox.set_env("QM_TEST_CLI_SCRIPT", sandbox.path("cli.sh"));
}

}  // namespace qm::tray::testing
