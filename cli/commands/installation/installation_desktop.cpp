// Desktop install preparation and completion.
#include "cli/commands/installation/installation_desktop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/installation/installation_result.hpp"
#include "cli/commands/telemetry/telemetry.hpp"
#include "cli/commands/update/update_auto.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/install/desktop_install.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/install_owner.hpp"
#include "core/state/state_dir.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/adopted_appimage.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/uninstall/uninstall_lock.hpp"
#include "core/uninstall/uninstall_plan.hpp"
#include "core/uninstall/uninstall_step.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

std::optional<std::string_view> first_unknown(const Words& words, std::initializer_list<std::string_view> allowed) {
  for (const auto w : words) {
    if (std::find(allowed.begin(), allowed.end(), w) == allowed.end()) return w;
  }
  return std::nullopt;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// The failure text of a command result: its standard error without the
// "error: " prefix of its lines.
std::string failure_text(const CommandOutput& out) {
  std::string text = trimmed(out.stderr_text.empty() ? out.stdout_text : out.stderr_text);
  if (text.starts_with("error: ")) text.erase(0, 7);
  return text;
}

// The state directory may be removed wholesale only when it is the platform
// default under the home directory.
std::optional<std::string> unsafe_residual_target(const std::string& target) {
  const auto fallback = default_state_dir(read_state_dir_env());
  const std::string def = fallback.value_or(std::string());
  const std::string refusal = "refusing unsafe residual-state target " + lossy_utf8(target) +
                              "; fresh-install cleanup can recursively remove only the platform default " +
                              lossy_utf8(def);
  if (def.empty() || !target.starts_with('/') || !same_path_lexically(target, def)) return refusal;
  const std::string home = home_dir();
  if (!home.empty() && same_path_lexically(target, home)) return refusal;
  if (parent_path(target).empty()) return refusal;
  std::string_view rest = target;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "." || part == "..") return refusal;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string last = target;
  while (last.size() > 1 && last.ends_with('/')) last.pop_back();
  if (file_name(last) != ".quillmesh") return refusal;
  return std::nullopt;
}

// The installer-owned managed tray provenance, when one is recorded; its
// raw bytes and the parsed record. Read errors are answered.
struct RecordedProvenance {
  std::string bytes;
  TrayProvenance record;
  bool owned = false;
};

std::expected<std::optional<RecordedProvenance>, std::string> read_recorded_provenance() {
  using Answer = std::expected<std::optional<RecordedProvenance>, std::string>;
  auto layout = current_tray_layout();
  if (!layout) return std::unexpected(layout.error());
  const std::string path = tray_provenance_path(*layout);
  const std::string shown = lossy_utf8(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return Answer(std::in_place, std::nullopt);
    return std::unexpected("could not inspect current managed Linux tray provenance " + shown + ": " +
                           std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode))
    return std::unexpected("current managed Linux tray provenance is not a regular file: " + shown);
  auto bytes = read_file(path);
  if (!bytes) {
    return std::unexpected("could not read current managed Linux tray provenance " + shown + ": " +
                           bytes.error().message);
  }
  RecordedProvenance found;
  found.record = parse_tray_provenance(*bytes);
  found.owned = json::is_valid_utf8(*bytes) && tray_provenance_is_owned(*layout, found.record);
  found.bytes = std::move(*bytes);
  return Answer(std::in_place, std::move(found));
}

// Whether the recorded provenance may be carried into a fresh state: an
// installer-owned record of this version and build, of the native package
// (which lists the toolkit) or of the AppImage.
bool provenance_is_carriable(const RecordedProvenance& found) {
  const TrayProvenance& record = found.record;
  const ToolkitBuild build = this_toolkit_build();
  if (!found.owned || record.os != "linux" || record.version != build.version || record.build_sha != build.build_sha) {
    return false;
  }
  const std::string format = tray_provenance_format(record);
  if (format == "appimage") return record.asset_kind.empty() || record.asset_kind == "appimage";
  const auto files = split_provenance_list(record.files);
  const bool lists_toolkit = std::find(files.begin(), files.end(), "quillmesh") != files.end();
  return format == "native" && (record.asset_kind == "deb" || record.asset_kind == "rpm") && lists_toolkit;
}

bool same_resolved_path(const std::string& a, const std::string& b) {
  auto ra = resolve_fully(a);
  auto rb = resolve_fully(b);
  return ra && rb && same_path_lexically(*ra, *rb);
}

// Whether the recorded provenance describes exactly the running install: made
// by this toolkit's installer, of this version and build, at this location,
// and for an AppImage with the very content the installer verified.
bool provenance_describes(const RecordedProvenance& found, const DesktopInstallIdentity& identity) {
  const TrayProvenance& record = found.record;
  if (!provenance_is_carriable(found) || !identity.install_location) return false;
  const std::string format = tray_provenance_format(record);
  if (identity.kind == DesktopInstallKind::ManagedLinux) {
    return format == "native" && same_resolved_path(record.root, *identity.install_location);
  }
  if (identity.kind == DesktopInstallKind::AppImage) {
    return format == "appimage" && !identity.content_sha256.empty() && record.sha256 == identity.content_sha256 &&
           same_resolved_path(tray_provenance_executable(record), *identity.install_location);
  }
  return false;
}

// Writes the carried provenance back into the fresh state: the state and
// tray directories are made private again, the record replaced atomically.
std::expected<void, std::string> store_carried_provenance(const std::string& bytes) {
  auto layout = current_tray_layout();
  if (!layout) return std::unexpected(layout.error());
  const std::string target = tray_provenance_path(*layout);
  const std::string tray_dir = parent_path(target);
  if (tray_dir.empty()) return std::unexpected(std::string("the managed Linux tray provenance path has no parent"));
  std::error_code ec;
  std::filesystem::create_directories(tray_dir, ec);
  if (ec) {
    return std::unexpected("could not recreate the managed Linux tray state directory " + lossy_utf8(tray_dir) + ": " +
                           ec.message());
  }
  if (::chmod(parent_path(tray_dir).c_str(), 0700) != 0) {
    return std::unexpected("could not secure the Quillmesh state directory: " + std::string(std::strerror(errno)));
  }
  if (::chmod(tray_dir.c_str(), 0700) != 0) {
    return std::unexpected("could not secure the managed Linux tray state directory: " +
                           std::string(std::strerror(errno)));
  }
  AtomicWriteOptions options;
  options.mode = 0600;
  if (auto written = write_file_atomic(target, bytes, options); !written) {
    const IoError& error = written.error();
    return std::unexpected("could not restore current managed Linux tray provenance " + lossy_utf8(target) + ": " +
                           (error.code != 0 ? std::string(std::strerror(error.code)) : error.message));
  }
  return {};
}

// Removes the state directory itself; a symbolic link there is refused, and
// nothing below it is followed.
std::expected<void, std::string> remove_residual_state(const std::string& path) {
  const std::string shown = lossy_utf8(path);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("could not inspect " + shown + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return std::unexpected("the residual-state target is not a regular directory: " + shown);
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return std::unexpected("could not remove " + shown + ": " + ec.message());
  return {};
}

std::string registration_word(const DesktopInstallIdentity& identity) {
  return identity.kind == DesktopInstallKind::ManagedLinux ? "linux-managed" : "linux-appimage";
}

CommandOutput preparation_answer(bool json_form, const DesktopInstallIdentity& identity, bool fresh,
                                 const std::vector<std::string>& notes) {
  CommandOutput out;
  if (json_form) {
    json::Object object;
    object.push_back("schema", 1);
    object.push_back("ok", true);
    object.push_back("fresh", fresh);
    object.push_back("cleaned", fresh);
    object.push_back("owner", std::string(install_owner_text(identity.owner)));
    if (identity.kind != DesktopInstallKind::SystemPackage)
      object.push_back("registration", registration_word(identity));
    out.stdout_text = to_pretty_json_line(json::Value(std::move(object)));
    return out;
  }
  out.stdout_text =
      fresh ? "Fresh desktop install data cleanup completed.\n" : "Existing desktop install data was preserved.\n";
  for (const auto& note : notes) out.stdout_text += note + "\n";
  return out;
}

}  // namespace

CommandOutput prepare_desktop_install(const Words& words) {
  const bool json_form = has_word(words, "--json");
  const auto fail = [&](const std::string& message) { return desktop_preflight_error_json(json_form, message); };
  if (auto bad = first_unknown(words, {"--json", "--fresh"})) {
    return fail("unknown flag for installation prepare-desktop-install: " + std::string(*bad));
  }
  const bool fresh_asked = has_word(words, "--fresh");
  auto identity = resolve_desktop_install_identity();
  if (!identity) return fail(identity.error());
  // The user's own AppImage that the managed install adopted is no new
  // installation: its start neither cleans the state nor registers itself.
  if (identity->kind == DesktopInstallKind::AppImage && identity->install_location &&
      is_adopted_tray_appimage(*identity->install_location)) {
    return fail(adopted_tray_appimage_refusal(*identity->install_location));
  }
  auto recorded = read_recorded_provenance();
  if (!recorded) return fail(recorded.error());
  const bool described = *recorded && provenance_describes(**recorded, *identity);
  // An install that this toolkit's installer made, refreshed or updated
  // (`tray install`, `tray repair`, `update`) is the same installation, even
  // though the receipt names the files it replaced.
  if (!fresh_asked && (described || desktop_install_is_preserved(read_desktop_install_receipt(), *identity))) {
    return preparation_answer(json_form, *identity, false, {});
  }
  // The ownership record is carried into the fresh state only when it is the
  // running install's; checked before anything is removed.
  if (*recorded && !provenance_is_carriable(**recorded)) {
    return fail(std::string("current managed Linux tray provenance does not match the running native install"));
  }

  const std::string target = state_dir_or_dot();
  if (auto refusal = unsafe_residual_target(target)) {
    // Every start would stop here again: say how to go on.
    return fail(*refusal + ". To keep this state with the running installation, remove " +
                lossy_utf8(desktop_install_receipt_path()) + "; to start afresh, empty " + lossy_utf8(target) +
                " yourself.");
  }
  // A link there would lead the cleanup elsewhere: refused before anything is touched.
  if (struct stat st{}; ::lstat(target.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    return fail("the residual-state target is not a regular directory: " + lossy_utf8(target));
  }
  auto lock = create_uninstall_lock();
  if (!lock) return fail(lock.error());
  // From here on a failure drops `lock`, which removes its file.

  if (const CommandOutput updates = disable_automatic_updates(false); updates.exit_code != 0) {
    return fail("automatic-update cleanup failed: " + failure_text(updates));
  }
  if (const CommandOutput relay = remove_telemetry_relay(true, false); relay.exit_code != 0) {
    return fail("telemetry cleanup failed: " + failure_text(relay));
  }
  std::optional<InstallationRecord> record;
  if (auto read = read_installation_record(target); read && *read) record = **read;
  auto plan = build_desktop_reset_plan(record);
  if (!plan) return fail(plan.error());
  if (auto committed = commit_planned_file_changes(plan->client_changes.changes); !committed) {
    return fail("client configuration removal failed: " + committed.error().to_string());
  }
  for (const auto& step : plan->local_targets) {
    if (auto applied = apply_uninstall_step(step); !applied) {
      return fail("could not apply " + describe_uninstall_step(step) + ": " + applied.error());
    }
  }
  std::vector<std::string> notes;
  if (auto removed = remove_residual_state(target); !removed) return fail(removed.error());
  notes.push_back("removed Quillmesh state: " + lossy_utf8(target));
  if (*recorded) {
    if (auto stored = store_carried_provenance((*recorded)->bytes); !stored) return fail(stored.error());
    notes.emplace_back("preserved current managed Linux tray ownership");
  }
  (void)keep_uninstall_lock(*lock);
  return preparation_answer(json_form, *identity, true, notes);
}

CommandOutput complete_desktop_install(const Words& words) {
  const bool json_form = has_word(words, "--json");
  const auto fail = [&](const std::string& message) { return desktop_preflight_error_json(json_form, message); };
  if (auto bad = first_unknown(words, {"--json", "--finish-transaction"})) {
    return fail("unknown flag for installation complete-desktop-install: " + std::string(*bad));
  }
  const bool finish = has_word(words, "--finish-transaction");
  auto identity = resolve_desktop_install_identity();
  if (!identity) return fail(identity.error());
  if (finish) {
    if (auto checked = check_desktop_install_transaction(uninstall_lock_path()); !checked) return fail(checked.error());
  }
  if (auto written = write_desktop_install_receipt(*identity); !written) return fail(written.error());
  // A Homebrew upgrade hand-off only exists for a macOS bundle owner, which
  // a Linux identity never is.
  if (finish) {
    if (auto finished = finish_desktop_install_transaction(); !finished) return fail(finished.error());
  }
  CommandOutput out;
  if (json_form) {
    json::Object object;
    object.push_back("schema", 1);
    object.push_back("ok", true);
    object.push_back("owner", std::string(install_owner_text(identity->owner)));
    out.stdout_text = to_pretty_json_line(json::Value(std::move(object)));
  }
  return out;
}

}  // namespace qm::cli
