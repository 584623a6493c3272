// The convergence of an environment switch and the automatic-update
// settings it carries out of the connection manifest first.
#include "core/environment_switch/convergence.hpp"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "core/auth/legacy_migration.hpp"
#include "core/auth/session_lock.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/client_installer.hpp"
#include "core/clients/surfaces/client_setup_edits.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/autoupdate_consent.hpp"

namespace qm {
namespace {

// Both migrate_autoupdate_consent and install_target_profile erase the keys of this list from the
// manifest they write. A key added here is therefore dropped in both places, but its value reaches
// autoupdate.json only if the migration also reads it by name.
constexpr std::string_view kLegacyAutoupdateKeys[] = {"autoupdate_toolkit", "autoupdate_interval",
                                                      "autoupdate_clients"};

// stat follows symbolic links, so a link to a regular file counts. A failed stat reads as false,
// which the migration takes as "no record yet".
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An absent member and one that is not a string both give nullopt. The view does not own its text,
// so the object must outlive it.
std::optional<std::string_view> string_member(const json::Object& object, std::string_view key) {
  const json::Value* value = object.find(key);
  return value ? value->if_string() : std::nullopt;
}

// The flags compared here are stored as JSON strings: "true" in quotes matches, while the bare
// boolean true does not.
bool is_text(const json::Object& object, std::string_view key, std::string_view text) {
  const auto value = string_member(object, key);
  return value && *value == text;
}

// A schema-2 document has `schema` written as the unsigned integer 2.
bool is_schema_two(const json::Object& object) {
  // The number is compared as written, not by value: a missing schema, the string "2" and the
  // number 2.0 are all turned down.
  const json::Value* schema = object.find("schema");
  const auto number = schema ? schema->if_number() : std::nullopt;
  if (!number) return false;
  std::string_view text = number->text;
  // One plus sign and then leading zeros are dropped, so "+002" becomes "002" and then "2". The
  // size check in the loop keeps a lone "0" from becoming empty.
  if (text.starts_with("+")) text.remove_prefix(1);
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  return text == "2";
}

// The first line of `text` without its line end, every leading "error: "
// dropped, trimmed.
std::string discovery_reason(std::string_view text) {
  // With no line feed, find gives npos and substr takes the whole text. Example: "error: error: no
  // access\r\nmore" is cut to "error: error: no access\r", loses the carriage return, then both
  // prefixes, and gives "no access".
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  while (line.starts_with("error: ")) line.remove_prefix(7);
  return std::string(trim_unicode_whitespace(line));
}

// Under the session lock: save the outgoing profile, prepare the target,
// install it as the connection manifest and move the pointer.
std::expected<void, std::string> install_target_profile(std::string_view target, std::string_view mcp_url,
                                                        const std::vector<std::string>& clients, std::string& out,
                                                        std::string& err) {
  const std::string state = state_dir_or_current();
  // Two layers: an error means the pointer could not be loaded and stops the switch before
  // anything is written; an empty optional means no environment was active, so there is no
  // outgoing profile to save.
  auto pointer = load_active_environment_pointer();
  if (!pointer) return std::unexpected(std::move(pointer).error());
  if (*pointer) {
    const std::string& previous = **pointer;
    auto previous_url = profile_manifest_mcp_url(previous);
    if (!previous_url) return std::unexpected(std::string("malformed environment registry"));
    if (*previous_url) {
      // The top-level manifest is saved into the outgoing profile only while it still carries that
      // profile's URL. Without this check, a manifest of another origin would overwrite the
      // profile's own state. A mismatch only warns, and the switch goes on.
      if (read_json_string(legacy_manifest_path(), "url") == **previous_url) {
        auto destination = environment_manifest_path(state, previous);
        if (!destination) return std::unexpected(std::string("invalid profile"));
        if (!copy_file_atomically(legacy_manifest_path(), *destination)) {
          return std::unexpected(std::string("could not save active manifest"));
        }
      } else {
        push_warn_line(err, fmt::format("active environment '{}' does not match the top-level origin; profile state "
                                        "was not saved. Run 'quillmesh env use {}' to restore it.",
                                        previous, previous));
      }
    }
  }
  // This comes after the save above: when the target is already the active environment, that save
  // writes the same profile manifest that is read back below.
  if (auto prepared = prepare_profile_manifest(target, mcp_url, clients, out, err); !prepared) return prepared;

  if (!environment_profile_dir(state, target)) return std::unexpected(std::string("invalid profile"));
  const auto profile_manifest = environment_manifest_path(state, target);
  // An unusable path and an unreadable file both end as an empty optional, and so as the same
  // error.
  std::optional<json::Object> manifest = profile_manifest ? read_json_object(*profile_manifest) : std::nullopt;
  if (!manifest) return std::unexpected(std::string("profile manifest is missing"));
  // These edits touch only the copy in memory, which is written to the top-level manifest. The
  // target's own profile file gets them later, when converge_after_environment_switch copies that
  // manifest back.
  manifest->set("url", json::Value(std::string(mcp_url)));
  manifest->set("environment", json::Value(std::string(target)));
  manifest->set("clients", json::Value(canonical_client_list(std::span<const std::string>(clients))));
  for (const std::string_view key : kLegacyAutoupdateKeys) manifest->erase(key);
  // The manifest is written before the pointer. If the run ends between the two, the pointer still
  // names the old environment while the manifest has the new URL; the next run finds that the URLs
  // differ and leaves the old environment's profile alone.
  if (auto written = write_json_atomic(legacy_manifest_path(), *manifest); !written) {
    return std::unexpected(written.error().to_string());
  }
  if (!write_active_pointer(target)) return std::unexpected(std::string("could not activate environment pointer"));
  return {};
}

// The header value of the saved selector in the new environment: its slug
// when listed, none (and the selector cleared) when not, the selector
// unchanged when the list could not be had.
std::expected<std::optional<std::string>, std::string> reverify_workspace(const WorkspaceLister& list_workspaces,
                                                                          std::string& err) {
  // The selector comes from the manifest that install_target_profile has just installed, so this
  // must run after it. An empty selector means no header, and the lister is not called.
  const std::string saved = read_json_string(legacy_manifest_path(), "workspace");
  if (saved.empty()) return std::optional<std::string>();
  // It starts as an error with an empty reason, so a caller that passes no lister takes the same
  // path as a failed listing: warn and keep the selector.
  std::expected<std::vector<WorkspaceEntry>, std::string> listed = std::unexpected(std::string());
  if (list_workspaces) listed = list_workspaces();
  if (!listed) {
    push_warn_line(err, fmt::format("could not verify the saved workspace '{}' ({}); keeping it. Run 'quillmesh "
                                    "login' to re-validate.",
                                    saved, discovery_reason(listed.error())));
    return std::optional<std::string>(saved);
  }
  for (const WorkspaceEntry& entry : *listed) {
    // The saved selector may be an id or a slug, but the header gets the slug. With an entry of id
    // "w1" and slug "acme", a saved "w1" and a saved "acme" both return "acme".
    if (entry.id == saved || entry.slug == saved) {
      (void)refresh_workspace_identity(entry.id);
      return std::optional<std::string>(entry.slug);
    }
  }
  push_warn_line(err, "saved workspace is not accessible in the active environment; clearing the selector.");
  // A failed clear stops the convergence; otherwise the tools would be written without the header
  // while the manifest still named the workspace.
  if (auto cleared = set_manifest_field("workspace", ""); !cleared) {
    return std::unexpected(cleared.error().to_string());
  }
  (void)refresh_workspace_identity(std::nullopt);
  return std::optional<std::string>();
}

// Points every selected tool at `mcp_url` with the guidance block and the
// workspace header, and strips the bearers that belonged to the old origin
// from the entries now pointed at the new one: no credential of one
// environment is ever sent to another.
std::expected<void, std::string> rewrite_clients(const std::vector<std::string>& clients, std::string_view mcp_url,
                                                 const std::optional<std::string>& header, std::string& out,
                                                 std::vector<std::string>& kept_by_user) {
  // The edits of the steps below gather in this one plan, which is committed in a single call near
  // the end, so an error in an earlier step returns before that commit.
  ConfigPlan plan;
  // A tool that keeps the user's own entry gets neither entry nor guidance.
  const std::vector<std::string> connected = tools_to_connect(clients, mcp_url);
  if (auto refreshed = refresh_guidance_blocks(plan, connected, mcp_url); !refreshed) {
    return std::unexpected(refreshed.error().to_string());
  }
  const std::optional<std::string_view> value =
      header ? std::optional<std::string_view>(*header) : std::optional<std::string_view>();
  // Unlike the guidance step, this gets the full list of clients. It reports through kept_by_user
  // the tools that keep their own entry, which the caller then exempts from its check, and its
  // result tells the next step which entries to strip of bearers.
  auto changed = apply_workspace_header(plan, clients, mcp_url, value, &kept_by_user);
  if (!changed) return std::unexpected(std::move(changed).error());
  if (auto stripped = strip_stale_entry_bearers(plan, *changed, mcp_url); !stripped) {
    return std::unexpected(std::move(stripped).error());
  }
  // A switch that was cut short can leave a bearer of the old origin in a
  // file this run does not otherwise change, and its staged files and kept
  // originals (which can hold the old bearer) beside files this run finds
  // converged already; a rerun removes both.
  const auto map = client_file_map();
  // This walks the whole selection and not just the entries changed above. A name without a row in
  // the file map is skipped.
  for (const std::string& key : clients) {
    const ClientFiles* files = find_client(map, key);
    if (files == nullptr) continue;
    if (auto stripped = strip_unreferenced_env_bearer(plan, *files, mcp_url); !stripped) {
      return std::unexpected(std::move(stripped).error());
    }
    // Leftovers are removed at once, not through the plan, and before this run's own commit
    // begins.
    remove_commit_leftovers(files->config_path);
    remove_commit_leftovers(files->guidance_path);
    // Hermes has an env file besides its config and guidance files; its path is derived from the
    // config path.
    if (files->kind == ClientKind::Hermes) remove_commit_leftovers(hermes_env_path(files->config_path));
  }
  // This takes the finished plan, so an edit planned after this call would miss it.
  keep_bearer_files_private(plan);
  if (auto committed = commit_planned_file_changes(plan.changes); !committed) {
    return std::unexpected(committed.error().to_string());
  }
  run_client_installer(out, clients, mcp_url, false, plan.changes);
  return {};
}

}  // namespace

// Rewrites the tools, then reads each one's URL back from its file, so success rests on what the
// files now hold and not only on the commit's result. An error from that second pass comes after
// the commit, and this function does not undo the files already written.
std::expected<void, std::string> converge_clients_to_environment(const std::vector<std::string>& clients,
                                                                 std::string_view mcp_url,
                                                                 const std::optional<std::string>& header,
                                                                 std::string& out, std::string* err) {
  std::vector<std::string> kept_by_user;
  if (auto rewritten = rewrite_clients(clients, mcp_url, header, out, kept_by_user); !rewritten) return rewritten;
  const std::vector<ClientFiles> map = client_file_map();
  const std::string choice = canonical_client_list(clients);
  for (const ClientFiles& client : map) {
    if (!contains_key(clients, client.name)) continue;
    if (contains_key(kept_by_user, client.name)) {
      // The tool keeps the user's own entry; the switch goes on with the others.
      const std::string url = read_client_mcp_url(client).value_or(std::nullopt).value_or(std::string());
      // A caller may pass a null err; the warning then goes to out.
      push_warn_line(err != nullptr ? *err : out,
                     kept_by_user_text(client.name, url, client.config_path, false, choice));
      continue;
    }
    auto url = read_client_mcp_url(client);
    // A file that cannot be read fails the check, and an entry without a URL counts as an empty
    // string, which differs from any real origin. The first such tool ends the loop.
    if (!url || url->value_or(std::string()) != mcp_url) {
      return std::unexpected(fmt::format("environment switch left {} at an unexpected origin.", client.name));
    }
  }
  return {};
}

// Builds a schema 2 record from an older autoupdate.json and the legacy keys of the manifest. Once
// that record is written, later runs stop at the schema check, so the migration takes effect once.
std::expected<void, std::string> migrate_autoupdate_consent() {
  const std::string path = join_path(state_dir_or_current(), "autoupdate.json");
  const bool has_file = is_regular_file(path);
  json::Object existing;
  if (has_file) {
    auto read = read_json_object(path);
    // A damaged record holds nothing to carry over, and the switch is no
    // place to decide the user's automatic updates: it is left for the
    // update commands, which name it and write it again.
    if (!read) return {};
    if (is_schema_two(*read)) return {};
    existing = std::move(*read);
  }
  const std::string manifest_path = legacy_manifest_path();
  std::optional<json::Object> manifest = read_json_object(manifest_path);
  // The views interval and clients point into this copy, so erasing keys from manifest further
  // down does not touch them.
  const json::Object legacy = manifest ? *manifest : json::Object();
  bool has_legacy_keys = false;
  for (const std::string_view key : kLegacyAutoupdateKeys) has_legacy_keys = has_legacy_keys || legacy.find(key);
  // Nothing was ever recorded: there is nothing to carry over.
  if (!has_file && !has_legacy_keys) return {};

  const auto interval = string_member(legacy, "autoupdate_interval");
  const auto clients = string_member(legacy, "autoupdate_clients");
  // A non-empty interval in the manifest is what turns skills on. With no file and only
  // autoupdate_interval "1h", the new record has skills "true", toolkit "false", toolkit_recorded
  // "false", interval "1h" and the default clients.
  const bool skills = interval && !interval->empty();
  // If the file exists, its answer on the toolkit wins and the manifest's is ignored; the interval
  // and the clients still come from the manifest.
  const bool toolkit = has_file ? is_text(existing, "toolkit", "true") : is_text(legacy, "autoupdate_toolkit", "true");
  // This tells a recorded "false" from no answer at all: a file with toolkit "false" gives toolkit
  // false but toolkit_recorded true.
  const bool toolkit_recorded = has_file ? (existing.find("toolkit") || is_text(existing, "toolkit_recorded", "true"))
                                         : legacy.find("autoupdate_toolkit") != nullptr;
  // The scheduler entries an older version wrote move to the current format
  // and the scheduler reloads them, before the consent is written.
  if (skills || toolkit) {
    // A failure here returns before the schema 2 record exists, so the next switch tries the
    // migration again. The interval falls back to 30m when only the toolkit is on.
    if (auto migrated = migrate_scheduler_entries(skills ? *interval : std::string("30m")); !migrated) {
      return std::unexpected(std::move(migrated).error());
    }
  }
  json::Object consent;
  if (skills) consent.push_back("skills", json::Value(std::string("true")));
  consent.push_back("toolkit", json::Value(std::string(toolkit ? "true" : "false")));
  consent.push_back("toolkit_recorded", json::Value(std::string(toolkit_recorded ? "true" : "false")));
  consent.push_back("interval", json::Value(skills ? *interval : std::string("30m")));
  consent.push_back("clients", json::Value(clients ? *clients : std::string("claude,codex")));
  consent.push_back("schema", json::Value(json::Number{"2"}));
  // The new record is written before the old keys are erased, so a run cut off between the two
  // leaves the values in both places instead of in neither.
  if (auto written = write_json_atomic(path, consent); !written) return std::unexpected(written.error().to_string());
  if (manifest && has_legacy_keys) {
    for (const std::string_view key : kLegacyAutoupdateKeys) manifest->erase(key);
    if (auto written = write_json_atomic(manifest_path, *manifest); !written) {
      return std::unexpected(written.error().to_string());
    }
  }
  return {};
}

// Runs the stages in a fixed order: consent, manifest and pointer, tools, profile, tray. An error
// returns at once and leaves in place what earlier stages wrote; step_done hears of a stage only
// after it succeeded. A tray that fails to restart is reported in the outcome, not as an error,
// because the switch itself is complete by then.
std::expected<ConvergenceOutcome, std::string> converge_after_environment_switch(
    std::string_view target, std::string_view mcp_url, const std::vector<std::string>& clients,
    const WorkspaceLister& list_workspaces, std::string& out, std::string& err, const ConvergenceStepHook& step_done,
    DirLock* session_lock) {
  auto step = [&](std::string_view name) {
    if (step_done) step_done(name);
  };
  // This has to come first: the next stage replaces the top-level manifest, which is where the
  // legacy settings are read from.
  if (auto migrated = migrate_autoupdate_consent(); !migrated) return std::unexpected(std::move(migrated).error());

  const std::string state = state_dir_or_current();
  {
    std::optional<DirLock> taken;
    DirLock* lock = session_lock;
    // The caller's lock is used only if it is still held; otherwise one is acquired here, and
    // taken owns it until the block ends.
    if (lock == nullptr || !lock->held()) {
      auto acquired = acquire_oauth_session_lock(state);
      if (!acquired) return std::unexpected(std::string("could not acquire the OAuth session lock"));
      taken.emplace(std::move(*acquired));
      lock = &*taken;
    }
    auto installed = install_target_profile(target, mcp_url, clients, out, err);
    // The release comes before the result is checked, so success and failure both give the lock
    // up. This includes a lock the caller passed in, which the caller no longer holds afterwards.
    // The later stages run without it.
    release_lock_dir(*lock);
    if (!installed) return std::unexpected(std::move(installed).error());
  }
  step("manifest");

  auto header = reverify_workspace(list_workspaces, err);
  if (!header) return std::unexpected(std::move(header).error());
  if (auto rewritten = converge_clients_to_environment(clients, mcp_url, *header, out, &err); !rewritten) {
    return std::unexpected(std::move(rewritten).error());
  }
  step("clients");

  auto profile_manifest = environment_manifest_path(state, target);
  if (!profile_manifest) return std::unexpected(std::string("invalid profile"));
  // This second copy carries into the target's profile what the stages above set in the top-level
  // manifest: the URL, environment and clients, and a workspace selector that was cleared.
  if (!copy_file_atomically(legacy_manifest_path(), *profile_manifest)) {
    return std::unexpected(std::string("could not persist the active environment profile"));
  }
  step("profile");

  auto tray = await_tray_environment_convergence(state, std::string(mcp_url), armed_tray_view());
  if (!tray) {
    push_warn_line(err, fmt::format("tray restart did not complete: {}. The switch is committed; open the tray "
                                    "manually and run 'quillmesh status --json --env' to confirm.",
                                    tray.error()));
    return ConvergenceOutcome{TrayConvergence::not_converged,
                              fmt::format("tray restart did not complete: {}", tray.error())};
  }
  // Here the wait itself succeeded but the tray's origin was not confirmed, so the outcome has an
  // empty detail text, unlike the failure above.
  if (*tray == TrayConvergence::not_converged) {
    push_warn_line(err,
                   "tray restarted; origin convergence not yet confirmed \u2014 check 'quillmesh status --json "
                   "--env'.");
  }
  return ConvergenceOutcome{*tray, std::string()};
}

}  // namespace qm
