// Path rules of the managed tray install. Paths are texts: prefixes and
// equality are byte comparisons, joining puts one "/" between two texts.
#include "core/tray_install/layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>

#include <fmt/format.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/install/tray_dirs.hpp"

namespace qm {

namespace {

// Decides by text comparison and file system lookups which paths belong to the managed tray
// install, and puts single files in place there. Most path checks end in `is_path_under_root`,
// which pairs a text test with a walk of the path on disk; the icon and file name tests look at
// the text alone. `tray_provenance_matches_layout` combines both kinds to judge a whole install
// record. Before a write, `check_managed_target` answers whether the target is free or owned,
// while `install_managed_file` tests only the location. No state is kept between calls, so each
// answer reflects the disk at that moment.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// `c_str()` ends at the first NUL, so a system call would look at a shorter path than the one the
// text comparisons saw.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

// Whether an entry exists at `path` and is something other than a regular
// file (symbolic links followed).
bool is_existing_non_regular(const std::string& path) {
  struct stat st {};
  // A missing entry or a dangling link makes `stat` fail and gives false, so a recorded file that
  // is gone from disk does not count as a mismatch.
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0) return false;
  return !S_ISREG(st.st_mode);
}

// Whether a "/"-separated component of `path` is "." or "..".
bool has_dot_component(std::string_view path) {
  std::size_t start = 0;
  // With `<=`, the empty component after a trailing "/" is visited too. "/a/.." yields "", "a" and
  // "..", and the last one returns true.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (component == "." || component == "..") return true;
    start = end + 1;
  }
  return false;
}

// Passing the root twice makes every existing component, the last included, have to be a real
// directory. Components that do not exist yet pass.
bool is_safe_root(const std::string& root) { return is_path_under_root(root, root); }

std::string first_component(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  return std::string(slash == std::string_view::npos ? rest : rest.substr(0, slash));
}

}  // namespace

std::string tray_provenance_path(const ManagedTrayLayout& layout) {
  return layout.tray_state_dir + "/install.provenance";
}

std::string tray_unrecovered_paths_path(const ManagedTrayLayout& layout) {
  return layout.tray_state_dir + "/unrecovered.paths";
}

// Text rules come first, then a walk over the path on disk. Missing components are accepted, so a
// path that is still to be created can pass.
bool is_path_under_root(const std::string& path, const std::string& root) {
  if (path.empty() || root.empty() || path[0] != '/' || root[0] != '/') return false;
  if (has_nul(path) || has_nul(root)) return false;
  const bool is_root = path == root;
  // The added "/" keeps "/opt/appdata" from counting as below "/opt/app". A root is expected
  // without a trailing slash, since "/opt/app/" would demand "/opt/app//".
  if (!is_root && !starts_with(path, root + "/")) return false;
  // A "." or ".." component would let a path that starts with the root
  // leave it once resolved.
  if (has_dot_component(path) || has_dot_component(root)) return false;

  // Every growing prefix from "/" down, empty components included.
  std::string prefix;
  // Starting past the leading "/" makes "/opt/app/x" yield the prefixes "/opt", "/opt/app" and
  // "/opt/app/x".
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    const bool last = end == std::string::npos;
    if (last) end = path.size();
    prefix = path.substr(0, end);
    if (prefix.empty()) prefix = "/";
    struct stat st {};
    // `lstat` reports a link itself rather than its target; `stat` here would hide the links this
    // walk has to refuse.
    if (::lstat(prefix.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return false;
      // Only the final component of a path below the root may be something other than a directory.
      // For the root itself even that one must be a directory.
      if (!S_ISDIR(st.st_mode) && !(last && !is_root)) return false;
    }
    if (last) break;
    start = end + 1;
  }
  if (is_root) return true;
  struct stat st {};
  // Below the root the path stands for a file: a missing entry is fine, but an existing directory
  // is refused.
  if (::stat(path.c_str(), &st) != 0) return true;
  return !S_ISDIR(st.st_mode);
}

bool path_under_managed_roots(const ManagedTrayLayout& layout, const std::string& path) {
  for (const std::string* root : {&layout.install_root, &layout.applications_dir, &layout.icons_dir}) {
    // A failed walk is final: the path is not tried against a later root, even one nested inside
    // this root.
    if (starts_with(path, *root + "/")) return is_path_under_root(path, *root);
  }
  return false;
}

bool is_managed_destination(const ManagedTrayLayout& layout, const std::string& path) {
  if (path_under_managed_roots(layout, path)) return true;
  // Cleanup paths count by exact text alone; the disk is not consulted for them.
  for (const std::string& cleanup : layout.cleanup_paths) {
    if (cleanup == path) return true;
  }
  return false;
}

bool is_supported_icon_size(std::string_view size) {
  static constexpr std::array<std::string_view, 6> kSizes{"32x32",     "128x128",   "256x256",
                                                          "128x128@2", "256x256@2", "128x128@2x"};
  for (const auto s : kSizes) {
    if (s == size) return true;
  }
  return false;
}

bool is_managed_icon_path(const ManagedTrayLayout& layout, const std::string& path) {
  const std::string prefix = layout.icons_dir + "/hicolor/";
  if (!starts_with(path, prefix) || has_dot_component(path)) return false;
  // For "<icons dir>/hicolor/32x32/apps/quillmesh-tray.png" the rest is
  // "32x32/apps/quillmesh-tray.png", whose first component is the size to check.
  const std::string_view rest = std::string_view(path).substr(prefix.size());
  constexpr std::string_view kSuffix = "/apps/quillmesh-tray.png";
  if (rest.size() < kSuffix.size() || !ends_with(rest, kSuffix)) return false;
  return is_supported_icon_size(first_component(rest));
}

// Compares text only, so true says nothing about whether the file exists or what leads to it.
bool is_managed_tray_path(const ManagedTrayLayout& layout, const std::string& path) {
  const std::string& root = layout.install_root;
  for (const std::string& candidate :
       {root + "/" + std::string(kTrayExecutableName), root + "/" + std::string(kTrayToolkitName),
        root + "/" + std::string(kTrayUninstallHelperName), root + "/" + std::string(kTrayAppImageName),
        layout.applications_dir + "/" + std::string(kTrayDesktopEntryName)}) {
    if (path == candidate) return true;
  }
  return is_managed_icon_path(layout, path);
}

// Only the size directory survives from the payload path:
// "usr/share/icons/hicolor/128x128/apps/a.png" becomes "<icons
// dir>/hicolor/128x128/apps/quillmesh-tray.png". The size is not validated here;
// `is_managed_icon_path` does that.
std::string user_local_icon_destination(const ManagedTrayLayout& layout, std::string_view payload_icon) {
  constexpr std::string_view kPrefix = "usr/share/icons/hicolor/";
  std::string_view rest = payload_icon;
  if (rest.size() >= kPrefix.size() && starts_with(rest, kPrefix)) rest.remove_prefix(kPrefix.size());
  return fmt::format("{}/hicolor/{}/apps/{}", layout.icons_dir, first_component(rest), kTrayIconFileName);
}

std::optional<TrayProvenance> read_layout_provenance(const ManagedTrayLayout& layout) {
  const std::string path = tray_provenance_path(layout);
  struct stat st {};
  // The type is checked before reading, so a directory or a pipe at this path is never opened as a
  // record.
  if (has_nul(path) || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  auto text = read_file(path);
  if (!text || !json::is_valid_utf8(*text)) return std::nullopt;
  return parse_tray_provenance(*text);
}

// Each recorded value is compared with what the layout itself would produce, and the first
// difference returns false. Files missing from disk are tolerated; entries of the wrong kind are
// not.
bool tray_provenance_matches_layout(const ManagedTrayLayout& layout, const std::string& format, const std::string& root,
                                    const std::string& files, const std::string& desktop_entry,
                                    const std::string& icons, const std::string& executable) {
  const std::string& install_root = layout.install_root;
  // The roots.
  if (root != install_root || !is_safe_root(install_root) || !is_safe_root(layout.applications_dir)) return false;
  // The icons directory matters only when icons are recorded, so an AppImage record without icons
  // passes whatever that directory looks like.
  if (!icons.empty() && !is_safe_root(layout.icons_dir)) return false;
  // The format and its executable.
  const bool native = format == "native";
  // "linux" follows the same rules as "appimage": the AppImage file name, no uninstall helper and
  // no fixed icon count.
  if (!native && format != "appimage" && format != "linux") return false;
  const std::string executable_name(native ? kTrayExecutableName : kTrayAppImageName);
  if (executable != install_root + "/" + executable_name) return false;
  // The files under the install root.
  std::vector<std::string> seen;
  bool has_executable = false;
  // Entries are bare names, unlike `executable`, which is a full path. A native list of
  // "quillmesh-tray" and "quillmesh" passes; naming either twice, or leaving out "quillmesh-tray",
  // fails.
  for (const std::string& entry : split_provenance_list(files)) {
    const bool allowed =
        entry == executable_name || entry == kTrayToolkitName || (native && entry == kTrayUninstallHelperName);
    if (!allowed) return false;
    for (const auto& earlier : seen) {
      if (earlier == entry) return false;
    }
    seen.push_back(entry);
    if (entry == executable_name) has_executable = true;
    const std::string full = install_root + "/" + entry;
    // The walk refuses a link even when it leads to a regular file; the second test refuses what
    // exists but is not a regular file.
    if (!is_path_under_root(full, install_root) || is_existing_non_regular(full)) return false;
  }
  if (!has_executable) return false;
  // The desktop entry.
  const std::string expected_entry = layout.applications_dir + "/" + std::string(kTrayDesktopEntryName);
  if (!desktop_entry.empty()) {
    if (desktop_entry != expected_entry || !is_path_under_root(desktop_entry, layout.applications_dir) ||
        is_existing_non_regular(desktop_entry)) {
      return false;
    }
  }
  // The icons: a native install records its payload's three; an AppImage
  // install records those its image carries, which may be none. Either way
  // each is a distinct managed icon path (one per supported size).
  const std::vector<std::string> icon_list = split_provenance_list(icons);
  if (native && icon_list.size() != 3) return false;
  for (std::size_t i = 0; i < icon_list.size(); ++i) {
    const std::string& icon = icon_list[i];
    if (!is_managed_icon_path(layout, icon) || !is_path_under_root(icon, layout.icons_dir)) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (icon_list[j] == icon) return false;
    }
    if (is_existing_non_regular(icon)) return false;
  }
  // A wrong non-empty entry has already returned false, so this refuses just the native record
  // whose desktop entry is empty.
  return !native || desktop_entry == expected_entry;
}

bool installed_provenance_matches_layout(const ManagedTrayLayout& layout) {
  const auto record = read_layout_provenance(layout);
  if (!record) return false;
  return tray_provenance_matches_layout(layout, tray_provenance_format(*record), record->root, record->files,
                                        record->desktop_entry, record->icons, tray_provenance_executable(*record));
}

std::optional<std::string> check_managed_target(const ManagedTrayLayout& layout, const std::string& path,
                                                const std::vector<std::string>& owned) {
  // Runs before the ownership test, so even an owned path is refused once a directory above it has
  // become a link. Cleanup paths get no exception here, unlike in `install_managed_file`.
  if (!path_under_managed_roots(layout, path)) {
    return fmt::format("managed tray target has an unsafe ancestor: {} — refusing to overwrite it.", path);
  }
  if (!path_entry_exists(path)) return std::nullopt;
  for (const auto& o : owned) {
    if (o == path) return std::nullopt;
  }
  return fmt::format("managed tray target already exists outside provenance: {} — refusing to overwrite it.", path);
}

bool install_managed_file(const ManagedTrayLayout& layout, const std::string& source, const std::string& destination,
                          bool executable) {
  // The provenance record is admitted by its exact path because the state directory need not lie
  // below a managed root. Whether the destination already exists is not asked here; that is the
  // job of `check_managed_target`.
  if (destination != tray_provenance_path(layout) && !is_managed_destination(layout, destination)) return false;
  if (has_nul(source) || has_nul(destination)) return false;
  if (parent_path(destination).empty()) return false;
  // The cap is the limit for the whole payload, 384 << 20 = 402653184 bytes, not the smaller one
  // per file.
  const auto bytes = read_file(source, static_cast<std::size_t>(kTrayPayloadLimits.total_bytes));
  if (!bytes) return false;
  AtomicWriteOptions options;
  options.mode = executable ? 0755 : 0644;
  // The parent directory must exist before the call, as the writer is told not to create it.
  options.create_parent = false;
  return write_file_atomic(destination, *bytes, options).has_value();
}

}  // namespace qm
