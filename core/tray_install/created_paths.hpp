// What a tray install made that was not there before: the folders on the way
// to its roots and the desktop database files that registering its entry
// writes. The install records them in its provenance (`created`), carried
// over by every later install, repair and update, so that the removal takes
// away exactly these once nothing else is in them, and nothing a user or
// another program had before.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/tray_install/layout.hpp"

namespace qm {

// "$XDG_CONFIG_HOME/mimeapps.list" (absolute only), else
// "$HOME/.config/mimeapps.list"; empty when neither resolves.
[[nodiscard]] std::string user_mimeapps_list_path();

// The files the desktop tools write when an entry is registered, and the
// config folder that xdg-mime makes for the first: the user's mimeapps.list
// and its folder, "<apps>/mimeinfo.cache" and "<icons>/hicolor/icon-theme.cache".
[[nodiscard]] std::vector<std::string> tray_desktop_database_paths(const ManagedTrayLayout& layout);

// Whether `path` may stand in a `created` list: a folder on the way to one of
// the managed roots or the tray state folder (or the root itself), a folder
// under "<icons>/hicolor", or one of `tray_desktop_database_paths`.
[[nodiscard]] bool is_claimable_created_path(const ManagedTrayLayout& layout, const std::string& path);

// The entries of `paths` that do not exist (not following a final link).
[[nodiscard]] std::vector<std::string> missing_paths(const std::vector<std::string>& paths);

// The entries of `paths` that exist now (not following a final link).
[[nodiscard]] std::vector<std::string> existing_paths(const std::vector<std::string>& paths);

// The `created` list of a new record: the claims of `previous` that still
// exist, then each of `added`; only claimable paths the record can store,
// each once, ";"-joined.
[[nodiscard]] std::string merged_created_list(const ManagedTrayLayout& layout, std::string_view previous,
                                              const std::vector<std::string>& added);

// Adds `added` to the `created` list of the recorded provenance (rewritten
// atomically when it changes); false when the record could not be rewritten.
bool record_created_tray_paths(const ManagedTrayLayout& layout, const std::vector<std::string>& added);

// Whether a mimeapps.list holds nothing but group headers and blank lines.
[[nodiscard]] bool mimeapps_list_is_empty(std::string_view text);

// Removes what `created` claims, deepest first, each only when nothing else
// is in it: a folder only when empty, mimeapps.list only when it holds no
// entry, the two desktop caches only when their folder holds nothing else.
// Never follows a link; paths that are not claimable are left alone.
void remove_created_tray_paths(const ManagedTrayLayout& layout, std::string_view created);

// The window's uninstall removes the state, and with it the provenance,
// before the finalizer removes the program: the claims still standing are
// left for the finalizer in "<install root>/.created-paths", which goes with
// the program. Answers false when the file could not be written.
[[nodiscard]] std::string created_paths_stash_path(const std::string& install_root);
bool stash_created_tray_paths(const ManagedTrayLayout& layout, std::string_view created);

// The claims left in the install root at `install_root`; empty without them.
[[nodiscard]] std::string read_stashed_created_tray_paths(const std::string& install_root);

// `remove_created_tray_paths` with the managed roots of this process's
// environment; the finalizer runs it once the program and its data are gone.
void remove_created_tray_paths_here(std::string_view created);

}  // namespace qm
