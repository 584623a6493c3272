// The update worker's two files in the state directory: the last update
// state it showed (application-updates/state.json, read once at start) and
// the ledger of the update notices already shown
// (application-update-notices.json), so that each notice is shown at most
// once per installation owner, version and build. Both are written whole as
// compact JSON, mode 0600; neither write nor read ever reports an error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "desktop/updates/update_projection.hpp"

namespace qm::tray::updates {

// The state file's path under `state_dir`; none without a state directory.
[[nodiscard]] std::optional<std::string> application_update_state_path(const std::optional<std::string>& state_dir);
// The ledger's path, directly in `state_dir`.
[[nodiscard]] std::optional<std::string> application_update_notice_ledger_path(
    const std::optional<std::string>& state_dir);

// The stored record when `path` holds one with `schema` 1, else the initial record.
[[nodiscard]] ApplicationUpdateProjection load_application_update_state(const std::optional<std::string>& path);
// Writes `projection` with `path`, `executable` and `unmanaged_launchers`
// emptied; a failure leaves the previous file.
void write_application_update_state(const std::optional<std::string>& path,
                                    const ApplicationUpdateProjection& projection);

// The keys of the notices already delivered, oldest first.
struct ApplicationUpdateNoticeLedger {
  std::vector<std::string> delivered;
};

inline constexpr std::size_t kNoticeLedgerLimit = 128;

// The ledger in `path`; an empty one when it is missing or damaged.
[[nodiscard]] ApplicationUpdateNoticeLedger load_notice_ledger(const std::optional<std::string>& path);
void write_notice_ledger(const std::optional<std::string>& path, const ApplicationUpdateNoticeLedger& ledger);

// The ledger key of `kind` for `projection`: its word, the owner, the
// version and the build id (latest, else installed, each on its own), joined
// with ":".
[[nodiscard]] std::string notice_key(UpdateNoticeKind kind, const ApplicationUpdateProjection& projection);

// Records `key` (once), keeping the newest 128 keys; false when it was there already.
bool record_notice_key(ApplicationUpdateNoticeLedger& ledger, const std::string& key);

}  // namespace qm::tray::updates
