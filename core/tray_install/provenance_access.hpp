// Access to the tray provenance record as the tray commands use it: the
// layout of the managed roots and the tray state directory of this machine,
// installer ownership of a record, the recovery record of an interrupted
// install (trusted line by line), and the report lines of the tray commands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/release/install_ownership.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance.hpp"

namespace qm {

// The lines a tray command prints, gathered for its result: "  ok   ",
// information and "[dry-run]" lines on standard output (silenced when
// QM_QUIET is "1"), "  warn " and "error: " lines on standard error.
struct TrayReport {
  std::string out;
  std::string err;
  bool quiet = false;
  bool color = false;      // colour on standard output
  bool err_color = false;  // colour on standard error
  bool live = false;       // lines are written at once instead of kept

  // The report for this process: QM_QUIET, and colour on each stream when
  // that stream is a terminal and NO_COLOR is unset or empty; live when a
  // live output is open on the thread.
  [[nodiscard]] static TrayReport for_process();
  void info(std::string_view text);
  void detail(std::string_view text);
  void ok(std::string_view text);
  void warn(std::string_view text);
  void error(std::string_view text);
  // A line on standard output that QM_QUIET does not silence.
  void plain(std::string_view text);
};

// "tray" in the state directory ("tray" of the working directory without one).
[[nodiscard]] std::string tray_state_dir();

// The managed roots and the tray state directory, or "HOME must be set".
[[nodiscard]] std::expected<ManagedTrayLayout, std::string> current_tray_layout();

// Whether `record` describes exactly the managed layout of `layout`.
[[nodiscard]] bool tray_provenance_is_owned(const ManagedTrayLayout& layout, const TrayProvenance& record);

// The recovery record's text when every non-empty line is a managed layout
// path; otherwise the two warning lines go to `report` and nothing is answered.
[[nodiscard]] std::optional<std::string> read_tray_recovery_record(const ManagedTrayLayout& layout, TrayReport& report);

// True when the entry itself, not followed, is a regular file.
[[nodiscard]] bool is_regular_file_no_follow(const std::string& path);

// The managed tray executable for the operating-system word `os`: on
// "macos" the executable of the application bundle, elsewhere the one an
// installer-owned provenance names; empty when there is none.
[[nodiscard]] std::string managed_tray_executable(const ManagedTrayLayout& layout, std::string_view os);

// The user's own AppImage that registered itself when it first started, and
// that no managed install records: no tray provenance, the desktop install
// receipt names an AppImage outside the managed root, and the owner record
// is the linux-appimage record of the managed toolkit it registered. Its
// registration is what an install adopts into the managed AppImage install.
[[nodiscard]] std::optional<std::string> self_registered_tray_appimage(const ManagedTrayLayout& layout);

// Whether every file the provenance names is still in place (and, for a
// Linux record, the executable may be run).
[[nodiscard]] bool installed_tray_is_intact(const ManagedTrayLayout& layout);

// The managed Linux package format the update commands replace: "appimage"
// or "native" from an installer-owned, intact Linux provenance whose format
// agrees with its asset kind; otherwise the error that sends the user to a
// repair.
[[nodiscard]] std::expected<std::string, std::string> verify_managed_linux_package();

// The installation owner as a plan names it: the owner word of `record`;
// for the managed tray install whose installer-owned provenance (at the
// record's install root) is a native package, "managed native tray install
// (<asset kind>)", as its owner word would name an AppImage.
[[nodiscard]] std::string installation_owner_label(const InstallationRecord& record);

// QM_TRAY_APPLICATIONS_DIR, else a writable "/Applications", else
// "$HOME/Applications" ("HOME must be set").
[[nodiscard]] std::expected<std::string, std::string> macos_applications_dir();

// The first of "Quillmesh.app" and "Quillmesh Tray.app" that is a directory
// in the applications directory, else "Quillmesh.app" there.
[[nodiscard]] std::expected<std::string, std::string> macos_app_bundle_path();

// True for "Quillmesh.app" and "Quillmesh Tray.app".
[[nodiscard]] bool is_tray_app_bundle_name(std::string_view name);

// The digest of `asset` in the checksum list at `path` (a leading "*" of the
// name ignored); empty when there is none.
[[nodiscard]] std::string sha256sums_digest_for(const std::string& path, std::string_view asset);

// The "url" value of the small record at `path`, or nothing.
[[nodiscard]] std::optional<std::string> read_manifest_url(const std::string& path);

// The environment switch outcome when `text` is one JSON object whose
// `status` and `target` are strings.
[[nodiscard]] std::optional<json::Object> parse_switch_outcome(std::string_view text);

// Copies the directory `source` to `destination`: links recreated with their
// target text, directories descended, everything else copied as a file with
// its permission bits. The first failure ends the copy; what was copied stays.
[[nodiscard]] std::expected<void, std::string> copy_dir_tree(const std::string& source, const std::string& destination);

// Refreshes the desktop database of the entry's directory, registers the
// entry as the handler of the three URL schemes when its MimeType line lists
// them, and refreshes the icon cache of `icon_dir`; every failure is ignored.
void refresh_desktop_caches(const std::string& desktop_entry, const std::optional<std::string>& icon_dir);

}  // namespace qm
