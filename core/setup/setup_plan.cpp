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
#include "core/base/fs/paths.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/managed_blocks.hpp"
#include "core/clients/edit/text_digest.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/session_workspace_picker.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/install/path_exposure.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/login/harness_provisioning.hpp"
#include "core/setup/client_surfaces.hpp"
#include "core/setup/setup_exposure.hpp"
#include "core/setup/setup_record.hpp"
#include "core/setup/setup_status.hpp"
#include "core/setup/tool_removal.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The link itself is examined, not its target, so a dangling symlink counts as present. That is
// what makes plan_exposure call its row "repair" rather than "add" when an old link points
// nowhere.
bool lexists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Empty when no command file set can be had for this tool; change_owner then skips the picker test
// for it.
std::optional<std::string> picker_file(const ClientFiles& files) {
  auto set = session_workspace_command_files(files.session_workspace);
  if (!set) return std::nullopt;
  return join_path(set->directory, set->file_name);
}

// The owner tool and scope of a planned change, the first tool in map order
// whose files hold the path.
std::pair<std::optional<std::string>, std::string> change_owner(const std::vector<ClientFiles>& map,
                                                                const std::string& path) {
  // The first match wins, so the order of tests matters: the parent of the skill directory is the
  // widest test and comes after the exact places. Tested earlier, it would label a picker or hooks
  // file lying under that parent as "skill".
  for (const ClientFiles& files : map) {
    if (path_lies_under(path, files.config_path)) return {files.name, "mcp"};
    if (path_lies_under(path, files.guidance_path)) return {files.name, "guidance"};
    if (path_lies_under(path, files.skill_dir)) return {files.name, "skill"};
    if (auto picker = picker_file(files); picker && same_path_lexically(path, *picker)) return {files.name, "commands"};
    if (files.hooks && path_lies_under(path, files.hooks->path)) return {files.name, "hooks"};
    // Registry skills beside the product skill, and their records.
    if (path_lies_under(path, parent_path(files.skill_dir))) return {files.name, "skill"};
    // These records share one directory in the state directory, so only the file name tells the
    // tools apart: for a tool named codex, a name ending in ".codex.provenance" matches.
    const std::string record_suffix = "." + files.name + ".provenance";
    if (path_lies_under(path, join_path(state_dir_or_dot(), "skills")) && path.ends_with(record_suffix)) {
      return {files.name, "skill"};
    }
  }
  // No tool holds the path, as with the shell profile that plan_exposure edits.
  return {std::nullopt, "exposure"};
}

// With "none" the list is empty, so every tool counts as deselected and takes the removal branch
// if it holds product pieces.
bool is_selected(const SetupOptions& options, std::string_view key) {
  return std::find(options.clients.begin(), options.clients.end(), key) != options.clients.end();
}

// For the other owners plan_exposure plans neither link nor profile block and only passes on the
// check's detail as a warning.
bool links_the_recorded_cli(InstallOwner owner) {
  return owner == InstallOwner::MacosApp || owner == InstallOwner::LinuxAppimage || owner == InstallOwner::Standalone;
}

// Plans up to two separate repairs: the command link, handed back through `link_row` and
// `plan.command_link`, and the PATH block, added to `plan.file_changes`. The row is returned apart
// so that the caller can list it ahead of the file edits. Only an unowned command on PATH becomes
// a conflict; every other obstacle is a warning and leaves the plan applicable.
void plan_exposure(SetupPlan& plan, std::optional<PlanChange>& link_row) {
  // The adjusted record serves the check alone. The link below is planned from
  // `plan.owner_record`, the record as it was read.
  const std::optional<InstallationRecord> effective = effective_owner_record(plan.owner_record, plan.migration);
  const PathExposureView exposure = check_setup_exposure(effective);
  if (exposure.conflict) {
    plan.conflicts.push_back({std::nullopt, exposure.detail, "an unowned quillmesh PATH entry blocks setup"});
    return;
  }
  if (exposure.state != "broken") return;
  constexpr std::string_view kNothingToLink =
      "the quillmesh command is not on your PATH, and this copy of quillmesh is not an installed one that setup "
      "could put there; 'quillmesh tray install' installs the command in ~/.local/bin, or go on running this copy "
      "by its full path";
  if (!plan.owner_record) {
    plan.warnings.emplace_back(kNothingToLink);
    return;
  }
  const InstallationRecord& owner = *plan.owner_record;
  if (!links_the_recorded_cli(owner.owner)) {
    plan.warnings.push_back(exposure.detail);
    return;
  }
  // Linking to an executable that is gone would only leave a dangling link, so nothing is planned,
  // not even the PATH block.
  if (!is_regular_file_followed(owner.executable_path)) {
    plan.warnings.emplace_back(kNothingToLink);
    return;
  }
  const std::string link = local_bin_cli_link();
  // Link and PATH are judged independently: a correct link in a directory missing from PATH yields
  // only the profile block, and a wrong link in a directory already on PATH yields only the link
  // row.
  if (!command_link_to_executable(owner.executable_path)) {
    link_row = PlanChange{.path = link,
                          .description = fmt::format("point the toolkit PATH link at {}", owner.executable_path),
                          .action = lexists(link) ? "repair" : "add",
                          .scope = "exposure",
                          .tool = std::nullopt};
    // Besides the printed row, the link is kept as data because setup_plan_id hashes its two
    // paths.
    plan.command_link = ExposureLink{link, owner.executable_path};
  }
  const std::string bin_dir = user_local_bin_dir();
  if (dir_on_path(bin_dir)) return;
  const std::optional<std::string> profile = shell_profile_paths();
  if (!profile) {
    plan.warnings.emplace_back("no supported shell profile for the PATH block (zsh and bash are supported)");
    return;
  }
  // The block is planned on a copy, so an error or a conflict below leaves the tool edits gathered
  // so far exactly as they were.
  ConfigPlan attempt = plan.file_changes;
  auto status = plan_path_profile_block(attempt, *profile, path_block_export_line(bin_dir));
  if (!status) {
    plan.warnings.push_back(fmt::format("could not plan the PATH profile block: {}", status.error().to_string()));
    return;
  }
  // A block that was changed by hand is kept and reported as a warning, so it does not stop the
  // tools from being set up.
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
  // Both texts must reach 1 MiB (1048576 bytes). A change from 10 MiB to 200 KiB, or a newly
  // created file with its empty `before`, is hashed on this thread alone, since a second thread
  // would gain little.
  if (before.size() >= kSideBySideDigestBytes && after.size() >= kSideBySideDigestBytes) {
    std::optional<std::thread> beside;
    try {
      // The thread writes `out.first` while this one writes `out.second`, so the two never touch
      // the same member. `out` is captured by reference and must outlive the thread.
      beside.emplace([&out, before] { out.first = sha256_digest(before); });
    } catch (const std::system_error&) {
      // Without a thread the optional is empty, and control falls through to hashing both texts
      // one after the other, with the same result.
      beside.reset();
    }
    if (beside) {
      out.second = sha256_digest(after);
      // The join must come before the return: until then `out.first` may be unfinished and the
      // thread still refers to this frame.
      beside->join();
      return out;
    }
  }
  out.first = sha256_digest(before);
  out.second = sha256_digest(after);
  return out;
}

}  // namespace

// The id is a SHA-256 over the inputs in a fixed order, so equal inputs give equal ids. Adding,
// dropping or reordering a field changes the id of every plan, and so does a different order of
// the file changes.
std::string setup_plan_id(const PlanIdInputs& inputs) {
  Sha256 state;
  const auto feed = [&state](std::string_view bytes) { state.update(bytes); };
  // The length is given explicitly because a view built from the bare literal would end at the NUL
  // and be empty. The separator keeps neighbouring fields apart: "ab" then "c" must not hash like
  // "a" then "bc".
  const auto feed_nul = [&feed] { feed(std::string_view("\0", 1)); };
  feed(inputs.manifest_url);
  feed_nul();
  feed(inputs.workspace);
  feed_nul();
  feed(inputs.active_environment);
  feed_nul();
  // The order of the tools counts: "claude,codex" and "codex,claude" give different ids.
  feed(fmt::format("{}", fmt::join(inputs.clients, ",")));
  feed_nul();
  if (inputs.file_changes != nullptr) {
    for (const PlannedFileChange& change : inputs.file_changes->changes) {
      feed(lossy_utf8(change.path));
      feed_nul();
      // Viewed, not copied: the texts can be megabytes.
      const auto [before, after] = text_digests(change.before ? std::string_view(*change.before) : std::string_view(),
                                                change.after ? std::string_view(*change.after) : std::string_view());
      // Digests have a fixed length, so they need no separator after them. An absent text enters
      // as the digest of empty text.
      state.update(before.data(), before.size());
      state.update(after.data(), after.size());
    }
  }
  if (inputs.command_link != nullptr) {
    feed(lossy_utf8(inputs.command_link->link));
    feed_nul();
    feed(lossy_utf8(inputs.command_link->target));
  }
  // The flag is reduced to one byte, 0 or 1, so the hashed input does not depend on how a bool is
  // stored.
  const unsigned char flag = inputs.migration_flag ? 1 : 0;
  state.update(&flag, 1);
  const Sha256Digest digest = state.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (unsigned char b : digest) {
    // High half first: the byte 0xA7 gives 10, then 7, and so "a7". The 32 bytes of the digest
    // become 64 lowercase digits.
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 0xF]);
  }
  return hex;
}

// Warnings, conflicts and missing credentials are not among the inputs, so a plan that differs
// only in those keeps its id. The views and pointers refer into `plan` and are needed only during
// this call.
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

// Gathers the state first, then plans each tool's edits into one growing `file_changes`, then the
// PATH exposure, and only at the end derives the printed rows, `can_apply` and the id from the
// result. Problems never end the build early: they are collected as conflicts, which block an
// apply, or as warnings, which do not.
SetupPlan build_setup_plan(const SetupOptions& options, bool with_plan_id) {
  // The listed tools are the choice an apply of the plan records.
  const ToolsChosenByCommand chosen(options.clients);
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
  // Filled in the order of `map`, because the tool loop below pairs `map[i]` with `reports[i]`.
  std::vector<ClientSurfaceInspection> reports;
  reports.reserve(map.size());
  for (const ClientFiles& files : map) reports.push_back(inspect_client_surfaces(files, env));

  // Noted from the reports, before any edit is planned; it later decides whether a modified file
  // is shown as "repair" or "add".
  std::vector<std::string> configured_before;
  for (const auto& report : reports) {
    if (has_product_surface(report)) configured_before.push_back(report.client);
  }
  // `setup apply` refuses to run without a valid session, whatever the tools:
  // the plan says so rather than offer an apply that cannot succeed.
  const bool signed_in = setup_connection_state().session == "valid";
  // A missing URL alone matters only when tools are chosen, since removals do not need it; a
  // missing session is reported even for "none".
  if ((plan.manifest_url.empty() && !plan.clients.empty()) || !signed_in) {
    plan.warnings.emplace_back("no environment session is connected; run 'quillmesh login' before setup apply");
  }

  for (std::size_t i = 0; i < map.size(); ++i) {
    const ClientFiles& files = map[i];
    const ClientSurfaceInspection& report = reports[i];
    const bool selected = is_selected(options, files.name);
    // For a deselected tool this decides whether there is anything to remove; one without product
    // pieces passes through the loop without leaving a trace in the plan.
    const bool surfaced = selected ? has_product_surface(report) : holds_product_pieces(files, report);
    // Comes before the other cases because neither edits nor a removal can be planned on a file
    // that does not parse. A deselected tool that holds nothing of the product is skipped
    // silently, so its broken file does not block setup of the others.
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
      if (!tool_installed(files.name, env)) {
        // Recorded twice on purpose: the key for the JSON form, and a conflict so that the plan
        // cannot be applied.
        plan.not_detected.push_back(files.name);
        const std::string_view name = client_display_name(files.name);
        plan.conflicts.push_back(
            {files.name, files.config_path,
             fmt::format("{} is not installed on this machine; install {}, then run setup plan again", name, name)});
        continue;
      }
      if (report.user_mcp_entry_url) {
        // Nothing of the connection goes to a tool that keeps the user's own
        // entry: no entry, guidance, skill, picker, hooks or credential.
        plan.warnings.push_back(
            kept_by_user_text(files.name, *report.user_mcp_entry_url, files.config_path, false,
                              canonical_client_list(std::span<const std::string>(options.clients))));
        plan.kept_by_user.push_back(files.name);
        continue;
      }
      // Unlike the user's own entry above, this case only warns and goes on to the credential
      // check and the edits.
      if (report.manual_mcp_table) {
        plan.warnings.push_back(
            kept_by_user_text(files.name, report.mcp_entry_url.value_or(""), files.config_path, true, ""));
      }
      // A bearer whose grant request got no recorded answer may be one the
      // service retired: the tool gets a new grant as one without a bearer does.
      if (!plan.manifest_url.empty() && signed_in &&
          (client_entry_lacks_credential(files, plan.manifest_url) ||
           bearer_may_be_replaced(files, plan.manifest_url))) {
        // Only the key is kept here; the visible row is added after the file edits, so it follows
        // them in `changes`.
        plan.credential_missing.push_back(files.name);
      }
      if (!plan.manifest_url.empty()) {
        // Each tool is planned on a copy that replaces the list only on success. If the second of
        // three tools fails, the first one's edits stay, the third is still planned, and the
        // conflict alone blocks the apply.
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
      // The list is lent to the removal by move, so that its edits join those already planned
      // without copying large texts. Until it is moved back two lines below, `plan.file_changes`
      // must not be read.
      removal.file_changes = std::move(plan.file_changes);
      plan_deselected_removal(removal, files);
      plan.file_changes = std::move(removal.file_changes);
      // The removal's findings rank like those of a chosen tool: its conflicts also block the
      // whole plan.
      plan.warnings.insert(plan.warnings.end(), removal.warnings.begin(), removal.warnings.end());
      plan.conflicts.insert(plan.conflicts.end(), removal.conflicts.begin(), removal.conflicts.end());
    }
  }

  std::optional<PlanChange> link_row;
  // Runs after the tool loop, so a PATH block is the last entry of `file_changes`, and before the
  // rows are built, so that it gets one.
  plan_exposure(plan, link_row);

  if (link_row) plan.changes.push_back(std::move(*link_row));
  // This row only shows the migration: its file is not in `file_changes`, and the plan id sees it
  // as the one-byte flag.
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
    // Must run before the action is chosen, since telling "add" from "repair" needs the owning
    // tool.
    auto [tool, scope] = change_owner(map, change.path);
    std::string action;
    if (change.action == ChangeAction::create) {
      action = "add";
    } else if (change.action == ChangeAction::remove) {
      action = "remove";
    } else {
      // The file exists already, so the question is whether the product was in it. The first setup
      // of codex in an existing configuration file reads "add", a later correction "repair". A
      // file without a tool, such as the shell profile, reads "add".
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
  // A configuration file can therefore appear twice in `changes`: once for its planned edit and
  // once for the credential that the edit does not supply.
  for (const std::string& key : plan.credential_missing) {
    const ClientFiles* files = find_client(map, key);
    if (files == nullptr) continue;
    plan.changes.push_back(PlanChange{.path = files->config_path,
                                      .description = bearer_may_be_replaced(*files, plan.manifest_url)
                                                         ? "provision a new harness credential in place of the "
                                                           "quill-mesh entry's, which may have been replaced"
                                                         : "provision the missing harness credential of the quill-mesh "
                                                           "entry",
                                      .action = "repair",
                                      .scope = "mcp",
                                      .tool = key});
  }
  // With "none" an empty URL is acceptable: no conflicts, a valid session and no chosen tools give
  // true. With a tool chosen, the same state gives false.
  plan.can_apply = plan.conflicts.empty() && signed_in && (!plan.manifest_url.empty() || plan.clients.empty());
  // Has to follow the last change to `file_changes` and `command_link`, or the id would describe a
  // different plan. A caller that does not need it is spared hashing every text.
  if (with_plan_id) plan.plan_id = setup_plan_id(plan);
  return plan;
}

// Members are appended in a fixed order that readers of the output see. Paths and messages go
// through `lossy_utf8` because file names may hold bytes that are not valid UTF-8, which JSON text
// cannot carry.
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
    // Null stands for a conflict that belongs to no tool, such as the unowned command on PATH.
    row.push_back("tool", c.tool ? json::Value(*c.tool) : json::Value(nullptr));
    row.push_back("path", lossy_utf8(c.path));
    row.push_back("reason", lossy_utf8(c.reason));
    conflicts.push_back(std::move(row));
  }
  doc.push_back("conflicts", std::move(conflicts));
  doc.push_back("changes", setup_actions_json(plan.changes));
  return doc;
}

// Shorter than the JSON form: the plan id is left out, and tools that are not installed show up
// only through their conflict lines. Conflicts and warnings come before the changes, so what
// blocks an apply is read first.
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
