// The launch-at-login entry: an XDG autostart desktop entry that starts the
// program with fixed arguments when the user logs in.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace qm::tray::shell {

struct AutostartEntry {
  std::string name;               // file name without ".desktop", for example "quillmesh-tray"
  std::string display_name;       // the entry's Name
  std::string executable;         // absolute path of the program
  std::vector<std::string> args;  // the arguments it starts with
};

// `$XDG_CONFIG_HOME/autostart/<name>.desktop` (XDG_CONFIG_HOME when absolute,
// else `~/.config`); empty when no home directory is known.
[[nodiscard]] std::string autostart_entry_path(const std::string& name);

// The desktop entry text for `entry`, its Exec line quoted as the desktop
// entry format requires.
[[nodiscard]] std::string autostart_entry_text(const AutostartEntry& entry);

// Writes the entry (atomically); an error text on failure.
[[nodiscard]] std::expected<void, std::string> enable_autostart(const AutostartEntry& entry);
// Removes the entry; a missing entry is success.
[[nodiscard]] std::expected<void, std::string> disable_autostart(const std::string& name);
// True when the entry exists as a regular file and is not marked hidden.
[[nodiscard]] std::expected<bool, std::string> autostart_enabled(const std::string& name);

}  // namespace qm::tray::shell
