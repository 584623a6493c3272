// `skills sync`: the product's own skill (from the registry when it offers a
// valid copy, else the built-in bundle), the session-workspace picker and the
// managed guidance block of every selected coding tool.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "cli/commands/skills/skills.hpp"
#include "cli/run_flags.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/session_workspace_picker.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/service/api_request.hpp"
#include "core/skills/registry_listing.hpp"
#include "core/skills/skill_change_journal.hpp"
#include "core/skills/skill_content.hpp"
#include "core/skills/skill_guidance.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

constexpr std::string_view kProductSlug = "quillmesh";
constexpr std::chrono::seconds kRegistryCheckTimeout{5};
constexpr std::string_view kBlockMarker = "# >>> quill-mesh devkit (managed) >>>";

void push_detail(CommandOutput& output, std::string_view text) { push_detail_line(output.stdout_text, text); }

// Writes what was gathered on standard output so far and empties the buffer.
void flush_stdout(CommandOutput& output, bool stream) {
  if (!stream || output.stdout_text.empty()) return;
  (void)std::fwrite(output.stdout_text.data(), 1, output.stdout_text.size(), stdout);
  (void)std::fflush(stdout);
  output.stdout_text.clear();
}

CommandOutput failed(CommandOutput output, std::string_view message) {
  if (!message.empty()) push_error_line(output, message);
  output.exit_code = 1;
  return output;
}

// The registry's copy of the product skill, when the listing and the
// content are both valid; nothing (and no line) otherwise.
std::optional<std::string> registry_copy(bool refresh_refused) {
  if (read_json_string(connection_manifest_path(), "url").empty()) return std::nullopt;
  auto bearer = require_connection_credentials(refresh_refused);
  if (!bearer) return std::nullopt;
  auto listing =
      service::send_session_api_request("/api/skills", *bearer, kRegistryCheckTimeout, std::nullopt, refresh_refused);
  if (!listing || listing->status < 200 || listing->status > 299 || !skills::is_skill_listing(listing->body)) {
    return std::nullopt;
  }
  if (!skills::find_listing_entry(listing->body, kProductSlug)) return std::nullopt;
  auto content = service::send_session_api_request(fmt::format("/api/skills/{}/content", kProductSlug), *bearer,
                                                   kRegistryCheckTimeout, std::nullopt, refresh_refused);
  if (!content || content->status < 200 || content->status > 299) return std::nullopt;
  if (skills::first_line(content->body) != skills::kContentFirstLine) return std::nullopt;
  if (!skills::validate_skill_file_paths(content->body)) return std::nullopt;
  return std::move(content->body);
}

// Writes the registry copy into the staged folder of `swap`, records it and
// swaps it in by rename, so a failure leaves the previous skill directory as
// it was. The folder moved aside stays until the whole sync is done (the
// change's journal names it): a kill before then has the next command put
// it back. The record comes before the swap and names what the staged
// folder holds; the journal lets the next command put the earlier record
// back with the earlier folder. Folders an earlier run left beside the
// skill directory are cleared first.
bool install_registry_copy(std::string_view client, const std::string& content, const skills::SkillFolderSwap& swap,
                           std::vector<std::string>& names) {
  namespace fs = std::filesystem;
  const std::string parent = parent_path(swap.dir);
  if (!create_directories_recorded(parent)) return false;
  (void)clear_stale_skill_copies(swap.dir);
  std::error_code ignored;
  auto written = skills::write_skill_files(content, swap.staged);
  const std::string version = skills::content_header_value(content, "version").value_or(std::string());
  skills_test_step(client, "staged");
  if (!written || !record_registry_product_skill(client, swap.dir, *written, version, swap.staged)) {
    fs::remove_all(swap.staged, ignored);
    return false;
  }
  names = *written;
  skills_test_step(client, "recorded");
  std::error_code ec;
  const bool had_previous = fs::exists(fs::symlink_status(swap.dir, ec));
  if (had_previous && !rename_file(swap.dir, swap.retired)) {
    fs::remove_all(swap.staged, ignored);
    return false;
  }
  skills_test_step(client, "retired");
  if (!rename_file(swap.staged, swap.dir)) {
    if (had_previous) (void)rename_file(swap.retired, swap.dir);
    fs::remove_all(swap.staged, ignored);
    return false;
  }
  (void)sync_directory(parent);
  skills_test_step(client, "swapped");
  return true;
}

// The journal of a sync that writes: each selected tool's product skill
// folder that the registry copy replaces, and each tool's record as it is.
// Nothing to journal when the built-in bundle goes where no record names a
// registry copy: its files are commits of their own.
skills::SkillChangePlan sync_change_plan(const SkillClients& clients, const std::vector<ClientFiles>& map,
                                         const std::optional<std::string>& copy) {
  skills::SkillChangePlan plan;
  plan.command = "skills sync";
  if (copy) {
    plan.copy_version = skills::content_header_value(*copy, "version").value_or(std::string());
    plan.copy_files = skills::skill_content_digests(*copy).value_or(std::map<std::string, std::string>{});
  }
  const std::string record_path = product_skill_record_path();
  std::error_code missing;
  plan.record_existed = std::filesystem::exists(std::filesystem::symlink_status(record_path, missing));
  const long pid = static_cast<long>(::getpid());
  for (const std::string_view key : kClientKeys) {
    const ClientFiles* client = find_client(map, key);
    if (!clients.selected(key) || client == nullptr) continue;
    const std::string dir = skills::client_skill_dir(key, kProductSlug).value_or(client->skill_dir);
    std::optional<json::Object> before = recorded_product_skill_entry(record_path, key);
    if (copy) {
      const bool seen = std::ranges::any_of(plan.swaps, [&](const auto& swap) { return swap.dir == dir; });
      if (!seen) {
        const std::string parent = parent_path(dir);
        const std::string stem(file_name(dir));
        std::error_code ec;
        plan.swaps.push_back({dir, join_path(parent, fmt::format(".{}.qm-new.{}", stem, pid)),
                              join_path(parent, fmt::format(".{}.qm-old.{}", stem, pid)),
                              std::filesystem::exists(std::filesystem::symlink_status(dir, ec))});
      }
    } else if (!before) {
      continue;
    }
    plan.records.push_back({std::string(key), dir, std::move(before)});
  }
  return plan;
}

std::string picker_shown_path(const SessionWorkspacePicker& picker) {
  if (const auto* folder = std::get_if<PickerSkillDirectory>(&picker)) return join_path(folder->path, "SKILL.md");
  if (const auto* file = std::get_if<PickerCommandFile>(&picker)) return file->path;
  return {};
}

void push_change_lines(CommandOutput& output, const ConfigPlan& plan) {
  for (const std::string& line : describe_planned_changes(plan.changes)) push_detail(output, "[dry-run] " + line);
}

}  // namespace

CommandOutput cmd_skills_sync(const std::vector<std::string_view>& args, bool refresh_refused, bool stream) {
  bool dry_run = is_dry_run();
  std::string list;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (word == "--install-clients") {
      list = i + 1 < args.size() ? std::string(args[++i]) : std::string();
    } else if (word.starts_with("--install-clients=")) {
      list = std::string(word.substr(18));
    } else if (word == "--dry-run") {
      dry_run = true;
    } else {
      return usage_error(fmt::format("error: unknown flag for skills sync: {}\n", word));
    }
  }
  const bool named = !list.empty();
  // Without a list the tools the user chose, and no other.
  if (!named) list = canonical_client_list(chosen_clients());
  if (list.empty()) {
    CommandOutput output;
    push_line(output.stdout_text,
              "No coding tool is set up for Quillmesh; nothing was synced (choose tools with 'quillmesh setup apply "
              "--clients <list>', or name them with --install-clients).");
    return output;
  }
  auto parsed = parse_skill_client_list(list);
  if (auto* error = std::get_if<std::string>(&parsed)) return usage_error(std::move(*error));
  SkillClients clients = std::get<SkillClients>(parsed);
  // "all" stands for the installed tools: the others are named, and get nothing.
  std::string left_out_line;
  if (auto listed = parse_tool_list(list); listed && !listed->left_out.empty()) {
    if (listed->keys.empty()) {
      return usage_error(
          "error: --install-clients all names no coding tool installed on this machine; nothing was synced\n");
    }
    for (const std::string& key : listed->left_out) clients.select(key, false);
    left_out_line = left_out_not_installed_line("--install-clients", listed->left_out);
    list = canonical_client_list(std::span<const std::string>(listed->keys));
  }
  const std::string url = read_json_string(connection_manifest_path(), "url");
  // The skills commands never change the choice; before the first record,
  // the choice the traces show now is kept, so the files written below never
  // make a tool chosen.
  if (!dry_run) {
    if (auto pinned = pin_client_choice(); !pinned) {
      return failed(CommandOutput{}, "could not record the chosen coding tools: " + pinned.error().to_string());
    }
  }

  CommandOutput output;
  if (!left_out_line.empty()) push_line(output.stdout_text, left_out_line);
  push_line(output.stdout_text, fmt::format("Syncing Quillmesh skill + context ({})", list));
  push_line(output.stdout_text, "  (MCP config is left untouched \u2014 this only refreshes skill/context files)");
  flush_stdout(output, stream);

  std::optional<std::string> copy;
  if (!dry_run && !url.empty()) {
    push_detail(output, "checking Knackhouse for the built-in skill");
    flush_stdout(output, stream);
    copy = registry_copy(refresh_refused);
  }

  const std::vector<ClientFiles> map = client_file_map();
  // A signal waits until the tool being written has its skill, picker and
  // guidance, and ends the command there. Declared first, it is released
  // last: an orderly failure ends the change below before a signal that
  // waited can end the process.
  std::optional<SkillWriteHold> hold;
  if (!dry_run) hold.emplace();
  // Every tool's files are one change: a kill before the last of them is
  // written has the next command undo them all, the folders the registry
  // copy replaced by the journal of the change.
  std::optional<CommitGroup> group;
  std::unique_ptr<skills::SkillChange> change;
  skills::SkillChangePlan journaled;
  if (!dry_run) {
    group.emplace();
    journaled = sync_change_plan(clients, map, copy);
    if (!journaled.swaps.empty() || !journaled.records.empty()) {
      auto begun = skills::SkillChange::begin(journaled);
      if (!begun) {
        return failed(std::move(output), "could not write the journal of this change, so nothing was changed: " +
                                             begun.error().to_string());
      }
      change = std::move(*begun);
    }
  }
  // The folders of this sync that hold the registry copy, with its files.
  std::map<std::string, std::vector<std::string>> placed;
  for (const std::string_view key : kClientKeys) {
    if (!clients.selected(key)) continue;
    const ClientFiles* client = find_client(map, key);
    if (client == nullptr) continue;
    const std::string done = fmt::format("the files of {}", key);
    output.stdout_text += fmt::format("\n  {}:\n", key);
    // A tool that keeps the user's own entry gets no skill, picker or guidance.
    if (const auto own = kept_by_user(*client, url)) {
      push_warn_line(output, kept_by_user_text(key, *own, client->config_path, false,
                                               canonical_client_list(std::span<const std::string>(chosen_clients()))));
      if (hold) hold->checkpoint(output, done);
      continue;
    }
    const std::string skill_dir = skills::client_skill_dir(key, kProductSlug).value_or(client->skill_dir);

    if (dry_run) {
      ConfigPlan plan;
      if (!plan_builtin_skill_bundle(plan, skill_dir)) {
        return failed(std::move(output), fmt::format("could not plan skill files under {}", skill_dir));
      }
      if (plan.empty()) {
        push_detail(output, fmt::format("[dry-run] no skill file changes needed under {}", skill_dir));
      } else {
        push_detail(output, fmt::format("[dry-run] would install skill -> {}", skill_dir));
        push_change_lines(output, plan);
      }
    } else {
      std::string label = "built-in";
      if (copy) {
        const std::string version = skills::content_header_value(*copy, "version").value_or(std::string());
        label = version.empty() ? "Knackhouse" : fmt::format("Knackhouse version {}", version);
      }
      push_detail(output, fmt::format("skill source: {}", label));
      push_detail(output, fmt::format("install skill -> {}", skill_dir));
      bool installed = false;
      // The copy written here is the current product skill until the next
      // sync: the record lets setup keep it and a removal take it away.
      if (copy) {
        const auto swap =
            std::ranges::find_if(journaled.swaps, [&](const auto& each) { return each.dir == skill_dir; });
        if (const auto it = placed.find(skill_dir); it != placed.end()) {
          // Another tool's folder is this one: it holds the copy already.
          const std::string version = skills::content_header_value(*copy, "version").value_or(std::string());
          installed = record_registry_product_skill(key, skill_dir, it->second, version).has_value();
        } else if (swap != journaled.swaps.end()) {
          std::vector<std::string> names;
          installed = install_registry_copy(key, *copy, *swap, names);
          if (installed) placed.emplace(skill_dir, std::move(names));
        }
      } else {
        (void)clear_stale_skill_copies(skill_dir);
        ConfigPlan plan;
        installed = plan_builtin_skill_bundle(plan, skill_dir).has_value() && commit_skill_plan(plan).has_value() &&
                    forget_registry_product_skill(key).has_value();
      }
      if (!installed) return failed(std::move(output), fmt::format("could not install skill under {}", skill_dir));
    }

    if (!std::holds_alternative<NoPicker>(client->session_workspace)) {
      const std::string shown = picker_shown_path(client->session_workspace);
      const std::string_view type =
          key == "codex" ? "/prompts:quillmesh-session-workspace" : "/quillmesh-session-workspace";
      ConfigPlan plan;
      if (!write_session_workspace_files(plan, *client)) {
        return failed(std::move(output), fmt::format("could not plan the workspace picker at {}", shown));
      }
      if (dry_run) {
        push_detail(output, plan.empty()
                                ? fmt::format("[dry-run] workspace picker is current at {}", shown)
                                : fmt::format("[dry-run] would install workspace picker -> {} (type {})", shown, type));
      } else if (!plan.empty()) {
        if (!commit_skill_plan(plan)) {
          return failed(std::move(output), fmt::format("could not install the workspace picker at {}", shown));
        }
        push_detail(output, fmt::format("install workspace picker -> {} (type {})", shown, type));
        skills_test_step(key, "picker");
      }
    }

    if (url.empty()) {
      push_warn_line(output,
                     "no connected URL in manifest \u2014 refreshed skill files only (run 'quillmesh login' to "
                     "refresh guidance).");
      if (hold) hold->checkpoint(output, done);
      continue;
    }
    const std::string& file = client->guidance_path;
    const std::string text = client_guidance_text(key, url);
    ConfigPlan plan;
    if (!plan_guidance_block(plan, file, text)) {
      return failed(std::move(output), fmt::format("could not plan the guidance block in {}", file));
    }
    if (!dry_run) {
      if (!commit_skill_plan(plan)) {
        return failed(std::move(output), fmt::format("could not write guidance block to {}", file));
      }
      push_detail(output, fmt::format("refreshed managed QM block in {}", file));
      skills_test_step(key, "guidance");
    } else if (plan.empty()) {
      push_detail(output, fmt::format("[dry-run] no managed block changes needed in {}", file));
    } else {
      const std::string current = read_file(file).value_or(std::string());
      push_detail(output, current.find(kBlockMarker) != std::string::npos
                              ? fmt::format("[dry-run] would refresh managed block in {}", file)
                              : fmt::format("[dry-run] would add managed block to {}", file));
      push_change_lines(output, plan);
      push_detail(output, fmt::format("[dry-run] would refresh managed QM block in {}", file));
    }
    if (hold) hold->checkpoint(output, done);
  }
  if (!dry_run) {
    // The commit point of the whole sync: the tools' files first, then the
    // folders the registry copy replaced.
    group.reset();
    if (change) {
      if (auto committed = change->commit(); !committed) {
        push_warn_line(output,
                       "the folders this sync replaced could not all be removed: " + committed.error().to_string());
      }
    }
    note_changes_complete();
  }
  output.stdout_text += '\n';
  push_line(output.stdout_text,
            dry_run ? "Dry run complete \u2014 no changes were made." : "Skill/context sync complete.");
  if (!dry_run) skills_test_step("sync", "complete");
  // A signal that came after the last tool's files ends the command once
  // this is said.
  if (hold) hold->release_complete(output);
  if (!dry_run) skills_test_step("sync", "done");
  return output;
}

std::optional<CommandOutput> handle_skills_sync(const CommandCall& call) {
  auto lock = lock_skill_writes();
  if (!lock) return std::move(lock).error();
  return cmd_skills_sync(call.rest(2), call.no_refresh, call.live_output);
}

}  // namespace qm::cli
