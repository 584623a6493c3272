// Managed tray roots from the environment, and entry probes.
#include "core/install/tray_dirs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/base/json.hpp"
#include "core/state/state_dir.hpp"

namespace qm {

namespace {

// Resolves each managed tray root separately: a usable override variable wins, otherwise a fixed
// suffix is joined to HOME. The combined lookup stops at the first root that has neither.
std::expected<std::string, std::string> root_from_env(const char* variable, const char* home_relative) {
  // An empty or non-UTF-8 override is passed over without an error, so HOME decides.
  if (const auto value = env_var(variable); value && !value->empty() && json::is_valid_utf8(*value)) {
    return *value;
  }
  const auto home = env_var("HOME");
  if (!home || home->empty()) return std::unexpected(std::string("HOME must be set"));
  return *home + "/" + home_relative;
}

}  // namespace

bool path_entry_exists(const std::string& path) {
  // c_str() ends at the first NUL, so lstat would otherwise probe a shorter, different path.
  if (path.find('\0') != std::string::npos) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool is_executable_file(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  // access follows links, so a dangling link fails here though path_entry_exists accepts it.
  return ::access(path.c_str(), X_OK) == 0;
}

std::expected<std::string, std::string> tray_opt_dir() {
  return root_from_env("QM_TRAY_OPT_DIR", ".local/opt/quillmesh-tray");
}

std::expected<std::string, std::string> tray_apps_dir() {
  return root_from_env("QM_TRAY_APPS_DIR", ".local/share/applications");
}

std::expected<std::string, std::string> tray_icons_dir() {
  return root_from_env("QM_TRAY_ICONS_DIR", ".local/share/icons");
}

std::expected<TrayManagedDirs, std::string> tray_managed_dirs() {
  auto opt = tray_opt_dir();
  // With all three overrides usable, this succeeds even when HOME is unset.
  if (!opt) return std::unexpected(opt.error());
  auto apps = tray_apps_dir();
  if (!apps) return std::unexpected(apps.error());
  auto icons = tray_icons_dir();
  if (!icons) return std::unexpected(icons.error());
  return TrayManagedDirs{std::move(*opt), std::move(*apps), std::move(*icons)};
}

}  // namespace qm
