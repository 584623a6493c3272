// `__autoupdate-run`, what the scheduler starts: the toolkit self-update when
// the installation updates itself, then the re-pin of registry skills whose
// local copy differs from the workspace registry, with a log and a run record.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The slugs with a provenance record for `client` in "skills" of the state
// directory, sorted and without duplicates.
[[nodiscard]] std::vector<std::string> installed_registry_skill_slugs(std::string_view client);

// The "skill" lines of a registry listing with at least 6 tab-separated
// fields, by slug (a later line wins); the header line is skipped.
[[nodiscard]] std::map<std::string, std::vector<std::string>> parse_skill_listing(std::string_view body);

// One scheduled run with the words after `__autoupdate-run`.
[[nodiscard]] CommandOutput run_scheduled_autoupdate(const std::vector<std::string_view>& args);

// The `__autoupdate-run` row.
[[nodiscard]] std::optional<CommandOutput> handle_autoupdate_run(const CommandCall& call);

}  // namespace qm::cli
