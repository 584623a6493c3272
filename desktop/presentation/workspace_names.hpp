// The names of the workspaces the tray has watched, as the window's workspace
// list gives them, so that the tray's menu and tooltip call a workspace what
// the window calls it, also in a later session whose window never opened.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::tray {

// The file the names are kept in: "workspace-names.json" in the tray's data
// directory `data_dir`.
[[nodiscard]] std::string workspace_names_path(const std::string& data_dir);

// Remembers `name` for the workspace `slug` in the file at `path`: the name is
// cleaned for display and the file rewritten whole. An error text when the
// slug or the name cannot be kept or the file cannot be written.
[[nodiscard]] std::optional<std::string> remember_workspace_name(const std::string& path, std::string_view slug,
                                                                 std::string_view name);

// The name kept for `slug` in the file at `path`; the slug itself when none
// is kept or the file cannot be read.
[[nodiscard]] std::string workspace_label(const std::string& path, const std::string& slug);

}  // namespace qm::tray
