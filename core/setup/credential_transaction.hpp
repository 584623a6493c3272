// The guarded transaction of `setup apply`: the user command link, the
// `clients` entry of both connection manifests, every planned client file
// edit and the harness credentials of the tools added to or removed from the
// setup, with the login snapshot armed in the signal guard from before the
// first change until after the last one.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/auth/credentials.hpp"
#include "core/auth/session_lock.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/release/install_ownership.hpp"
#include "core/service/harness_grants.hpp"
#include "core/setup/setup_plan.hpp"

namespace qm {

// Loads libcurl, with the libraries it pulls in, on a thread of its own, for
// the grant requests that may follow the setup commit: the program loads
// libcurl on its first use, which would otherwise wait on the main thread.
// Nothing is sent. Only the first start in a process starts a thread, so a
// command can start it before the transaction, and the transaction's own
// start then does nothing. Joined when finished or destroyed.
class HttpLibraryWarmup {
 public:
  HttpLibraryWarmup() = default;
  HttpLibraryWarmup(const HttpLibraryWarmup&) = delete;
  HttpLibraryWarmup& operator=(const HttpLibraryWarmup&) = delete;
  ~HttpLibraryWarmup() { finish(); }

  void start();
  void finish();

 private:
  std::thread m_thread;
};

// Creates or repairs the user command link `link` (its target and the owner
// record as planned); the error is the message to report.
using CommandLinkInstaller =
    std::function<std::expected<void, std::string>(const ExposureLink& link, const std::optional<InstallationRecord>&)>;

// What `setup apply` hands to the transaction.
struct SetupTransactionContext {
  std::vector<std::string> clients;  // canonical order, may be empty
  std::string mcp_url;
  ConfigPlan file_edits;
  std::optional<ExposureLink> path_exposure;
  std::optional<InstallationRecord> planned_owner_record;
  // QM_SETUP_TEST_FAIL_COMMIT_PATH: the planned file whose commit fails.
  std::optional<std::string> injected_failure_path;
  std::vector<std::string> previous_clients;  // as the connection manifest recorded them
  // The session's access token for `mcp_url`, or why there is none.
  CredentialResult session_token = std::unexpected(SessionCredentialState{});
  // Carries out `path_exposure`; required when it is present.
  CommandLinkInstaller install_command_link;
  // A libcurl load the command started before the transaction, which the
  // transaction joins after its commit as it joins a load of its own.
  HttpLibraryWarmup* http_library = nullptr;
  // Selected tools that stay selected but whose entry holds no credential
  // (an earlier run could not get one): each is provisioned as a new tool is.
  std::vector<std::string> credential_missing;
  // Selected tools that keep the user's own entry: no grant is asked for them.
  std::vector<std::string> kept_by_user;
  // Writes the records of the run (the setup record, the choice of tools)
  // once the files and credentials are in place, inside the transaction, so
  // that an interrupted run leaves them as it leaves the files. Its error
  // rolls the whole run back.
  std::function<std::expected<void, std::string>()> write_records;
  // The files `write_records` writes, snapshotted with the tools' files.
  std::vector<std::string> record_files;
  // Where the commit point leaves a hold on the guarded signals, when set:
  // a signal from then on waits until the command has finished its report
  // and said what it left. Without it the signals are let go at the end.
  std::optional<SignalHold>* hold_after_commit = nullptr;
};

// What a completed transaction reports.
struct SetupTransactionResult {
  std::vector<std::string> warnings;  // in the order they arose
  // "provisioned", "deferred_until_sign_in" or "revoked", by client key.
  std::map<std::string, std::string> credential_outcomes;
  // The deselected tools whose grants are revoked after the commit, with
  // `revoke_deselected_grants`: a rollback before it puts back their files,
  // and the bearers in them must still work.
  std::vector<std::string> deselected;
};

// A grant this run created at the service, or one whose request went out
// and whose answer was cut (`owed`): the service may have issued it, and its
// withdrawal is owed to the next setup or 'quillmesh auth reconcile' (a
// note beside the session, which a rollback keeps).
struct CreatedHarnessGrant {
  std::string key;  // the client key, also the harness name
  service::ChildRecord record;
  std::string family_id;  // the grant's parent family
  bool owed = false;
};

// The error words of the grant calls as warnings show them: "transport",
// "unauthorized", "unsupported" or "api".
[[nodiscard]] std::string_view harness_error_kind_word(service::SessionApiErrorKind kind);

// The warning of a harness credential that could not be provisioned for
// tool `key`, with the error word `kind_word`.
[[nodiscard]] std::string harness_provision_warning(std::string_view key, std::string_view kind_word);

// DELETE /api/session/harness-grants/<key> on the origin of `mcp_url` (60 s):
// true for any 2xx answer, false when the service has no grant for the
// harness (404 "not_found": none was issued, or it is gone already), else the
// error kind word. An unknown harness key is an "api" error without a request.
[[nodiscard]] std::expected<bool, std::string> revoke_harness_grant(std::string_view mcp_url, std::string_view bearer,
                                                                    std::string_view key);

// Revokes the grants of the deselected tools `keys` at the service of
// `mcp_url` with the session's `token`, drops them from the session's grant
// record and clears a bearer left in a kept entry. Meant to run after the
// commit point. Outcomes and warnings go into `result`.
void revoke_deselected_grants(std::string_view mcp_url, const std::string& token, std::span<const std::string> keys,
                              SetupTransactionResult& result);

// The work of the transaction, unguarded: the link, both manifests, the file
// commit, then the harness credentials. Grants created at the service are
// appended to `created` (key and the recorded grant) as they are made. The
// message of the first failing step, after undoing the link.
[[nodiscard]] std::expected<SetupTransactionResult, std::string> apply_client_setup_changes(
    const SetupTransactionContext& context, std::vector<CreatedHarnessGrant>* created = nullptr);

// Snapshots the login state with every planned file added, arms the signal
// guard with it, runs `apply_client_setup_changes`, then disarms (success) or
// restores the snapshot (failure). A signal in between leaves the work to
// finish, revokes the grants it created (a grant whose revoke fails stays
// recorded in the restored session), undoes the link and hands the restore
// to the guard, which ends the process. `lock` is released on every path.
[[nodiscard]] std::expected<SetupTransactionResult, std::string> apply_credentials_transaction(
    DirLock lock, std::string_view mcp_url, const SetupTransactionContext& context);

// As above, taking the texts that `context`'s changes write once they are
// committed (the bearer edits start from them, and the rest are kept for a
// later read of the same files within a `FileTextReuse`) instead of copying
// them: afterwards a written change of `context` may be left without its
// `after` text and with an empty `before` (present when it was); its path
// and flags stay.
[[nodiscard]] std::expected<SetupTransactionResult, std::string> apply_credentials_transaction(
    DirLock lock, std::string_view mcp_url, SetupTransactionContext& context);

}  // namespace qm
