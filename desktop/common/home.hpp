// The tray's home directory, checked once per process: HOME when it names a
// directory, else the account record's home (which then becomes HOME), else none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::tray {

struct UsableHome {
  std::optional<std::string> home;
  std::string_view source;  // "environment", "account" or "unresolved"
  bool repaired = false;    // HOME was set from the account record
  bool broken = false;      // no home resolved
};

// Resolves the home once per process (printing its repair or failure line to
// standard error) and returns the stored result on every later call.
const UsableHome& ensure_usable_home();

// The resolution itself, without storing it: `home_variable` is HOME as set,
// `account_home` the account record's home.
[[nodiscard]] UsableHome resolve_usable_home(const std::optional<std::string>& home_variable,
                                             const std::optional<std::string>& account_home);

}  // namespace qm::tray
