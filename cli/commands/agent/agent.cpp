// The `agent ...` command group and the bodies it owns.
#include "cli/commands/agent/agent.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>

#include "cli/commands/agent/agent_hooks.hpp"
#include "cli/commands/agent/agent_runtime.hpp"
#include "cli/commands/common/json_output.hpp"
#include "cli/commands/wake/wake.hpp"
#include "cli/commands/workspace/workspace_list.hpp"
#include "cli/help.hpp"
#include "cli/run_flags.hpp"
#include "cli/stdin_text.hpp"
#include "core/agents/hook_events.hpp"
#include "core/agents/presence_publish.hpp"
#include "core/agents/room_state.hpp"
#include "core/agents/wake_runs.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/surfaces/agent_hooks.hpp"
#include "core/clients/surfaces/client_choice.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/mcp/connection.hpp"
#include "core/service/api_request.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/local_hostname.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {
namespace {

using Words = std::vector<std::string_view>;

bool has_word(const Words& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string join_words(const Words& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

// The help of `agent` (or of `agent <group>`) as a usage error.
CommandOutput group_help(const Words& topic) {
  auto help = print_help(topic);
  CommandOutput out;
  out.exit_code = static_cast<std::int32_t>(ExitCode::usage);
  if (help) out.stderr_text = help->stdout_text + help->stderr_text;
  return out;
}

CommandOutput unknown_agent_command(const Words& words) {
  CommandOutput out = group_help({"agent"});
  out.stderr_text = "error: unknown command: agent " + join_words(words) + "\n" + out.stderr_text;
  return out;
}

Words with_json(Words words) {
  if (!has_word(words, "--json")) words.push_back("--json");
  return words;
}

Words prefixed(std::string_view first, const Words& rest) {
  Words out{first};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

bool quiet() { return env_var("QM_QUIET") == std::optional<std::string>("1"); }

CommandOutput room_usage_error(std::string_view message) {
  return usage_error("error: " + std::string(message) + "\n");
}

// A flag's value: after "=" in the same word, or the next word whatever it
// is; `missing` when the flag is the last word without "=".
struct FlagValue {
  std::string_view name;
  std::string value;
  bool missing = false;
};

std::optional<FlagValue> take_flag(const Words& words, std::size_t& i) {
  const std::string_view word = words[i];
  if (!word.starts_with("--")) return std::nullopt;
  if (const std::size_t eq = word.find('='); eq != std::string_view::npos) {
    return FlagValue{word.substr(0, eq), std::string(word.substr(eq + 1)), false};
  }
  if (i + 1 < words.size()) {
    ++i;
    return FlagValue{word, std::string(words[i]), false};
  }
  return FlagValue{word, std::string(), true};
}

CommandOutput write_failure(const IoError& error) {
  return CommandOutput{.stdout_text = {}, .stderr_text = "error: " + error.message + "\n", .exit_code = 1};
}

CommandOutput room_remember(const Words& args, const std::string& path) {
  static constexpr std::pair<std::string_view, std::string_view> kFlags[] = {
      {"--room-id", "room_id"},         {"--participant-id", "participant_id"},
      {"--runtime", "runtime"},         {"--provider", "provider"},
      {"--trace-id", "trace_id"},       {"--object-type", "object_type"},
      {"--external-id", "external_id"}, {"--cursor", "cursor"},
  };
  std::map<std::string_view, std::string> given;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    auto flag = take_flag(args, i);
    const auto known =
        flag ? std::find_if(std::begin(kFlags), std::end(kFlags), [&](const auto& f) { return f.first == flag->name; })
             : std::end(kFlags);
    if (known == std::end(kFlags))
      return room_usage_error("unknown flag for agent room remember: " + std::string(word));
    if (!is_safe_room_state_value(flag->value)) {
      return room_usage_error("unsafe room state value for " + std::string(known->second));
    }
    given[known->second] = std::move(flag->value);
  }
  for (const auto& [key, flag] : {std::pair{"room_id", "--room-id"}, std::pair{"participant_id", "--participant-id"},
                                  std::pair{"runtime", "--runtime"}}) {
    if (given[key].empty()) return room_usage_error(std::string("agent room remember needs ") + flag);
  }
  RoomState state = read_room_state(path);
  set_room_state_value(state, "room_id", given["room_id"]);
  set_room_state_value(state, "participant_id", given["participant_id"]);
  set_room_state_value(state, "runtime", given["runtime"]);
  const std::string now = format_utc_timestamp();
  for (const std::string_view key : {"provider", "object_type", "external_id", "trace_id", "cursor"}) {
    set_room_state_value(state, key, given[key]);
  }
  for (const std::string_view key : {"last_update_kind", "updated_at", "final_at"}) {
    set_room_state_value(state, key, "");
  }
  set_room_state_value(state, "joined_at", now);
  set_room_state_value(state, "read_at", now);
  auto shown =
      write_room_state(path, state,
                       {"room_id", "participant_id", "runtime", "provider", "object_type", "external_id", "trace_id",
                        "cursor", "last_update_kind", "updated_at", "final_at", "joined_at", "read_at"},
                       is_dry_run(), quiet());
  if (!shown) return write_failure(shown.error());
  CommandOutput out{.stdout_text = std::move(*shown), .stderr_text = {}, .exit_code = 0};
  if (!quiet()) out.stdout_text += "  ok   remembered Agent Room participant in " + path + "\n";
  return out;
}

CommandOutput room_mark_read(const Words& args, const std::string& path) {
  std::optional<std::string> cursor;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    auto flag = take_flag(args, i);
    if (!flag || flag->name != "--cursor") {
      return room_usage_error("unknown flag for agent room mark-read: " + std::string(word));
    }
    if (flag->missing) return room_usage_error("agent room mark-read --cursor needs a value");
    if (!is_safe_room_state_value(flag->value)) return room_usage_error("unsafe room state value for cursor");
    cursor = std::move(flag->value);
  }
  RoomState state = read_room_state(path);
  std::vector<std::string_view> keys;
  if (cursor && !cursor->empty()) {
    set_room_state_value(state, "cursor", *cursor);
    keys.push_back("cursor");
  }
  set_room_state_value(state, "read_at", format_utc_timestamp());
  keys.push_back("read_at");
  auto shown = write_room_state(path, state, keys, is_dry_run(), quiet());
  if (!shown) return write_failure(shown.error());
  CommandOutput out{.stdout_text = std::move(*shown), .stderr_text = {}, .exit_code = 0};
  if (!quiet()) out.stdout_text += "  ok   marked Agent Room read\n";
  return out;
}

CommandOutput room_mark_update(const Words& args, const std::string& path) {
  std::string kind;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    auto flag = take_flag(args, i);
    if (!flag || flag->name != "--kind") {
      return room_usage_error("unknown flag for agent room mark-update: " + std::string(word));
    }
    kind = std::move(flag->value);
  }
  if (kind != "started" && kind != "progress" && kind != "final" && kind != "failure") {
    return room_usage_error("agent room mark-update needs --kind started|progress|final|failure");
  }
  RoomState state = read_room_state(path);
  const std::string now = format_utc_timestamp();
  set_room_state_value(state, "last_update_kind", kind);
  set_room_state_value(state, "updated_at", now);
  set_room_state_value(state, "final_at", kind == "final" || kind == "failure" ? std::string_view(now) : "");
  auto shown = write_room_state(path, state, {"last_update_kind", "updated_at", "final_at"}, is_dry_run(), quiet());
  if (!shown) return write_failure(shown.error());
  CommandOutput out{.stdout_text = std::move(*shown), .stderr_text = {}, .exit_code = 0};
  if (!quiet()) out.stdout_text += "  ok   marked Agent Room " + kind + " update\n";
  return out;
}

std::string padded_time_line(std::string_view label, std::string_view value) {
  std::string line = "  ";
  line += label;
  line.append(label.size() < 13 ? 13 - label.size() : 0, ' ');
  line += value.empty() ? std::string_view("never") : value;
  line += '\n';
  return line;
}

CommandOutput room_status(const Words& args, const std::string& path) {
  const bool as_json = has_word(args, "--json");
  bool require_active = false;
  bool require_update = false;
  bool require_final = false;
  for (const std::string_view word : args) {
    if (word == "--json") continue;
    if (word == "--require-active") {
      require_active = true;
    } else if (word == "--require-update") {
      require_update = true;
    } else if (word == "--require-final") {
      require_final = true;
    } else {
      CommandOutput usage = room_usage_error("unknown flag for rooms status: " + std::string(word));
      return as_json ? json_error_output(usage) : usage;
    }
  }
  const RoomState state = read_room_state(path);
  CommandOutput out;
  if (as_json) {
    json::Object doc;
    doc.set("schema", json::Value(1));
    doc.set("active", json::Value(state.active()));
    for (const std::string_view key : {"room_id", "participant_id", "runtime", "provider", "object_type", "external_id",
                                       "read_at", "updated_at", "final_at", "last_update_kind"}) {
      doc.set(std::string(key), json::Value(std::string(state.value(key))));
    }
    out.stdout_text = to_pretty_json_line(json::Value(std::move(doc)));
  } else if (state.active()) {
    std::string& text = out.stdout_text;
    text += "Quillmesh Agent Room state\n";
    text += "  ok   active room: " + std::string(state.value("room_id")) + "\n";
    text += "  participant: " + std::string(state.value("participant_id")) + "\n";
    const std::string_view runtime = state.value("runtime");
    text += "  runtime:     " + std::string(runtime.empty() ? std::string_view("unknown") : runtime) + "\n";
    const std::string_view provider = state.value("provider");
    const std::string_view object_type = state.value("object_type");
    const std::string_view external_id = state.value("external_id");
    if (!provider.empty() || !object_type.empty() || !external_id.empty()) {
      const auto part = [](std::string_view v) { return std::string(v.empty() ? std::string_view("?") : v); };
      text += "  object:      " + part(provider) + "/" + part(object_type) + " " + part(external_id) + "\n";
    }
    text += padded_time_line("read_at:", state.value("read_at"));
    text += padded_time_line("updated_at:", state.value("updated_at"));
    text += padded_time_line("final_at:", state.value("final_at"));
    text += padded_time_line("last_kind:", state.value("last_update_kind"));
  } else {
    out.stderr_text = "  warn no active Agent Room remembered\n";
    out.stdout_text =
        "Quillmesh Agent Room state\n"
        "  Record one after opening/joining: quillmesh agent room remember --room-id ... --participant-id ... "
        "--runtime ...\n";
  }
  if (!as_json && quiet()) out.stdout_text.clear();

  std::optional<std::string_view> failure;
  const std::string_view final_message = "Agent Room final update is required but no final/failure update is marked.";
  if (require_active && !state.active()) {
    failure = "Agent Room is required but no active room is remembered.";
  } else if (require_update && state.value("updated_at").empty()) {
    failure = "Agent Room update is required but no update is marked.";
  } else if (require_final && state.value("final_at").empty()) {
    failure = final_message;
  }
  if (failure) {
    out.stderr_text += "error: " + std::string(*failure) + "\n";
    out.exit_code = 1;
  }
  return out;
}

// The sort time of a run: when it finished, else started, else was observed.
std::uint64_t run_update_time(const WakeRunRecord& r) {
  if (r.finished_at) return *r.finished_at;
  if (r.started_at) return *r.started_at;
  return r.observed_at;
}

std::string run_outcome_text(const WakeRunRecord& r) {
  const json::Object outcome = wake_run_outcome_json(r.outcome);
  std::string text;
  if (const json::Value* state = outcome.find("state"); state && state->is_string()) text = state->as_string();
  const json::Value* reason = outcome.find("reason");
  if (reason && reason->is_string()) text += ":" + std::string(reason->as_string());
  if (r.binding_fallback_reason) {
    text += " (binding_fallback:";
    text += record::EnumNames<BindingFallbackReason>::names[static_cast<std::size_t>(*r.binding_fallback_reason)];
    text += ")";
  }
  if (r.divergent_state_dir) text += " (registry entry in " + *r.divergent_state_dir + ")";
  if (r.room_outcome_confirmed) {
    text += " (room_confirmed)";
  } else if (r.outcome.state == WakeRunState::failed &&
             (r.outcome.failure_reason == WakeFailureReason::nonzero_exit ||
              r.outcome.failure_reason == WakeFailureReason::turn_unconfirmed)) {
    text += " (process_exit)";
  }
  return text;
}

bool is_identifier(std::string_view text) {
  if (text.empty() || text.size() > 128) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

CommandOutput hooks_install(const Words& rest) {
  const auto targets = home_hook_targets();
  if (!targets) {
    return CommandOutput{
        .stdout_text = {}, .stderr_text = "error: could not resolve the home directory.\n", .exit_code = 1};
  }
  // Only the tools the user chose get hooks, and of those not the ones that
  // keep the user's own entry; the others are named as skipped.
  const std::vector<HookTarget> chosen = managed_hook_clients();
  const ClientChoice choice = ClientChoice::load();
  const std::vector<ClientFiles> map = client_file_map();
  std::vector<HookTarget> install;
  std::vector<HookTarget> skipped;
  std::vector<HookTarget> kept;
  for (const HookTarget& target : *targets) {
    const bool is_chosen =
        std::ranges::any_of(chosen, [&](const HookTarget& other) { return other.runtime == target.runtime; });
    const auto files = std::ranges::find_if(
        map, [&](const ClientFiles& client) { return client.hooks && client.hooks->runtime == target.runtime; });
    const bool keeps_own = !is_chosen && files != map.end() && choice.chosen(*files) && kept_by_user(*files, {});
    (is_chosen ? install : keeps_own ? kept : skipped).push_back(target);
  }
  const std::vector<std::string> args(rest.begin(), rest.end());
  return install_agent_hooks(args, install, skipped, kept);
}

}  // namespace

CommandOutput cmd_agent_hook_event(const Words& words, const std::string& state_dir) {
  std::string input;
  const StdinRead read = read_standard_input(input, kHookPayloadMaxBytes);
  const bool too_large = read == StdinRead::too_large;
  const HookEventResult result =
      run_hook_event(words, input, too_large, state_dir, static_cast<std::uint32_t>(::getppid()));
  return CommandOutput{
      .stdout_text = result.stdout_text, .stderr_text = result.stderr_text, .exit_code = result.exit_code};
}

std::optional<CommandOutput> cmd_agent_room_at(const Words& words, const std::string& path) {
  if (words.empty()) return room_status({}, path);
  const Words rest(words.begin() + 1, words.end());
  if (words[0] == "status") return room_status(rest, path);
  if (words[0] == "remember") return room_remember(rest, path);
  if (words[0] == "mark-read") return room_mark_read(rest, path);
  if (words[0] == "mark-update") return room_mark_update(rest, path);
  return std::nullopt;
}

std::optional<CommandOutput> cmd_agent_room(const Words& words) {
  return cmd_agent_room_at(words, room_state_path(service::current_workspace_state_dir()));
}

CommandOutput cmd_agent_wake_runs(const Words& words, const std::string& state_dir) {
  const CommandOutput usage = usage_error("usage: quillmesh agent wake runs [--room <id>] [--event <id>] [--json]\n");
  std::optional<std::string_view> room;
  std::optional<std::string_view> event;
  bool as_json = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    if (word == "--json") {
      as_json = true;
    } else if (word == "--room" || word == "--event") {
      if (i + 1 >= words.size() || !is_identifier(words[i + 1])) return usage;
      (word == "--room" ? room : event) = words[++i];
    } else {
      return usage;
    }
  }
  const WorkspaceIdentity identity = resolve_workspace_id(state_dir);
  const std::string path =
      wake_runs_path(state_dir, identity.workspace_id.empty() ? identity.workspace : identity.workspace_id);
  auto ledger = load_wake_run_ledger(path);
  if (!ledger) {
    CommandOutput failure{
        .stdout_text = {}, .stderr_text = "error: " + ledger.error().to_string() + ": " + path + ".\n", .exit_code = 1};
    return as_json ? json_error_output(failure) : failure;
  }
  std::size_t omitted = 0;
  std::vector<const WakeRunRecord*> rows;
  for (const WakeRunRecord& r : ledger->records) {
    bool belongs = false;
    if (!r.workspace_id.empty()) {
      if (!identity.workspace_id.empty()) {
        belongs = r.workspace_id == identity.workspace_id || r.workspace_id == identity.workspace;
      } else if (!identity.workspace.empty()) {
        belongs = r.workspace_id == identity.workspace;
      } else {
        belongs = true;
      }
    }
    if (!belongs) {
      ++omitted;
      continue;
    }
    if (room && r.room_id != *room) continue;
    if (event && r.event_id != *event) continue;
    rows.push_back(&r);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const WakeRunRecord* a, const WakeRunRecord* b) {
    return run_update_time(*a) > run_update_time(*b);
  });

  CommandOutput out;
  if (as_json) {
    json::Object doc;
    doc.set("schema", json::Value(1));
    doc.set("path", json::Value(lossy_utf8(path)));
    json::Array records;
    for (const WakeRunRecord* r : rows) records.emplace_back(wake_run_record_json(*r));
    doc.set("records", json::Value(std::move(records)));
    if (omitted > 0) doc.set("omitted", json::Value(omitted));
    out.stdout_text = to_pretty_json_line(json::Value(std::move(doc)));
    return out;
  }
  std::string& text = out.stdout_text;
  text += "Wake audit: " + path + "\n";
  if (rows.empty()) {
    text += "No wake runs match the filters.\n";
  } else {
    text += "UPDATED\tRUNTIME\tOUTCOME\tROOM\tEVENT\n";
    for (const WakeRunRecord* r : rows) {
      text += std::to_string(run_update_time(*r)) + "\t" + r->target_runtime + "\t" + run_outcome_text(*r) + "\t" +
              r->room_id + "\t" + r->event_id + "\n";
    }
  }
  if (omitted > 0) {
    text += identity.workspace_id.empty()
                ? "omitted " + std::to_string(omitted) +
                      " unverified wake row(s); the selected workspace has no recorded id.\n"
                : "omitted " + std::to_string(omitted) + " wake row(s) that belong to another workspace.\n";
  }
  return out;
}

CommandOutput cmd_agent_presence_publish(const Words& words, const std::string& state_dir, bool no_refresh) {
  for (const std::string_view word : words) {
    if (word != "--json") return usage_error("usage: quillmesh agent presence publish [--json]\n");
  }
  const bool as_json = !words.empty();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  const std::uint64_t now = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
  const PresenceSender send = [&](std::string_view arguments) -> std::expected<void, std::string> {
    auto result = mcp::resolve_mcp_connection(kPresenceTool, arguments, kPresenceToolTimeoutSeconds, no_refresh);
    if (!result) return std::unexpected(result.error().message);
    return {};
  };
  const PresencePublishRun run = publish_presence(state_dir, now, send, [] { return local_hostname(); });
  if (run.failure) return CommandOutput{.stdout_text = {}, .stderr_text = *run.failure, .exit_code = 1};
  CommandOutput out;
  if (as_json) {
    out.stdout_text = run.paused ? std::string(R"({"published":0,"skipped":0,"backoff":true})")
                                 : "{\"published\":" + std::to_string(run.published) +
                                       ",\"skipped\":" + std::to_string(run.skipped) + "}";
    out.stdout_text += '\n';
  } else if (run.paused) {
    out.stdout_text = "Presence publish is paused (backoff after a server refusal or error).\n";
  } else {
    out.stdout_text = "Published " + std::to_string(run.published) + " presence pointer" +
                      (run.published == 1 ? "" : "s") + ", skipped " + std::to_string(run.skipped) + ".\n";
  }
  return out;
}

CommandOutput run_agent_command(const Words& words, bool no_refresh) {
  if (words.empty()) return group_help({"agent"});
  const std::string_view head = words[0];
  static constexpr std::string_view kGroups[] = {"room", "wake", "runtime", "hooks", "presence", "telemetry"};
  if (words.size() == 1 && std::find(std::begin(kGroups), std::end(kGroups), head) != std::end(kGroups)) {
    return group_help({"agent", head});
  }
  const Words rest1(words.begin() + 1, words.end());
  if (head == "hook-event") return cmd_agent_hook_event(rest1, state_dir_or_dot());
  if (words.size() < 2) return unknown_agent_command(words);
  const std::string_view sub = words[1];
  const Words rest(words.begin() + 2, words.end());
  if (head == "hooks" && sub == "install") return hooks_install(rest);
  if (head == "presence" && sub == "publish") return cmd_agent_presence_publish(rest, state_dir_or_dot(), no_refresh);
  if (head == "wake") {
    if (sub == "report") return cmd_agent_wake_report(rest, no_refresh);
    if (sub == "get") return cmd_agent_wake_policy(with_json(prefixed("get", rest)), state_dir_or_dot());
    if (sub == "set") return cmd_agent_wake_policy(prefixed("set", rest), state_dir_or_dot());
    if (sub == "runs") {
      // The ledger is kept under the workspace id: record the id of the
      // selection first when it is not known yet.
      ensure_workspace_identity(no_refresh);
      return cmd_agent_wake_runs(rest, state_dir_or_dot());
    }
  }
  if (head == "runtime") {
    if (sub == "list" || sub == "discover")
      return cmd_agent_runtime(with_json(prefixed(sub, rest)), state_dir_or_dot());
    if (sub == "enable" || sub == "disable") return cmd_agent_runtime(prefixed(sub, rest), state_dir_or_dot());
  }
  if (head == "room") {
    const std::string_view verb = sub == "gate" ? std::string_view("status") : sub;
    if (sub == "gate" || sub == "remember" || sub == "mark-read" || sub == "mark-update") {
      if (auto out = cmd_agent_room(prefixed(verb, rest))) return std::move(*out);
    }
  }
  return unknown_agent_command(words);
}

std::optional<CommandOutput> handle_agent_command(const CommandCall& call) {
  return run_agent_command(call.rest(1), call.no_refresh);
}

std::optional<CommandOutput> handle_rooms_room_state(const CommandCall& call) {
  const Words rest = call.rest(1);
  if (rest.empty()) return cmd_agent_room({});
  if (rest[0] != "status" || has_room_gate_flag(Words(rest.begin() + 1, rest.end()))) return std::nullopt;
  return cmd_agent_room(rest);
}

}  // namespace qm::cli
