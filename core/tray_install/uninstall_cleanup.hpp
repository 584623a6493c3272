// What removing the managed tray must also take away besides the files its
// provenance lists: the URL-scheme defaults that name its desktop entry in
// mimeapps.list, the folders the install made that are now empty, and, when
// the provenance is gone, the installer's own files at their fixed paths.
// `tray uninstall` and the purge of `uninstall` both run these.
#pragma once

#include <string>
#include <vector>

#include "core/tray_install/layout.hpp"

namespace qm {

// The mimeapps.list files a desktop may keep our defaults in:
// "$XDG_CONFIG_HOME/mimeapps.list" (else "$HOME/.config/mimeapps.list") and
// the one in the applications directory; only those that exist.
[[nodiscard]] std::vector<std::string> tray_mimeapps_lists(const ManagedTrayLayout& layout);

// `text` of a mimeapps.list without `entry_name` as a handler of the tray's
// URL schemes: the name is dropped from each scheme line of every section, a
// line left without handlers is dropped, everything else stays byte for byte.
[[nodiscard]] std::string strip_tray_scheme_handlers(std::string_view text, std::string_view entry_name);

// The lists among `tray_mimeapps_lists` that name `entry_name` for one of the
// tray's URL schemes.
[[nodiscard]] std::vector<std::string> mimeapps_lists_naming(const ManagedTrayLayout& layout,
                                                             std::string_view entry_name);

// Rewrites each of those lists without the entry (atomic replace, its mode
// kept); the paths that could not be rewritten are answered. The desktop
// database's "<applications dir>/mimeinfo.cache" is rewritten the same way,
// so that it names no removed entry even where no desktop tool rebuilds it.
[[nodiscard]] std::vector<std::string> remove_tray_scheme_defaults(const ManagedTrayLayout& layout,
                                                                   std::string_view entry_name);

// The folders an install makes that are empty now, deepest first: the
// install root, "<icons>/hicolor/<size>/apps" and "<icons>/hicolor/<size>",
// "<icons>/hicolor" and the icons dir when nothing else is in them, the
// parent of the install root when it is "opt" and empty, and ~/.local/bin
// when `local_bin` names it and it is empty.
[[nodiscard]] std::vector<std::string> empty_tray_dirs(const ManagedTrayLayout& layout, const std::string& local_bin);

// Removes the folders above that are still empty (never following a link).
void remove_empty_tray_dirs(const ManagedTrayLayout& layout, const std::string& local_bin);

// The installer's own files at their fixed paths, for an install whose
// provenance is missing or damaged: regular files named as the installer
// names them under the install root (and the registration lock), the desktop entry when it is the
// installer's (it says "X-Quillmesh-Managed=true"), and the icons.
[[nodiscard]] std::vector<std::string> fixed_path_tray_files(const ManagedTrayLayout& layout);

}  // namespace qm
