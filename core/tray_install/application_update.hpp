// The app-owned application update of the tray: its durable transaction
// directory and journal, the renderer hand-shake with the relaunched tray,
// the check that a downloaded release is a signed and newer candidate, the
// rollback of an update that did not complete, and the recovery of an update
// whose helper died half-way.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/release/application_release.hpp"
#include "core/release/minisign.hpp"
#include "core/tray_install/layout.hpp"
#include "core/tray_install/provenance_access.hpp"
#include "core/tray_install/rollback.hpp"

namespace qm {

// "<state>/application-updates/transaction" (the state directory, or ".").
[[nodiscard]] std::string application_update_journal_path();
// "transaction.json" in that directory.
[[nodiscard]] std::string application_update_journal_file();
// True when the journal file is a regular file (links followed).
[[nodiscard]] bool application_update_transaction_exists();
// "previous-provenance" in the transaction directory.
[[nodiscard]] std::string previous_provenance_path();
// "<state>/application-updates/pending-handshake.json" and "completed-handshake.json".
[[nodiscard]] std::string pending_handshake_path();
[[nodiscard]] std::string completed_handshake_path();

// What the helper records before it changes anything.
struct ApplicationUpdateJournalEntry {
  std::string platform;
  std::string version;
  std::string build_sha;
  std::string channel;
  std::uint64_t sequence = 0;
  std::string previous_executable;
  std::string previous_provenance;  // "retained" or "absent"
  std::string cli_link;             // empty when none
  std::string cli_previous_target;  // empty when none
};

// Writes the journal with this process as its helper and the phase "verified".
[[nodiscard]] std::expected<void, std::string> write_update_journal(const ApplicationUpdateJournalEntry& entry);

// Sets the journal's phase; only the helper named in it may.
[[nodiscard]] std::expected<void, std::string> record_update_journal_phase(std::string_view phase);

// The process id of another helper that is still working on the journal.
[[nodiscard]] std::optional<int> live_application_update_helper();

// Recovers an interrupted update: nothing to do, the one-line report of what
// was recovered, or the error sentence. A journal of another live helper is
// left alone (nothing to do).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> recover_application_update();

// Writes the pending hand-shake record for the relaunched tray and removes a
// completed record of an earlier attempt; the request id.
[[nodiscard]] std::expected<std::string, std::string> stage_update_handshake(std::string_view version,
                                                                             std::string_view build_sha);

inline constexpr std::chrono::milliseconds kRendererHandshakeTimeout{45'000};

// Polls every 250 ms until the relaunched tray confirms `request_id` with the
// same version and build and `renderer_ready` true (both hand-shake files are
// then removed), or `timeout` passes.
[[nodiscard]] bool await_renderer_handshake(std::string_view request_id, std::string_view version,
                                            std::string_view build_sha,
                                            std::chrono::milliseconds timeout = kRendererHandshakeTimeout);

// The release an application update replaces.
struct InstalledRelease {
  std::string version;
  std::string build_sha;
};
// Answers the installed release from the installation owner record, or the
// whole-sentence reason there is none.
using InstalledOwnerRelease = std::function<std::expected<InstalledRelease, std::string>()>;

struct ApplicationCandidate {
  ApplicationManifest manifest;
  ApplicationAsset asset;
};

struct CandidateRequest {
  std::string base_url;
  std::string staging;
  std::string platform;
  std::string arch;
  std::string asset_kind;
  std::string asset;
  std::string asset_path;
  std::string channel;
  std::vector<PinnedSigningKey> keys;
  ManagedTrayLayout layout;
  // Consulted only when the tray provenance names no version.
  InstalledOwnerRelease owner_release;
};

// The signed manifest verified, its sequence strictly above the channel's
// floor, its version newer than the installed release and the downloaded
// asset bound by signed size and digest.
[[nodiscard]] std::expected<ApplicationCandidate, std::string> verify_application_update_candidate(
    const CandidateRequest& request);

// Undoes an application update on Linux, every step best effort: the journal
// phase "rolling-back", the running (new) tray asked to quit, the install
// transaction in the transaction directory rolled back, both hand-shake files
// removed, and a toolkit `link` that this update repointed to `linked_toolkit`
// put back to `previous_target`.
void rollback_application_update(const ManagedTrayLayout& layout, const std::string& link = {},
                                 const std::string& linked_toolkit = {},
                                 const std::optional<std::string>& previous_target = std::nullopt);

// As `rollback_application_update`, answering how the install transaction's
// rollback ended, and whether the toolkit link could be put back.
struct ApplicationUpdateRollbackOutcome {
  TrayRollbackOutcome transaction;
  std::optional<std::string> link_error;
};
[[nodiscard]] ApplicationUpdateRollbackOutcome rollback_application_update_outcome(
    const ManagedTrayLayout& layout, const std::string& link = {}, const std::string& linked_toolkit = {},
    const std::optional<std::string>& previous_target = std::nullopt);

// Starts the previous managed tray of `os` unattended once no tray runs, as
// `relaunch_previous_tray` does; the clause that says what became of it.
[[nodiscard]] std::string relaunch_previous_tray_clause(std::string_view os);

// Starts the previous managed tray of `os` unattended once no tray runs
// (waiting up to 15 s while an update journal exists) and reports the outcome.
void relaunch_previous_tray(std::string_view os, TrayReport& report);

}  // namespace qm
