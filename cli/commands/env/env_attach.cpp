// `env attach`.
#include "cli/commands/env/env_attach.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "core/auth/legacy_migration.hpp"
#include "core/auth/tool_choice_lock.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/environment_switch/env_attach.hpp"
#include "core/environment_switch/surface_snapshot.hpp"
#include "core/environment_switch/switch_recovery.hpp"
#include "core/environments/dry_run.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

// A complete result holding one error line, for refusals made before the command has any output of
// its own to keep.
CommandOutput failure(std::string_view message, ExitCode code) {
  CommandOutput output;
  push_error_line(output, message);
  output.exit_code = static_cast<std::int32_t>(code);
  return output;
}

bool path_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct AttachArgs {
  std::string profile;
  std::string server;
  std::string clients;
  std::string clients_flag = "--clients";  // the option that gave `clients`, for the lines that name it
  bool force = false;
  bool dry_run = false;
};

// Turns the words after the command into options, in any order. When a flag is repeated the last
// one wins, and the two client flags share one slot, so the list and the flag name stay those of
// the same option.
std::expected<AttachArgs, CommandOutput> parse_args(const std::vector<std::string_view>& args) {
  AttachArgs parsed;
  // Starts from the process-wide setting; the flag below can switch dry run on but not off.
  parsed.dry_run = is_dry_run();
  bool have_profile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    // Accepts `--as docs` and `--as=docs`. The first form advances `i` past the value, which is
    // why `word` is a copy taken beforehand. A flag at the very end yields an empty string rather
    // than nothing, so it still counts as matched and the emptiness is dealt with later. Requiring
    // '=' right after the flag keeps longer words such as `--clientsx` from matching.
    auto value_of = [&](std::string_view flag) -> std::optional<std::string> {
      if (word == flag) {
        if (i + 1 < args.size()) return std::string(args[++i]);
        return std::string();
      }
      if (word.starts_with(flag) && word.size() > flag.size() && word[flag.size()] == '=') {
        return std::string(word.substr(flag.size() + 1));
      }
      return std::nullopt;
    };
    if (auto as = value_of("--as")) {
      parsed.server = std::move(*as);
    } else if (auto list = value_of("--install-clients")) {
      parsed.clients = std::move(*list);
      parsed.clients_flag = "--install-clients";
    } else if (auto short_list = value_of("--clients")) {
      parsed.clients = std::move(*short_list);
      parsed.clients_flag = "--clients";
    } else if (word == "--force") {
      parsed.force = true;
    } else if (word == "--dry-run") {
      parsed.dry_run = true;
    } else if (word.starts_with("-")) {
      return std::unexpected(failure(fmt::format("unknown flag for env attach: {}", word), ExitCode::usage));
    } else if (have_profile) {
      return std::unexpected(failure("env attach accepts one profile name", ExitCode::usage));
    } else {
      parsed.profile = std::string(word);
      have_profile = true;
    }
  }
  return parsed;
}

// Checks that need nothing but the words themselves, made before any state is read or migrated.
// Empty values come first so that they get the message about what is missing rather than one about
// an invalid name.
std::optional<CommandOutput> validate(const AttachArgs& args) {
  if (args.profile.empty()) return failure("env attach needs a profile name", ExitCode::usage);
  if (args.server.empty()) return failure("env attach needs --as <server-name>", ExitCode::usage);
  if (!is_valid_environment_name(args.profile)) {
    return failure(fmt::format("invalid environment name: {}", args.profile), ExitCode::usage);
  }
  if (!is_valid_attachment_name(args.server)) {
    return failure(fmt::format("invalid MCP server name: {} (use letters, digits, hyphens, or underscores; dots and "
                               "path forms are not allowed)",
                               args.server),
                   ExitCode::usage);
  }
  if (args.server == kProductMcpEntryName) {
    return failure("env attach requires a distinct server name; use 'env use' for quill-mesh", ExitCode::usage);
  }
  return std::nullopt;
}

// The files of `keys` in canonical order.
std::vector<ClientFiles> selected_clients(std::span<const std::string> keys) {
  std::vector<ClientFiles> selected;
  // Walks the file map rather than the keys, so the result follows the map's order and a key given
  // twice selects its tool once.
  for (ClientFiles& client : client_file_map()) {
    if (contains_key(keys, client.name)) selected.push_back(std::move(client));
  }
  return selected;
}

// Words the preview for one tool without writing. JSON-style clients say "merge" or "write" by
// whether the file exists; the TOML ones say "update" or "add" by whether the server already has a
// URL there; the others share the last line.
std::string dry_run_headline(const ClientFiles& client, std::string_view server) {
  const std::string& file = client.config_path;
  switch (client.kind) {
    case ClientKind::ClaudeCode:
    case ClientKind::OpenCode:
      return fmt::format("[dry-run] would {} {} MCP {} {}", path_exists(file) ? "merge" : "write", server, "into",
                         file);
    case ClientKind::Codex:
    case ClientKind::Grok:
      if (!read_toml_mcp_server_url(file, server).empty()) {
        return fmt::format("[dry-run] would update {} MCP URL in {}", server, file);
      }
      return fmt::format("[dry-run] would add {} MCP to {}", server, file);
    case ClientKind::Hermes:
    case ClientKind::OpenClaw:
      break;
  }
  return fmt::format("[dry-run] would update {} MCP in {}", server, file);
}

}  // namespace

// Runs in stages whose order matters: settle the environment and the tools, refuse conflicts, take
// the lock, work out the record, snapshot, write the files, write the record, and disarm the
// recovery. The refusals before the snapshot return directly because no tool file has been written
// yet; later failures go through `fail`. A dry run follows the same path but skips migration,
// lock, snapshot and record.
CommandOutput cmd_env_attach(const std::vector<std::string_view>& words) {
  auto parsed = parse_args(words);
  if (!parsed) return std::move(parsed).error();
  const AttachArgs& args = *parsed;
  if (auto invalid = validate(args)) return std::move(*invalid);

  CommandOutput output;
  // Migration comes before the registry is read, so the lookup sees migrated state. It writes its
  // own lines into `output`, which is why later errors are added to that object instead of
  // replacing it.
  if (!args.dry_run && !migrate_legacy_state(output.stdout_text, output.stderr_text, false)) {
    output.exit_code = static_cast<std::int32_t>(ExitCode::failure);
    return output;
  }

  // Two layers: an error means the registry could not be read, an empty value means it has no such
  // profile. Both are ruled out before the double dereference below.
  auto looked_up = profile_manifest_mcp_url(args.profile);
  if (!looked_up) {
    push_error_line(output, fmt::format("malformed environment registry: {}", looked_up.error().describe()));
    output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
    return output;
  }
  if (!*looked_up) {
    push_error_line(output, fmt::format("unknown environment '{}'", args.profile));
    output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
    return output;
  }
  const std::string url = **looked_up;
  // The active environment's tools hold its `quill-mesh` entry already: a
  // second entry on the same server would only be a second, credential-less
  // way to the same place.
  if (const auto active = load_active_environment_pointer(); active && *active && **active == args.profile) {
    push_error_line(output,
                    fmt::format("'{}' is the active environment; its tools are already connected", args.profile));
    output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
    return output;
  }

  // Without a list the tools the user chose; none chosen attaches nowhere.
  std::string clients = args.clients;
  // An empty value such as `--clients=` counts as no list and falls back here too.
  if (clients.empty()) clients = canonical_client_list(chosen_clients());
  if (clients.empty()) {
    push_error_line(output,
                    "no coding tool is chosen for Quillmesh; name the tools with --clients "
                    "claude,codex,grok,opencode,hermes,openclaw");
    output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
    return output;
  }
  if (!is_client_list_text(clients)) {
    push_error_line(output, "unknown client (use claude,codex,grok,opencode,hermes,openclaw)");
    output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
    return output;
  }
  // `all` stands for the installed tools; the others are named and left alone.
  auto listed = parse_tool_list(clients);
  if (!listed) {
    push_error_line(output, "unknown client (use claude,codex,grok,opencode,hermes,openclaw)");
    output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
    return output;
  }
  if (!listed->left_out.empty()) {
    if (listed->keys.empty()) {
      push_error_line(output, fmt::format("{} all names no coding tool installed on this machine; nothing was attached",
                                          args.clients_flag));
      output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
      return output;
    }
    push_line(output.stdout_text, left_out_not_installed_line(args.clients_flag, listed->left_out));
    // Narrows the list to what is really attached, so the closing line does not name a tool that
    // was left out. With codex installed and grok left out, it names codex alone.
    clients = canonical_client_list(std::span<const std::string>(listed->keys));
  }
  const std::vector<ClientFiles> selected = selected_clients(listed->keys);

  // All selected tools are checked before the first is written, so a conflict in the third cannot
  // leave two already changed. An empty URL means no entry, and an entry with the same URL is no
  // conflict, so repeating an attachment needs no --force.
  for (const ClientFiles& client : selected) {
    const std::string existing = attached_entry_url(client, args.server);
    if (!existing.empty() && existing != url && !args.force) {
      push_error_line(output, fmt::format("refusing to replace existing MCP server '{}' ({}); re-run with --force to "
                                          "confirm.",
                                          args.server, existing));
      output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
      return output;
    }
  }

  // The tools' files are written under the lock of the tool choice.
  std::optional<ToolChoiceLock> choice_lock;
  if (!args.dry_run) {
    auto taken = lock_tool_choice(state_dir_or_current());
    if (!taken) {
      push_error_line(output, tool_choice_lock_message(taken.error()));
      output.exit_code = static_cast<std::int32_t>(ExitCode::failure);
      return output;
    }
    choice_lock.emplace(std::move(*taken));
  }
  // A name attached before keeps the tools it was written to, so that the
  // record names every entry a later removal must take. Tools of an earlier
  // attachment to another URL are moved along only when named.
  std::vector<std::string> recorded;
  for (const ClientFiles& client : selected) recorded.push_back(client.name);
  // Say the record lists claude and codex, and this call names grok. With the same URL all three
  // are recorded, though only grok's file is written. With another URL, a tool whose file still
  // holds the old URL goes to `left`, and one whose entry has since changed or gone simply drops
  // out of the record.
  if (const std::optional<AttachmentRecord> earlier = read_attachment_record(args.server)) {
    std::vector<std::string> left;
    for (const ClientFiles& client : client_file_map()) {
      const bool named = std::ranges::find(recorded, client.name) != recorded.end();
      if (named || std::ranges::find(earlier->clients, client.name) == earlier->clients.end()) continue;
      if (earlier->url == url) {
        recorded.push_back(client.name);
      } else if (attached_entry_url(client, args.server) == earlier->url) {
        left.push_back(client.name);
      }
    }
    // --force does not lift this refusal: going on would overwrite the record and lose track of
    // entries that still point to the old URL.
    if (!left.empty()) {
      push_error_line(output, fmt::format("MCP server '{}' is attached to {} for {}; name those tools with --clients "
                                          "as well to move them to '{}'.",
                                          args.server, earlier->url,
                                          canonical_client_list(std::span<const std::string>(left)), args.profile));
      output.exit_code = static_cast<std::int32_t>(ExitCode::usage);
      return output;
    }
  }
  // For the record alone; the closing message uses `clients`, the tools of this call.
  const std::string recorded_clients = canonical_client_list(std::span<const std::string>(recorded));

  std::optional<SwitchRecoveryHandle> recovery;
  // The snapshot must precede the first write, or there would be nothing to go back to. The signal
  // guard is installed before the recovery is armed, so both are in place when the files start to
  // change.
  if (!args.dry_run) {
    auto snapshot = snapshot_environment_surfaces(std::nullopt, args.server);
    if (!snapshot) {
      push_error_line(output, "could not snapshot environment surfaces");
      output.exit_code = static_cast<std::int32_t>(ExitCode::failure);
      return output;
    }
    install_signal_guard();
    recovery.emplace(arm_switch_recovery(std::move(*snapshot), std::nullopt, std::nullopt));
  }

  // Any failure from here on puts every snapshotted file back first.
  auto fail = [&](std::optional<std::string> message) {
    std::optional<std::string> preserved;
    if (recovery) preserved = take_switch_recovery(std::move(*recovery));
    if (preserved) {
      push_error_line(output, fmt::format("environment attachment rollback failed; recovery snapshot preserved at {}.",
                                          *preserved));
    }
    if (message) push_error_line(output, *message);
    if (!preserved)
      push_error_line(output, "environment attachment did not complete; previous client configs were restored.");
    output.exit_code = static_cast<std::int32_t>(ExitCode::failure);
    return output;
  };

  for (const ClientFiles& client : selected) {
    if (args.dry_run) {
      // A fresh plan per tool, so that an empty one means this very file already has the entry as
      // wanted.
      ConfigPlan plan;
      if (auto planned = plan_mcp_entry_upsert(plan, client.kind, client.config_path, args.server, url, false);
          !planned) {
        return fail(planned.error().to_string());
      }
      if (plan.empty()) {
        push_quiet_detail_line(output.stdout_text,
                               fmt::format("[dry-run] no MCP config changes needed in {}", client.config_path));
        continue;
      }
      push_quiet_detail_line(output.stdout_text, dry_run_headline(client, args.server));
      for (const std::string& change : describe_planned_changes(plan.changes)) {
        push_quiet_detail_line(output.stdout_text, "[dry-run] " + change);
      }
      continue;
    }
    if (auto upserted = upsert_mcp_entry(client.config_path, client.kind, args.server, url); !upserted) {
      return fail(upserted.error().to_string());
    }
    // The dry-run branch has already continued, so `recovery` is engaged here and can be
    // dereferenced.
    interrupt_after_step(client.name, recovery->generation());
  }

  // The record comes after the files and before disarming, so a failed record write still rolls
  // the files back and no entry stays behind that the record does not name.
  if (!args.dry_run && !write_attachment_record(args.server, args.profile, url, recorded_clients))
    return fail(std::nullopt);

  // Reached once the files and the record are written; from here the new entries stand and `fail`
  // must not be used.
  if (recovery) disarm_switch_recovery(std::move(*recovery));
  push_quiet_ok_line(output.stdout_text,
                     fmt::format("{} '{}' as MCP server '{}' for {}.", args.dry_run ? "would attach" : "attached",
                                 args.profile, args.server, clients));
  output.exit_code = 0;
  return output;
}

// Passes on what follows the first two words, so the first plain word left is the profile name.
std::optional<CommandOutput> handle_env_attach(const CommandCall& call) { return cmd_env_attach(call.rest(2)); }

}  // namespace qm::cli
