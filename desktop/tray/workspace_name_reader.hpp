// The native side's own read of the workspace's name: a tray started at login
// whose window never opens still calls the workspace what the window does.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "desktop/supervisor/process.hpp"

namespace qm::tray {

// The name `workspace list --json` printed in `stdout_text` for the workspace
// `slug`; none when the output is not that document, names no such
// workspace, or gives it an empty name.
[[nodiscard]] std::optional<std::string> listed_workspace_name(std::string_view stdout_text, std::string_view slug);

// Asks the command-line program for the workspace list once per workspace and
// tray run, and keeps the name where the native menu and tooltip look it up.
// A list that fails is asked again at the next `learn` of that workspace.
class WorkspaceNameReader {
 public:
  // `list` runs `workspace list --json`; `names_path` gives the file the names
  // are kept in, empty when the tray has none.
  WorkspaceNameReader(std::function<supervisor::CliJobOutput()> list, std::function<std::string()> names_path);

  // Learns the name of `slug` unless this run has learnt it already; true when
  // a name was kept now. Called from the supervisor worker.
  bool learn(const std::string& slug);

 private:
  std::function<supervisor::CliJobOutput()> m_list;
  std::function<std::string()> m_names_path;
  std::mutex m_mutex;
  std::set<std::string> m_learnt;
};

}  // namespace qm::tray
