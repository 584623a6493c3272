// The files of one coding tool that the setup layer hands to the client
// configuration planners.
#pragma once

#include <string>

#include "core/clients/client_kind.hpp"

namespace qm {

// One coding tool's files, as the setup layer's client file map lists them.
struct ClientFiles {
  // The configuration file that holds the tool's MCP entry.
  std::string config_path;
  // The file that holds the managed guidance block (for example `AGENTS.md`).
  std::string guidance_path;
  // The directory of the tool's skill files.
  std::string skill_dir;
  // The tool.
  ClientKind kind = ClientKind::ClaudeCode;
};

}  // namespace qm
