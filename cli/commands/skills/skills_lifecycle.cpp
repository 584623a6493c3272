// `skills update` and `skills uninstall`: re-pinning installed registry
// skills to the registry's current version, and removing what an install
// recorded.
#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/skills/skills.hpp"
#include "core/base/fs/file_lock.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/skills/registry_listing.hpp"
#include "core/skills/skill_change_journal.hpp"
#include "core/skills/skill_content.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/skills/skill_reports.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

void push_detail(CommandOutput& output, std::string_view text) { push_detail_line(output.stdout_text, text); }

// The separator goes in only once some text is there, so an empty list gives an empty string and
// one key stands alone. The uninstall messages use ", " for prose and "," for a value that can be
// pasted after --clients, as in "claude,codex".
std::string join_keys(const std::vector<std::string_view>& keys, std::string_view separator) {
  std::string out;
  for (const std::string_view key : keys) {
    if (!out.empty()) out += separator;
    out += key;
  }
  return out;
}

}  // namespace

// Walks every slug against every selected client and compares the hash in the local record with
// the one in the registry listing. A copy that fails to install does not stop the others; it only
// leaves the exit code at 1.
CommandOutput cmd_skills_update(const std::vector<std::string_view>& args, bool refresh_refused) {
  auto resolved = resolve_skill_clients("update", args);
  if (auto* error = std::get_if<CommandOutput>(&resolved)) return std::move(*error);
  const SkillClientSelection selection = std::get<SkillClientSelection>(resolved);
  auto bearer = require_connection_credentials(refresh_refused);
  if (!bearer) return bearer.error().output;
  CommandOutput output;
  const std::optional<std::string> listing = fetch_skill_registry_listing(output, *bearer);
  if (!listing) {
    output.exit_code = 1;
    return output;
  }
  // A slug named by the user skips the scan of installed skills, so the empty case below arises
  // only when none was named.
  const std::vector<std::string> slugs =
      selection.slug ? std::vector<std::string>{*selection.slug} : skills::installed_registry_slugs();
  if (slugs.empty()) {
    push_line(output.stdout_text, "No hub-installed skills on this machine \u2014 nothing to update.");
    return output;
  }
  bool repinned = false;
  bool skipped = false;
  for (const std::string& slug : slugs) {
    // A skill that has left the registry gets a warning only: its files and records stay, and the
    // exit code is not changed.
    const auto entry = skills::find_listing_entry(*listing, slug);
    if (!entry) {
      push_warn_line(
          output,
          fmt::format("{}: not in the workspace registry anymore \u2014 skipping (uninstall to clear it).", slug));
      continue;
    }
    // Column 3 holds the content hash. A row with three columns or fewer gives an empty hash,
    // which the test below never takes for an update.
    const std::string registry_hash = entry->size() > 3 ? (*entry)[3] : std::string();
    for (const std::string_view client : skills::kInstallOrder) {
      if (!selection.clients.selected(client)) continue;
      const std::string record_path = service::skill_provenance_path(slug, client);
      const auto record = skills::read_provenance(record_path);
      if (!skills::is_regular_file(record_path)) continue;
      // A record file that exists but yields no record counts as having an empty hash, so any real
      // registry hash differs from it and the copy is re-pinned.
      const std::string installed_hash = record ? record->content_hash : std::string();
      std::string_view reason;
      // Both an empty hash and "-" mean the registry offers nothing to compare. With registry "b2"
      // and record "a1" there is an update; with "b2" on both sides the next test decides.
      if (!registry_hash.empty() && registry_hash != "-" && registry_hash != installed_hash) {
        reason = "update available";
      } else if (skills::entry_client_state(*entry, client) == "installing" &&
                 skills::provenance_files_intact(record_path)) {
        // The hashes give no reason here, but the registry has the client as "installing" while
        // the recorded files are intact, so the install is run again. skill_client_entry reports
        // the same condition as pending_intent.
        reason = "pending hub update intent";
      } else {
        push_detail(output, fmt::format("{} ({}): up to date.", slug, client));
        continue;
      }
      // Detection comes after the reason is known, so a copy that is up to date causes no warning
      // even when its tool is gone.
      if (!detect_client_tool(client, tool_environment(home_dir())).detected) {
        push_warn_line(output,
                       fmt::format("{} ({}): {} is not installed on this machine \u2014 skipped ({}); the "
                                   "managed files remain (clear them with: quillmesh skills uninstall {} "
                                   "--clients {}).",
                                   slug, client, client_display_name(client), "tool_not_detected", slug, client));
        skipped = true;
        continue;
      }
      push_line(output.stdout_text,
                fmt::format("{} ({}): {} \u2014 re-pinning to the current version.", slug, client, reason));
      // The selection holds this one client, because its siblings may be up to date or have no
      // record. Passing selection.clients instead would reinstall them all on each pass.
      SkillClients only;
      only.select(client);
      json::Array discarded;
      if (install_registry_skill_for_clients(slug, only, selection.dry_run, *bearer, output, discarded) != 0) {
        output.exit_code = 1;
      }
      // Set after a failed attempt or a dry run as well; otherwise the closing line could claim
      // that everything is up to date.
      repinned = true;
    }
  }
  if (!repinned) {
    push_line(output.stdout_text, skipped ? "Nothing was re-pinned: the copies with an update belong to coding tools "
                                            "that are not on this machine (see the warnings above)."
                                          : "All hub-installed skills are up to date.");
  }
  return output;
}

// Works from the local provenance records and never asks for the registry listing, so a skill can
// be removed without a connection or after the registry has dropped it.
CommandOutput cmd_skills_uninstall(const std::vector<std::string_view>& args, bool refresh_refused) {
  auto resolved = resolve_skill_clients("uninstall", args);
  if (auto* error = std::get_if<CommandOutput>(&resolved)) return std::move(*error);
  const SkillClientSelection selection = std::get<SkillClientSelection>(resolved);
  if (!selection.slug) {
    return usage_error(
        "error: usage: quillmesh skills uninstall <slug> [--clients claude,codex,grok,opencode,hermes,openclaw]\n");
  }
  const std::string& slug = *selection.slug;
  // Stays empty when no server is recorded or the credentials fail. Neither stops the removal;
  // only the report to the registry is left out.
  std::optional<std::string> bearer;
  if (!read_json_string(connection_manifest_path(), "url").empty()) {
    if (auto resolved_bearer = require_connection_credentials(refresh_refused)) bearer = std::move(*resolved_bearer);
  }
  // Only the tools whose records name the skill are touched.
  std::vector<std::string_view> recorded;
  // Clients that have a record but were not selected. They are left untouched and only named in
  // the messages.
  std::vector<std::string_view> elsewhere;
  for (const std::string_view client : skills::kInstallOrder) {
    if (!skills::is_regular_file(service::skill_provenance_path(slug, client))) continue;
    (selection.clients.selected(client) ? recorded : elsewhere).push_back(client);
  }
  CommandOutput output;
  if (recorded.empty()) {
    push_error_line(output, elsewhere.empty()
                                ? fmt::format("skill '{}' is not installed for any coding tool (no provenance record) "
                                              "— see 'quillmesh skills list'.",
                                              slug)
                                : fmt::format("skill '{}' is not installed for the named tools; it is installed for {} "
                                              "(remove it with --clients {}).",
                                              slug, join_keys(elsewhere, ", "), join_keys(elsewhere, ",")));
    output.exit_code = 1;
    return output;
  }
  push_line(output.stdout_text, fmt::format("Uninstalling skill '{}'", slug));
  // Codex's list of installed skills follows the records: should this
  // process die once Codex's record is gone, the next command rewrites the
  // list from the records.
  std::unique_ptr<skills::SkillChange> change;
  // The journal matters only for Codex's list, so change stays null for a dry run or when no Codex
  // record is involved. It must begin before the first record is deleted, and a failure here
  // returns with nothing removed.
  if (!selection.dry_run && std::ranges::find(recorded, "codex") != recorded.end()) {
    skills::SkillChangePlan journaled;
    journaled.command = "skills uninstall";
    journaled.codex_list = true;
    auto begun = skills::SkillChange::begin(std::move(journaled));
    if (!begun) {
      push_error_line(output, "could not journal the uninstall, so nothing was removed: " + begun.error().to_string());
      output.exit_code = 1;
      return output;
    }
    change = std::move(*begun);
  }
  bool codex_removed = false;
  std::vector<std::string_view> removed;
  for (const std::string_view client : recorded) {
    output.stdout_text += fmt::format("\n  {}:\n", client);
    const std::string record_path = service::skill_provenance_path(slug, client);
    // A signal waits until this copy's files, record and manifest mark are gone.
    SkillWriteHold hold;
    auto lock = skills::lock_provenance(slug, client);
    // An unreadable record becomes a default one, so the steps below still delete the record file
    // and clear the manifest field.
    const skills::SkillProvenance record = skills::read_provenance(record_path).value_or(skills::SkillProvenance{});
    // Leaves the pass before anything is deleted, so removed stays empty and codex_removed stays
    // false, which also keeps the guidance refresh from running.
    if (selection.dry_run) {
      push_detail(output, fmt::format("[dry-run] would remove the provenance-listed files under {}", record.root));
      continue;
    }
    // The root is read from a file on disk, so it must prove to be a skill directory for this slug
    // before anything under it is deleted. If it does not, the files stay but the record still
    // goes.
    if (skills::is_client_skill_root(record.root, slug)) {
      skills::remove_listed_skill_files(record.root, skills::split_files(record.files));
    } else if (!record.root.empty()) {
      push_warn_line(
          output, fmt::format("left the files under {} alone: it is not a skill directory for {}", record.root, slug));
    }
    (void)std::remove(record_path.c_str());
    if (lock) lock->release();
    {
      // The record lock is released first, so this function does not hold both at once. The braces
      // end the manifest lock before the registry is told. For slug "notes" and client "codex" the
      // field is "skill_notes_codex".
      auto manifest_lock = lock_record_file(connection_manifest_path());
      (void)remove_manifest_field(fmt::format("skill_{}_{}", slug, client));
    }
    skills_test_step(client, "removed");
    // Released before the report, so a waiting signal is not held up by the exchange with the
    // registry.
    hold.release(output, fmt::format("removing {} for {}", slug, client));
    removed.push_back(client);
    if (bearer) {
      report_skill_state(output, slug, client, "available", *bearer);
    } else {
      push_warn_line(output,
                     "registry not reachable (no connection/token) — uninstall not reported; it will "
                     "reconcile on the next 'quillmesh skills' run.");
    }
    push_ok_line(output, fmt::format("removed {} for {} ({})", slug, client, record.root));
    if (client == "codex") codex_removed = true;
  }
  // The refresh runs only if a Codex record was deleted, and a true result means it failed. The
  // removals stand in that case, but the command ends with exit code 1 and no summary.
  const bool list_failed = codex_removed && refresh_client_guidance(output, selection.dry_run);
  if (change) (void)change->commit();
  if (list_failed) {
    output.exit_code = 1;
    return output;
  }
  output.stdout_text += '\n';
  if (!elsewhere.empty()) {
    push_line(output.stdout_text, fmt::format("{} stays installed for {}; remove it with --clients {}.", slug,
                                              join_keys(elsewhere, ", "), join_keys(elsewhere, ",")));
  }
  if (selection.dry_run) {
    push_line(output.stdout_text, "Dry run complete — no changes were made.");
  } else {
    push_line(output.stdout_text,
              fmt::format("Skill uninstall complete: removed {} for {}.", slug, join_keys(removed, ", ")));
  }
  return output;
}

// The lock object lives until the command returns, so it covers the whole run, installs included.
// If it can't be had, its error is the command's output and nothing runs.
std::optional<CommandOutput> handle_skills_update(const CommandCall& call) {
  auto lock = lock_skill_writes();
  if (!lock) return std::move(lock).error();
  return cmd_skills_update(call.rest(2), call.no_refresh);
}

// Takes the same lock as the update handler, for a dry run too, so the records can't change under
// it through another command that takes this lock.
std::optional<CommandOutput> handle_skills_uninstall(const CommandCall& call) {
  auto lock = lock_skill_writes();
  if (!lock) return std::move(lock).error();
  return cmd_skills_uninstall(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
