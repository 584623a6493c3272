/*
 * Builds the permission catalogue from a static table, flattens the tray's fixed grants into
 * tables keyed by command, and judges calls against those tables. The steps run in that order:
 * build_permission_catalog feeds resolve_main_capability, whose result check_module_call reads.
 * References and sets are expanded only while resolving, so a check is just map lookups and label
 * comparisons. A matching denial wins over any allowance, and a command without a matching grant
 * is refused.
 */
#include "desktop/bridge/permissions.hpp"

#include <algorithm>
#include <initializer_list>

#include "desktop/bridge/named_commands.hpp"

namespace qm::tray::bridge {

namespace {

// Commands and default members are spelled as they are called, with underscores;
// build_permission_catalog derives the hyphenated permission names. Outside "core", a default
// member must also stand in the row's commands, or its "allow-" permission does not exist and the
// expansion drops it silently.
struct ModuleRow {
  std::string_view name;
  std::vector<std::string_view> commands;
  // Commands whose "allow-" permissions make up the default set, in its order;
  // for "core" the member references themselves.
  std::vector<std::string_view> default_members;
};

// The shell-version command of the application module.
constexpr std::string_view kShellVersion = "shell_version";

// A row only makes names available; it grants nothing by itself. The clipboard-manager, deep-link
// and dialog rows are in the catalogue, but no grant in resolve_main_capability reaches them, so
// their commands stay refused. The commands are copied in the order written here, so a new one
// must be inserted at its place in byte order.
const std::vector<ModuleRow>& module_rows() {
  static const std::vector<ModuleRow> rows{
      {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
      {"clipboard-manager", {"clear", "read_image", "read_text", "write_html", "write_image", "write_text"}, {}},
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default", "core:app:default",
        "core:image:default", "core:resources:default", "core:menu:default", "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon", "fetch_data_store_identifiers", "identifier",
        "name", "register_listener", "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        kShellVersion, "supports_multiple_windows", "version"},
       {"version", "name", kShellVersion, "identifier", "bundle_type", "register_listener", "remove_listener",
        "supports_multiple_windows"}},
      {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"new",
        "append",
        "prepend",
        "insert",
        "remove",
        "remove_at",
        "items",
        "get",
        "popup",
        "create_default",
        "set_as_app_menu",
        "set_as_window_menu",
        "text",
        "set_text",
        "is_enabled",
        "set_enabled",
        "set_accelerator",
        "set_as_windows_menu_for_nsapp",
        "set_as_help_menu_for_nsapp",
        "is_checked",
        "set_checked",
        "set_icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename", "is_absolute"}},
      {"core:resources", {"close"}, {"close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
        "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize", "set_webview_background_color",
        "set_webview_focus", "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
        "webview_hide", "webview_position", "webview_show", "webview_size"},
       {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"get_all_windows",    "scale_factor",
        "inner_position",     "outer_position",
        "inner_size",         "outer_size",
        "is_fullscreen",      "is_minimized",
        "is_maximized",       "is_focused",
        "is_decorated",       "is_resizable",
        "is_maximizable",     "is_minimizable",
        "is_closable",        "is_visible",
        "is_enabled",         "title",
        "current_monitor",    "primary_monitor",
        "monitor_from_point", "available_monitors",
        "cursor_position",    "theme",
        "is_always_on_top",   "activity_name",
        "scene_identifier",   "internal_toggle_maximize"}},
      {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
      {"dialog", {"message", "open", "save"}, {"message", "save", "open"}},
      {"process", {"exit", "restart"}, {"exit", "restart"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
  };
  return rows;
}

// Only permission names take hyphens: "set_focus" gives "allow-set-focus", while the permission's
// command list and the resolved key keep "set_focus".
std::string permission_suffix(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// Suffix and command are separate parameters because a permission may be named differently from
// the command it covers. Adding the same suffix again replaces the earlier pair.
void add_pair(ModulePermissions& module, const std::string& suffix, const std::string& command) {
  module.permissions["allow-" + suffix] = Permission{"allow-" + suffix, {command}, {}};
  module.permissions["deny-" + suffix] = Permission{"deny-" + suffix, {}, {command}};
}

// Appends to `out` and recurses through sets. "default" of "core" leads to "core:window:default",
// which splits into "core:window" and "default", whose member "allow-title" finally yields the
// command title of core:window. That takes depths 0, 1 and 2.
void expand_into(const PermissionCatalog& catalog, std::string_view module, std::string_view reference,
                 std::vector<ExpandedCommand>& out, int depth) {
  // Ends the recursion if a set ever refers back to itself; the sets of this table reach depth 2
  // at most.
  if (depth > 8) return;
  std::string target_module(module);
  std::string identifier(reference);
  // "module:identifier", where the module itself may hold a colon ("core:window").
  if (const auto colon = reference.rfind(':'); colon != std::string_view::npos) {
    target_module = std::string(reference.substr(0, colon));
    identifier = std::string(reference.substr(colon + 1));
  }
  const auto found = catalog.find(target_module);
  // An unknown module, like an unknown identifier below, adds nothing and reports nothing, so a
  // misspelt grant shows up only as a refused command.
  if (found == catalog.end()) return;
  const ModulePermissions& permissions = found->second;
  if (identifier == permissions.default_set.identifier) {
    for (const auto& member : permissions.default_set.members) {
      // Members are looked up in the module that owns the set, not in the caller's, since a bare
      // "allow-title" has meaning only there.
      expand_into(catalog, target_module, member, out, depth + 1);
    }
    return;
  }
  const auto permission = permissions.permissions.find(identifier);
  if (permission == permissions.permissions.end()) return;
  for (const auto& command : permission->second.allowed) out.push_back({target_module, command, false});
  for (const auto& command : permission->second.denied) out.push_back({target_module, command, true});
}

// Despite the name, patterns are compared as whole strings: "main" matches just "main", and a
// wildcard would be taken literally. An empty list matches no label.
bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  return std::find(patterns.begin(), patterns.end(), label) != patterns.end();
}

}  // namespace

PermissionCatalog build_permission_catalog() {
  PermissionCatalog catalog;
  for (const auto& row : module_rows()) {
    ModulePermissions module;
    for (const auto command : row.commands) {
      module.commands.emplace_back(command);
      add_pair(module, permission_suffix(command), std::string(command));
    }
    // These two pairs have no command of their own, so they are not added to module.commands;
    // "allow-ask" expands to the command message.
    if (row.name == "dialog") {
      add_pair(module, "ask", "message");
      add_pair(module, "confirm", "message");
    }
    module.default_set.identifier = "default";
    for (const auto member : row.default_members) {
      // The members of "core" are already full references to other modules and are kept as they
      // are. Elsewhere a member becomes a permission of its own module: "is_enabled" turns into
      // "allow-is-enabled".
      module.default_set.members.push_back(row.name == "core" ? std::string(member)
                                                              : "allow-" + permission_suffix(member));
    }
    catalog.emplace(std::string(row.name), std::move(module));
  }
  return catalog;
}

// The result follows the order of the set's members and keeps duplicates.
std::vector<ExpandedCommand> expand_reference(const PermissionCatalog& catalog, std::string_view module,
                                              std::string_view reference) {
  std::vector<ExpandedCommand> out;
  expand_into(catalog, module, reference, out, 0);
  return out;
}

// Dropping "core:" means that modules "core:x" and "x" would share their keys; no two rows of the
// table collide this way. check_module_call expects its key in exactly this form.
std::string command_key(std::string_view module, std::string_view command) {
  if (module.starts_with("core:")) module.remove_prefix(5);
  return "plugin:" + std::string(module) + "|" + std::string(command);
}

// Each grant is expanded into single commands, and each command gets its own CommandGrant under
// its key. The catalogue is needed only during this call, as the tables hold copies of the
// strings.
ResolvedCommandTables resolve_main_capability(const PermissionCatalog& catalog) {
  struct Grant {
    std::string_view module;
    std::string_view reference;
    std::optional<std::uint64_t> scope;
  };
  // The core defaults include no show, hide or set_focus, hence the separate window grants.
  // process gets allow-exit instead of its default set, which would also grant restart. Of the
  // shell module only open, execute and spawn are granted, the last two with a scope that lists
  // the permitted command lines.
  const std::initializer_list<Grant> grants{
      {"core", "default", std::nullopt},
      {"core:window", "allow-show", std::nullopt},
      {"core:window", "allow-hide", std::nullopt},
      {"core:window", "allow-set-focus", std::nullopt},
      {"core:window", "allow-is-visible", std::nullopt},
      {"autostart", "default", std::nullopt},
      {"process", "allow-exit", std::nullopt},
      {"shell", "default", std::nullopt},
      {"shell", "allow-execute", kExecuteScopeId},
      {"shell", "allow-spawn", kSpawnScopeId},
  };
  ResolvedCommandTables tables;
  for (const auto& grant : grants) {
    for (const auto& expanded : expand_reference(catalog, grant.module, grant.reference)) {
      // None of the grants above expands to a denial, so the denied table stays empty until a
      // "deny-" reference is added to them.
      auto& table = expanded.denied ? tables.denied : tables.allowed;
      // A command reached by several grants collects one entry for each: plugin:window|is_visible
      // has two, from the core defaults and from allow-is-visible. The webview list is empty, so
      // these grants match by window label alone.
      table[command_key(expanded.module, expanded.command)].push_back(
          CommandGrant{{"main"}, {}, GrantOrigin::local, grant.scope});
    }
  }
  // The ids must be the ones the shell grants carry. check_module_call skips an id it cannot find,
  // and the call would then be allowed with an empty scope, in which no named command can be
  // resolved.
  tables.command_scopes[kExecuteScopeId] = CommandScope{named_command_scope(NamedCommandMode::execute), {}};
  tables.command_scopes[kSpawnScopeId] = CommandScope{named_command_scope(NamedCommandMode::spawn), {}};
  return tables;
}

// Callers must test for a value, not for emptiness. For a local page in "main", plugin:window|show
// gives an empty list, which means allowed without scope entries, plugin:shell|spawn gives the 8
// spawn entries, and plugin:process|restart gives no value, which means refused.
std::optional<std::vector<json::Value>> check_module_call(const ResolvedCommandTables& tables, std::string_view key,
                                                          const CallOrigin& origin) {
  // A grant applies when its origin fits and either the window or the webview label is listed.
  // Grants of remote origin match no call, so a call whose origin is not local matches nothing at
  // all.
  const auto matches = [&origin](const CommandGrant& grant) {
    if (grant.origin == GrantOrigin::local && !origin.local) return false;
    if (grant.origin == GrantOrigin::remote) return false;
    return label_matches(grant.window_patterns, origin.window_label) ||
           label_matches(grant.webview_patterns, origin.webview_label);
  };
  // The maps use the default string ordering, which cannot look up a string_view, so the key is
  // copied once for both lookups.
  const std::string name(key);
  // Denials come first, so one that matches ends the check however many grants allow the command.
  // A denial that does not cover this origin has no effect.
  if (const auto denied = tables.denied.find(name); denied != tables.denied.end()) {
    if (std::any_of(denied->second.begin(), denied->second.end(), matches)) return std::nullopt;
  }
  const auto allowed = tables.allowed.find(name);
  if (allowed == tables.allowed.end()) return std::nullopt;
  std::vector<json::Value> scope;
  // Kept apart from `scope` because a matching grant without a scope id adds no entries but still
  // allows the call.
  bool kept = false;
  for (const auto& grant : allowed->second) {
    if (!matches(grant)) continue;
    kept = true;
    if (!grant.scope_id) continue;
    if (const auto found = tables.command_scopes.find(*grant.scope_id); found != tables.command_scopes.end()) {
      // Entries of several matching grants are joined in grant order. resolve_named_command takes
      // the first entry with the requested name, so that order decides between duplicates.
      scope.insert(scope.end(), found->second.allow.begin(), found->second.allow.end());
    }
  }
  if (!kept) return std::nullopt;
  return scope;
}

}  // namespace qm::tray::bridge
