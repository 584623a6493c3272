// Status collectors.
#include "cli/commands/status/status_collectors.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "cli/commands/common/mcp_tool_json.hpp"
#include "cli/commands/status/status_rows.hpp"
#include "cli/commands/tray/tray_status.hpp"
#include "cli/commands/update/autoupdate_status.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/tool_homes.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/http/http_client.hpp"
#include "core/mcp/diagnostic.hpp"
#include "core/service/session_refusal.hpp"
#include "core/signin/workspace_discovery.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

namespace {

constexpr std::size_t kReadCap = std::size_t{64} << 20;
constexpr std::string_view kGuidanceStart = "# >>> quill-mesh devkit (managed) >>>";

bool is_regular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_contains(const std::string& path, std::string_view needle) {
  const auto text = read_file(path, kReadCap);
  return text && text->find(needle) != std::string::npos;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

struct ClientFiles {
  std::string skill, guidance, config;
};

std::optional<ClientFiles> client_files(std::string_view client) {
  const std::string home = home_dir();
  if (client == "claude") {
    return ClientFiles{join_path(home, ".claude/skills/quillmesh/SKILL.md"), join_path(home, ".claude/CLAUDE.md"),
                       join_path(home, ".claude.json")};
  }
  if (client == "codex") {
    const std::string codex = non_empty_var("CODEX_HOME").value_or(join_path(home, ".codex"));
    return ClientFiles{join_path(home, ".agents/skills/quillmesh/SKILL.md"), join_path(codex, "AGENTS.md"),
                       join_path(codex, "config.toml")};
  }
  if (client == "grok") {
    return ClientFiles{join_path(home, ".grok/skills/quillmesh/SKILL.md"), join_path(home, ".grok/AGENTS.md"),
                       join_path(home, ".grok/config.toml")};
  }
  if (client == "opencode") {
    const std::string dir = opencode_config_dir();
    return ClientFiles{join_path(dir, "skills/quillmesh/SKILL.md"), join_path(dir, "AGENTS.md"),
                       join_path(dir, "opencode.json")};
  }
  if (client == "hermes") {
    const std::string dir = hermes_home_dir();
    return ClientFiles{join_path(dir, "skills/quillmesh/SKILL.md"), join_path(dir, "SOUL.md"),
                       join_path(dir, "config.yaml")};
  }
  if (client == "openclaw") {
    return ClientFiles{join_path(openclaw_state_dir(), "skills/quillmesh/SKILL.md"),
                       join_path(openclaw_workspace_dir(), "AGENTS.md"), openclaw_config_path()};
  }
  return std::nullopt;
}

// The URL of a "MCP server configured (" phrase at `at` (just past the
// opening parenthesis): "http://" or "https://", at least one character that
// is neither ")" nor white space, then ")".
std::optional<std::string> url_at(std::string_view text, std::size_t at) {
  const std::string_view rest = text.substr(at);
  std::size_t scheme = 0;
  if (rest.starts_with("http://")) {
    scheme = 7;
  } else if (rest.starts_with("https://")) {
    scheme = 8;
  } else {
    return std::nullopt;
  }
  std::size_t end = scheme;
  while (end < rest.size() && rest[end] != ')' && !is_space(rest[end])) ++end;
  if (end == scheme || end >= rest.size() || rest[end] != ')') return std::nullopt;
  return std::string(rest.substr(0, end));
}

}  // namespace

ClientFilePresence collect_client_file_presence(std::string_view client) {
  ClientFilePresence presence;
  const auto files = client_files(client);
  if (!files) return presence;
  if (is_regular(files->skill)) presence.skill = "yes";
  if (file_contains(files->guidance, kGuidanceStart)) presence.guidance = "yes";
  // The user's own `quill-mesh` entry is no connection of Quillmesh's.
  const std::optional<ClientKind> kind = client_kind_from_key(client);
  if (kind && file_contains(files->config, "quill-mesh") &&
      product_entry_ownership(*kind, files->config, quillmesh_origins()).owner == EntryOwner::quillmesh) {
    presence.mcp = "yes";
  }
  return presence;
}

namespace {

// A request's "still waiting" line comes after it has waited this long.
constexpr std::chrono::seconds kStillWaitingAfter{5};

// The command's own waiting lines, kept for `status_slow_wait`.
std::atomic<service::SlowWaitHook> g_status_hook{nullptr};

// Passes a check's waiting line on, but for the "still waiting" line of a
// request whose whole limit has passed by the time that line comes (the
// tray release check waits at most five seconds): it would promise a wait
// that is over.
void status_slow_wait(const service::SlowWait& wait) {
  const service::SlowWaitHook hook = g_status_hook.load(std::memory_order_acquire);
  if (hook == nullptr || (wait.still && wait.limit <= kStillWaitingAfter)) return;
  hook(wait);
}

}  // namespace

StatusChecks run_status_checks(bool refresh_forbidden) {
  StatusChecks checks;
  // What a check whose request the command's limit cut says instead of a result.
  const auto not_checked = [](std::string_view check) {
    const auto cut = service::command_deadline_cut();
    const auto seconds = cut ? (cut->limit.count() + 999) / 1000 : 20;
    return fmt::format("not checked: the command's {} second limit ran out during {}", seconds, check);
  };
  g_status_hook.store(service::slow_wait_hook(), std::memory_order_release);
  const service::SlowWaitHook hook = g_status_hook.load() != nullptr ? &status_slow_wait : nullptr;
  // Each check on a thread of its own, with the command's waiting lines.
  const auto run = [hook](auto&& check, bool& cut) {
    return std::thread([hook, &cut, check = std::forward<decltype(check)>(check)]() mutable {
      service::set_slow_wait_hook(hook);
      service::forget_this_thread_cut();
      check();
      cut = service::this_thread_cut();
    });
  };
  bool protocol_cut = false;
  bool workspace_cut = false;
  bool tray_cut = false;
  std::thread protocol = run([&] { checks.protocol = mcp::mcp_protocol_status(refresh_forbidden); }, protocol_cut);
  std::thread workspace = run([&] { checks.workspace = workspace_status_report(refresh_forbidden); }, workspace_cut);
  std::thread tray = run([&] { checks.tray = collect_tray_install_status_output(); }, tray_cut);
  protocol.join();
  workspace.join();
  tray.join();
  // A service that answered nothing at all is not answering: its checks
  // say so themselves. One that answers, only slowly, was not checked.
  const std::string url = read_json_string(connection_manifest_path(), "url");
  const bool answers = !url.empty() && service::origin_has_answered(url);
  if (protocol_cut && answers) checks.protocol_not_checked = not_checked("the connection check");
  if (workspace_cut && answers) checks.workspace_not_checked = not_checked("the workspace check");
  if (tray_cut) checks.tray_not_checked = not_checked("the tray release check");
  if (!checks.protocol_not_checked.empty()) {
    // Neither passed nor failed: the check did not end.
    checks.protocol.set("test_state", std::string("not_checked"));
    checks.protocol.set("not_checked", checks.protocol_not_checked);
  }
  // What the service answered about the session is what the report's
  // session, workspace and credential lines go by, in this command and after.
  if (const json::Value* state = checks.protocol.find("test_state"); state != nullptr && state->is_string()) {
    const std::string reason = nested_json_string(json::Value(checks.protocol), "failure", "reason");
    if (state->as_string() == "passed") {
      record_session_accepted();
    } else if (state->as_string() == "failed" && is_session_refusal_code(reason)) {
      record_session_refused(reason);
    }
  }
  return checks;
}

json::Object collect_autoupdate_status() {
  json::Object status;
  if (const auto parsed = json::parse(autoupdate_status_json().stdout_text); parsed && parsed->is_object()) {
    status = parsed->as_object();
  }
  auto text = [&](std::string_view key) {
    const json::Value* v = status.find(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  const json::Value* enabled = status.find("enabled");
  json::Object out;
  out.push_back("enabled", enabled && enabled->is_bool() && enabled->as_bool());
  out.push_back("interval", text("interval"));
  out.push_back("last_run_at", text("last_run_at"));
  out.push_back("last_outcome", text("last_outcome"));
  return out;
}

bool is_workspace_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > 64 || slug.front() == '-') return false;
  return std::all_of(slug.begin(), slug.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

std::string workspace_info_for_status(bool refresh_forbidden) {
  const std::string manifest = connection_manifest_path();
  if (std::string workspace = read_json_string(manifest, "workspace"); !workspace.empty()) return workspace;
  if (read_json_string(manifest, "url").empty()) return {};
  const WorkspaceSelection selection = read_workspace_selection();
  auto result = call_mcp_tool_json("quillmesh_get_workspace_info", json::Object{}, refresh_forbidden);
  if (!result) return {};
  reconcile_workspace_identity(*result, selection);
  const json::Value* workspace = result->is_object() ? result->find("workspace") : nullptr;
  const json::Value* slug = workspace != nullptr && workspace->is_object() ? workspace->find("slug") : nullptr;
  if (slug == nullptr || !slug->is_string() || !is_workspace_slug(slug->as_string())) return {};
  return std::string(slug->as_string());
}

std::string parse_claude_mcp_list(const std::string& path) {
  const auto text = read_file(path, kReadCap);
  if (!text) return {};
  constexpr std::string_view kPhrase = "MCP server configured (";
  for (std::size_t pos = text->find(kPhrase); pos != std::string::npos; pos = text->find(kPhrase, pos + 1)) {
    if (auto url = url_at(*text, pos + kPhrase.size())) return *url;
  }
  return {};
}

std::string client_config_mcp_url(const std::string& path) {
  const auto text = read_file(path, kReadCap);
  if (!text) return {};
  if (path.ends_with(".json")) {
    const auto parsed = json::parse(*text);
    if (!parsed) return {};
    const json::Value* servers = parsed->find("mcpServers");
    const json::Value* entry = servers ? servers->find("quill-mesh") : nullptr;
    const json::Value* url = entry ? entry->find("url") : nullptr;
    return url && url->is_string() ? std::string(url->as_string()) : std::string();
  }
  constexpr std::string_view kHeader = "[mcp_servers.quill-mesh]";
  const std::string_view all = *text;
  for (std::size_t pos = all.find(kHeader); pos != std::string_view::npos; pos = all.find(kHeader, pos + 1)) {
    if (pos != 0 && all[pos - 1] != '\n') continue;  // the header starts its line
    std::size_t i = pos + kHeader.size();
    bool crossed_line = false;
    for (; i < all.size() && is_space(all[i]); ++i) {
      if (all[i] == '\n') crossed_line = true;
    }
    if (!crossed_line || !all.substr(i).starts_with("url")) continue;
    i += 3;
    while (i < all.size() && is_space(all[i])) ++i;
    if (i >= all.size() || all[i] != '=') continue;
    ++i;
    while (i < all.size() && is_space(all[i])) ++i;
    if (i >= all.size() || all[i] != '"') continue;
    const std::size_t close = all.find('"', i + 1);
    if (close == std::string_view::npos || close == i + 1) continue;
    return std::string(all.substr(i + 1, close - i - 1));
  }
  return {};
}

}  // namespace qm::cli
