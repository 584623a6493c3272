/*
 * Turns an uninstall plan into the list of items shown to the user, each with a classification, a
 * technical target, a plain label and sometimes a path. build_uninstall_inventory walks the plan
 * in a fixed order: the owner's program, client changes, local and program steps, the owner
 * record, the caller's native items, then what stays untouched. The labels come from two tables
 * keyed by the plan's own step and change texts, so those texts and the tables must agree word for
 * word. Nothing is removed here; inventory_item_json only renders a finished item.
 */
#include "core/uninstall/uninstall_inventory.hpp"

#include <array>
#include <utility>

#include "core/base/fs/paths.hpp"
#include "core/clients/client_setup_state.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/install/owner_plan_line.hpp"
#include "core/install/toolkit_location.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Used both for the single item that stands for all state entries and as the fallback of
// step_label.
constexpr std::string_view kStateLabel = "Local Quillmesh state: sign-in, environments, history, schedules, and caches";

// Keys are compared whole with a change's description. If the wording differs by one character,
// client_change_label derives the label from the description instead.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kFixedChangeLabels = {{
    {"remove managed guidance block", "The Quillmesh guidance block"},
    {"remove Quillmesh MCP entry", "The Quillmesh connection"},
    {"remove Quillmesh skill file", "An Quillmesh skill file"},
    {"remove Quillmesh wake session hook", "The Quillmesh session hooks"},
}};

// Several keys share a label on purpose of grouping: both rollback steps read the same to the
// user, while their items keep separate targets.
constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kStepLabels = {{
    {"owned toolkit PATH link", "The quillmesh terminal command link"},
    {"owned toolkit PATH profile entry", "The Quillmesh PATH entry in a shell profile"},
    {"owner-recorded toolkit executable", "The quillmesh terminal command"},
    {"retained standalone rollback binary", "Files kept for quillmesh command rollback"},
    {"standalone sequence floor", "Files kept for quillmesh command rollback"},
    {"inactive previous-owner PATH link", "Files from a previous Quillmesh installation"},
    {"inactive previous-owner executable", "Files from a previous Quillmesh installation"},
    {"provenance-listed managed skill file", "A skill installed from the Quillmesh Knackhouse"},
    {"managed client skill directory", "The Quillmesh skill installed for a coding tool"},
    {"dedicated Quillmesh skill directory", "The Quillmesh skill installed for a coding tool"},
    {"dedicated Quillmesh workspace command", "The Quillmesh workspace command installed for a coding tool"},
    {"folder client setup made", "A folder Quillmesh made for a coding tool, once it is empty"},
}};

// Empty when the client's session_workspace variant holds some other alternative.
std::optional<std::string> picker_command_file(const ClientFiles& client) {
  if (const auto* file = std::get_if<PickerCommandFile>(&client.session_workspace)) return file->path;
  return std::nullopt;
}

// The first coding tool whose files hold `path`.
std::optional<std::string> owning_client(const std::string& path) {
  for (const auto& client : client_file_map()) {
    // The skill directory claims everything beneath it, while the config, guidance, hooks and
    // command files must match exactly. Comparison is lexical, and when two clients share a file
    // the earlier one in the map gets it.
    const bool owns = same_path_lexically(path, client.config_path) ||
                      same_path_lexically(path, client.guidance_path) || path_lies_under(path, client.skill_dir) ||
                      (client.hooks && same_path_lexically(path, client.hooks->path)) || [&] {
                        auto command = picker_command_file(client);
                        return command && same_path_lexically(path, *command);
                      }();
    if (owns) return client.name;
  }
  return std::nullopt;
}

}  // namespace

json::Object inventory_item_json(const InventoryItem& item) {
  json::Object object;
  object.push_back("classification", item.classification);
  object.push_back("target", item.target);
  object.push_back("label", item.label);
  // path_key decides whether the key appears at all, and path decides its value: true with no path
  // gives "path": null, false leaves the key out.
  if (item.path_key) object.push_back("path", item.path ? json::Value(*item.path) : json::Value());
  return object;
}

std::string client_change_label(const std::string& path, const std::string& description) {
  std::string base;
  bool fixed = false;
  for (const auto& [from, to] : kFixedChangeLabels) {
    if (description == from) {
      base = std::string(to);
      fixed = true;
    }
  }
  // Without a table entry the label is built from the description: "update wake hook" loses its
  // first 7 characters and becomes "Wake hook".
  if (!fixed) {
    std::string_view rest = description;
    if (rest.starts_with("remove ")) {
      rest.remove_prefix(7);
    } else if (rest.starts_with("update ")) {
      rest.remove_prefix(7);
    }
    base = std::string(rest);
    // The emptiness test guards base[0], since a description of just "remove " leaves nothing.
    // Only ASCII a to z is raised, so a leading multi-byte character stays intact.
    if (!base.empty() && base[0] >= 'a' && base[0] <= 'z') base[0] = static_cast<char>(base[0] - 'a' + 'A');
  }
  const auto owner = owning_client(path);
  if (!owner) return base;
  const std::string name(client_display_name(*owner));
  // Table labels read as things inside a client's settings, such as "The Quillmesh connection in
  // the X settings"; derived ones read "Wake hook for X".
  return fixed ? base + " in the " + name + " settings" : base + " for " + name;
}

std::string step_label(const std::string& what) {
  for (const auto& [from, to] : kStepLabels) {
    if (what == from) return std::string(to);
  }
  // A step text without a table row is labelled as local state, so a new kind of step needs its
  // own row to be named for what it is.
  return std::string(kStateLabel);
}

std::vector<InventoryItem> build_uninstall_inventory(const UninstallPlan& plan,
                                                     const std::vector<InventoryItem>& native_items) {
  std::vector<InventoryItem> items;
  const InstallationRecord& record = plan.record;
  const std::string root = lossy_utf8(record.install_root);
  switch (record.owner) {
    case InstallOwner::LinuxDeb:
    case InstallOwner::LinuxRpm:
      // A package has no single root to show, so the path key is present but null.
      items.push_back({"os_owner_removable", "native package: quill-mesh-tray",
                       "The Quillmesh package, removed by the system package manager", true, std::nullopt});
      break;
    case InstallOwner::LinuxAppimage:
      items.push_back({"os_owner_removable", "owner-recorded program root: " + root,
                       "The Quillmesh AppImage and its launcher", true, root});
      break;
    case InstallOwner::Standalone:
      items.push_back({"os_owner_removable", "owner-recorded program root: " + root,
                       "The quillmesh terminal command files", true, root});
      break;
    // Other owners get no program item of their own at this point; their plan steps are still
    // listed below.
    default:
      break;
  }
  for (const auto& change : plan.client_changes.changes) {
    const std::string path = lossy_utf8(change.path);
    // The label lookup takes the path as stored, because the lossy UTF-8 copy may differ from it
    // and then match no client; the copy is for display.
    items.push_back(
        {"cli_removable", path + ": " + change.label, client_change_label(change.path, change.label), true, path});
  }
  const std::string state = state_dir_or_dot();
  // Declared outside both loops so that local and program targets together yield at most one state
  // item, placed where the first state-owned step occurs. Three such steps give one item naming
  // the whole state directory.
  bool state_item = false;
  for (const auto* list : {&plan.local_targets, &plan.program_targets}) {
    for (const auto& step : *list) {
      const std::string& path = uninstall_step_path(step);
      if (is_state_owned_path(path)) {
        if (!state_item) {
          items.push_back({"cli_removable", "remove owned entries under " + lossy_utf8(state), std::string(kStateLabel),
                           true, lossy_utf8(state)});
          state_item = true;
        }
        continue;
      }
      items.push_back({"cli_removable", describe_uninstall_step(step), step_label(uninstall_step_what(step)), true,
                       lossy_utf8(path)});
    }
  }
  if (plan.owner_record_step) {
    // path_key is false here, so the rendered item has no path key.
    items.push_back({"cli_removable", describe_owner_record_step(*plan.owner_record_step),
                     "The Quillmesh installation record", false, std::nullopt});
  }
  items.insert(items.end(), native_items.begin(), native_items.end());
  for (const std::string_view text : {
           "Your Quillmesh account, documents, workspaces, proposals, and Room history on the server",
           "Coding-tool and shell configuration that Quillmesh did not write",
           "System privacy databases and launchers you pinned yourself",
       }) {
    // These are listed whatever the plan holds, with the same sentence as target and label, to
    // tell the user what the uninstall leaves alone.
    items.push_back({"unrelated", std::string(text), std::string(text), false, std::nullopt});
  }
  return items;
}

}  // namespace qm
