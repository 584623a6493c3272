// The tray's own data folders, which only a complete removal takes: one list
// for the window's uninstall, which hands it to the finalizer, and for
// `uninstall --purge` from a terminal, which removes it itself.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qm {

// The application's data, configuration and cache folders, named by its
// identifier (and the logs inside its data folder), then the web engine's
// data and cache folders, named by the program. An XDG variable counts when
// it holds an absolute path, else the folder under `home` is used; without
// either a folder is left out.
[[nodiscard]] std::vector<std::string> tray_application_data_dirs(const std::optional<std::string>& home,
                                                                  const std::optional<std::string>& data_home,
                                                                  const std::optional<std::string>& config_home,
                                                                  const std::optional<std::string>& cache_home);

// The list above for this process's HOME and XDG variables.
[[nodiscard]] std::vector<std::string> tray_application_data_dirs();

// Removes one of those folders with everything in it: a path that is not the
// application's, or a symbolic link in its place, is refused; a missing
// folder is already removed. Links inside are removed, never followed.
[[nodiscard]] std::expected<void, std::string> remove_tray_application_data_dir(const std::string& path);

}  // namespace qm
