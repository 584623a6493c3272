// The proofs an owner migration rests on: a standalone layout really is the
// managed layout in the state directory, a per-user record names a real
// managed toolkit, a system package record names a working installed program;
// plus the exposure of an owner's executable through the command link, and
// the comparison of a record file with an expected record.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/install/owner_migration.hpp"
#include "core/install/path_exposure.hpp"
#include "core/release/install_ownership.hpp"

namespace qm {

// Every probe process gets this long; a probe that runs past it found nothing.
inline constexpr std::chrono::milliseconds kProbeDeadline{10'000};

// Runs `<program> version --json` under `deadline`; true when it exits
// successfully and reports exactly `version` and the non-empty `build_sha`.
// With `override_unknown` and an expected id of exactly "unknown", the child
// runs with QM_DEVKIT_BUILD_SHA=unknown; otherwise the reported id is compared.
[[nodiscard]] bool probe_toolkit_version(const std::string& program, const std::string& version,
                                         const std::string& build_sha, bool override_unknown = false,
                                         std::chrono::milliseconds deadline = kProbeDeadline);

// Proves that `executable` and `install_root` are the managed standalone
// layout in the state directory; unless `skip_running_check`, also that the
// running program is not that executable (canonical forms compared).
[[nodiscard]] std::expected<void, MigrationFailure> verify_standalone_layout(const std::string& executable,
                                                                             const std::string& install_root,
                                                                             bool skip_running_check);

// The managed layout of a per-user owner record (standalone or linux-appimage).
[[nodiscard]] std::expected<ManagedToolkitLayout, MigrationFailure> managed_root_layout(
    const InstallationRecord& record);

// Proves that a linux-deb or linux-rpm record names a working installed toolkit.
[[nodiscard]] std::expected<void, MigrationFailure> prove_system_package_owner(const InstallationRecord& record);

// Creates or repairs the command link to the record's executable; a foreign
// entry is "migration_exposure_conflict" with the link step's message.
[[nodiscard]] std::expected<LinkInstallOutcome, MigrationFailure> expose_managed_toolkit(
    const InstallationRecord& record);

// True when installation.json in `dir` loads and equals `expected`.
[[nodiscard]] bool owner_record_matches(const std::string& dir, const InstallationRecord& expected);

}  // namespace qm
