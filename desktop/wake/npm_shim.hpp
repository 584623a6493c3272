// Agent programs reached through npm's command-interpreter shims: the exact
// shim that npm writes for a package's command is turned into a direct start
// of Node.js with the package's script; anything else gives nothing and the
// caller keeps the program as found.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qm::tray::wake {

// The Node.js program and its arguments (the script, then `arguments`).
struct NpmShimLaunch {
  std::string program;
  std::vector<std::string> arguments;
  friend bool operator==(const NpmShimLaunch&, const NpmShimLaunch&) = default;
};

// The launch for `shim_path` (a shim of `claude`, `codex`, `grok`, `hermes`
// or `opencode`), or none when the shim, its script or Node.js does not
// hold. `search_dirs` are the launch environment's PATH entries in order.
[[nodiscard]] std::optional<NpmShimLaunch> resolve_npm_shim_script(const std::string& shim_path,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::vector<std::string>& search_dirs);

// Whether the file's first line (at most 256 bytes with its line feed, UTF-8)
// is exactly `#!node`, `#!/usr/bin/env node` or `#!/usr/bin/env -S node`
// once trimmed.
[[nodiscard]] bool is_node_script(const std::string& path);

// The first regular file `node.exe` in `dirs`, in order.
[[nodiscard]] std::optional<std::string> find_node_executable(const std::vector<std::string>& dirs);

}  // namespace qm::tray::wake
