/*
 * Finds and removes what an uninstalled tray leaves behind: handler entries in text lists, empty
 * folders, and installer files known by their fixed paths. The functions that answer a list change
 * nothing on disk, apart from `remove_tray_scheme_defaults`, which rewrites files and answers its
 * failures. `strip_tray_scheme_handlers` works on text alone; it serves both to detect a list that
 * names the entry, by comparing its result with the input, and to produce the new content. Paths
 * are checked with lstat, so a symbolic link counts as neither a file nor a folder here.
 */
#include "core/tray_install/uninstall_cleanup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/tray_install/desktop_entry.hpp"

namespace qm {
namespace {

constexpr std::string_view kIconSizes[] = {"32x32", "128x128", "256x256", "128x128@2", "256x256@2", "128x128@2x"};

// `out` is written only when the path is a regular file, so callers may read the mode from it only
// after a true result.
bool is_regular_file(const std::string& path, struct stat* out = nullptr) {
  struct stat st {};
  const bool ok = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (ok && out) *out = st;
  return ok;
}

bool is_real_dir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_scheme_key(std::string_view key) {
  const auto types = tray_scheme_handler_mime_types();
  return std::find(types.begin(), types.end(), key) != types.end();
}

// Calls `line_fn` with each line of `text` and its line end.
template <typename Fn>
void each_line(std::string_view text, Fn&& line_fn) {
  // The flag tells whether the line had a newline, so a caller can rebuild the text exactly:
  // "a\nb" gives ("a", true) and ("b", false), while "a\n" gives a single call.
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    line_fn(line, nl != std::string_view::npos);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Carriage returns are cut at the end as well, so the last handler of a line ending in "\r\n"
// still compares equal to the entry name.
std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::vector<std::string> tray_mimeapps_lists(const ManagedTrayLayout& layout) {
  std::vector<std::string> lists;
  std::string config;
  // A relative XDG_CONFIG_HOME is ignored and HOME is used instead; with neither, only the
  // applications directory is looked at.
  if (auto xdg = env_var("XDG_CONFIG_HOME"); xdg && xdg->starts_with('/')) {
    config = *xdg;
  } else if (auto home = env_var("HOME"); home && !home->empty()) {
    config = join_path(*home, ".config");
  }
  for (const std::string& path :
       {config.empty() ? std::string() : join_path(config, "mimeapps.list"),
        layout.applications_dir.empty() ? std::string() : join_path(layout.applications_dir, "mimeapps.list")}) {
    // Both candidates can be the same path, and a list given twice would be rewritten and reported
    // twice.
    if (!path.empty() && is_regular_file(path) && std::find(lists.begin(), lists.end(), path) == lists.end()) {
      lists.push_back(path);
    }
  }
  return lists;
}

std::string strip_tray_scheme_handlers(std::string_view text, std::string_view entry_name) {
  std::string out;
  out.reserve(text.size());
  each_line(text, [&](std::string_view line, bool has_end) {
    const auto eq = line.find('=');
    const std::string key = eq == std::string_view::npos ? std::string() : trimmed(line.substr(0, eq));
    // Section headers and comments are copied unchanged, and so is a scheme line that lacks the
    // entry, since it falls through to the plain copy. With entry "t.desktop", "key=a.desktop;
    // t.desktop" becomes "key=a.desktop;", and "key=t.desktop;" disappears together with its
    // newline.
    if (!line.starts_with('[') && !line.starts_with('#') && is_scheme_key(key)) {
      std::string kept;
      std::string_view rest = line.substr(eq + 1);
      bool dropped = false;
      while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string item = trimmed(rest.substr(0, semi));
        if (item == entry_name) {
          dropped = true;
        } else if (!item.empty()) {
          kept += item + ";";
        }
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      if (dropped) {
        if (!kept.empty()) out += key + "=" + kept + (has_end ? "\n" : "");
        return;
      }
    }
    out += line;
    if (has_end) out += '\n';
  });
  return out;
}

std::vector<std::string> mimeapps_lists_naming(const ManagedTrayLayout& layout, std::string_view entry_name) {
  std::vector<std::string> found;
  for (const auto& path : tray_mimeapps_lists(layout)) {
    auto text = read_file(path, std::size_t{1} << 20);
    // Stripping changes the text exactly when a handler was dropped, so inequality is the test. A
    // list that cannot be read is not named.
    if (text && strip_tray_scheme_handlers(*text, entry_name) != *text) found.push_back(path);
  }
  return found;
}

std::vector<std::string> remove_tray_scheme_defaults(const ManagedTrayLayout& layout, std::string_view entry_name) {
  std::vector<std::string> failed;
  for (const auto& path : mimeapps_lists_naming(layout, entry_name)) {
    struct stat st {};
    // The text is read again here, so the rewrite starts from the present content and not from
    // what the search saw. A list that has since become unreadable or is no longer a regular file
    // is reported as failed.
    auto text = read_file(path, std::size_t{1} << 20);
    if (!text || !is_regular_file(path, &st)) {
      failed.push_back(path);
      continue;
    }
    AtomicWriteOptions options;
    options.mode = st.st_mode & 07777;
    if (!write_file_atomic(path, strip_tray_scheme_handlers(*text, entry_name), options)) failed.push_back(path);
  }
  if (!layout.applications_dir.empty()) {
    const std::string cache = join_path(layout.applications_dir, "mimeinfo.cache");
    struct stat st {};
    auto text = read_file(cache, std::size_t{1} << 20);
    // Unlike the lists above, a cache that is missing or unreadable is passed over without being
    // reported; only a failed write is.
    if (text && is_regular_file(cache, &st)) {
      const std::string stripped = strip_tray_scheme_handlers(*text, entry_name);
      AtomicWriteOptions options;
      options.mode = st.st_mode & 07777;
      if (stripped != *text && !write_file_atomic(cache, stripped, options)) failed.push_back(cache);
    }
  }
  return failed;
}

std::vector<std::string> empty_tray_dirs(const ManagedTrayLayout& layout, const std::string& local_bin) {
  std::vector<std::string> dirs;
  // Deepest first, so that removing in this order empties each parent.
  if (!layout.icons_dir.empty()) {
    const std::string hicolor = join_path(layout.icons_dir, "hicolor");
    for (const auto size : kIconSizes) {
      const std::string size_dir = join_path(hicolor, std::string(size));
      dirs.push_back(join_path(size_dir, "apps"));
      dirs.push_back(size_dir);
    }
  }
  if (!layout.install_root.empty()) {
    dirs.push_back(layout.install_root);
    const std::string opt = parent_path(layout.install_root);
    // The parent is shared ground, so it is considered only under the name "opt": for
    // "/home/u/opt/x" that is "/home/u/opt", for "/srv/x" nothing is added.
    if (file_name(opt) == "opt") dirs.push_back(opt);
  }
  if (!local_bin.empty()) dirs.push_back(local_bin);
  std::vector<std::string> empty;
  for (const auto& dir : dirs) {
    if (!is_real_dir(dir)) continue;
    // Empty once the deeper ones listed before it are gone.
    bool only_listed = true;
    std::error_code ec;
    for (const auto& child : std::filesystem::directory_iterator(dir, ec)) {
      const std::string path = child.path().string();
      // Nothing is deleted yet, so a folder counts as empty when each child is already in `empty`:
      // if "32x32" holds just an empty "apps", both are listed, "apps" first. The match is by
      // exact string, so the paths in `dirs` must be spelled as the iterator spells them, without
      // a trailing slash.
      if (std::find(empty.begin(), empty.end(), path) == empty.end()) {
        only_listed = false;
        break;
      }
    }
    if (!ec && only_listed) empty.push_back(dir);
  }
  return empty;
}

void remove_empty_tray_dirs(const ManagedTrayLayout& layout, const std::string& local_bin) {
  // rmdir refuses a folder that is not empty, so a file created since the listing keeps its
  // folder. Failures are ignored, and the parents of such a folder then stay too.
  for (const auto& dir : empty_tray_dirs(layout, local_bin)) (void)::rmdir(dir.c_str());
}

std::vector<std::string> fixed_path_tray_files(const ManagedTrayLayout& layout) {
  std::vector<std::string> files;
  for (const auto name : {kTrayExecutableName, kTrayAppImageName, kTrayToolkitName, kTrayUninstallHelperName}) {
    const std::string path = join_path(layout.install_root, std::string(name));
    if (is_regular_file(path)) files.push_back(path);
  }
  // The toolkit registration's lock file, and the claims a window uninstall
  // left for the finalizer.
  for (const char* name : {".register.lock", ".created-paths"}) {
    if (const std::string file = join_path(layout.install_root, name); is_regular_file(file)) files.push_back(file);
  }
  const std::string entry = join_path(layout.applications_dir, std::string(kTrayDesktopEntryName));
  if (is_regular_file(entry)) {
    // The other files are recognised by name and place alone; the desktop entry must also carry
    // the marker, so an entry of the same name written by someone else is not listed.
    if (auto text = read_file(entry, std::size_t{1} << 20);
        text && text->find("X-Quillmesh-Managed=true") != std::string::npos) {
      files.push_back(entry);
    }
  }
  for (const auto size : kIconSizes) {
    const std::string icon =
        join_path(layout.icons_dir, "hicolor/" + std::string(size) + "/apps/" + std::string(kTrayIconFileName));
    if (is_regular_file(icon)) files.push_back(icon);
  }
  return files;
}

}  // namespace qm
