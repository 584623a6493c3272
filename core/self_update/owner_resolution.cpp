/*
 * Proves who owns the running toolkit by comparing fully resolved paths, and writes the owner
 * record back after an update. A stored record is authoritative: when it exists but does not match
 * the running program or its layout, resolution fails and does not fall back to inference. Only
 * when no record exists is the owner inferred, and the result is then marked as pending. After a
 * successful update, the tray's provenance can supply the version and build sha that are stored
 * with a fresh timestamp.
 */
#include "core/self_update/owner_resolution.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_identity.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm {

namespace {

// The system's own text of a resolution failure.
std::string system_text(const IoError& error) {
  // Code 0 means no errno was kept, and strerror would then describe success, so the error's own
  // message is used.
  return error.code != 0 ? std::string(std::strerror(error.code)) : error.message;
}

// `canonical_executable` must already be fully resolved, because it is compared as text with a
// resolved path below.
std::expected<void, std::string> check_standalone_layout(const std::string& state_dir, const InstallationRecord& record,
                                                         const std::string& canonical_executable) {
  const std::string managed_toolkit = standalone_executable(state_dir);
  auto toolkit = resolve_fully(managed_toolkit);
  if (!toolkit) {
    return std::unexpected(fmt::format(
        "the standalone owner record does not resolve to the managed toolkit path: {}. Reinstall Quillmesh as "
        "standalone",
        managed_toolkit));
  }
  auto root = resolve_fully(record.install_root);
  if (!root) {
    return std::unexpected(fmt::format(
        "the standalone install root does not exist: {}. Reinstall Quillmesh as standalone", record.install_root));
  }
  auto managed_root = resolve_fully(standalone_install_root(state_dir));
  if (!managed_root) {
    return std::unexpected(
        std::string("the managed standalone install root does not exist. Reinstall Quillmesh as standalone"));
  }
  // Both sides are resolved first, so a state directory reached through a symbolic link still
  // matches. The executable and the install root must both agree; one match is not enough.
  if (canonical_executable != *toolkit || *root != *managed_root) {
    return std::unexpected(std::string(
        "the standalone owner record is inconsistent with the managed toolkit layout. Reinstall Quillmesh as "
        "standalone"));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> running_executable_path() {
  if (auto path = running_program_path()) return *path;
  return std::unexpected(std::string("could not resolve the running executable: the program path is unknown"));
}

std::expected<OwnerResolution, std::string> resolve_installation_owner(const std::string& state_dir,
                                                                       const std::string& running_executable) {
  auto loaded = read_installation_record(state_dir);
  if (!loaded) return std::unexpected(display_install_ownership_error(loaded.error()));
  // Two layers: the outer result is a read failure, handled above; an empty inner value means
  // there is no record and leads to the inference below.
  if (*loaded) {
    const InstallationRecord& record = **loaded;
    auto recorded = resolve_fully(record.executable_path);
    if (!recorded) {
      return std::unexpected(
          fmt::format("the recorded toolkit executable does not exist: {}. Reinstall Quillmesh with the recorded owner",
                      record.executable_path));
    }
    auto running = resolve_fully(running_executable);
    if (!running) {
      return std::unexpected(
          fmt::format("could not resolve the running toolkit executable: {}", system_text(running.error())));
    }
    // realpath gives one spelling per file, so text equality is component equality.
    if (*recorded != *running) {
      return std::unexpected(
          fmt::format("the recorded toolkit executable is {}, but this command is running from {}. Stop and "
                      "reinstall Quillmesh with one owner",
                      *recorded, *running));
    }
    // Only a standalone record is tied to the state directory's layout; for other owners the
    // matching executable is the proof here.
    if (record.owner == InstallOwner::Standalone) {
      if (auto checked = check_standalone_layout(state_dir, record, *recorded); !checked) {
        return std::unexpected(checked.error());
      }
    }
    return OwnerResolution{record, false};
  }

  std::string build_sha;
  // A value that is not valid UTF-8 counts as unset, and the inference then gets an empty build
  // sha.
  if (auto value = env_var("QM_DEVKIT_BUILD_SHA"); value && json::is_valid_utf8(*value)) build_sha = *value;
  if (auto inferred = infer_standalone_installation(state_dir, running_executable, build_sha)) {
    return OwnerResolution{std::move(*inferred), true};
  }
  // Tried second, so the standalone layout wins when both could identify the program.
  if (auto identified = identify_toolkit_at_path(running_executable)) {
    return OwnerResolution{std::move(*identified), true};
  }
  return std::unexpected(std::string(
      "no installation owner record exists, and the legacy standalone layout could not be proved. Reinstall "
      "Quillmesh with the intended owner"));
}

std::string rfc3339_utc_now() {
  const auto now = std::chrono::system_clock::now();
  const auto since = now.time_since_epoch();
  // Floor, unlike truncation, keeps the remainder between 0 and 999,999,999 ns even for a time
  // before 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm tm{};
  gmtime_r(&whole, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                 tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // The shortest exact group of digits is chosen, with leading zeros kept: 120,000,000 ns gives
    // ".120", 250,000 ns gives ".000250", and 1 ns gives ".000000001". A whole second gets no
    // fraction.
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += "+00:00";
  return text;
}

std::optional<TrayProvenance> read_tray_provenance() {
  ManagedTrayLayout layout;
  layout.tray_state_dir = tray_state_dir();
  return read_layout_provenance(layout);
}

// `record` is a by-value copy, so the caller's record keeps its old version and timestamp even
// when the store succeeds.
InstallOwnershipResult<void> commit_owner_record_after_update(const std::string& state_dir, InstallationRecord record,
                                                              const std::optional<TrayProvenance>& tray) {
  if (tray) {
    record.version = tray->version;
    // An empty sha in the provenance must not erase the one already recorded, although the version
    // is replaced either way.
    if (!tray->build_sha.empty()) record.build_sha = tray->build_sha;
  }
  record.last_successful_update = rfc3339_utc_now();
  return store_installation_record(owner_record_path(state_dir), record, 0700, 0600, false);
}

}  // namespace qm
