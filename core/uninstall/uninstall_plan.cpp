/*
 * Works out what an uninstall is to remove and what it keeps, and returns both as one plan. The
 * builders first settle which installation is meant, then pass the plan through helpers that
 * append to its shared lists: client file changes, local targets, program targets and notes on
 * what is preserved. The order of those calls matters, because later helpers skip or replace steps
 * already listed, and a folder can go only after what it holds. Where no installation is left, a
 * purge or a resumed uninstall gets a smaller plan from the same helpers. A failure that would
 * make the plan unreliable ends it with a message, while a single file that cannot be read is
 * mostly noted as kept.
 */
#include "core/uninstall/uninstall_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/agents/wake_hooks.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/edit/created_folders.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/product_skill_copy.hpp"
#include "core/clients/surfaces/session_workspace_picker.hpp"
#include "core/clients/surfaces/skill_bundle.hpp"
#include "core/install/owned_paths.hpp"
#include "core/install/owner_record_access.hpp"
#include "core/install/toolkit_identity.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"
#include "core/uninstall/application_data.hpp"
#include "core/uninstall/path_exposure_removal.hpp"
#include "core/uninstall/uninstall_journal.hpp"
#include "core/uninstall/uninstall_targets.hpp"

namespace qm {
namespace {

constexpr std::string_view kPlatform = "linux";

std::string errno_text(int code) { return std::strerror(code); }
// An error without a code carries its own message; strerror(0) would describe it as a success.
std::string io_text(const IoError& error) { return error.code != 0 ? errno_text(error.code) : error.message; }

// The digests of the earlier shell installer's files are not known to this
// build, so every such file counts as changed and is kept.
constexpr LegacyDevkitFile kLegacyDevkitFiles[] = {
    {".shellcheckrc", ""},
    {"README.md", ""},
    {"qm", ""},
    {"quillmesh", ""},
    {"doctor.sh", ""},
    {"install.sh", ""},
    {"lib/bridge.sh", ""},
    {"lib/cli_dist.sh", ""},
    {"lib/common.sh", ""},
    {"lib/environments.sh", ""},
    {"lib/skills.sh", ""},
    {"lib/tray.sh", ""},
    {"plugins/claude/.mcp.json", ""},
    {"plugins/codex/config.toml.example", ""},
    {"skills/quillmesh/SKILL.md", ""},
    {"skills/quillmesh/human-feedback.md", ""},
    {"skills/quillmesh/logbook.md", ""},
    {"skills/quillmesh/managed-documents.md", ""},
    {"skills/quillmesh/multi-document.md", ""},
    {"skills/quillmesh/safety.md", ""},
    {"skills/import-obsidian/SKILL.md", ""},
    {"skills/import-obsidian/approval.md", ""},
    {"skills/import-obsidian/selection.md", ""},
    {"skills/import-obsidian/untrusted-content.md", ""},
    {"skills/import-repo/SKILL.md", ""},
    {"skills/import-repo/approval.md", ""},
    {"skills/import-repo/untrusted-content.md", ""},
    {"uninstall.sh", ""},
};

// Inner folders stand ahead of the ones around them, "plugins/claude" before "plugins", because
// the steps are added in this order and a folder is empty only after its subfolders are gone.
constexpr std::string_view kLegacyDevkitDirs[] = {
    "plugins/claude",         "plugins/codex",      "plugins", "skills/quillmesh",
    "skills/import-obsidian", "skills/import-repo", "skills",  "lib",
};

std::string platform_refusal(InstallOwner owner) {
  return "installation owner " + std::string(install_owner_text(owner)) + " is inconsistent with platform " +
         std::string(kPlatform) + ". Reinstall Quillmesh with the owner for this platform";
}

// A dangling link counts as existing, since the entry itself is looked at and not what it points
// to.
bool entry_exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A file step for `path` when it can be read. A state-owned file goes with
// the state directory whatever it holds, so only that it opens is checked and
// its content is not kept in memory.
std::optional<RemoveFileStep> readable_file_step(const std::string& path, const std::string& what) {
  if (is_state_owned_path(path)) {
    struct stat st {};
    // lstat together with S_ISREG turns away links and folders, so the access test is made on a
    // plain file only.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), R_OK) != 0) {
      return std::nullopt;
    }
    return RemoveFileStep{path, std::string(), what};
  }
  auto bytes = read_file(path);
  // A missing file and an unreadable one give the same empty result, so callers add neither a step
  // nor a note for them.
  if (!bytes) return std::nullopt;
  return RemoveFileStep{path, std::move(*bytes), what};
}

// The owner record and the proof that this program is its toolkit.
struct ChosenOwner {
  InstallationRecord record;
  // Set only for a deb or rpm owner whose recorded executable is gone. The record then stands
  // alone, with no running program matched against it.
  bool program_already_absent = false;
};

// Settles the owner in stages. Without a record, the installation is worked out from the running
// program; with a record whose executable is gone, only the deb and rpm owners are accepted;
// otherwise the running program has to resolve to the recorded executable. Refusals come before
// any plan exists, which is why the messages can say that no files were removed.
std::expected<ChosenOwner, std::string> choose_owner(const std::string& state) {
  auto loaded = read_installation_record(state);
  if (!loaded) return std::unexpected(display_install_ownership_error(loaded.error()));
  const auto running = running_program_path();
  // The outer result tells whether the record could be read, the inner one whether there is a
  // record. An unreadable record is refused above and is not replaced by a guess from the running
  // program.
  if (!*loaded) {
    if (!running) return std::unexpected(std::string("could not determine the running program"));
    const std::string sha = [] {
      auto value = env_var("QM_DEVKIT_BUILD_SHA");
      return value && json::is_valid_utf8(*value) ? *value : std::string();
    }();
    // The inference that also looks at the state directory comes first, and the path of the
    // program alone is the fallback. Both results return here, so the owner checks further down do
    // not see them.
    if (auto inferred = infer_standalone_installation(state, *running, sha)) return ChosenOwner{*inferred, false};
    if (auto identified = identify_toolkit_at_path(*running)) return ChosenOwner{*identified, false};
    return std::unexpected(std::string(kNoInstallationRecordRefusal) +
                           " 'quillmesh uninstall --purge' removes the coding tools' Quillmesh entries, skills and "
                           "hooks together with Quillmesh's state; to disconnect the coding tools and keep that state, "
                           "run 'quillmesh setup apply --clients none' while signed in, then 'quillmesh logout'");
  }
  ChosenOwner chosen{**loaded, false};
  const InstallationRecord& record = chosen.record;
  auto recorded = resolve_fully(record.executable_path);
  if (!recorded) {
    // A package manager can remove the program without this command, so for these owners a missing
    // executable is not by itself an error.
    const bool os_owner = record.owner == InstallOwner::MacosApp || record.owner == InstallOwner::MacosHomebrew ||
                          record.owner == InstallOwner::LinuxDeb || record.owner == InstallOwner::LinuxRpm;
    // A dangling link also resolves as not found, yet its entry is still on disk; the extra lstat
    // sends that case to the refusal below instead of counting the program as absent.
    if (recorded.error().is_not_found() && os_owner && !entry_exists_no_follow(record.executable_path)) {
      if (record.owner == InstallOwner::MacosApp || record.owner == InstallOwner::MacosHomebrew) {
        return std::unexpected(platform_refusal(record.owner));
      }
      chosen.program_already_absent = true;
      return chosen;
    }
    return std::unexpected("the recorded toolkit executable does not exist: " + lossy_utf8(record.executable_path));
  }
  // The path that has to match the record. It starts as the running program and is replaced only
  // in the AppImage case.
  std::optional<std::string> running_toolkit = running;
  if (record.owner == InstallOwner::LinuxAppimage) {
    // An AppImage's tray runs the toolkit inside its mount, while
    // registration recorded the copy it placed in the managed root: the
    // running build stands for that copy when the record names this build.
    const ToolkitBuild build = this_toolkit_build();
    bool runs_recorded = false;
    if (running) {
      auto resolved = resolve_fully(*running);
      runs_recorded = resolved && same_path_lexically(*recorded, *resolved);
    }
    // Applies when the running program is not the recorded file itself. If version and build sha
    // equal the record's, the recorded path takes its place and the comparison below succeeds;
    // otherwise the image's own path does, so a refusal names the image the user started and not a
    // path inside its mount.
    if (auto image = env_var("APPIMAGE"); image && !runs_recorded) {
      running_toolkit =
          record.version == build.version && record.build_sha == build.build_sha ? record.executable_path : *image;
    }
  }
  if (!running_toolkit) return std::unexpected(std::string("could not determine the running program"));
  auto resolved_running = resolve_fully(*running_toolkit);
  if (!resolved_running) {
    return std::unexpected("could not resolve the running toolkit: " + io_text(resolved_running.error()));
  }
  // Both sides have been resolved, so starting the toolkit through a link still matches although
  // the two texts differ.
  if (!same_path_lexically(*recorded, *resolved_running)) {
    return std::unexpected("the active toolkit is " + lossy_utf8(record.executable_path) +
                           ", but this command is running from " + lossy_utf8(*running_toolkit) +
                           ". No files were removed; run '" + lossy_utf8(record.executable_path) +
                           " uninstall' to remove it");
  }
  switch (record.owner) {
    case InstallOwner::Standalone: {
      const std::string layout_exe = standalone_executable(state);
      auto exe = resolve_fully(layout_exe);
      auto root = resolve_fully(standalone_install_root(state));
      auto recorded_root = resolve_fully(record.install_root);
      // Program steps are planned from the paths in the record, so a standalone record has to
      // point at the toolkit's fixed place under the state directory and not merely at the running
      // program.
      const bool exe_ok = exe && same_path_lexically(*exe, *recorded);
      // Two roots that both fail to resolve agree; if only one of them resolves, the record does
      // not fit the layout.
      const bool root_ok =
          (!root && !recorded_root) || (root && recorded_root && same_path_lexically(*root, *recorded_root));
      if (!exe_ok || !root_ok) {
        return std::unexpected("the standalone owner record does not identify the managed toolkit at " +
                               lossy_utf8(layout_exe) + ". No files were removed");
      }
      break;
    }
    case InstallOwner::LinuxDeb:
    case InstallOwner::LinuxRpm:
    case InstallOwner::LinuxAppimage:
      break;
    // These owners belong to other platforms, so a record that names one is refused even though
    // its executable matched the running program.
    case InstallOwner::WindowsNsis:
    case InstallOwner::MacosApp:
    case InstallOwner::MacosHomebrew:
      return std::unexpected(platform_refusal(record.owner));
  }
  return chosen;
}

// A client's picker is a skill directory, a command file or neither; the last gives nothing, and
// callers then plan no picker step.
std::optional<std::string> picker_path(const ClientFiles& client) {
  if (const auto* dir = std::get_if<PickerSkillDirectory>(&client.session_workspace)) return dir->path;
  if (const auto* file = std::get_if<PickerCommandFile>(&client.session_workspace)) return file->path;
  return std::nullopt;
}

// Adds one client's share to the plan: skill files, MCP entry, workspace picker and wake hooks. A
// plain uninstall takes a skill or picker file only while it still matches what the toolkit put
// there, and names a changed one as kept. A purge hands the skill directory and the picker to the
// dedicated-target steps at the end instead. An edit that cannot be planned fails the whole plan.
std::expected<void, std::string> plan_client(const ClientFiles& client, bool purge, UninstallPlan& plan) {
  std::vector<std::string> unchanged;
  // The registry's copy of the product skill, unchanged since the sync that
  // recorded it, goes as the bundle would.
  const std::optional<std::vector<std::string>> registry_copy = current_registry_product_skill(client);
  if (registry_copy) unchanged = *registry_copy;
  // With a registry copy the span is empty and the loop does nothing, so the names come from one
  // source or the other and are not mixed.
  for (const BundleFile& file : registry_copy ? std::span<const BundleFile>() : builtin_skill_bundle()) {
    const std::string path = join_path(client.skill_dir, file.name);
    auto bytes = read_file(path);
    if (!bytes) {
      if (!bytes.error().is_not_found()) {
        plan.preserved.push_back("kept unreadable managed skill file " + lossy_utf8(path) + ": " +
                                 io_text(bytes.error()));
      }
      continue;
    }
    // The comparison is byte for byte, so one edited character keeps the file. A purge makes no
    // note of it, because the directory is planned as a whole further down.
    if (*bytes != file.text) {
      if (!purge) plan.preserved.push_back("kept changed managed skill file " + lossy_utf8(path));
      continue;
    }
    unchanged.emplace_back(file.name);
  }
  // The skill directory is planned below for a purge; naming its files here as well would plan
  // them twice. The MCP entry itself is still removed.
  if (purge) unchanged.clear();
  if (auto planned = plan_mcp_entry_removal(plan.client_changes, client, unchanged); !planned) {
    return std::unexpected(planned.error().to_string());
  }

  // A purge plans no removal in this block, whatever the picker holds, since the picker's path
  // gets its step in the purge block below. Only an unreadable file is noted in both modes.
  if (auto files = session_workspace_command_files(client.session_workspace)) {
    const std::string path = join_path(files->directory, files->file_name);
    auto bytes = read_file(path);
    if (!bytes) {
      if (!bytes.error().is_not_found()) {
        plan.preserved.push_back("kept unreadable workspace picker " + lossy_utf8(path) + ": " +
                                 io_text(bytes.error()));
      }
    } else if (*bytes != files->text) {
      if (!purge) plan.preserved.push_back("kept changed workspace picker " + lossy_utf8(path));
    } else if (!purge) {
      if (auto planned = plan_session_workspace_removal(plan.client_changes, client); !planned) {
        return std::unexpected(planned.error().to_string());
      }
    }
  }

  if (client.hooks) {
    const auto events = wake_hook_events(client.hooks->runtime);
    auto planned = plan_wake_hook_removal(plan.client_changes, client.hooks->path,
                                          wake_hook_command(client.hooks->runtime), events);
    // A hook file that cannot be edited ends the plan and is not just noted as kept, so the
    // uninstall does not go ahead while the tool's hook still calls the toolkit.
    if (!planned) {
      return std::unexpected("could not safely edit the " + std::string(client_display_name(client.name)) +
                             " wake hook file " + lossy_utf8(client.hooks->path) + ": " + planned.error().to_string());
    }
  }

  if (purge) {
    if (auto planned = plan_dedicated_targets(plan.local_targets, plan.preserved, client.skill_dir,
                                              "dedicated Quillmesh skill directory");
        !planned) {
      return planned;
    }
    if (auto picker = picker_path(client)) {
      // The picker may already be among the planned file changes; a second step for the same path
      // would then find it changed or gone.
      const bool covered =
          std::any_of(plan.client_changes.changes.begin(), plan.client_changes.changes.end(),
                      [&](const PlannedFileChange& c) { return same_path_lexically(c.path, *picker); });
      if (!covered) {
        if (auto planned = plan_dedicated_targets(plan.local_targets, plan.preserved, *picker,
                                                  "dedicated Quillmesh workspace command");
            !planned) {
          return planned;
        }
      }
    }
  }
  return {};
}

// Whether a JSON value holds nothing but empty objects and arrays, all the
// way down.
bool json_holds_nothing(const json::Value& value, bool top = false) {
  // Scalars count as content, null included: {"a":{"b":[]}} holds nothing, {"a":null} holds
  // something.
  if (value.is_object()) {
    for (const auto& member : value.as_object()) {
      // The schema address names the format, it is nobody's content.
      if (top && member.first == "$schema") continue;
      // The recursion leaves `top` false, so a "$schema" text is passed over in the outermost
      // object only and counts as content deeper down.
      if (!json_holds_nothing(member.second)) return false;
    }
    return true;
  }
  if (value.is_array()) {
    for (const auto& element : value.as_array()) {
      if (!json_holds_nothing(element)) return false;
    }
    return true;
  }
  return false;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// Whether the text that the removal of the toolkit's entries leaves of a
// configuration file holds nothing of anyone's: white space only, a JSON
// document of empty objects and arrays, or YAML of top-level keys with empty
// mappings or lists (and comments).
bool leaves_nothing(const std::string& path, std::string_view text) {
  // Comes before the format tests, so a file with any extension that is left with white space
  // alone counts as empty.
  if (blank(text)) return true;
  if (path.ends_with(".json")) {
    auto parsed = json::parse(text);
    // A text that does not parse, or a bare value such as 0, keeps the file: only an object or an
    // array can be an empty document.
    return parsed && (parsed->is_object() || parsed->is_array()) && json_holds_nothing(*parsed, true);
  }
  if (path.ends_with(".yaml") || path.ends_with(".yml")) {
    // This is a line scan and not a YAML parse, and a line it does not recognise keeps the file.
    // "servers: {}  # mine" loses the comment and the trailing blanks, ends in ": {}" and passes;
    // a bare "servers:" or an indented line does not.
    std::size_t pos = 0;
    while (pos < text.size()) {
      // On a last line without a newline, find gives npos and min turns that into the text's size;
      // pos then lands past the end and the loop stops.
      const std::size_t end = std::min(text.find('\n', pos), text.size());
      std::string_view line = text.substr(pos, end - pos);
      pos = end + 1;
      const std::size_t hash = line.find('#');
      if (hash != std::string_view::npos) line = line.substr(0, hash);
      while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
      if (line.empty()) continue;
      if (line.front() == ' ' || line.front() == '\t') return false;
      if (!line.ends_with(": {}") && !line.ends_with(": []")) return false;
    }
    return true;
  }
  // In other formats, TOML for one, a file goes only when its text is blank.
  return false;
}

// A configuration file that setup made (or filled) only with the toolkit's
// entries is left empty by their removal: it goes whole instead of staying
// behind as an empty husk.
void remove_emptied_files(ConfigPlan& plan) {
  for (PlannedFileChange& change : plan.changes) {
    // Left as planned are changes that already remove the file, those that concern a link, and
    // those whose remaining text still holds something.
    if (!change.after || change.link || !leaves_nothing(change.path, *change.after)) continue;
    change.after.reset();
    change.after_found.reset();
    change.after_checked = false;
    // Without a `before` the file did not exist, so there is nothing to remove: the entry now has
    // neither side and is dropped by the erase below.
    change.action = change.before ? ChangeAction::remove : ChangeAction::create;
  }
  std::erase_if(plan.changes, [](const PlannedFileChange& change) { return !change.before && !change.after; });
}

// The folders that client setup recorded as made by it, innermost first, each
// removed only when it is empty once the toolkit's files in it are gone. One
// that another step removes already (or a tree around it does), and one that
// is no longer a folder (a link in its place), are left out; without a record
// nothing is added.
void plan_created_folders(UninstallPlan& plan) {
  const std::string record = created_folder_record_path();
  if (record.empty()) return;
  auto recorded = read_created_folders(record);
  // A record that cannot be read costs only the folder steps: it is noted and the rest of the plan
  // stands.
  if (!recorded) {
    plan.preserved.push_back("kept the folders client setup made: " + lossy_utf8(recorded.error()));
    return;
  }
  std::vector<std::string> folders = std::move(*recorded);
  // More components means deeper, so /h/x/y is handled before /h/x. The stable sort keeps the
  // recorded order among folders of equal depth.
  std::stable_sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) {
    return path_components(a).size() > path_components(b).size();
  });
  const std::string home = home_dir();
  auto& targets = plan.local_targets;
  for (const std::string& folder : folders) {
    struct stat st {};
    // The record may be out of date, so each entry is tested again: an absolute path, inside the
    // home directory, and a real folder at this moment. lstat keeps a link from passing for the
    // folder it points to.
    if (!folder.starts_with('/') || !folder_inside_home(folder, home) || ::lstat(folder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    // Only a tree step covers what lies beneath its path. A step that removes a folder when empty
    // does not, because a subfolder left inside would keep that folder from ever being empty.
    const bool covered = std::any_of(targets.begin(), targets.end(), [&](const UninstallStep& step) {
      const std::string& path = uninstall_step_path(step);
      return same_path_lexically(path, folder) ||
             (std::holds_alternative<RemoveTreeStep>(step) && path_lies_under(folder, path));
    });
    if (covered) continue;
    // Ahead of the first step that removes a folder around it.
    const auto around = std::find_if(targets.begin(), targets.end(), [&](const UninstallStep& step) {
      const bool folder_step =
          std::holds_alternative<RemoveDirIfEmptyStep>(step) || std::holds_alternative<RemoveCreatedFolderStep>(step);
      return folder_step && path_lies_under(folder, uninstall_step_path(step));
    });
    // With a step for /h/x/skills already listed, /h/x/skills/a is put ahead of it, since the
    // outer folder can be empty only once the inner one is gone. With no such step the search
    // gives the end and this one is appended. The insert can move the list's storage, so positions
    // are looked up afresh for each folder.
    targets.insert(around, RemoveCreatedFolderStep{folder, home, "folder client setup made"});
  }
}

// Whether the state directory holds anything besides the toolkit root and
// the owner record.
bool state_holds_user_state(const std::string& state) {
  DirectoryListing listing(state);
  // A directory that cannot be opened, a missing one included, counts as holding nothing, and the
  // caller then makes no note of kept state.
  if (!listing.is_open()) return false;
  while (auto name = listing.next_name()) {
    if (*name != "cli" && *name != "installation.json") return true;
  }
  return false;
}

void plan_legacy_devkit_files(const std::string& state, UninstallPlan& plan) {
  const std::string devkit = join_path(state, "devkit");
  for (const auto& file : kLegacyDevkitFiles) {
    const std::string path = join_path(devkit, file.relative_path);
    auto bytes = read_file(path);
    if (!bytes) {
      if (!bytes.error().is_not_found()) {
        plan.preserved.push_back("kept unreadable legacy devkit file " + lossy_utf8(path) + ": " +
                                 io_text(bytes.error()));
      }
      continue;
    }
    if (file.sha256.empty() || sha256_hex(*bytes) != file.sha256) {
      plan.preserved.push_back("kept changed legacy devkit file " + lossy_utf8(path));
      continue;
    }
    plan.local_targets.emplace_back(RemoveFileStep{path, std::move(*bytes), "unchanged legacy devkit file"});
  }
}

std::expected<void, std::string> plan_state_removal(const std::string& install_root, UninstallPlan& plan) {
  const std::string state = state_dir_or_dot();
  // The names below are all taken for removal, so a state directory that is the home directory or
  // the root, or that has no parent, ends the plan instead of exposing everything in it.
  if (state.empty() || same_path_lexically(state, home_dir()) || same_path_lexically(state, "/") ||
      parent_path(state).empty()) {
    return std::unexpected("refusing unsafe purge target " + lossy_utf8(state));
  }
  DirectoryListing listing(state);
  if (!listing.is_open()) {
    // With no state directory there is nothing to purge, which is a success. The test depends on
    // errno from the failed open, so no other call may come between.
    if (errno == ENOENT) return {};
    return std::unexpected("could not inspect " + lossy_utf8(state) + ": " + errno_text(errno));
  }
  std::vector<std::string> names;
  while (auto name = listing.next_name()) names.push_back(std::move(*name));
  // Sorted, so that two plans of an unchanged machine list the same steps.
  std::sort(names.begin(), names.end());
  auto& targets = plan.local_targets;
  for (const auto& name : names) {
    // The journal of the uninstall goes last, once all it planned is done.
    if (name == "cli" || name == "installation.json" || name == kUninstallJournalName) continue;
    const std::string path = join_path(state, name);
    // An install root that lies directly in the state directory is left to the program steps,
    // which go by the files the owner record accounts for.
    if (same_path_lexically(path, install_root)) continue;
    // An earlier helper may have planned the same path, as with the "autoupdate-last-run" file of
    // a purge; the first step stands and no second one is added.
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const UninstallStep& s) { return same_path_lexically(uninstall_step_path(s), path); })) {
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      plan.preserved.push_back("kept unreadable purge target " + lossy_utf8(path));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      // The tree step takes everything below the directory, so earlier steps for paths inside it
      // are dropped, such as the one for logs/autoupdate.log once "logs" goes whole. Left in, they
      // would alter the tree after its shape digest was taken.
      std::erase_if(targets, [&](const UninstallStep& s) { return path_lies_under(uninstall_step_path(s), path); });
      // Removing the state does not compare file contents, so they are not read here.
      auto digest = directory_tree_shape_digest(path);
      if (!digest) {
        plan.preserved.push_back("kept unreadable purge target " + lossy_utf8(path) + ": " + digest.error());
        continue;
      }
      targets.emplace_back(RemoveTreeStep{path, state, "user state requested by --purge", *digest});
    } else if (S_ISLNK(st.st_mode)) {
      std::string buffer(4096, '\0');
      // The link itself is planned for removal, not what it points to; the text it holds goes into
      // the step. readlink writes no terminator and returns a length, so the buffer is cut to that
      // length.
      const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
      if (n < 0) continue;
      buffer.resize(static_cast<std::size_t>(n));
      targets.emplace_back(RemoveLinkStep{path, buffer, "user state link requested by --purge"});
    } else {
      // A state-owned file is removed whatever it holds; its content is not read.
      targets.emplace_back(RemoveFileStep{path, std::string(), "user state requested by --purge"});
    }
  }
  return {};
}

// The tray's data folders that exist, each once (a folder inside another
// listed one goes with it).
void plan_application_data_removal(UninstallPlan& plan) {
  for (const auto& dir : tray_application_data_dirs()) {
    if (!entry_exists_no_follow(dir)) continue;
    const bool covered = std::any_of(plan.application_data.begin(), plan.application_data.end(),
                                     [&](const std::string& other) { return path_lies_under(dir, other); });
    if (!covered) plan.application_data.push_back(dir);
  }
}

// `from_record` tells the caller where the answer comes from. True means the owner record names a
// previous installation and needs an update once that is removed; false means it was derived from
// the record's own paths, or that there is none, and the record can stay as it is.
std::optional<PreviousInstallation> previous_of(const InstallationRecord& record, bool& from_record) {
  from_record = false;
  if (record.previous_installation) {
    from_record = true;
    return record.previous_installation;
  }
  if (auto derived = owned_installation_paths(record)) {
    return PreviousInstallation{derived->owner, derived->executable_path, derived->install_root, derived->path_entry};
  }
  return std::nullopt;
}

std::expected<void, std::string> plan_owner_program_files(const InstallationRecord& record, UninstallPlan& plan) {
  // For the other owners the program files belong to a package, and the plan lists only a handoff
  // to its package manager.
  if (record.owner != InstallOwner::LinuxAppimage && record.owner != InstallOwner::Standalone) return {};
  // The steps below go by recorded paths, so a record whose executable lies outside its own root
  // ends the plan before any of its paths becomes a step.
  if (!path_lies_under(record.executable_path, record.install_root)) {
    return std::unexpected(std::string("the recorded executable is outside its install root"));
  }
  auto bytes = read_file(record.executable_path);
  // The content is stored in the step next to the path. A missing executable needs neither a step
  // nor a note; an unreadable one is named as kept.
  if (bytes) {
    plan.program_targets.emplace_back(
        RemoveFileStep{record.executable_path, std::move(*bytes), "owner-recorded toolkit executable"});
  } else if (!bytes.error().is_not_found()) {
    plan.preserved.push_back("kept unreadable toolkit executable " + lossy_utf8(record.executable_path) + ": " +
                             io_text(bytes.error()));
  }
  if (record.owner == InstallOwner::Standalone) {
    std::string name(file_name(record.executable_path));
    if (name.empty() || !json::is_valid_utf8(name)) name = "quillmesh";
    const std::string bin = join_path(record.install_root, "bin");
    // For an executable named "quillmesh" these are "quillmesh.prev" and "quillmesh.prev2"; either
    // may be missing, and the other is still planned.
    for (const std::string suffix : {".prev", ".prev2"}) {
      if (auto step = readable_file_step(join_path(bin, name + suffix), "retained standalone rollback binary")) {
        plan.program_targets.emplace_back(std::move(*step));
      }
    }
    if (auto step = readable_file_step(join_path(record.install_root, "sequence.floor"), "standalone sequence floor")) {
      plan.program_targets.emplace_back(std::move(*step));
    }
    if (auto step = readable_file_step(join_path(record.install_root, "update.lock"), "standalone update lock")) {
      plan.program_targets.emplace_back(std::move(*step));
    }
    // A purge leaves nothing: emptied by the steps before, the binary
    // directory and the root go too.
    if (plan.purge) {
      // The binary directory is listed ahead of the root that contains it, so the root can be
      // empty at its turn.
      add_empty_dir_target(plan.program_targets, bin, "emptied standalone toolkit directory");
      add_empty_dir_target(plan.program_targets, record.install_root, "emptied standalone toolkit directory");
    }
  }
  return {};
}

// The folders the removal empties: the tools' skill directories (with
// `purge` also the folders that held only the toolkit's skills and
// pickers), the folders client setup made and the empty legacy devkit ones.
void plan_emptied_folders(const std::vector<ClientFiles>& clients, const std::string& state, UninstallPlan& plan) {
  // Adds steps from the inside out: the skill directories first, then for a purge the folders
  // around them. Call it after the steps that remove the files, because each of these steps works
  // only on a folder that is empty by then.
  for (const auto& client : clients) {
    add_empty_dir_target(plan.local_targets, client.skill_dir, "managed client skill directory");
  }
  if (plan.purge) {
    for (const auto& client : clients) {
      add_empty_dir_target(plan.local_targets, parent_path(client.skill_dir), "emptied client skill folder");
      if (auto picker = picker_path(client)) {
        add_empty_dir_target(plan.local_targets, parent_path(*picker), "emptied client command folder");
      }
    }
  }
  // Has to follow the client folders above: it leaves out a path that is already listed and puts
  // the others ahead of the folder steps around them.
  plan_created_folders(plan);
  const std::string devkit = join_path(state, "devkit");
  for (const auto dir : kLegacyDevkitDirs) {
    add_empty_dir_target(plan.local_targets, join_path(devkit, dir), "empty legacy devkit directory");
  }
  add_empty_dir_target(plan.local_targets, devkit, "empty legacy devkit directory");
}

// A purge on a machine where no installation is left (a plain uninstall
// removed it, or none was ever made): what a purge removes besides the
// program — the tools' Quillmesh entries and skills, the user state and the
// tray's data — so that the kept-state advice can always be followed.
std::expected<UninstallPlan, std::string> build_state_purge_plan(const std::string& state) {
  // No owner is chosen in this plan, so its record keeps its default content, and
  // `no_installation` marks that it describes nothing.
  UninstallPlan plan;
  plan.purge = true;
  plan.no_installation = true;
  plan.program_already_absent = true;
  const auto clients = client_file_map();
  for (const auto& client : clients) {
    if (auto planned = plan_client(client, true, plan); !planned) return std::unexpected(planned.error());
  }
  // Runs once all clients are planned, so that it judges the text each configuration file ends up
  // with.
  remove_emptied_files(plan.client_changes);
  if (auto planned = plan_managed_skill_removals(plan.local_targets, plan.client_changes); !planned) {
    return std::unexpected(planned.error());
  }
  if (auto planned = plan_state_removal(std::string(), plan); !planned) return std::unexpected(planned.error());
  plan_application_data_removal(plan);
  // Has to come after the state removal, because the created-folder pass leaves out folders that
  // lie inside a tree planned there.
  plan_emptied_folders(clients, state, plan);
  // The standalone toolkit's folders that its own uninstall emptied.
  const std::string cli_dir = join_path(state, "cli");
  // The state removal passes over "cli" by name, so its folders need steps of their own. They go
  // only when empty, so a toolkit still in there keeps them.
  add_empty_dir_target(plan.local_targets, join_path(cli_dir, "bin"), "emptied standalone toolkit directory");
  add_empty_dir_target(plan.local_targets, cli_dir, "emptied standalone toolkit directory");
  return plan;
}

// The owner record of an installation whose toolkit is gone, to remove
// with the rest; nothing when there is no such record.
std::expected<std::optional<OwnerRecordStep>, std::string> plan_stale_owner_record(const std::string& state) {
  const std::string record_path = owner_record_path(state);
  // Three outcomes: no record gives an empty value and no step; a record whose toolkit still
  // exists is an error, because that installation has to be removed by its own program; a record
  // whose toolkit is gone gives a step that removes it.
  if (!entry_exists_no_follow(record_path)) return std::optional<OwnerRecordStep>();
  auto loaded = read_installation_record(state);
  if (!loaded || !*loaded) return std::unexpected(std::string("the installation owner record cannot be read"));
  if (entry_exists_no_follow((*loaded)->executable_path)) {
    return std::unexpected("the recorded toolkit executable " + lossy_utf8((*loaded)->executable_path) +
                           " is still there; run 'quillmesh uninstall' with it");
  }
  // The step carries both the exact bytes and the parsed record, so it holds the state of the file
  // it was planned from.
  auto bytes = read_file(record_path);
  if (!bytes) return std::unexpected("could not plan owner-record removal: " + io_text(bytes.error()));
  return OwnerRecordStep{.kind = OwnerRecordStep::Kind::Remove,
                         .path = record_path,
                         .expected_bytes = std::move(*bytes),
                         .expected = **loaded,
                         .replacement = std::nullopt};
}

// What an uninstall that was cut off after its installation went leaves to
// remove: the coding tools' Quillmesh entries, hooks, pickers and unchanged
// skills, the update run's traces, the folders that emptied, the record of
// a toolkit that is gone, and with `purge` the user state and the tray's
// data. No program file: those went with the installation.
std::expected<UninstallPlan, std::string> build_resumed_plan(const std::string& state, bool purge) {
  // Comes first, so that a record whose toolkit is still in place ends the resumed run before any
  // client file is planned.
  auto owner_record = plan_stale_owner_record(state);
  if (!owner_record) return std::unexpected(owner_record.error());
  if (purge) {
    auto plan = build_state_purge_plan(state);
    if (!plan) return plan;
    plan->resumed = true;
    // The state purge passes over the owner record by name, so the record's removal is added here
    // as a step of its own.
    plan->owner_record_step = std::move(*owner_record);
    return plan;
  }
  UninstallPlan plan;
  plan.no_installation = true;
  plan.resumed = true;
  plan.program_already_absent = true;
  plan.owner_record_step = std::move(*owner_record);
  const auto clients = client_file_map();
  for (const auto& client : clients) {
    if (auto planned = plan_client(client, false, plan); !planned) return std::unexpected(planned.error());
  }
  remove_emptied_files(plan.client_changes);
  plan_legacy_devkit_files(state, plan);
  // The state directory stays without a purge, so the two traces of the update run are planned
  // file by file.
  if (auto step = readable_file_step(join_path(state, "autoupdate-last-run"), "scheduled update run state")) {
    plan.local_targets.emplace_back(std::move(*step));
  }
  if (auto step = readable_file_step(join_path(state, "logs/autoupdate.log"), "scheduled update log")) {
    plan.local_targets.emplace_back(std::move(*step));
  }
  plan_emptied_folders(clients, state, plan);
  if (state_holds_user_state(state)) {
    plan.preserved.push_back("kept user state in " + lossy_utf8(state) +
                             " (environments and settings); uninstall --purge removes it");
  }
  for (const auto& dir : tray_application_data_dirs()) {
    if (entry_exists_no_follow(dir)) {
      plan.preserved.push_back("kept the tray's data in " + lossy_utf8(dir) + "; uninstall --purge removes it");
    }
  }
  return plan;
}

}  // namespace

std::span<const LegacyDevkitFile> legacy_devkit_files() { return kLegacyDevkitFiles; }

// Adds nothing for a path that is missing or is not a folder, a link to a folder included. Whether
// the folder is empty is not tested here: while the plan is made it may still hold files that
// earlier steps remove.
void add_empty_dir_target(std::vector<UninstallStep>& list, const std::string& path, const std::string& what) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) list.emplace_back(RemoveDirIfEmptyStep{path, what});
}

// Plans the client side alone: the tools' entries, hooks, skills and pickers, the folders setup
// made and, given a record, the toolkit's exposure on the path. State, tray data, program files
// and the owner record get no steps from this function, although `purge` is set so that the
// clients are planned in full.
std::expected<UninstallPlan, std::string> build_desktop_reset_plan(const std::optional<InstallationRecord>& record) {
  UninstallPlan plan;
  plan.purge = true;
  for (const auto& client : client_file_map()) {
    if (auto planned = plan_client(client, true, plan); !planned) return std::unexpected(planned.error());
  }
  if (auto planned = plan_managed_skill_removals(plan.local_targets, plan.client_changes); !planned) {
    return std::unexpected(planned.error());
  }
  plan_created_folders(plan);
  if (record) {
    plan.record = *record;
    if (auto planned = remove_path_exposure(*record, plan.local_targets, plan.preserved); !planned) {
      return std::unexpected(planned.error());
    }
  }
  return plan;
}

// Builds the plan for one of several modes. Normally an owner is chosen and its clients, files and
// record are planned; with `previous_owner` only the inactive earlier installation is. `resuming`
// and `purge_without_installation` matter only when no owner can be chosen, and `previous_owner`
// switches both off.
std::expected<UninstallPlan, std::string> build_uninstall_plan(bool purge, bool previous_owner,
                                                               bool purge_without_installation, bool resuming) {
  const std::string state = state_dir_or_dot();
  auto chosen = choose_owner(state);
  if (!chosen) {
    // The installation went with the cut-off run (its tray step removes the
    // record, its program steps the toolkit): the rest is planned. A record
    // whose toolkit is still there keeps the refusal above.
    if (resuming && !previous_owner) {
      auto resumed = build_resumed_plan(state, purge);
      // While a record exists, the first refusal explains the situation better than the failure of
      // the resumed plan, so it is the one returned. Without a record the resumed plan's own error
      // stands.
      if (!resumed && entry_exists_no_follow(owner_record_path(state))) return std::unexpected(chosen.error());
      return resumed;
    }
    // The mere presence of a record blocks this way out, readable or not, because it may describe
    // an installation that is still in place.
    if (purge && !previous_owner && purge_without_installation && !entry_exists_no_follow(owner_record_path(state))) {
      return build_state_purge_plan(state);
    }
    return std::unexpected(chosen.error());
  }
  UninstallPlan plan;
  plan.record = chosen->record;
  plan.purge = purge;
  plan.program_already_absent = chosen->program_already_absent;
  plan.previous_owner_mode = previous_owner;
  // A reference into the plan, so the steps below and the finished plan work from the same record.
  const InstallationRecord& record = plan.record;
  const std::string record_path = owner_record_path(state);

  if (previous_owner) {
    bool from_record = false;
    if (auto previous = previous_of(record, from_record)) {
      if (auto planned = plan_previous_owner_removals(*previous, record, plan.local_targets, plan.preserved);
          !planned) {
        return std::unexpected(planned.error());
      }
      // Only a recorded previous installation needs this: the step holds the record as it is now
      // and the same record with that one field cleared. A derived one leaves the record
      // untouched.
      if (from_record) {
        auto bytes = read_file(record_path);
        if (!bytes) return std::unexpected("could not plan owner-record update: " + io_text(bytes.error()));
        InstallationRecord cleared = record;
        cleared.previous_installation.reset();
        plan.owner_record_step = OwnerRecordStep{.kind = OwnerRecordStep::Kind::Update,
                                                 .path = record_path,
                                                 .expected_bytes = std::move(*bytes),
                                                 .expected = record,
                                                 .replacement = cleared};
      }
    } else {
      plan.preserved.emplace_back("no inactive previous installation is recorded");
    }
  } else {
    const auto clients = client_file_map();
    for (const auto& client : clients) {
      if (auto planned = plan_client(client, purge, plan); !planned) return std::unexpected(planned.error());
    }
    remove_emptied_files(plan.client_changes);
    // A purge skips the single devkit files, since the state removal takes the whole devkit
    // folder.
    if (!purge) plan_legacy_devkit_files(state, plan);
    if (auto step = readable_file_step(join_path(state, "autoupdate-last-run"), "scheduled update run state")) {
      plan.local_targets.emplace_back(std::move(*step));
    }
    if (auto step = readable_file_step(join_path(state, "logs/autoupdate.log"), "scheduled update log")) {
      plan.local_targets.emplace_back(std::move(*step));
    }
    switch (record.owner) {
      case InstallOwner::LinuxDeb:
      case InstallOwner::LinuxRpm:
        // With the package already gone there is nothing to hand over; the owner record left
        // behind is then removed further down.
        if (!plan.program_already_absent) {
          plan.delegated.push_back("handoff program removal to " + std::string(install_owner_text(record.owner)) +
                                   " owner: " +
                                   (record.owner == InstallOwner::LinuxDeb ? "sudo apt-get purge quill-mesh-tray"
                                                                           : "sudo dnf remove quill-mesh-tray"));
        }
        break;
      case InstallOwner::LinuxAppimage:
      case InstallOwner::Standalone:
        break;
      // choose_owner refuses these owners only for a loaded record, while an installation worked
      // out from the running program returns before that check, so the refusal is needed here as
      // well.
      default:
        return std::unexpected(platform_refusal(record.owner));
    }
    if (purge) {
      if (auto planned = plan_managed_skill_removals(plan.local_targets, plan.client_changes); !planned) {
        return std::unexpected(planned.error());
      }
      // Comes after the client, skill and update steps, because it compares its own names with the
      // local targets listed so far to avoid planning a path twice.
      if (auto planned = plan_state_removal(record.install_root, plan); !planned) {
        return std::unexpected(planned.error());
      }
      plan_application_data_removal(plan);
      bool from_record = false;
      if (auto previous = previous_of(record, from_record)) {
        // A purge puts the previous installation's steps among the program targets, whereas the
        // previous-owner mode above puts them among the local ones. They are added after the state
        // removal, which looks through the local targets only.
        if (auto planned = plan_previous_owner_removals(*previous, record, plan.program_targets, plan.preserved);
            !planned) {
          return std::unexpected(planned.error());
        }
      }
    }
    // Last of the helpers that fill the local targets, so that the folder steps follow the steps
    // that empty those folders.
    plan_emptied_folders(clients, state, plan);
    // Listed ahead of the program files, so the way to the program on the path is planned to go
    // before the executable it leads to.
    if (auto planned = remove_path_exposure(record, plan.program_targets, plan.preserved); !planned) {
      return std::unexpected(planned.error());
    }
    if (auto planned = plan_owner_program_files(record, plan); !planned) return std::unexpected(planned.error());
    // What stays is said: a standalone toolkit that another owner replaced,
    // and, without --purge, the user's own state.
    const std::string standalone = join_path(join_path(join_path(state, "cli"), "bin"), "quillmesh");
    if (record.owner != InstallOwner::Standalone && entry_exists_no_follow(standalone)) {
      plan.preserved.push_back(
          "kept the standalone toolkit " + lossy_utf8(standalone) +
          ", which the installation owner does not own; remove it with: " + lossy_utf8(standalone) + " uninstall");
    }
    // The uninstall revokes the sign-ins before it removes anything: what
    // stays is the environments and their settings, with any revocation the
    // service did not confirm.
    if (!purge && state_holds_user_state(state)) {
      plan.preserved.push_back("kept user state in " + lossy_utf8(state) +
                               " (environments and settings); uninstall --purge removes it");
    }
    // The tray's own data stays with the state until a purge: each folder is named.
    if (!purge) {
      for (const auto& dir : tray_application_data_dirs()) {
        if (entry_exists_no_follow(dir)) {
          plan.preserved.push_back("kept the tray's data in " + lossy_utf8(dir) + "; uninstall --purge removes it");
        }
      }
    }
    // The record goes together with a program that this uninstall removes itself, or that is
    // already gone. For an installed deb or rpm package it stays, because the removal of the
    // program is only handed off.
    const bool removes_record = record.owner == InstallOwner::LinuxAppimage ||
                                record.owner == InstallOwner::Standalone || plan.program_already_absent;
    if (removes_record && entry_exists_no_follow(record_path)) {
      auto bytes = read_file(record_path);
      if (!bytes) return std::unexpected("could not plan owner-record removal: " + io_text(bytes.error()));
      plan.owner_record_step = OwnerRecordStep{.kind = OwnerRecordStep::Kind::Remove,
                                               .path = record_path,
                                               .expected_bytes = std::move(*bytes),
                                               .expected = record,
                                               .replacement = std::nullopt};
    }
  }
  // Taken in the previous-owner mode too, so a plan returned from here carries a digest of the
  // program root as it was when planned; if none can be made, the whole plan is given up.
  auto digest = snapshot_program_root(record);
  if (!digest) return std::unexpected(digest.error());
  plan.program_root_digest = *digest;
  return plan;
}

}  // namespace qm
