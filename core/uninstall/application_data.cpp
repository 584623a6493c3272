/*
 * Names the folders where the tray application keeps its data and deletes one of them on request.
 * The list is built purely from the values passed in, without looking at the disk, so it can
 * contain folders that do not exist; the overload without arguments feeds it the environment.
 * Removal takes a single path and checks it again itself, whatever list it came from.
 */
#include "core/uninstall/application_data.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/base/process/env_vars.hpp"
#include "core/uninstall/uninstall_handoff.hpp"

namespace qm {

std::vector<std::string> tray_application_data_dirs(const std::optional<std::string>& home,
                                                    const std::optional<std::string>& data_home,
                                                    const std::optional<std::string>& config_home,
                                                    const std::optional<std::string>& cache_home) {
  const auto base = [&home](const std::optional<std::string>& xdg, const char* fallback) -> std::optional<std::string> {
    if (xdg && !xdg->empty() && xdg->front() == '/') return *xdg;
    if (home && !home->empty() && home->front() == '/') return *home + "/" + fallback;
    return std::nullopt;
  };
  const std::string id(uninstall_handoff::kApplicationIdentifier);
  const auto data = base(data_home, ".local/share");
  const auto config = base(config_home, ".config");
  const auto cache = base(cache_home, ".cache");
  std::vector<std::string> dirs;
  if (data) dirs.push_back(*data + "/" + id);
  if (config) dirs.push_back(*config + "/" + id);
  if (cache) dirs.push_back(*cache + "/" + id);
  // This lies inside the first folder of the list, so removing in order takes it along, and its
  // own turn then finds nothing, which counts as success below.
  if (data) dirs.push_back(*data + "/" + id + "/logs");
  // The web engine keeps its storage under the program's name.
  if (data) dirs.push_back(*data + "/quillmesh-tray");
  if (cache) dirs.push_back(*cache + "/quillmesh-tray");
  return dirs;
}

std::vector<std::string> tray_application_data_dirs() {
  return tray_application_data_dirs(env_var("HOME"), env_var("XDG_DATA_HOME"), env_var("XDG_CONFIG_HOME"),
                                    env_var("XDG_CACHE_HOME"));
}

std::expected<void, std::string> remove_tray_application_data_dir(const std::string& path) {
  // The ownership check comes before anything touches the path, since what follows deletes a whole
  // tree.
  if (auto owned = uninstall_handoff::check_native_data_path(path); !owned) return std::unexpected(owned.error());
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("refused a symlink directory target"));
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // A folder that vanished after the lstat still counts as removed. On another error part of the
  // content may already be gone.
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return {};
}

}  // namespace qm
