/*
 * Finds desktop launchers that start a tray outside the managed install, and decides which files a
 * repair may remove. The search walks the launcher directories, takes the program from the first
 * Exec line of each entry, resolves it and reports those that are neither the managed nor the
 * natively packaged tray. The removal checks go from place to identity: a path must lie where tray
 * files are put, and a desktop entry in a user directory must also be shown to belong to the tray.
 * Nothing is deleted here; these functions only answer questions.
 */
#include "core/tray_install/launchers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {
namespace {

// A name from this list is not enough by itself: the entry must also mention the tray and start a
// tray program.
constexpr std::string_view kLegacyLaunchers[] = {"quillmesh-tray-webkit.desktop", "quillmesh-tray-sandbox.desktop",
                                                 "quillmesh-tray-host-webkit.desktop", "Quillmesh-Tray.desktop"};
constexpr std::string_view kWrappers[] = {
    "quillmesh-tray",        "quillmesh-tray-wrapper", "quillmesh-tray-host-webkit",
    "quillmesh-tray-webkit", "quillmesh-tray-sandbox", "Quillmesh-Tray"};
// The closing dot is part of each prefix, so "qm-tray-notes" matches none of them.
constexpr std::string_view kTempPrefixes[] = {"qm-tray.", "qm-tray-gh.", "qm-tray-version.", "qm-tray-status.",
                                              "qm-tray-repair."};

// Only these two spellings count; the comparison is case-sensitive, unlike the one in
// launcher_mentions_tray.
bool has_tray_marker(std::string_view text) {
  return text.find("quillmesh-tray") != std::string_view::npos || text.find("Quillmesh-Tray") != std::string_view::npos;
}

std::optional<std::string> home_text() { return non_empty_utf8_var("HOME"); }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Touches A to Z only, so the bytes of multi-byte UTF-8 characters pass unchanged and the
    // locale plays no part.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string first_exec_line(const std::string& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Without a further line feed nl is npos and substr takes the rest, so a last line without an
    // ending is still examined.
    std::string_view line = rest.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The key must start the line and touch the equals sign: "Exec=tray %U" gives "tray %U", while
    // "TryExec=tray" is passed over. The first match ends the search, even with an empty value.
    if (line.starts_with("Exec=")) return std::string(line.substr(5));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

bool carries_managed_marker(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string lower = ascii_lower(line);
    // The whole line has to match once lowered: "X-Quillmesh-Managed=True" passes, but a space
    // around the equals sign or text after the value does not.
    if (lower == "x-quillmesh-managed=true" || lower == "x-quillmesh-managed=1") return true;
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return false;
}

std::string canonical_or(const std::string& path) {
  auto resolved = resolve_fully(path);
  return resolved ? *resolved : path;
}

// File names come from directories others may write to, so control characters are replaced before
// they reach a terminal. A line feed becomes a space, which keeps each finding on one line; an
// escape byte (27) becomes "?".
std::string report_text(std::string_view text) {
  std::string out;
  for (const char c : lossy_utf8(text)) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out.push_back(' ');
    } else if (u < 32 || u == 127) {
      out.push_back('?');
    } else {
      out.push_back(c);
    }
  }
  // C1 controls (U+0080 to U+009F) are two bytes in UTF-8: 0xC2 0x80..0x9F.
  std::string cleaned;
  for (std::size_t i = 0; i < out.size(); ++i) {
    // lossy_utf8 leaves valid UTF-8, where 0xC2 occurs only as a lead byte. The pair C2 9B turns
    // into one "?", while C2 A0, a no-break space, is kept.
    if (static_cast<unsigned char>(out[i]) == 0xC2 && i + 1 < out.size() &&
        static_cast<unsigned char>(out[i + 1]) >= 0x80 && static_cast<unsigned char>(out[i + 1]) <= 0x9F) {
      cleaned.push_back('?');
      ++i;
    } else {
      cleaned.push_back(out[i]);
    }
  }
  return cleaned;
}

}  // namespace

std::expected<std::string, std::string> tray_autostart_dir() {
  if (auto dir = non_empty_utf8_var("QM_TRAY_AUTOSTART_DIR")) return *dir;
  auto home = home_text();
  if (!home) return std::unexpected(std::string("HOME must be set"));
  return join_path(*home, ".config/autostart");
}

std::expected<std::vector<std::string>, std::string> tray_launcher_dirs() {
  std::vector<std::string> dirs;
  // The variable replaces the default directories rather than adding to them, even when it is
  // empty, and HOME is then not needed. A value that is not UTF-8 is treated as unset.
  if (auto set = env_var("QM_TRAY_LAUNCHER_DIRS"); set && json::is_valid_utf8(*set)) {
    for (auto& entry : split_path_variable(*set, false)) dirs.push_back(std::move(entry));
    return dirs;
  }
  auto home = home_text();
  if (!home) return std::unexpected(std::string("HOME must be set"));
  dirs = {join_path(*home, ".local/share/applications"), join_path(*home, ".config/autostart"), "/etc/xdg/autostart",
          "/usr/share/applications"};
  std::string data = non_empty_utf8_var("XDG_DATA_DIRS").value_or("/usr/local/share:/usr/share");
  // Trailing slashes are cut so that the duplicate check compares like with like. With the default
  // value, "/usr/local/share/applications" is added and "/usr/share/applications" is skipped,
  // being in the list already.
  for (std::string entry : split_path_variable(data, false)) {
    while (entry.size() > 1 && entry.ends_with('/')) entry.pop_back();
    const std::string dir = entry + "/applications";
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  }
  return dirs;
}

// Takes the program out of an Exec value, looking through a leading env. In "env -u FOO BAR=1
// /opt/qm/tray --hidden" it skips env, then -u with FOO, then the assignment, and returns
// "/opt/qm/tray". A value that is blank, or holds nothing but env and its settings, gives an empty
// string.
std::string launcher_exec_program(std::string_view exec) {
  bool env_seen = false;
  std::size_t i = 0;
  while (true) {
    while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
    if (i >= exec.size()) return {};
    // A quoted program may contain spaces, and a backslash keeps the next character as it is:
    // "\"/opt/My App/tray\" %U" gives "/opt/My App/tray".
    if (exec[i] == '"') {
      std::string program;
      for (++i; i < exec.size() && exec[i] != '"'; ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        program.push_back(exec[i]);
      }
      return program;
    }
    const std::size_t start = i;
    while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') ++i;
    const std::string_view word = exec.substr(start, i - start);
    const bool is_env = word == "env" || word == "/bin/env" || word == "/usr/bin/env";
    if (!env_seen) {
      if (!is_env) return std::string(word);
      env_seen = true;
      continue;
    }
    // This option takes the next word as its value, which would otherwise be returned as the
    // program.
    if (word == "-u") {
      while (i < exec.size() && (exec[i] == ' ' || exec[i] == '\t')) ++i;
      while (i < exec.size() && exec[i] != ' ' && exec[i] != '\t') ++i;
      continue;
    }
    if (word.starts_with('-') || word.find('=') != std::string_view::npos || is_env) continue;
    return std::string(word);
  }
}

std::string resolve_launcher_program(const std::string& program) {
  std::string path = program;
  // A name that is not absolute is looked up on PATH, as env or a shell would do.
  if (!program.starts_with('/')) {
    if (auto found = find_program_on_path(program)) path = *found;
  }
  struct stat st {};
  // A program that does not exist is returned unresolved, so that a launcher pointing at a deleted
  // tray can still be recognised by its name.
  if (::stat(path.c_str(), &st) == 0) return canonical_or(path);
  return path;
}

// The words are broad, so a match is weak evidence by itself; the callers combine it with a known
// file name.
bool launcher_mentions_tray(const std::string& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return false;
  const std::string lower = ascii_lower(*text);
  return lower.find("quillmesh") != std::string::npos || lower.find("webkit") != std::string::npos ||
         lower.find("sandbox") != std::string::npos;
}

bool is_local_bin_tray_wrapper(const std::string& path) {
  auto home = home_text();
  if (!home) return false;
  const std::string bin = join_path(*home, ".local/bin");
  // Compares complete paths as text, so another spelling of the same file, such as one with "..",
  // does not match.
  return std::any_of(std::begin(kWrappers), std::end(kWrappers),
                     [&](std::string_view name) { return path == join_path(bin, name); });
}

// Judges by location, and the first area that matches decides: managed directories, then autostart
// entries, then known wrappers, then leftovers in the temporary directory. A path outside all of
// these is refused.
bool repair_may_remove_path(const ManagedTrayLayout& layout, const std::string& path) {
  for (const std::string* root : {&layout.install_root, &layout.applications_dir, &layout.icons_dir}) {
    // The added slash keeps "/opt/qm-old" from counting as inside "/opt/qm". The managed check
    // then gives the final answer, and no later rule can admit a path it refused.
    if (path.starts_with(*root + "/")) return path_under_managed_roots(layout, path);
  }
  if (auto autostart = tray_autostart_dir();
      autostart && path.starts_with(*autostart + "/") && path.ends_with(".desktop")) {
    return is_path_under_root(*autostart, *autostart) && is_regular_file_no_follow(path);
  }
  if (is_local_bin_tray_wrapper(path)) return is_regular_file_no_follow(path);
  std::string temp =
      non_empty_utf8_var("QM_TRAY_REPAIR_TMP_DIR").value_or(non_empty_utf8_var("TMPDIR").value_or("/tmp"));
  while (temp.size() > 1 && temp.ends_with('/')) temp.pop_back();
  const auto slash = path.rfind('/');
  // Only direct children qualify: "/tmp/qm-tray.Ab12Cd" passes this test, but
  // "/tmp/qm-tray.Ab12Cd/x" has a different parent and is refused.
  if (slash == std::string::npos || path.substr(0, slash) != temp) return false;
  const std::string_view name = std::string_view(path).substr(slash + 1);
  const bool prefixed = std::any_of(std::begin(kTempPrefixes), std::end(kTempPrefixes),
                                    [&](std::string_view p) { return name.starts_with(p); });
  struct stat st {};
  // lstat accepts an entry of any type, including a link whose target is gone.
  return prefixed && ::lstat(path.c_str(), &st) == 0;
}

bool is_tray_launcher_entry(const ManagedTrayLayout& layout, const std::string& path, const std::string& program,
                            const std::string& resolved) {
  // A symlink is refused before any other evidence, even when it stands at the recorded path.
  if (!is_regular_file_no_follow(path)) return false;
  const auto provenance = read_layout_provenance(layout);
  // The path recorded at install time settles it, wherever the entry lies and whatever it starts;
  // the weaker evidence below also needs one of the two user directories.
  if (provenance && !provenance->desktop_entry.empty() && path == provenance->desktop_entry) return true;
  auto home = home_text();
  auto autostart = tray_autostart_dir();
  const bool placed =
      path.ends_with(".desktop") && ((home && path.starts_with(join_path(*home, ".local/share/applications") + "/")) ||
                                     (autostart && path.starts_with(*autostart + "/")));
  if (!placed) return false;
  const std::string executable = provenance ? tray_provenance_executable(*provenance) : std::string();
  const std::string_view name = file_name(path);
  // Both forms are compared because the entry may name the recorded executable directly or reach
  // it through a link or PATH. Without provenance the executable is empty and this rule is off, so
  // an empty program cannot match it.
  if (name == "quillmesh-tray.desktop" && !executable.empty() && (program == executable || resolved == executable)) {
    return true;
  }
  if (auto text = read_file(path, 1 << 20);
      text && carries_managed_marker(*text) && (has_tray_marker(program) || has_tray_marker(resolved))) {
    return true;
  }
  const bool legacy = std::any_of(std::begin(kLegacyLaunchers), std::end(kLegacyLaunchers),
                                  [&](std::string_view n) { return n == name; });
  return legacy && launcher_mentions_tray(path) && has_tray_marker(program);
}

bool is_repairable_tray_launcher(const ManagedTrayLayout& layout, const std::string& path) {
  if (is_local_bin_tray_wrapper(path) && is_regular_file_no_follow(path) && launcher_mentions_tray(path)) return true;
  if (!repair_may_remove_path(layout, path)) return false;
  auto home = home_text();
  auto autostart = tray_autostart_dir();
  const bool entry =
      path.ends_with(".desktop") && ((autostart && path.starts_with(*autostart + "/")) ||
                                     (home && path.starts_with(join_path(*home, ".local/share/applications") + "/")));
  // Location is not enough for an entry in these directories, as other applications keep their
  // launchers there too; its program must tie it to the tray.
  if (entry) {
    const std::string program = launcher_exec_program(first_exec_line(path));
    return is_tray_launcher_entry(layout, path, program, resolve_launcher_program(program));
  }
  return true;
}

// The managed executable is compared as text with resolved paths, so callers should pass it with
// its links resolved; an empty one excludes nothing. An empty result means no stray launcher was
// found, while an error means that the directories could not be determined.
std::expected<std::vector<std::string>, std::string> find_unmanaged_tray_launchers(
    const std::string& managed_executable) {
  auto dirs = tray_launcher_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  std::string native;
  // A tray from a deb or rpm package is legitimate as well and must not be reported. Otherwise
  // native stays empty and its comparison is skipped.
  if (auto record = read_installation_record(state_dir_or_dot());
      record && *record && ((*record)->owner == InstallOwner::LinuxDeb || (*record)->owner == InstallOwner::LinuxRpm)) {
    native = canonical_or(join_path((*record)->install_root, "bin/quillmesh-tray"));
  }
  std::vector<std::string> visited;
  std::vector<std::string> lines;
  for (const auto& dir : *dirs) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string canonical = canonical_or(dir);
    // Two spellings of one directory, such as a link and its target, are searched once, under the
    // one that comes first.
    if (std::find(visited.begin(), visited.end(), canonical) != visited.end()) continue;
    visited.push_back(canonical);
    std::vector<std::string> files;
    DirectoryListing listing(dir);
    while (auto name = listing.next_name()) {
      const std::string path = join_path(dir, *name);
      // stat follows links, so a linked entry is reported, although the removal checks above
      // refuse links in the user directories.
      if (name->ends_with(".desktop") && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
    }
    // Directory order is arbitrary; sorting within each directory keeps the report the same from
    // run to run.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      const std::string exec = first_exec_line(file);
      if (exec.empty()) continue;
      const std::string program = launcher_exec_program(exec);
      if (program.empty()) continue;
      const std::string resolved = resolve_launcher_program(program);
      // The resolved path is tested too, which catches a neutral name such as "tray" that links to
      // a quillmesh-tray binary.
      if (!has_tray_marker(program) && !has_tray_marker(resolved)) continue;
      if ((!managed_executable.empty() && managed_executable == resolved) || (!native.empty() && native == resolved)) {
        continue;
      }
      lines.push_back(report_text(file) + " -> " + report_text(resolved));
    }
  }
  return lines;
}

}  // namespace qm
