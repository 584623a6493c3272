// Who owns this installation: the owner record proven against the running
// program (or the provable standalone layout without a record), and the
// record written back after a successful update.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/release/install_ownership.hpp"
#include "core/tray_install/provenance.hpp"

namespace qm {

// The proven owner record; `record_pending` when no installation.json exists
// and the record was inferred (the first successful update writes it).
struct OwnerResolution {
  InstallationRecord record;
  bool record_pending = false;
};

// The owner of the toolkit running as `running_executable` with the state
// directory `state_dir`, or the whole-sentence reason it cannot be proven.
[[nodiscard]] std::expected<OwnerResolution, std::string> resolve_installation_owner(
    const std::string& state_dir, const std::string& running_executable);

// The running program's path, or the sentence "could not resolve the running
// executable: ...".
[[nodiscard]] std::expected<std::string, std::string> running_executable_path();

// The current time as RFC 3339 text in UTC with a "+00:00" offset and 0, 3, 6
// or 9 fraction digits as the value needs.
[[nodiscard]] std::string rfc3339_utc_now();

// The tray provenance record "tray/install.provenance" of the state
// directory, when it is a regular file that can be read.
[[nodiscard]] std::optional<TrayProvenance> read_tray_provenance();

// Takes the version (and a non-empty build sha) of `tray` when given, stamps
// `last_successful_update` and stores the record as installation.json in
// `state_dir` (directory 0700, file 0600).
[[nodiscard]] InstallOwnershipResult<void> commit_owner_record_after_update(const std::string& state_dir,
                                                                            InstallationRecord record,
                                                                            const std::optional<TrayProvenance>& tray);

}  // namespace qm
