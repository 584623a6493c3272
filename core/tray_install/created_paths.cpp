/*
 * Tracks the folders and shared desktop files that a tray install brought into being, so that
 * removal can take back those and leave the rest. Claims travel as one ";"-separated text: merged
 * into the provenance record after an install, or stashed in the install root, and later split
 * again for removal. Both merging and removal pass each path through the same claimable test, so a
 * path outside the layout's reach is neither recorded nor deleted. Removal itself is cautious:
 * folders go only when empty, files only when nothing of value is left in them.
 */
#include "core/tray_install/created_paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/tray_install/provenance.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {
namespace {

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool claim_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// `path` is `root` or lies below it, compared as text: the recorded folders
// are the roots' own ancestors, built from the same text.
bool claim_at_or_under(std::string_view path, std::string_view root) {
  if (root.empty()) return false;
  if (path == root) return true;
  // The character after the root must be a separator, or siblings would match: with root "/a/b",
  // "/a/b/c" passes but "/a/bc" does not. The size test keeps the index in range.
  return path.size() > root.size() && path.starts_with(root) && (root.ends_with('/') || path[root.size()] == '/');
}

std::size_t claim_depth(std::string_view path) {
  return static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
}

// The only entry of `dir` is `name` (a regular file), or `dir` is empty.
bool folder_holds_only(const std::string& dir, std::string_view name) {
  std::error_code ec;
  for (const auto& child : std::filesystem::directory_iterator(dir, ec)) {
    if (child.path().filename().string() != name) return false;
  }
  // A folder that could not be opened sets `ec` and answers false, so the cache in it is kept.
  return !ec;
}

bool claim_is_regular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

std::string user_mimeapps_list_path() {
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME. An empty result means there is no
  // such file to consider, and callers test for it.
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) return join_path(*xdg, "mimeapps.list");
  if (auto home = env_var("HOME"); home && !home->empty()) return join_path(*home, ".config/mimeapps.list");
  return {};
}

std::vector<std::string> tray_desktop_database_paths(const ManagedTrayLayout& layout) {
  std::vector<std::string> paths;
  if (const std::string list = user_mimeapps_list_path(); !list.empty()) {
    // The config folder is listed as well as the file, since an install may have caused both to
    // appear.
    paths.push_back(parent_path(list));
    paths.push_back(list);
  }
  if (!layout.applications_dir.empty()) paths.push_back(join_path(layout.applications_dir, "mimeinfo.cache"));
  if (!layout.icons_dir.empty()) paths.push_back(join_path(layout.icons_dir, "hicolor/icon-theme.cache"));
  return paths;
}

bool is_claimable_created_path(const ManagedTrayLayout& layout, const std::string& path) {
  // All later tests compare text only, so a path that could climb out through ".." is refused
  // before them.
  if (path.empty() || !path.starts_with('/') || path.find("/../") != std::string::npos || path.ends_with("/..")) {
    return false;
  }
  // The home folder and what holds it were there before any install.
  if (auto home = env_var("HOME"); home && !home->empty() && claim_at_or_under(*home, path)) return false;
  for (const std::string* root :
       {&layout.install_root, &layout.applications_dir, &layout.icons_dir, &layout.tray_state_dir}) {
    // Reversed again: a root itself or a folder above it may be claimed, but not what lies inside
    // it. Only the hicolor tree below is accepted downwards.
    if (claim_at_or_under(*root, path)) return true;
  }
  if (!layout.icons_dir.empty() && claim_at_or_under(path, join_path(layout.icons_dir, "hicolor"))) return true;
  const auto database = tray_desktop_database_paths(layout);
  return std::find(database.begin(), database.end(), path) != database.end();
}

std::vector<std::string> missing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (!claim_exists(path)) out.push_back(path);
  }
  return out;
}

// Run over an earlier missing_paths result, this leaves the paths that have appeared in between.
std::vector<std::string> existing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& path : paths) {
    if (claim_exists(path)) out.push_back(path);
  }
  return out;
}

// Earlier claims keep their place and must still exist; added ones follow unchecked for existence,
// without duplicates. If all are claimable, previous "/a;/b" with "/b" gone and added "/c" and
// "/a" gives "/a;/c".
std::string merged_created_list(const ManagedTrayLayout& layout, std::string_view previous,
                                const std::vector<std::string>& added) {
  std::vector<std::string> kept;
  const auto take = [&](const std::string& path) {
    if (!is_claimable_created_path(layout, path) || find_unstorable_list_element("created", path)) return;
    if (std::find(kept.begin(), kept.end(), path) == kept.end()) kept.push_back(path);
  };
  // A claim whose path is gone now was undone by someone else: what stands
  // there later is not ours unless this install makes it again.
  for (const auto& path : split_provenance_list(previous)) {
    if (claim_exists(path)) take(path);
  }
  for (const auto& path : added) take(path);
  std::string out;
  for (const auto& path : kept) out += (out.empty() ? "" : ";") + path;
  return out;
}

bool record_created_tray_paths(const ManagedTrayLayout& layout, const std::vector<std::string>& added) {
  if (added.empty()) return true;
  auto record = read_layout_provenance(layout);
  if (!record) return false;
  const std::string merged = merged_created_list(layout, record->created, added);
  // Skips rewriting the record when the merge changed nothing. False from this function means that
  // the record could not be read or written.
  if (merged == record->created) return true;
  record->created = merged;
  return write_file_atomic(tray_provenance_path(layout), render_tray_provenance(*record),
                           AtomicWriteOptions{.create_parent = false})
      .has_value();
}

bool mimeapps_list_is_empty(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    // Section headers and blank lines count as nothing, so "[Default Applications]" alone is
    // empty; any other line, a "#" comment included, is content.
    if (!line.empty() && !(line.starts_with('[') && line.ends_with(']'))) return false;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return true;
}

void remove_created_tray_paths(const ManagedTrayLayout& layout, std::string_view created) {
  std::vector<std::string> claims;
  for (auto& path : split_provenance_list(created)) {
    // The list comes from stored text, so it is filtered again before anything is deleted.
    if (is_claimable_created_path(layout, path)) claims.push_back(std::move(path));
  }
  // Deepest first, and at one depth the folders before the files, so that a
  // cache is looked at once the folders beside it are gone.
  std::stable_sort(claims.begin(), claims.end(), [](const std::string& a, const std::string& b) {
    // For example, "hicolor/48x48" and "hicolor/icon-theme.cache" share a depth: the folder goes
    // first, the cache is then alone and goes, and "hicolor" follows, empty by then.
    if (claim_depth(a) != claim_depth(b)) return claim_depth(a) > claim_depth(b);
    struct stat sa {};
    struct stat sb {};
    const bool da = ::lstat(a.c_str(), &sa) == 0 && S_ISDIR(sa.st_mode);
    const bool db = ::lstat(b.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
    return da && !db;
  });
  const std::string mimeapps = user_mimeapps_list_path();
  for (const auto& path : claims) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (void)::rmdir(path.c_str());  // only an empty folder goes
      continue;
    }
    // Links and special files stay, as does a regular file whose name matches none of the cases
    // below.
    if (!claim_is_regular(path)) continue;
    const std::string_view name = file_name(path);
    if (path == mimeapps) {
      // Another program's default or a user's line keeps the file.
      if (auto text = read_file(path, std::size_t{1} << 20); text && mimeapps_list_is_empty(*text)) {
        (void)::unlink(path.c_str());
      }
    } else if (name == "mimeinfo.cache" || name == "icon-theme.cache") {
      // An index of nothing once the folder holds nothing else.
      if (folder_holds_only(parent_path(path), name)) (void)::unlink(path.c_str());
    }
  }
}

std::string created_paths_stash_path(const std::string& install_root) {
  return join_path(install_root, ".created-paths");
}

bool stash_created_tray_paths(const ManagedTrayLayout& layout, std::string_view created) {
  const std::string standing = merged_created_list(layout, created, {});
  const std::string stash = created_paths_stash_path(layout.install_root);
  // Nothing left to claim, or no install root to hold the stash, counts as success; the write does
  // not create the folder.
  if (standing.empty() || !claim_exists(layout.install_root)) return true;
  return write_file_atomic(stash, standing + "\n", AtomicWriteOptions{.mode = 0600, .create_parent = false})
      .has_value();
}

// Every failure yields an empty list, the same as having no claims. The trailing newline written
// by the stash is stripped, or it would become part of the last path.
std::string read_stashed_created_tray_paths(const std::string& install_root) {
  const std::string stash = created_paths_stash_path(install_root);
  if (install_root.empty() || !claim_is_regular(stash)) return {};
  auto text = read_file(stash, std::size_t{1} << 20);
  if (!text) return {};
  std::string list = std::move(*text);
  while (!list.empty() && (list.back() == '\n' || list.back() == '\r')) list.pop_back();
  return list;
}

void remove_created_tray_paths_here(std::string_view created) {
  if (created.empty()) return;
  // Without a current layout there is nothing to judge the claims against, so nothing is removed.
  if (auto layout = current_tray_layout()) remove_created_tray_paths(*layout, created);
}

}  // namespace qm
