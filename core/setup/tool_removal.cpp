// The removal of a tool from the choice: every piece of the product that
// setup, a sign-in or another command put into its files.
#include "core/setup/tool_removal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/agents/tool_environment.hpp"
#include "core/agents/wake_hooks.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/edit/yaml_block.hpp"
#include "core/clients/json_client_entries.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/skill_plans.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/session_workspace_picker.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/environment_switch/env_attach.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/setup/client_surfaces.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Whether `files`'s hook file holds the session hooks Quillmesh installs
// (setup, sign-in or `agent hooks install`).
bool holds_product_hooks(const ClientFiles& files) {
  if (!files.hooks) return false;
  ConfigPlan scratch;
  const std::vector<WakeHookEvent> events = wake_hook_events(files.hooks->runtime);
  auto planned = plan_wake_hook_removal(scratch, files.hooks->path, wake_hook_command(files.hooks->runtime), events);
  return planned && *planned;
}

// The registry skills recorded as installed into `client`, with their records.
struct RecordedSkill {
  std::string record_path;
  skills::SkillProvenance record;
};

std::vector<RecordedSkill> recorded_registry_skills(std::string_view client) {
  std::vector<RecordedSkill> out;
  for (const std::string& slug : skills::installed_registry_slugs()) {
    std::string path = service::skill_provenance_path(slug, client);
    auto record = skills::read_provenance(path);
    if (record) out.push_back({std::move(path), std::move(*record)});
  }
  return out;
}

// The hidden copies of the product skill that an interrupted refresh left
// beside its folder ("." + name + ".qm-old.<pid>" or ".qm-new.<pid>").
std::vector<std::string> stale_product_skill_copies(const ClientFiles& files) {
  std::vector<std::string> out;
  const std::string parent = parent_path(files.skill_dir);
  const std::string stem = "." + std::string(file_name(files.skill_dir));
  DirectoryListing listing(parent);
  if (!listing.is_open()) return out;
  while (auto name = listing.next_name()) {
    if (name->starts_with(stem + ".qm-old.") || name->starts_with(stem + ".qm-new.")) {
      out.push_back(join_path(parent, *name));
    }
  }
  std::ranges::sort(out);
  return out;
}

// Every regular file below `dir`, relative to it.
void files_below(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
  DirectoryListing listing(dir);
  if (!listing.is_open()) return;
  while (auto name = listing.next_name()) {
    const std::string path = join_path(dir, *name);
    const std::string relative = prefix.empty() ? *name : prefix + "/" + *name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      files_below(path, relative, out);
    } else {
      out.push_back(relative);
    }
  }
}

// One `env attach` record: the entry `name` pointing at `url` in `clients`.
struct Attachment {
  std::string record_path;
  std::string name;
  std::string url;
  std::vector<std::string> clients;
  json::Object record;
};

// The string member `key` of `object`; empty when it is not a string.
std::string string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value != nullptr && value->is_string() ? std::string(value->as_string()) : std::string();
}

// The attachment records as `plan` leaves them: a record an earlier tool's
// removal in the same plan already rewrote is read from the plan.
std::vector<Attachment> attachment_records(const ConfigPlan& plan) {
  std::vector<Attachment> out;
  const std::string dir = join_path(state_dir_or_dot(), "attachments");
  DirectoryListing listing(dir);
  if (!listing.is_open()) return out;
  while (auto name = listing.next_name()) {
    if (!name->ends_with(".json")) continue;
    Attachment attachment;
    attachment.record_path = join_path(dir, *name);
    auto text = current_or_planned_text(plan.changes, attachment.record_path);
    if (!text || !*text) continue;
    auto parsed = json::parse(**text);
    if (!parsed || !parsed->is_object()) continue;
    json::Object object = parsed->as_object();
    attachment.name = string_member(object, "name");
    attachment.url = string_member(object, "url");
    auto clients = parse_client_list(string_member(object, "clients"));
    if (attachment.name.empty() || !clients) continue;
    attachment.clients = std::move(*clients);
    attachment.record = std::move(object);
    out.push_back(std::move(attachment));
  }
  std::ranges::sort(out, {}, &Attachment::name);
  return out;
}

// `text` without the table whose header line is `header`: its header and
// its lines up to the last one that holds a key, so that the comments and
// blank lines before the next table, which are the user's, stay. The empty
// line the entry's writer put before the table goes too when nothing of the
// user's follows it directly (the end of the file, or an empty line).
std::string cut_toml_table(std::string_view text, std::string_view header) {
  const std::optional<TableSpan> span = find_toml_table_span(text, header);
  if (!span) return std::string(text);
  std::size_t end = span->start;
  for (const TomlLine& line : scan_toml_lines(text.substr(span->start, span->end - span->start))) {
    if (line.continued || !trim_toml_bytes(line.code()).empty()) end = span->start + line.offset + line.text.size();
  }
  std::string_view before = text.substr(0, span->start);
  const std::string_view after = text.substr(end);
  const bool after_opens_with_blank = after.empty() || after.starts_with("\n") || after.starts_with("\r\n");
  if (after_opens_with_blank && ends_with_blank_line(before)) {
    before.remove_suffix(before.ends_with("\r\n") ? 2 : 1);
  }
  std::string out(before);
  out += after;
  return out;
}

// Plans the removal of the attached entry `name` from `files`'s configuration.
ClientConfigResult<void> plan_attached_entry_removal(ConfigPlan& plan, const ClientFiles& files,
                                                     std::string_view name) {
  if (is_json_client(files.kind)) return plan_json_mcp_entry(plan, files.kind, files.config_path, name, std::nullopt);
  auto current = current_or_planned_text(plan.changes, files.config_path);
  if (!current) return std::unexpected(ClientConfigError::from_io(std::move(current).error()));
  if (!*current) return {};
  std::string text = **current;
  if (is_toml_client(files.kind)) {
    // The entry's table and the headers table that follows it.
    for (const std::string& header :
         {toml_entry_header_line(std::string(name) + ".headers"), toml_entry_header_line(name)}) {
      text = cut_toml_table(text, header);
    }
    return plan_verified_toml_edit(plan, files.config_path, **current, std::move(text), "remove the attached entry",
                                   false);
  }
  QM_TRY_ASSIGN(const YamlMcpLocation location, locate_yaml_mcp_entry(text, files.config_path, name));
  if (!location.servers_entry || !location.server_entry) return {};
  std::string updated = apply_text_edit(
      location.text, TextEdit{location.server_entry->entry_start, location.server_entry->entry_end, ""});
  // Hermes's bearer line in the `.env` beside the configuration goes with
  // the last entry that refers to it, an attached one included.
  const bool refers = updated.find("${MCP_QUILL_MESH_API_KEY}") != std::string::npos;
  QM_TRY(plan_verified_yaml_edit(plan, files.config_path, **current, std::move(updated), "remove the attached entry",
                                 false));
  if (!refers) QM_TRY(plan_env_file_api_key(plan, join_path(parent_path(files.config_path), ".env"), std::nullopt));
  return {};
}

// Plans the removal of the `env attach` entries of a deselected tool whose
// URL is still the attached one, and drops the tool from each record (the
// record goes when no tool is left in it).
void plan_attachment_removal(ToolRemovalPlan& plan, const ClientFiles& files) {
  for (Attachment& attachment : attachment_records(plan.file_changes)) {
    if (std::ranges::find(attachment.clients, files.name) == attachment.clients.end()) continue;
    if (attached_entry_url(files, attachment.name) != attachment.url) continue;
    // The file's row keeps what was planned in it already and names the entry.
    std::optional<std::string> earlier;
    for (const PlannedFileChange& change : plan.file_changes.changes) {
      if (same_path_lexically(change.path, files.config_path)) earlier = change.label;
    }
    ConfigPlan attempt = plan.file_changes;
    if (auto removed = plan_attached_entry_removal(attempt, files, attachment.name); !removed) {
      plan.warnings.push_back(fmt::format("kept the attached entry '{}' in {}: {}", attachment.name, files.config_path,
                                          removed.error().to_string()));
      continue;
    }
    for (PlannedFileChange& change : attempt.changes) {
      if (!earlier || !same_path_lexically(change.path, files.config_path)) continue;
      change.label = fmt::format("{}; removes the attached entry '{}'", *earlier, attachment.name);
    }
    std::erase(attachment.clients, files.name);
    std::optional<std::string> record;
    if (!attachment.clients.empty()) {
      attachment.record.set("clients", canonical_client_list(std::span<const std::string>(attachment.clients)));
      auto text = json::write_record_checked(attachment.record);
      if (!text) continue;
      record = std::move(*text);
    }
    if (auto written =
            plan_file_edit(attempt, attachment.record_path, std::move(record), "update the attachment record", false);
        !written) {
      continue;
    }
    plan.file_changes = std::move(attempt);
  }
}

// Whether `value` holds nothing once the empty objects and arrays inside it
// (and, at the top, a `$schema` the writer added) are left out.
bool json_holds_nothing(const json::Value& value, bool top) {
  if (const auto* array = value.if_array()) {
    return std::ranges::all_of(*array, [](const json::Value& item) { return json_holds_nothing(item, false); });
  }
  if (!value.is_object()) return false;
  for (const auto& [key, member] : value.as_object()) {
    if (top && key == "$schema") continue;
    if (!json_holds_nothing(member, false)) return false;
  }
  return true;
}

// Whether the text a removal leaves in `path` is only the emptied frame of
// what the setup wrote there: no text, `{}`-like JSON, an empty YAML
// `mcp_servers`.
bool only_emptied_frame(const std::string& path, std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return true;
  const std::string_view trimmed = text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  if (path.ends_with(".json")) {
    auto doc = json::parse(text);
    return doc && json_holds_nothing(*doc, true);
  }
  if (path.ends_with(".yaml") || path.ends_with(".yml")) return trimmed == "mcp_servers: {}" || trimmed == "{}";
  return false;
}

// A file the removal empties is removed too when it lies in a folder the
// setup created for it: it was Quillmesh's from the start, and leaving it
// would leave the folder (which uninstall takes once empty) behind.
void remove_emptied_files_of_ours(ConfigPlan& plan, const ClientFiles& files) {
  const auto created = read_created_folders(created_folder_record_path());
  if (!created || created->empty()) return;
  for (PlannedFileChange& change : plan.changes) {
    if (change.link || !change.after || !change.before) continue;
    const bool ours = same_path_lexically(change.path, files.config_path) ||
                      same_path_lexically(change.path, files.guidance_path) ||
                      (files.hooks && same_path_lexically(change.path, files.hooks->path));
    if (!ours || !only_emptied_frame(change.path, *change.after)) continue;
    const std::string folder = parent_path(change.path);
    if (std::ranges::none_of(*created, [&](const std::string& made) { return path_lies_under(folder, made); })) {
      continue;
    }
    change.after.reset();
    change.after_found.reset();
    change.after_checked = false;
    change.action = ChangeAction::remove;
    change.label = "remove the emptied file Quillmesh created";
  }
}

// Plans the removal of the pieces other commands put into a deselected tool:
// the registry skills its choice installed (with their records, so the
// scheduled refresh stops writing there), the hidden copies an interrupted
// refresh of the product skill left. Skills the user installed by naming the
// tool stay, and the plan says so.
void plan_other_pieces_removal(ToolRemovalPlan& plan, const ClientFiles& files) {
  for (const RecordedSkill& skill : recorded_registry_skills(files.name)) {
    if (!skills::goes_with_the_choice(skill.record)) {
      plan.warnings.push_back(fmt::format("keeps the registry skill '{}' in {}: it was installed there by name",
                                          skill.record.slug, client_display_name(files.name)));
      continue;
    }
    ConfigPlan attempt = plan.file_changes;
    if (skills::is_client_skill_root(skill.record.root, skill.record.slug)) {
      const std::vector<std::string> listed = skills::split_files(skill.record.files);
      if (auto removed = plan_skill_file_removals(attempt, skill.record.root, listed); !removed) {
        plan.warnings.push_back(
            fmt::format("kept the registry skill under {}: {}", skill.record.root, removed.error().to_string()));
        continue;
      }
    }
    if (auto removed =
            plan_file_edit(attempt, skill.record_path, std::nullopt, "remove the registry skill's record", false);
        !removed) {
      plan.warnings.push_back(
          fmt::format("kept the registry skill record {}: {}", skill.record_path, removed.error().to_string()));
      continue;
    }
    plan.file_changes = std::move(attempt);
  }
  for (const std::string& copy : stale_product_skill_copies(files)) {
    std::vector<std::string> names;
    files_below(copy, "", names);
    ConfigPlan attempt = plan.file_changes;
    if (auto removed = plan_skill_file_removals(attempt, copy, names); !removed) {
      plan.warnings.push_back(fmt::format("kept the stale skill copy {}: {}", copy, removed.error().to_string()));
      continue;
    }
    plan.file_changes = std::move(attempt);
  }
  plan_attachment_removal(plan, files);
  remove_emptied_files_of_ours(plan.file_changes, files);
}

}  // namespace

bool holds_product_pieces(const ClientFiles& files, const ClientSurfaceReport& report) {
  if (has_product_surface(report) || holds_product_hooks(files) || !stale_product_skill_copies(files).empty()) {
    return true;
  }
  // A skill the choice installed says so; an older record without that
  // word counts only where the tool carries the product's other pieces.
  return std::ranges::any_of(recorded_registry_skills(files.name), [](const RecordedSkill& skill) {
    return skill.record.installed_by == skills::kInstalledByChoice;
  });
}

// Plans the removal of the product's surfaces from a deselected tool: only
// bytes that are still exactly what setup wrote go; the rest is kept with a
// warning.
void plan_deselected_removal(ToolRemovalPlan& plan, const ClientFiles& files) {
  std::vector<std::string> kept;
  std::vector<std::string> removable;
  // A registry copy of the product skill, unchanged since `skills sync`
  // recorded it, goes with the tool as the bundle would.
  const std::optional<std::vector<std::string>> registry_copy = current_registry_product_skill(files);
  if (registry_copy) removable = *registry_copy;
  for (const BundleFile& file : registry_copy ? std::span<const BundleFile>() : builtin_skill_bundle()) {
    const std::string path = join_path(files.skill_dir, file.name);
    auto text = read_file(path);
    if (text) {
      if (*text == file.text) {
        removable.emplace_back(file.name);
      } else {
        kept.push_back(fmt::format("kept changed managed skill file {}", path));
      }
    } else if (!text.error().is_not_found()) {
      kept.push_back(fmt::format("kept unreadable managed skill file {}: {}", path, text.error().message));
    }
  }
  ConfigPlan attempt = plan.file_changes;
  if (auto removed = plan_mcp_entry_removal(attempt, files, removable); !removed) {
    plan.conflicts.push_back({files.name, files.config_path, removed.error().to_string()});
    plan.warnings.insert(plan.warnings.end(), kept.begin(), kept.end());
    return;
  }
  plan.file_changes = std::move(attempt);

  if (auto picker = session_workspace_command_files(files.session_workspace)) {
    const std::string path = join_path(picker->directory, picker->file_name);
    auto text = read_file(path);
    if (text) {
      if (*text == picker->text) {
        ConfigPlan with_picker = plan.file_changes;
        if (auto removed = plan_session_workspace_removal(with_picker, files); !removed) {
          plan.conflicts.push_back({files.name, files.config_path, removed.error().to_string()});
          plan.warnings.insert(plan.warnings.end(), kept.begin(), kept.end());
          return;
        }
        plan.file_changes = std::move(with_picker);
      } else {
        kept.push_back(fmt::format("kept changed workspace picker {}", path));
      }
    } else if (!text.error().is_not_found()) {
      kept.push_back(fmt::format("kept unreadable workspace picker {}: {}", path, text.error().message));
    }
  }

  if (files.hooks) {
    const std::string command = wake_hook_command(files.hooks->runtime);
    const std::vector<WakeHookEvent> events = wake_hook_events(files.hooks->runtime);
    ConfigPlan with_hooks = plan.file_changes;
    if (auto removed = plan_wake_hook_removal(with_hooks, files.hooks->path, command, events); !removed) {
      kept.push_back(fmt::format("kept the wake hook file {}: {}", files.hooks->path, removed.error().to_string()));
    } else {
      plan.file_changes = std::move(with_hooks);
    }
  }
  plan.warnings.insert(plan.warnings.end(), kept.begin(), kept.end());
  plan_other_pieces_removal(plan, files);
}

ToolRemovalPlan plan_tools_outside_choice(ConfigPlan& file_changes, std::span<const std::string> selected) {
  ToolRemovalPlan plan;
  plan.file_changes = std::move(file_changes);
  const ToolEnvironment env = tool_environment(home_dir());
  for (const ClientFiles& files : client_file_map()) {
    if (std::find(selected.begin(), selected.end(), files.name) != selected.end()) continue;
    const ClientSurfaceInspection report = inspect_client_surfaces(files, env);
    if (!holds_product_pieces(files, report)) continue;
    if (report.parse_error) {
      plan.conflicts.push_back({files.name, report.parse_error->first,
                                fmt::format("the client configuration cannot be parsed: {}; repair it by hand, "
                                            "then run setup plan again",
                                            report.parse_error->second)});
      continue;
    }
    // A tool whose files hold only what the user wrote (a table of the
    // user's own outside the managed block, say) loses nothing, and is not
    // named as disconnected. A removal that takes something plans a change
    // of a file of the tool's own, which no other tool's removal planned, so
    // the count of changes tells.
    const std::size_t changes = plan.file_changes.changes.size();
    const std::size_t conflicts = plan.conflicts.size();
    plan_deselected_removal(plan, files);
    if (plan.conflicts.size() != conflicts || plan.file_changes.changes.size() != changes) {
      plan.removed.push_back(files.name);
    }
  }
  file_changes = std::move(plan.file_changes);
  return plan;
}

}  // namespace qm
