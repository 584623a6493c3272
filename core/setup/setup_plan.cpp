// The setup plan builder, its digest and its two printed forms.
#include "core/setup/setup_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/agents/tool_environment.hpp"
#include "core/agents/wake_hooks.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/edit/format_verify.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/clients/edit/toml_table.hpp"
#include "core/clients/edit/yaml_block.hpp"
#include "core/clients/json_client_entries.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/skill_plans.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/session_workspace_picker.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/environment_switch/env_attach.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/setup/client_surfaces.hpp"
#include "core/setup/setup_exposure.hpp"
#include "core/setup/setup_record.hpp"
#include "core/setup/setup_status.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> picker_file(const ClientFiles& files) {
  auto set = session_workspace_command_files(files.session_workspace);
  if (!set) return std::nullopt;
  return join_path(set->directory, set->file_name);
}

// The owner tool and scope of a planned change, the first tool in map order
// whose files hold the path.
std::pair<std::optional<std::string>, std::string> change_owner(const std::vector<ClientFiles>& map,
                                                                const std::string& path) {
  for (const ClientFiles& files : map) {
    if (path_lies_under(path, files.config_path)) return {files.name, "mcp"};
    if (path_lies_under(path, files.guidance_path)) return {files.name, "guidance"};
    if (path_lies_under(path, files.skill_dir)) return {files.name, "skill"};
    if (auto picker = picker_file(files); picker && same_path_lexically(path, *picker)) return {files.name, "commands"};
    if (files.hooks && path_lies_under(path, files.hooks->path)) return {files.name, "hooks"};
    // Registry skills beside the product skill, and their records.
    if (path_lies_under(path, parent_path(files.skill_dir))) return {files.name, "skill"};
    const std::string record_suffix = "." + files.name + ".provenance";
    if (path_lies_under(path, join_path(state_dir_or_dot(), "skills")) && path.ends_with(record_suffix)) {
      return {files.name, "skill"};
    }
  }
  return {std::nullopt, "exposure"};
}

bool is_selected(const SetupOptions& options, std::string_view key) {
  return std::find(options.clients.begin(), options.clients.end(), key) != options.clients.end();
}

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

std::vector<Attachment> attachment_records() {
  std::vector<Attachment> out;
  const std::string dir = join_path(state_dir_or_dot(), "attachments");
  DirectoryListing listing(dir);
  if (!listing.is_open()) return out;
  while (auto name = listing.next_name()) {
    if (!name->ends_with(".json")) continue;
    Attachment attachment;
    attachment.record_path = join_path(dir, *name);
    auto object = read_json_object(attachment.record_path);
    if (!object) continue;
    attachment.name = read_json_string(attachment.record_path, "name");
    attachment.url = read_json_string(attachment.record_path, "url");
    auto clients = parse_client_list(read_json_string(attachment.record_path, "clients"));
    if (attachment.name.empty() || !clients) continue;
    attachment.clients = std::move(*clients);
    attachment.record = std::move(*object);
    out.push_back(std::move(attachment));
  }
  std::ranges::sort(out, {}, &Attachment::name);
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
      if (auto span = find_toml_table_span(text, header)) text.erase(span->start, span->end - span->start);
    }
    return plan_verified_toml_edit(plan, files.config_path, **current, std::move(text), "remove the attached entry",
                                   false);
  }
  QM_TRY_ASSIGN(const YamlMcpLocation location, locate_yaml_mcp_entry(text, files.config_path, name));
  if (!location.servers_entry || !location.server_entry) return {};
  std::string updated = apply_text_edit(
      location.text, TextEdit{location.server_entry->entry_start, location.server_entry->entry_end, ""});
  return plan_verified_yaml_edit(plan, files.config_path, **current, std::move(updated), "remove the attached entry",
                                 false);
}

// Plans the removal of the `env attach` entries of a deselected tool whose
// URL is still the attached one, and drops the tool from each record (the
// record goes when no tool is left in it).
void plan_attachment_removal(ToolRemovalPlan& plan, const ClientFiles& files) {
  for (Attachment& attachment : attachment_records()) {
    if (std::ranges::find(attachment.clients, files.name) == attachment.clients.end()) continue;
    if (attached_entry_url(files, attachment.name) != attachment.url) continue;
    ConfigPlan attempt = plan.file_changes;
    if (auto removed = plan_attached_entry_removal(attempt, files, attachment.name); !removed) {
      plan.warnings.push_back(fmt::format("kept the attached entry '{}' in {}: {}", attachment.name, files.config_path,
                                          removed.error().to_string()));
      continue;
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
    plan.removed.push_back(files.name);
    plan_deselected_removal(plan, files);
  }
  file_changes = std::move(plan.file_changes);
  return plan;
}

namespace {

bool links_the_recorded_cli(InstallOwner owner) {
  return owner == InstallOwner::MacosApp || owner == InstallOwner::LinuxAppimage || owner == InstallOwner::Standalone;
}

void plan_exposure(SetupPlan& plan, std::optional<PlanChange>& link_row) {
  const std::optional<InstallationRecord> effective = effective_owner_record(plan.owner_record, plan.migration);
  const PathExposureView exposure = check_setup_exposure(effective);
  if (exposure.conflict) {
    plan.conflicts.push_back({std::nullopt, exposure.detail, "an unowned quillmesh PATH entry blocks setup"});
    return;
  }
  if (exposure.state != "broken") return;
  constexpr std::string_view kNothingToLink =
      "exposure is broken and no recorded CLI exists to link; reinstall or register the installation owner";
  if (!plan.owner_record) {
    plan.warnings.emplace_back(kNothingToLink);
    return;
  }
  const InstallationRecord& owner = *plan.owner_record;
  if (!links_the_recorded_cli(owner.owner)) {
    plan.warnings.push_back(exposure.detail);
    return;
  }
  if (!is_regular_file_followed(owner.executable_path)) {
    plan.warnings.emplace_back(kNothingToLink);
    return;
  }
  const std::string link = local_bin_cli_link();
  if (!command_link_to_executable(owner.executable_path)) {
    link_row = PlanChange{.path = link,
                          .description = fmt::format("point the toolkit PATH link at {}", owner.executable_path),
                          .action = lexists(link) ? "repair" : "add",
                          .scope = "exposure",
                          .tool = std::nullopt};
    plan.command_link = ExposureLink{link, owner.executable_path};
  }
  const std::string bin_dir = user_local_bin_dir();
  if (dir_on_path(bin_dir)) return;
  const std::optional<std::string> profile = shell_profile_paths();
  if (!profile) {
    plan.warnings.emplace_back("no supported shell profile for the PATH block (zsh and bash are supported)");
    return;
  }
  ConfigPlan attempt = plan.file_changes;
  auto status = plan_path_profile_block(attempt, *profile, path_block_export_line(bin_dir));
  if (!status) {
    plan.warnings.push_back(fmt::format("could not plan the PATH profile block: {}", status.error().to_string()));
    return;
  }
  if (*status == PathBlockStatus::conflict) {
    plan.warnings.push_back(fmt::format("kept a changed Quillmesh PATH block in {}", *profile));
    return;
  }
  plan.file_changes = std::move(attempt);
}

// Texts from this size on are hashed side by side with the other text of
// their change: a long-used tool file of ten megabytes takes milliseconds to
// hash, far more than starting a thread.
constexpr std::size_t kSideBySideDigestBytes = std::size_t{1} << 20;

// The digests of `before` and `after`, the larger pair of texts hashed on two
// threads at once (on one when no thread can be started).
std::pair<Sha256Digest, Sha256Digest> text_digests(std::string_view before, std::string_view after) {
  std::pair<Sha256Digest, Sha256Digest> out;
  if (before.size() >= kSideBySideDigestBytes && after.size() >= kSideBySideDigestBytes) {
    std::optional<std::thread> beside;
    try {
      beside.emplace([&out, before] { out.first = sha256_digest(before); });
    } catch (const std::system_error&) {
      beside.reset();
    }
    if (beside) {
      out.second = sha256_digest(after);
      beside->join();
      return out;
    }
  }
  out.first = sha256_digest(before);
  out.second = sha256_digest(after);
  return out;
}

}  // namespace

std::string setup_plan_id(const PlanIdInputs& inputs) {
  Sha256 state;
  const auto feed = [&state](std::string_view bytes) { state.update(bytes); };
  const auto feed_nul = [&feed] { feed(std::string_view("\0", 1)); };
  feed(inputs.manifest_url);
  feed_nul();
  feed(inputs.workspace);
  feed_nul();
  feed(inputs.active_environment);
  feed_nul();
  feed(fmt::format("{}", fmt::join(inputs.clients, ",")));
  feed_nul();
  if (inputs.file_changes != nullptr) {
    for (const PlannedFileChange& change : inputs.file_changes->changes) {
      feed(lossy_utf8(change.path));
      feed_nul();
      // Viewed, not copied: the texts can be megabytes.
      const auto [before, after] = text_digests(change.before ? std::string_view(*change.before) : std::string_view(),
                                                change.after ? std::string_view(*change.after) : std::string_view());
      state.update(before.data(), before.size());
      state.update(after.data(), after.size());
    }
  }
  if (inputs.command_link != nullptr) {
    feed(lossy_utf8(inputs.command_link->link));
    feed_nul();
    feed(lossy_utf8(inputs.command_link->target));
  }
  const unsigned char flag = inputs.migration_flag ? 1 : 0;
  state.update(&flag, 1);
  const Sha256Digest digest = state.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

std::string setup_plan_id(const SetupPlan& plan) {
  return setup_plan_id(PlanIdInputs{
      .manifest_url = plan.manifest_url,
      .workspace = plan.workspace_selection.workspace,
      .active_environment = plan.workspace_selection.active_environment
                                ? std::string_view(*plan.workspace_selection.active_environment)
                                : std::string_view(),
      .clients = plan.clients,
      .file_changes = &plan.file_changes,
      .command_link = plan.command_link ? &*plan.command_link : nullptr,
      .migration_flag = owner_migration_pending(plan.migration),
  });
}

SetupPlan build_setup_plan(const SetupOptions& options, bool with_plan_id) {
  SetupPlan plan;
  plan.clients = options.clients;
  plan.manifest_url = manifest_mcp_url();
  plan.workspace_selection = read_workspace_selection();
  const std::vector<ClientFiles> map = client_file_map();
  plan.owner_record = read_owner_record_for_setup();
  plan.migration = plan_owner_migration();
  if (auto note = owner_migration_note(plan.migration)) {
    plan.warnings.push_back(fmt::format("installation owner record: {}", *note));
  }
  const ToolEnvironment env = tool_environment(home_dir());
  std::vector<ClientSurfaceInspection> reports;
  reports.reserve(map.size());
  for (const ClientFiles& files : map) reports.push_back(inspect_client_surfaces(files, env));

  std::vector<std::string> configured_before;
  for (const auto& report : reports) {
    if (has_product_surface(report)) configured_before.push_back(report.client);
  }
  // `setup apply` refuses to run without a valid session, whatever the tools:
  // the plan says so rather than offer an apply that cannot succeed.
  const bool signed_in = setup_connection_state().session == "valid";
  if ((plan.manifest_url.empty() && !plan.clients.empty()) || !signed_in) {
    plan.warnings.emplace_back("no environment session is connected; run 'quillmesh login' before setup apply");
  }

  for (std::size_t i = 0; i < map.size(); ++i) {
    const ClientFiles& files = map[i];
    const ClientSurfaceInspection& report = reports[i];
    const bool selected = is_selected(options, files.name);
    const bool surfaced = selected ? has_product_surface(report) : holds_product_pieces(files, report);
    if (report.parse_error) {
      if (selected || surfaced) {
        plan.conflicts.push_back({files.name, report.parse_error->first,
                                  fmt::format("the client configuration cannot be parsed: {}; repair it by hand, "
                                              "then run setup plan again",
                                              report.parse_error->second)});
      }
      continue;
    }
    if (selected) {
      const ClientSetupState state = client_setup_state(report, plan.manifest_url);
      if (state.state == "not_detected") {
        plan.not_detected.push_back(files.name);
        const std::string_view name = client_display_name(files.name);
        plan.conflicts.push_back(
            {files.name, files.config_path,
             fmt::format("{} is not installed on this machine; install {}, then run setup plan again", name, name)});
        continue;
      }
      if (report.manual_mcp_table) {
        plan.warnings.push_back(fmt::format("{} keeps its manually configured Quillmesh MCP entry", files.name));
      }
      if (!plan.manifest_url.empty() && signed_in && client_entry_lacks_credential(files, plan.manifest_url)) {
        plan.credential_missing.push_back(files.name);
      }
      if (!plan.manifest_url.empty()) {
        ConfigPlan attempt = plan.file_changes;
        const std::array<std::string, 1> one{files.name};
        if (auto edits = plan_client_setup_edits(attempt, one, plan.manifest_url); !edits) {
          plan.conflicts.push_back({files.name, files.config_path, edits.error().to_string()});
        } else {
          plan.file_changes = std::move(attempt);
        }
      }
    } else if (surfaced) {
      ToolRemovalPlan removal;
      removal.file_changes = std::move(plan.file_changes);
      plan_deselected_removal(removal, files);
      plan.file_changes = std::move(removal.file_changes);
      plan.warnings.insert(plan.warnings.end(), removal.warnings.begin(), removal.warnings.end());
      plan.conflicts.insert(plan.conflicts.end(), removal.conflicts.begin(), removal.conflicts.end());
    }
  }

  std::optional<PlanChange> link_row;
  plan_exposure(plan, link_row);

  if (link_row) plan.changes.push_back(std::move(*link_row));
  if (owner_migration_pending(plan.migration)) {
    plan.changes.push_back(PlanChange{
        .path = is_system_package_migration(plan.migration) ? migration_ledger_path()
                                                            : join_path(state_dir_or_dot(), "installation.json"),
        .description = "record the user-local installation as the inactive previous installation and activate the "
                       "new owner (requires --accept-owner-migration)",
        .action = "repair",
        .scope = "migration",
        .tool = std::nullopt,
    });
  }
  for (const PlannedFileChange& change : plan.file_changes.changes) {
    auto [tool, scope] = change_owner(map, change.path);
    std::string action;
    if (change.action == ChangeAction::create) {
      action = "add";
    } else if (change.action == ChangeAction::remove) {
      action = "remove";
    } else {
      const bool before =
          tool && std::find(configured_before.begin(), configured_before.end(), *tool) != configured_before.end();
      action = before ? "repair" : "add";
    }
    plan.changes.push_back(PlanChange{.path = change.path,
                                      .description = change.label,
                                      .action = std::move(action),
                                      .scope = std::move(scope),
                                      .tool = std::move(tool)});
  }
  for (const std::string& key : plan.credential_missing) {
    const ClientFiles* files = find_client(map, key);
    if (files == nullptr) continue;
    plan.changes.push_back(PlanChange{.path = files->config_path,
                                      .description = "provision the missing harness credential of the quill-mesh entry",
                                      .action = "repair",
                                      .scope = "mcp",
                                      .tool = key});
  }
  plan.can_apply = plan.conflicts.empty() && signed_in && (!plan.manifest_url.empty() || plan.clients.empty());
  if (with_plan_id) plan.plan_id = setup_plan_id(plan);
  return plan;
}

json::Object setup_plan_json(const SetupPlan& plan) {
  const auto strings = [](const std::vector<std::string>& items) {
    json::Array out;
    for (const auto& s : items) out.emplace_back(lossy_utf8(s));
    return out;
  };
  json::Object doc;
  doc.push_back("schema", 1);
  doc.push_back("can_apply", plan.can_apply);
  doc.push_back("clients", strings(plan.clients));
  doc.push_back("plan_id", plan.plan_id);
  doc.push_back("not_detected", strings(plan.not_detected));
  doc.push_back("warnings", strings(plan.warnings));
  json::Array conflicts;
  for (const PlanConflict& c : plan.conflicts) {
    json::Object row;
    row.push_back("tool", c.tool ? json::Value(*c.tool) : json::Value(nullptr));
    row.push_back("path", lossy_utf8(c.path));
    row.push_back("reason", lossy_utf8(c.reason));
    conflicts.push_back(std::move(row));
  }
  doc.push_back("conflicts", std::move(conflicts));
  doc.push_back("changes", setup_actions_json(plan.changes));
  return doc;
}

std::string setup_plan_text(const SetupPlan& plan) {
  std::string out = "Quillmesh setup plan\n";
  out += fmt::format("  clients: {}\n",
                     plan.clients.empty() ? std::string("none") : fmt::format("{}", fmt::join(plan.clients, ",")));
  out += fmt::format("  can apply: {}\n", plan.can_apply ? "true" : "false");
  for (const PlanConflict& c : plan.conflicts) out += fmt::format("  conflict {}: {}\n", c.path, c.reason);
  for (const std::string& w : plan.warnings) out += fmt::format("  warn {}\n", w);
  for (const PlanChange& c : plan.changes) out += fmt::format("  {} {}: {}\n", c.action, c.path, c.description);
  return out;
}

}  // namespace qm
