// Workspace discovery and the workspace identity record.
#include "core/signin/workspace_discovery.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "core/auth/oauth_session.hpp"
#include "core/auth/session_lock.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/base/utf8_check.hpp"
#include "core/http/http_client.hpp"
#include "core/mcp/connection.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/update_notice.hpp"

namespace qm {
namespace {

constexpr std::chrono::seconds kDiscoveryTimeout{60};

// The one JSON value of a body: the whole text, else the last "data:" line
// of an event stream that parses (broken lines are passed over).
std::optional<json::Value> discovery_value(std::string_view text) {
  if (auto whole = json::parse(text)) return std::move(*whole);
  std::optional<json::Value> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = trim_unicode_whitespace(text.substr(start, end - start));
    if (piece.starts_with("data:")) {
      if (auto value = json::parse(trim_unicode_whitespace(piece.substr(5)))) found = std::move(*value);
    }
    start = end + 1;
  }
  return found;
}

// A JSON-RPC result unwrapped, and a tool's text content that holds a JSON
// object taken in place of the result.
json::Value unwrap_result(json::Value value) {
  if (const json::Value* result = value.find("result")) value = json::Value(*result);
  const json::Value* content = value.find("content");
  if (content == nullptr || !content->is_array()) return value;
  for (const json::Value& element : content->as_array()) {
    const json::Value* text = element.find("text");
    if (text == nullptr || !text->is_string()) continue;
    if (auto inner = json::parse(text->as_string()); inner && inner->is_object()) return std::move(*inner);
  }
  return value;
}

const json::Value* find_path(const json::Value& value, std::initializer_list<std::string_view> keys) {
  const json::Value* at = &value;
  for (const std::string_view key : keys) {
    at = at->find(key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

// The list member of an answer: `workspaces` (or `available_workspaces`) of a
// 200 answer; the error data's list, or the top-level one of a
// "workspace_required" refusal, for any other status.
const json::Value* workspace_list(const json::Value& value, std::uint16_t status) {
  if (status == 200) {
    if (!value.is_object()) return nullptr;
    if (const json::Value* list = value.find("workspaces")) return list;
    return value.find("available_workspaces");
  }
  if (const json::Value* list = find_path(value, {"error", "data", "available_workspaces"})) return list;
  const json::Value* code = find_path(value, {"error", "code"});
  if (code != nullptr && code->is_string() && code->as_string() == "workspace_required") {
    return value.find("available_workspaces");
  }
  return nullptr;
}

std::string state_dir() { return state_dir_or_dot(); }

FingerprintFileState fingerprint_file(const std::string& path) {
  auto bytes = read_file(path);
  if (bytes) return {FingerprintFileState::Kind::content, std::move(*bytes)};
  if (bytes.error().is_not_found()) return {FingerprintFileState::Kind::absent, {}};
  return {FingerprintFileState::Kind::unreadable, {}};
}

std::expected<void, std::string> write_identity_record(const std::string& dir, std::string_view id) {
  if (auto made = create_directories(dir); !made) return std::unexpected(made.error().to_string());
  const json::Object record{{"schema", 1}, {"id", std::string(id)}};
  auto text = json::write_pretty_checked(record);
  if (!text)
    return std::unexpected(
        fmt::format("could not write {}: {}", join_path(dir, kWorkspaceIdentityFile), text.error().message));
  text->push_back('\n');
  if (auto written = write_file_atomic(join_path(dir, kWorkspaceIdentityFile), *text); !written) {
    return std::unexpected(written.error().to_string());
  }
  return {};
}

std::string string_member(const json::Value& value, std::string_view key) {
  const json::Value* member = value.find(key);
  return member != nullptr && member->is_string() ? std::string(member->as_string()) : std::string();
}

}  // namespace

bool is_workspace_selector_text(std::string_view text) { return is_valid_workspace_part(text); }

std::optional<std::string> workspace_discovery_override() {
#if defined(QM_TEST_HOOKS)
  auto value = env_var("QM_WORKSPACE_DISCOVERY_JSON");
  if (!value || utf8_error_text(*value)) return std::nullopt;
  return value;
#else
  return std::nullopt;
#endif
}

std::expected<WorkspaceInfoReply, std::string> fetch_workspace_info(std::string_view mcp_url, std::string_view token,
                                                                    std::optional<std::string_view> selector) {
  spawn_update_check_once();
  auto client = service::ServiceHttpClient::create(kDiscoveryTimeout);
  if (!client) return std::unexpected(std::string(kWorkspaceDiscoveryUnavailable));
  const auto mode = mcp::mcp_protocol_mode();
  if (!mode) return std::unexpected(std::string(kWorkspaceDiscoveryUnavailable));
  // The question goes through the negotiated connection like every tool
  // call, in whichever era the server speaks; the workspace header goes out
  // only for a given selector. Dry runs and rolled-back switches ask it too,
  // so it reads the era cache but leaves the state directory untouched.
  auto negotiated = mcp::negotiated_tool_call(*client, kWorkspaceInfoTool, json::Object{}, mcp_url, token,
                                              selector.value_or(""), *mode, false);
  if (!negotiated) {
    // Discovery refused for its status (a refused credential, a redirect)
    // is that status, as the call's own answer would be.
    const std::uint16_t status = negotiated.error().http_status;
    if (status == 401 || status == 403 || (status >= 300 && status <= 399)) return WorkspaceInfoReply{status, {}};
    return std::unexpected(std::string(kWorkspaceDiscoveryUnavailable));
  }
  return WorkspaceInfoReply{negotiated->reply.status, std::move(negotiated->reply.body)};
}

std::optional<std::vector<WorkspaceEntry>> parse_workspace_discovery(std::string_view text, std::uint16_t status) {
  auto found = discovery_value(text);
  if (!found) return std::nullopt;
  const json::Value value = unwrap_result(std::move(*found));
  const json::Value* list = workspace_list(value, status);
  if (list == nullptr || !list->is_array()) return std::nullopt;
  std::vector<WorkspaceEntry> entries;
  std::size_t cursor = 0;
  while (auto entry = collect_workspace_entries(list->as_array(), cursor)) entries.push_back(std::move(*entry));
  return entries;
}

std::expected<std::vector<WorkspaceEntry>, std::string> discover_workspaces_response(std::string_view mcp_url,
                                                                                     std::string_view token) {
  if (const auto override_text = workspace_discovery_override()) {
    if (auto entries = parse_workspace_discovery(*override_text, 200)) return std::move(*entries);
    return std::unexpected(std::string(kWorkspaceDiscoveryInvalid));
  }
  auto reply = fetch_workspace_info(mcp_url, token, std::nullopt);
  if (!reply) return std::unexpected(std::move(reply).error());
  if (auto entries = parse_workspace_discovery(reply->body, reply->status)) return std::move(*entries);
  // A refusal without a list is the credential's, not an invalid answer.
  if (reply->status == 401 || reply->status == 403) {
    return std::unexpected(fmt::format(kWorkspaceDiscoveryRefused, reply->status));
  }
  return std::unexpected(std::string(kWorkspaceDiscoveryInvalid));
}

SessionFingerprint session_fingerprint() {
  const std::string state = state_dir();
  std::vector<std::string> paths = {active_pointer_path(), connection_manifest_path(), oauth_session_path()};
  if (const auto active = read_active_environment_name()) {
    if (auto manifest = environment_manifest_path(state, *active)) paths.push_back(std::move(*manifest));
  }
  std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
    return std::filesystem::path(a) < std::filesystem::path(b);
  });
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  SessionFingerprint fingerprint;
  fingerprint.reserve(paths.size());
  for (std::string& path : paths) {
    FingerprintFileState file = fingerprint_file(path);
    fingerprint.emplace_back(std::move(path), std::move(file));
  }
  return fingerprint;
}

std::expected<void, std::string> record_workspace_identity(const std::optional<std::string>& id,
                                                           const WorkspaceSelection& selection) {
  if (!id || id->empty()) {
    if (read_workspace_selection() != selection) return {};
    std::error_code ignored;
    std::filesystem::remove(join_path(active_workspace_state_dir(state_dir()), kWorkspaceIdentityFile), ignored);
    if (auto removed = remove_manifest_field("workspace_id"); !removed) {
      return std::unexpected(removed.error().to_string());
    }
    return {};
  }
  if (is_workspace_selector_text(selection.workspace)) {
    const std::string dir = workspace_state_dir(state_dir(), selection.active_environment, selection.workspace);
    if (auto written = write_identity_record(dir, *id); !written) return written;
  }
  // A selection changed meanwhile must not receive this workspace's id.
  if (read_workspace_selection() != selection) return {};
  if (auto set = set_manifest_field("workspace_id", *id); !set) return std::unexpected(set.error().to_string());
  return {};
}

std::expected<void, std::string> refresh_workspace_identity(const std::optional<std::string>& id) {
  return record_workspace_identity(id, read_workspace_selection());
}

void reconcile_workspace_identity(const json::Value& discovery, const WorkspaceSelection& selection) {
  auto lock = acquire_oauth_session_lock(state_dir());
  if (!lock) return;
  if (read_workspace_selection() != selection) return;  // the lock is released with `lock`

  if (!selection.workspace.empty()) {
    std::vector<const json::Value*> candidates;
    if (const json::Value* list = discovery.find("workspaces"); list != nullptr && list->is_array()) {
      for (const json::Value& element : list->as_array()) candidates.push_back(&element);
    }
    if (const json::Value* single = discovery.find("workspace")) candidates.push_back(single);
    for (const json::Value* candidate : candidates) {
      const std::string slug = string_member(*candidate, "slug");
      const std::string id = string_member(*candidate, "id");
      if (slug == selection.workspace) {
        if (!is_workspace_selector_text(id)) continue;
        (void)record_workspace_identity(id, selection);
        return;
      }
      if (id == selection.workspace && is_workspace_selector_text(id)) {
        (void)record_workspace_identity(id, selection);
        return;
      }
    }
    return;
  }

  const json::Value* workspace = discovery.find("workspace");
  if (workspace == nullptr) return;
  std::string written_slug;
  if (const std::string slug = string_member(*workspace, "slug"); is_valid_slug(slug)) {
    if (set_manifest_field("workspace", slug)) written_slug = slug;
  }
  const std::string id = string_member(*workspace, "id");
  if (!is_workspace_selector_text(id)) return;
  const WorkspaceSelection updated{written_slug, selection.active_environment};
  if (read_workspace_selection().active_environment != selection.active_environment) return;
  (void)record_workspace_identity(id, updated);
}

json::Object workspace_entries_value(const std::vector<WorkspaceEntry>& entries) {
  json::Array list;
  list.reserve(entries.size());
  for (const WorkspaceEntry& entry : entries) {
    list.emplace_back(json::Object{{"id", entry.id}, {"slug", entry.slug}, {"name", entry.name}});
  }
  return json::Object{{"workspaces", std::move(list)}};
}

}  // namespace qm
