// `skills list`.
#include "cli/commands/skills/skills_list.hpp"

#include <sys/stat.h>

#include <chrono>

#include <fmt/format.h>

#include "cli/commands/common/json_output.hpp"
#include "cli/manifest_origin.hpp"
#include "core/agents/tool_environment.hpp"
#include "core/base/fs/paths.hpp"
#include "core/clients/surfaces/tool_detection.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/service/api_request.hpp"
#include "core/service/skill_provenance_path.hpp"
#include "core/skills/registry_listing.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

namespace {

// stat follows symbolic links, so a link to a regular file counts, while a dangling link, a
// directory or a path that can't be reached gives false.
bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Claude, Codex and Grok sit at fixed places under the home directory; the others go through their
// own directory helpers. An unknown name falls through to the OpenClaw directory, so a new client
// needs its own line here.
std::string builtin_skill_dir(std::string_view client) {
  const std::string home = home_dir();
  if (client == "claude") return join_path(home, ".claude/skills");
  if (client == "codex") return join_path(home, ".agents/skills");
  if (client == "grok") return join_path(home, ".grok/skills");
  if (client == "hermes") return join_path(hermes_home_dir(), "skills");
  if (client == "opencode") return join_path(opencode_config_dir(), "skills");
  return join_path(openclaw_state_dir(), "skills");
}

// The field of `entry` at `index`; nothing when absent.
std::optional<std::string> field(const std::vector<std::string>& entry, std::size_t index) {
  // Rows differ in length, so each column past the checked minimum must be read through this test.
  if (index >= entry.size()) return std::nullopt;
  return entry[index];
}

// Folds a missing column, an empty one and the "-" placeholder into one absent value, which
// text_or_null then writes as JSON null.
std::optional<std::string> none_when_dash(const std::optional<std::string>& value) {
  if (!value || value->empty() || *value == "-") return std::nullopt;
  return value;
}

json::Value text_or_null(const std::optional<std::string>& value) {
  return value ? json::Value(*value) : json::Value(nullptr);
}

// The (state, failure reason) columns of each client.
struct ClientColumns {
  // Zero-based position in a listing row, where slug is 1, version 2 and content hash 3.
  std::size_t state;
  std::optional<std::size_t> reason;
};
// Claude and Codex have their reasons three columns after their states, because column 6 is the
// skill's name; column 9 is its source. From 10 on, state and reason sit side by side. Any name
// not listed gets 16 and 17, so a new client must be added above that line.
ClientColumns columns_of(std::string_view client) {
  if (client == "claude") return {4, 7};
  if (client == "codex") return {5, 8};
  if (client == "opencode") return {10, 11};
  if (client == "grok") return {12, 13};
  if (client == "hermes") return {14, 15};
  return {16, 17};
}

// Only widens, never cuts: pad("codex", 8) adds three spaces, while a longer text comes back whole
// and shifts the columns after it. Width is counted in bytes, so text outside ASCII can line up
// short.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// Needs at least nine cells, since the indexes are not checked. The first eight are padded and the
// name comes last without padding, so its length disturbs nothing.
std::string table_row(const std::vector<std::string>& cells) {
  // Slug, version, then one width for each of the six client columns, in the order of the header
  // row in cmd_skills_list.
  static constexpr std::size_t kWidths[] = {24, 14, 18, 18, 18, 18, 18, 18};
  std::string line = " ";
  for (std::size_t i = 0; i < 8; ++i) line += " " + pad(cells[i], kWidths[i]);
  line += " " + cells[8];
  return line + "\n";
}

}  // namespace

// Joins what the registry says about one client with what is on this machine. A provenance record
// makes the copy "hub", a built-in file makes it "builtin", and otherwise the origin is "none" and
// pinned stays null.
json::Object skill_client_entry(std::string_view slug, std::string_view client, std::string_view registry_state,
                                const std::optional<std::string>& content_hash,
                                const std::optional<std::string>& failure_reason, std::string_view source,
                                bool tool_detected) {
  const std::string record = service::skill_provenance_path(slug, client);
  // Starts equal to registry_state and changes only in the built-in case; the raw registry value
  // is written out beside it.
  std::string state(registry_state);
  bool installed = false;
  bool update_available = false;
  bool pending_intent = false;
  bool reconciliation = false;
  std::string origin = "none";
  json::Value pinned(nullptr);
  // The record is tested first, so it wins when a built-in copy is present as well.
  if (is_regular(record)) {
    origin = "hub";
    installed = true;
    pending_intent = registry_state == "installing" && skills::provenance_files_intact(record);
    const std::string pinned_hash = read_json_string(record, "content_hash");
    // Without a registry hash, only a pending intent can make this true. With registry "b2" and
    // pinned "a1" it is true; with "b2" on both sides it follows pending_intent.
    update_available = pending_intent || (content_hash && *content_hash != "-" && *content_hash != pinned_hash);
    json::Object pin;
    pin.push_back("version", read_json_string(record, "version"));
    pin.push_back("content_hash", pinned_hash);
    pin.push_back("root", read_json_string(record, "root"));
    pin.push_back("installed_at", read_json_string(record, "installed_at"));
    pinned = json::Value(std::move(pin));
  } else if (slug == "quillmesh" && source == "bundled" &&
             is_regular(join_path(builtin_skill_dir(client), "quillmesh/SKILL.md"))) {
    // A built-in copy has no record, so there is no version or hash to pin and no update to offer;
    // the reconciliation flag marks that difference instead.
    origin = "builtin";
    installed = true;
    reconciliation = true;
    // The registry can still say "available" for a copy that is already on disk. Other states,
    // such as "installing", are kept as they are.
    if (state == "available") state = "installed";
  }
  json::Object entry;
  entry.push_back("state", state);
  entry.push_back("registry_state", registry_state);
  entry.push_back("installed", installed);
  entry.push_back("update_available", update_available);
  entry.push_back("pending_intent", pending_intent);
  entry.push_back("local_origin", origin);
  entry.push_back("reconciliation_required", reconciliation);
  entry.push_back("failure_reason",
                  failure_reason && !failure_reason->empty() ? json::Value(*failure_reason) : json::Value(nullptr));
  entry.push_back("pinned", std::move(pinned));
  entry.push_back("tool_detected", tool_detected);
  return entry;
}

// Returns nothing for 200 to 299, which tells the caller to go on to the body. Any other status,
// redirects included, becomes an error with exit code 1.
std::optional<CommandOutput> skill_registry_error_text(std::uint16_t status,
                                                       const std::optional<std::string>& environment) {
  if (status >= 200 && status <= 299) return std::nullopt;
  CommandOutput out;
  out.exit_code = 1;
  if (status == 401 || status == 403) {
    out.stderr_text =
        "error: OAuth session was revoked or is no longer authorized for the skill registry; run 'quillmesh "
        "login'.\n";
  } else if (status == 404) {
    // The environment named is the active one: switching to it would change
    // nothing, so the advice names the server instead.
    const std::string where = environment ? fmt::format(" in the active environment '{}'", *environment) : "";
    out.stderr_text = fmt::format(
        "error: the service has no skill registry{} (HTTP 404).\n"
        "         Sign in to the right server with 'quillmesh login --server https://<host>/mcp'.\n",
        where);
  } else {
    out.stderr_text = fmt::format("error: skill registry list failed: HTTP {}\n", status);
  }
  return out;
}

// Values in detected are matched to kSkillStatusClients by position, so both must keep the same
// order. A list that is too short reads as not detected for the rest.
std::string skills_status_document(std::string_view listing, std::string_view api_base, std::string_view workspace,
                                   const std::vector<bool>& detected) {
  std::vector<std::string> lines;
  for (const auto& entry : skills::listing_entries(listing)) {
    // A line cut short names no whole skill: it would show as one with empty
    // fields.
    if (entry.size() < 7) continue;
    const std::string slug = entry[1];
    // A row may pass the length check and still have no source column. A missing or unknown source
    // is then derived from the slug: "quillmesh" is bundled, anything else a managed document.
    // skill_client_entry relies on this to recognise a built-in copy.
    std::optional<std::string> source = field(entry, 9);
    if (!source || (*source != "bundled" && *source != "managed_document")) {
      source = slug == "quillmesh" ? "bundled" : "managed_document";
    }
    const auto version = none_when_dash(field(entry, 2));
    const auto hash = none_when_dash(field(entry, 3));
    json::Object clients;
    for (std::size_t i = 0; i < std::size(kSkillStatusClients); ++i) {
      const std::string_view client = kSkillStatusClients[i];
      // In a row of seven columns, Claude and Codex find their states at 4 and 5 but no reasons at
      // 7 and 8, and the clients from column 10 on take the default state.
      const ClientColumns cols = columns_of(client);
      // Tools the listing does not name yet are offered as available.
      const std::string state = field(entry, cols.state).value_or(cols.state >= 10 ? "available" : "");
      const auto reason = cols.reason ? field(entry, *cols.reason) : std::nullopt;
      clients.push_back(std::string(client), skill_client_entry(slug, client, state, hash, reason, *source,
                                                                i < detected.size() && detected[i]));
    }
    json::Object skill;
    skill.push_back("slug", slug);
    skill.push_back("name", field(entry, 6).value_or(""));
    skill.push_back("source", *source);
    skill.push_back("version", text_or_null(version));
    skill.push_back("content_hash", text_or_null(hash));
    skill.push_back("clients", std::move(clients));
    lines.push_back(json::write_compact(json::Value(std::move(skill))));
  }
  // The frame is written by hand to put each skill on a line of its own, while the values go
  // through the JSON writer so that quotes and control characters are escaped.
  std::string doc = "{\n  \"schema\": 1,\n";
  doc += "  \"api_base\": " + json::write_compact(json::Value(api_base)) + ",\n";
  doc += "  \"workspace\": " + json::write_compact(json::Value(workspace)) + ",\n";
  doc += "  \"skills\": [\n";
  // The comma is left off after the last skill, as JSON allows none there. With no skills the
  // array is simply empty.
  for (std::size_t i = 0; i < lines.size(); ++i) doc += "    " + lines[i] + (i + 1 < lines.size() ? ",\n" : "\n");
  doc += "  ]\n}\n";
  return doc;
}

// Checks run from the outside in: credentials, a reply at all, its status, then the form of its
// body. Local tools are looked up only after all of these pass, and each failure returns its own
// text with no document.
CommandOutput collect_skills_status(bool refresh_forbidden) {
  auto bearer = require_connection_credentials(refresh_forbidden);
  if (!bearer) return bearer.error().output;
  // Used only to name the environment in the 404 message.
  const auto environment = read_active_environment_name();
  const std::string origin = manifest_server_origin().value_or("");
  const auto reply = service::send_api_request("/api/skills", *bearer, std::chrono::seconds(60), std::nullopt);
  if (!reply) {
    return CommandOutput{"", "error: could not reach the skill registry at " + origin + " (network).\n", 1};
  }
  if (auto error = skill_registry_error_text(reply->status, environment)) return *error;
  // A success status alone proves little, since some other page can answer with 200. This keeps
  // such a body from being shown as an empty or garbled list.
  if (!skills::is_skill_listing(reply->body)) {
    return CommandOutput{"", "error: unexpected response from the skill registry (not an qm-skills v1 listing).\n", 1};
  }
  // Taken once and shared by all the lookups. The loop pushes one value for each client in order,
  // which gives the positions that skills_status_document reads.
  const ToolEnvironment tools = tool_environment(home_dir());
  std::vector<bool> detected;
  for (const std::string_view client : kSkillStatusClients)
    detected.push_back(detect_client_tool(client, tools).detected);
  const std::string workspace = read_json_string(connection_manifest_path(), "workspace");
  return CommandOutput{skills_status_document(reply->body, origin, workspace, detected), "", 0};
}

// Both forms of output come from the same document: JSON mode returns it as it is, and text mode
// parses it again to fill the table. A field renamed in skills_status_document or
// skill_client_entry must be renamed here too.
CommandOutput cmd_skills_list(const std::vector<std::string_view>& args, bool refresh_forbidden) {
  // Looked for before the flags are checked, so that "--bogus --json" also gets its error as JSON.
  const bool json_mode = has_word(args, "--json");
  for (const std::string_view arg : args) {
    if (arg == "--json") continue;
    // Exit code 2 marks a wrong call, while failures of the registry or the connection give 1. No
    // request has been sent at this point.
    CommandOutput bad{"", "error: unknown flag for skills list: " + std::string(arg) + "\n", 2};
    return json_mode ? json_error_output(bad) : bad;
  }
  CommandOutput status = collect_skills_status(refresh_forbidden);
  if (json_mode || status.exit_code != 0) return status;
  const auto doc = json::parse(status.stdout_text);
  if (!doc || !doc->is_object()) return CommandOutput{"", "error: could not parse the skill registry response.\n", 1};
  const json::Value* base = doc->find("api_base");
  std::string out =
      "Workspace skills (" + (base && base->is_string() ? std::string(base->as_string()) : std::string()) + "):\n\n";
  out += table_row({"SKILL", "VERSION", "CLAUDE", "CODEX", "OPENCODE", "GROK", "HERMES", "OPENCLAW", "NAME"});
  if (const json::Value* skills = doc->find("skills"); skills && skills->is_array()) {
    for (const json::Value& skill : skills->as_array()) {
      // A null pointer and a JSON null both become an empty cell, so a skill without a version
      // leaves its column blank.
      auto text = [&](const json::Value* v) -> std::string {
        return v && v->is_string() ? std::string(v->as_string()) : std::string();
      };
      std::vector<std::string> cells = {text(skill.find("slug")), text(skill.find("version"))};
      const json::Value* clients = skill.find("clients");
      // Client cells follow the order of kSkillStatusClients, so the header row above must name
      // the clients in that same order.
      for (const std::string_view client : kSkillStatusClients) {
        const json::Value* entry = clients ? clients->find(client) : nullptr;
        // The table shows the registry's own value, not the adjusted state, so a built-in copy
        // that the registry calls "available" reads that way here but "installed" in the JSON
        // state field.
        cells.push_back(text(entry ? entry->find("registry_state") : nullptr));
      }
      cells.push_back(text(skill.find("name")));
      out += table_row(cells);
    }
  }
  out += "\nInstall with: quillmesh skills install <slug> [--clients claude,codex,grok,opencode,hermes,openclaw]\n";
  return CommandOutput{out, "", 0};
}

// Takes no skill write lock, unlike update and uninstall, because listing only reads the records.
std::optional<CommandOutput> handle_skills_list(const CommandCall& call) {
  return cmd_skills_list(call.rest(2), call.no_refresh);
}

}  // namespace qm::cli
