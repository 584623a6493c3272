/*
 * Reads back what a tray install recorded and checks it against the disk and the managed layout.
 * The layout from current_tray_layout feeds the other checks: a provenance record is loaded for
 * it, compared with it for ownership, and only then used to name an executable, a package format
 * or an owner label. Ownership and intactness are separate questions, and callers that replace a
 * package need both. The remaining code collects report lines, finds the macOS bundle, reads small
 * release files, copies trees and refreshes desktop caches. Lookups mostly answer with an empty
 * value, while operations whose failure must be explained return an error text.
 */
#include "core/tray_install/provenance_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/live_output.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/process/process.hpp"
#include "core/base/process/program_lookup.hpp"
#include "core/install/desktop_install.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/install/tray_dirs.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/desktop_entry.hpp"

namespace qm {
namespace {

// Writes `line` at once, or keeps it with its line feed in `buffer`.
void emit(bool live, std::string& buffer, LiveStream stream, std::string_view line) {
  // A live write that fails falls through to the buffer, so the line is kept for the command's
  // result instead of being lost.
  if (live && write_live_line(stream, line)) return;
  buffer += line;
  buffer += '\n';
}

// `code` is the terminal's colour number as text: "32" with "ok" gives ESC[32mok ESC[0m without
// the blank. With colour off the text comes back unchanged, so callers need no branch of their
// own.
std::string paint(bool color, std::string_view code, std::string_view text) {
  if (!color) return std::string(text);
  return "\033[" + std::string(code) + "m" + std::string(text) + "\033[0m";
}

// The views point into `text`, which must outlive them. A final line feed yields one more, empty
// line: "a\r\nb\n" gives "a", "b" and "", and empty text gives a single empty line, so callers
// must cope with empty entries.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Callers learn nothing about the outcome: the run's result is dropped on purpose, since a missing
// or failing desktop tool must not fail an install.
void run_quietly(std::string program, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.capture_stdout = false;
  spec.capture_stderr = false;
  (void)process_runner().run(spec);
}

}  // namespace

TrayReport TrayReport::for_process() {
  TrayReport report;
  // Only the exact value "1" silences the report; an unset variable, "0" or "true" leaves it
  // talking.
  report.quiet = env_var("QM_QUIET") == std::optional<std::string>("1");
  const auto no_color = env_var("NO_COLOR");
  const bool may_color = !no_color || no_color->empty();
  report.color = may_color && ::isatty(STDOUT_FILENO) == 1;
  report.err_color = may_color && ::isatty(STDERR_FILENO) == 1;
  report.live = live_output_open();
  return report;
}

void TrayReport::info(std::string_view text) {
  if (!quiet) emit(live, out, LiveStream::out, text);
}

void TrayReport::detail(std::string_view text) {
  if (!quiet) emit(live, out, LiveStream::out, "  " + std::string(text));
}

void TrayReport::ok(std::string_view text) {
  if (!quiet) emit(live, out, LiveStream::out, "  " + paint(color, "32", "ok") + "   " + std::string(text));
}

// Does not look at `quiet`, so warnings and errors still reach the user under QM_QUIET. Its colour
// follows standard error, which may be a terminal while standard output is piped.
void TrayReport::warn(std::string_view text) {
  emit(live, err, LiveStream::err, "  " + paint(err_color, "33", "warn") + " " + std::string(text));
}

void TrayReport::error(std::string_view text) {
  emit(live, err, LiveStream::err, paint(err_color, "31", "error:") + " " + std::string(text));
}

void TrayReport::plain(std::string_view text) { emit(live, out, LiveStream::out, text); }

std::string tray_state_dir() { return join_path(state_dir_or_dot(), "tray"); }

std::expected<ManagedTrayLayout, std::string> current_tray_layout() {
  auto dirs = tray_managed_dirs();
  if (!dirs) return std::unexpected(dirs.error());
  return ManagedTrayLayout{dirs->install_root, dirs->applications_dir, dirs->icons_dir, tray_state_dir(), {}};
}

// Compares the effective format and executable rather than the raw fields, so a record with an
// empty `format` is judged by the format inferred from its asset kind or asset name.
bool tray_provenance_is_owned(const ManagedTrayLayout& layout, const TrayProvenance& record) {
  return tray_provenance_matches_layout(layout, tray_provenance_format(record), record.root, record.files,
                                        record.desktop_entry, record.icons, tray_provenance_executable(record));
}

// An unreadable record and a rejected one both give nothing, but only the rejection warns. One
// foreign line discards the whole record, because the valid lines beside it can no longer be
// relied on as the installer's own.
std::optional<std::string> read_tray_recovery_record(const ManagedTrayLayout& layout, TrayReport& report) {
  const std::string path = tray_unrecovered_paths_path(layout);
  auto text = read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  for (const auto line : lines_of(*text)) {
    // Blank lines are skipped here because lines_of produces one after the closing line feed.
    if (line.empty() || is_managed_tray_path(layout, std::string(line))) continue;
    report.warn("ignoring the tray recovery record: it names a path this installer never writes (" + lossy_utf8(line) +
                ")");
    report.warn("  inspect " + lossy_utf8(path) + " and delete it; nothing in it is treated as installer-owned.");
    return std::nullopt;
  }
  return *text;
}

bool is_regular_file_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `layout` matters only outside macOS, where the record must pass the ownership check before its
// path is used. On macOS the bundle is looked up on disk instead.
std::string managed_tray_executable(const ManagedTrayLayout& layout, std::string_view os) {
  if (os == "macos") {
    auto bundle = macos_app_bundle_path();
    if (!bundle) return {};
    const std::string candidate = join_path(*bundle, "Contents/MacOS/quillmesh-tray");
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    // Returned without a check of its own, so on macOS a path can come back although nothing is
    // installed there; a caller that wants to start it must test it first.
    return join_path(*bundle, "Contents/MacOS/Quillmesh Tray");
  }
  const auto record = read_layout_provenance(layout);
  if (!record || !tray_provenance_is_owned(layout, *record)) return {};
  return tray_provenance_executable(*record);
}

// Says nothing about ownership: a record naming foreign paths passes if they exist, which is why
// verify_managed_linux_package also asks tray_provenance_is_owned. Fields that are empty in the
// record are not checked.
bool installed_tray_is_intact(const ManagedTrayLayout& layout) {
  const auto record = read_layout_provenance(layout);
  if (!record) return false;
  // Follows links, unlike is_regular_file_no_follow: a link to a regular file counts as in place,
  // a dangling one does not.
  const auto regular = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  if (record->os == "linux") {
    const std::string executable = tray_provenance_executable(*record);
    if (executable.empty() || !regular(executable) || !is_executable_file(executable)) return false;
  }
  for (const auto& file : split_provenance_list(record->files)) {
    if (!regular(join_path(record->root, file))) return false;
  }
  struct stat st {};
  if (!record->app_bundle.empty() && (::stat(record->app_bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    return false;
  }
  if (!record->desktop_entry.empty() && !regular(record->desktop_entry)) return false;
  for (const auto& icon : split_provenance_list(record->icons)) {
    if (!regular(icon)) return false;
  }
  return true;
}

std::optional<std::string> self_registered_tray_appimage(const ManagedTrayLayout& layout) {
  // Tests for the entry, not for a readable record: even a damaged provenance file means that a
  // managed install may exist, so nothing is offered for adoption.
  if (path_entry_exists(tray_provenance_path(layout))) return std::nullopt;
  const auto receipt = read_desktop_install_receipt();
  if (!receipt || receipt->owner != "linux-appimage" || !receipt->install_location) return std::nullopt;
  const std::string& image = *receipt->install_location;
  // An image under the install root would be a managed file rather than the user's own, and a
  // relative path could not be located reliably from another working directory.
  if (!image.starts_with('/') || !image.ends_with(".AppImage") || path_lies_under(image, layout.install_root)) {
    return std::nullopt;
  }
  // Two layers are tested: the read itself may fail, or it may succeed and find no record. Either
  // way the desktop receipt alone is not enough.
  const auto owner = read_installation_record(state_dir_or_dot());
  if (!owner || !*owner) return std::nullopt;
  const InstallationRecord& record = **owner;
  if (record.owner != InstallOwner::LinuxAppimage || record.install_root != layout.install_root) return std::nullopt;
  return image;
}

std::expected<std::string, std::string> verify_managed_linux_package() {
  auto layout = current_tray_layout();
  if (!layout) return std::unexpected(layout.error());
  const auto record = read_layout_provenance(*layout);
  // The user's own AppImage updates as an AppImage: its update installs the
  // new release as the managed AppImage install.
  if (!record && self_registered_tray_appimage(*layout)) return std::string("appimage");
  if (!record) {
    return std::unexpected(std::string("the managed Linux package format is unavailable; repair the installation"));
  }
  // A record whose files are gone is no verified path either.
  if (record->os != "linux" || !tray_provenance_is_owned(*layout, *record) || !installed_tray_is_intact(*layout)) {
    return std::unexpected(std::string("the managed Linux package paths are not verified; repair the installation"));
  }
  // Format and asset kind must agree, since the format may be recorded independently of the kind.
  // "native" with "rpm" yields "native"; "native" with "appimage", or with an empty kind, ends in
  // the inconsistency error.
  const std::string format = tray_provenance_format(*record);
  if (format == "appimage" && record->asset_kind == "appimage") return std::string("appimage");
  if (format == "native" && (record->asset_kind == "deb" || record->asset_kind == "rpm")) return std::string("native");
  return std::unexpected(std::string("the managed Linux package format is inconsistent; repair the installation"));
}

// The owner word is refined only for LinuxAppimage, and each doubt (no layout, no record, another
// root, not owned) falls back to the plain word. A label therefore never fails; an owned deb
// install reads "managed native tray install (deb)".
std::string installation_owner_label(const InstallationRecord& record) {
  std::string word(install_owner_text(record.owner));
  if (record.owner != InstallOwner::LinuxAppimage) return word;
  const auto layout = current_tray_layout();
  if (!layout) return word;
  const auto stored = read_layout_provenance(*layout);
  if (!stored || stored->root != record.install_root || !tray_provenance_is_owned(*layout, *stored)) return word;
  const std::string format = tray_provenance_format(*stored);
  if (format == "appimage") return "managed AppImage tray install";
  if (format != "native") return word;
  return "managed native tray install (" + (stored->asset_kind.empty() ? std::string("native") : stored->asset_kind) +
         ")";
}

std::expected<std::string, std::string> macos_applications_dir() {
  // The override is taken as given, without testing that it exists or is writable.
  if (auto dir = non_empty_utf8_var("QM_TRAY_APPLICATIONS_DIR")) return *dir;
  struct stat st {};
  // Being writable is not enough, since access would also accept a plain file of that name; the
  // stat confirms a directory.
  if (::access("/Applications", W_OK) == 0 && ::stat("/Applications", &st) == 0 && S_ISDIR(st.st_mode)) {
    return std::string("/Applications");
  }
  auto home = non_empty_utf8_var("HOME");
  if (!home) return std::unexpected(std::string("HOME must be set"));
  return join_path(*home, "Applications");
}

// When both bundles exist, "Quillmesh.app" wins by its place in the list. When neither does, the
// answer is where that bundle would be, so success does not mean that it exists.
std::expected<std::string, std::string> macos_app_bundle_path() {
  auto dir = macos_applications_dir();
  if (!dir) return std::unexpected(dir.error());
  for (const char* name : {"Quillmesh.app", "Quillmesh Tray.app"}) {
    const std::string bundle = join_path(*dir, name);
    struct stat st {};
    if (::stat(bundle.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return bundle;
  }
  return join_path(*dir, "Quillmesh.app");
}

// An exact, case-sensitive match. Keep it in step with the names that macos_app_bundle_path tries.
bool is_tray_app_bundle_name(std::string_view name) { return name == "Quillmesh.app" || name == "Quillmesh Tray.app"; }

// The first matching line wins and its digest is returned as written, with no check of length or
// letters. The line "abc  *app.deb" gives "abc" for the asset "app.deb".
std::string sha256sums_digest_for(const std::string& path, std::string_view asset) {
  auto text = read_file(path, 1 << 20);
  if (!text) return {};
  for (const auto line : lines_of(*text)) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    // Takes at most two words split at blanks and tabs, so a listed name that contains a blank is
    // compared only up to that blank.
    while (words.size() < 2) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      const std::size_t start = i;
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      words.push_back(line.substr(start, i - start));
    }
    if (words.size() < 2) continue;
    std::string_view name = words[1];
    if (name.starts_with('*')) name.remove_prefix(1);
    if (name == asset) return std::string(words[0]);
  }
  return {};
}

// Uses the provenance line codec rather than a JSON parser, so escapes in the value are not
// decoded. A missing key and an empty value give the same answer.
std::optional<std::string> read_manifest_url(const std::string& path) {
  auto text = read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  std::string url = tray_provenance_field(*text, "url");
  if (url.empty()) return std::nullopt;
  return url;
}

std::optional<json::Object> parse_switch_outcome(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* status = value->find("status");
  const json::Value* target = value->find("target");
  if (!status || !status->is_string() || !target || !target->is_string()) return std::nullopt;
  // The whole object is handed back, so members beyond the two checked here stay available to the
  // caller but have not been verified.
  return value->as_object();
}

// Recurses once per directory level. Only files receive the source's mode; directories are made by
// create_directories with no mode passed on.
std::expected<void, std::string> copy_dir_tree(const std::string& source, const std::string& destination) {
  if (auto made = create_directories(destination); !made) return std::unexpected(made.error().message);
  DirectoryListing listing(source);
  if (!listing.is_open()) return std::unexpected("could not read " + source + ": " + std::strerror(errno));
  while (auto name = listing.next_name()) {
    const std::string from = join_path(source, *name);
    const std::string to = join_path(destination, *name);
    struct stat st {};
    // Looks at the entry itself, so a link to a directory is recreated as a link and not
    // descended, which also keeps a link loop from recursing forever.
    if (::lstat(from.c_str(), &st) != 0)
      return std::unexpected("could not inspect " + from + ": " + std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      std::string target(4096, '\0');
      const ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected("could not read the link " + from + ": " + std::strerror(errno));
      // readlink writes no terminator; cutting the buffer to the returned length leaves just the
      // target, and c_str then ends it properly.
      target.resize(static_cast<std::size_t>(n));
      // symlink does not replace an existing entry, so copying over a tree that already holds this
      // link ends the copy with an error.
      if (::symlink(target.c_str(), to.c_str()) != 0) {
        return std::unexpected("could not create the link " + to + ": " + std::strerror(errno));
      }
    } else if (S_ISDIR(st.st_mode)) {
      if (auto copied = copy_dir_tree(from, to); !copied) return copied;
    } else {
      auto bytes = read_file(from);
      if (!bytes) return std::unexpected(bytes.error().message);
      AtomicWriteOptions options;
      // Masks off the file-type bits and keeps the permissions along with the set-id and sticky
      // bits.
      options.mode = st.st_mode & 07777;
      // The parent is `destination`, which this call created before listing the source.
      options.create_parent = false;
      if (auto written = write_file_atomic(to, *bytes, options); !written)
        return std::unexpected(written.error().message);
    }
  }
  return {};
}

// The three refreshes are independent: each runs only if its directory or entry and its program
// are found, and none stops the next.
void refresh_desktop_caches(const std::string& desktop_entry, const std::optional<std::string>& icon_dir) {
  const std::string dir = parent_path(desktop_entry);
  struct stat st {};
  if (!dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if (auto program = find_program_on_path("update-desktop-database")) run_quietly(*program, {dir});
  }
  if (auto text = read_file(desktop_entry, 1 << 20)) {
    for (const auto line : lines_of(*text)) {
      if (!line.starts_with("MimeType=")) continue;
      std::vector<std::string_view> items;
      // Nine is the length of "MimeType=". Splitting "a;b;" then yields "a", "b" and an empty
      // item, which does no harm in the search below.
      std::string_view rest = line.substr(9);
      while (true) {
        const auto semi = rest.find(';');
        items.push_back(rest.substr(0, semi));
        if (semi == std::string_view::npos) break;
        rest.remove_prefix(semi + 1);
      }
      const auto types = tray_scheme_handler_mime_types();
      // The default handler is set only if the entry lists every tray scheme; a partial list
      // leaves the user's current handlers as they are.
      const bool all = std::all_of(types.begin(), types.end(), [&](const std::string& type) {
        return std::find(items.begin(), items.end(), std::string_view(type)) != items.end();
      });
      if (all) {
        if (auto program = find_program_on_path("xdg-mime")) {
          // xdg-mime expects the entry's file name, not its path, followed by all the types in one
          // call.
          std::vector<std::string> args{"default", std::string(file_name(desktop_entry))};
          args.insert(args.end(), types.begin(), types.end());
          run_quietly(*program, std::move(args));
        }
      }
      // Only the first MimeType line counts, whether or not it led to a registration.
      break;
    }
  }
  if (icon_dir) {
    const std::string hicolor = join_path(*icon_dir, "hicolor");
    if (::stat(hicolor.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // "-t" lets the cache be built without an index.theme, which a per-user hicolor folder often
      // lacks, and "-f" rebuilds it even if it looks current.
      if (auto program = find_program_on_path("gtk-update-icon-cache")) run_quietly(*program, {"-f", "-t", hicolor});
    }
  }
}

}  // namespace qm
