// The automatic-update switches: `update auto [on|off]` (scheduled toolkit
// self-update) and `skills sync --auto [on|off]` (scheduled skill refresh),
// their status views, turning everything off, and the skill refresh that a
// browser login turns on by default.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm::cli {

// The consent read without writing anything, or the error result
// ("error: could not read automatic-update consent: ...", exit code 1).
[[nodiscard]] std::expected<AutoupdateConsent, CommandOutput> read_consent_for_view();

// The consent as a switch reads it: the migrating read, or in a dry run the
// view that writes nothing; the error result as above. With
// `repair_damaged`, a damaged consent file reads as a fresh record, which the
// switch then writes over it.
[[nodiscard]] std::expected<AutoupdateConsent, CommandOutput> read_consent_for_switch(bool dry_run,
                                                                                      bool repair_damaged = false);

// The status view of one opt-in (`skills_view`: skill refresh, else toolkit
// updates) as text or as the JSON status object.
[[nodiscard]] CommandOutput autoupdate_status(const AutoupdateConsent& consent, bool skills_view, bool json);

// `update auto ...` and `skills sync --auto ...` with the words after them.
[[nodiscard]] CommandOutput cmd_update_auto(const std::vector<std::string_view>& args);
[[nodiscard]] CommandOutput cmd_skills_sync_auto(const std::vector<std::string_view>& args);

// Removes the scheduler entry and the consent file, returning the machine to
// no recorded choice.
[[nodiscard]] CommandOutput disable_automatic_updates(bool dry_run);

// After a browser login: turns skill refresh on when no choice was recorded,
// appending its lines to the login's standard output; never fails.
void enable_default_skill_refresh(CommandOutput& login_output);

// The rows.
[[nodiscard]] std::optional<CommandOutput> handle_update_auto(const CommandCall& call);
[[nodiscard]] std::optional<CommandOutput> handle_skills_sync_auto(const CommandCall& call);

}  // namespace qm::cli
