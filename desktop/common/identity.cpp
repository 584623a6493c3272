/*
 * Composes the release name from version and build, checks names of that same form, and derives
 * the data directory from the environment or a given home.
 */
#include "desktop/common/identity.hpp"

#include "core/base/process/env_vars.hpp"
#include "core/install/toolkit_location.hpp"

namespace qm::tray {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string app_version() { return std::string(kToolkitVersion); }

std::string app_build_sha() { return this_toolkit_build().build_sha; }

std::string release_name() { return "quillmesh-tray@" + app_version() + "+" + app_build_sha(); }

bool is_valid_release_name(std::string_view name) {
  constexpr std::string_view prefix = "quillmesh-tray@";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  // Each pass consumes a number and its separator: "0.5.92+" loses "0.", then "5.", then "92+",
  // leaving only the build identifier in `name`.
  for (int part = 0; part < 3; ++part) {
    std::size_t digits = 0;
    while (digits < name.size() && is_digit(name[digits])) ++digits;
    // Zero digits means an empty part, as in "1..2".
    if (digits < 1 || digits > 4) return false;
    name.remove_prefix(digits);
    const char separator = part < 2 ? '.' : '+';
    if (name.empty() || name.front() != separator) return false;
    name.remove_prefix(1);
  }
  if (name.size() != 40) return false;
  for (const char c : name) {
    if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  }
  return true;
}

std::optional<std::string> application_data_dir(const std::optional<std::string>& home) {
  if (auto data = env_var("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
    return *data + "/" + std::string(kApplicationId);
  }
  // An empty home would otherwise yield "/.local/share/..." at the file system root.
  if (!home || home->empty()) return std::nullopt;
  return *home + "/.local/share/" + std::string(kApplicationId);
}

}  // namespace qm::tray
