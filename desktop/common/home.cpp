/*
 * Picks the home directory by testing two candidates in order and keeps the first that is usable.
 * The choice itself neither prints nor changes the environment; the once-only wrapper does both
 * and caches the outcome.
 */
#include "desktop/common/home.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process_utils.hpp"

namespace qm::tray {

namespace {

std::optional<std::string> trimmed_directory(const std::optional<std::string>& text) {
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  // Text of whitespace alone has no first character to keep and counts as unset, as empty text
  // does.
  const auto first = text->find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text->find_last_not_of(" \t\r\n\f\v");
  // For " /srv/h\n", first is 1 and last is 6, so six characters remain: "/srv/h".
  std::string trimmed = text->substr(first, last - first + 1);
  struct stat info {};
  // stat follows symbolic links, so a link to a directory passes.
  if (::stat(trimmed.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return std::nullopt;
  return trimmed;
}

}  // namespace

UsableHome resolve_usable_home(const std::optional<std::string>& home_variable,
                               const std::optional<std::string>& account_home) {
  if (auto home = trimmed_directory(home_variable)) return UsableHome{std::move(home), "environment", false, false};
  if (auto home = trimmed_directory(account_home)) return UsableHome{std::move(home), "account", true, false};
  return UsableHome{std::nullopt, "unresolved", false, true};
}

const UsableHome& ensure_usable_home() {
  static UsableHome resolved;
  static std::once_flag once;
  // Concurrent first callers wait here, so none sees a half-filled result.
  std::call_once(once, [] {
    resolved = resolve_usable_home(env_var("HOME"), passwd_home_dir());
    if (resolved.repaired) {
      ::setenv("HOME", resolved.home->c_str(), 1);
      std::fputs("[quillmesh-tray] HOME was unusable; repaired it from the account record\n", stderr);
    } else if (resolved.broken) {
      std::fputs("[quillmesh-tray] no home directory resolved; local reads report one environment error\n", stderr);
    }
  });
  return resolved;
}

}  // namespace qm::tray
