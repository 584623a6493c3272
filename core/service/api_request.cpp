// Service API requests.
#include "core/service/api_request.hpp"

#include <fmt/format.h>

#include "core/auth/credentials.hpp"
#include "core/http/http_client.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"
#include "core/updates/update_notice.hpp"

namespace qm::service {
namespace {

// What a GET of the API at `path` reads, in a waiting line's words; empty
// for a path this client does not name.
std::string api_description(std::string_view path) {
  // The query is cut off first, so "/api/skills?page=2" is still named as the skill list.
  path = path.substr(0, path.find('?'));
  constexpr std::string_view kSkills = "/api/skills";
  if (path == kSkills) return "the skill list";
  // The 9 is the slash before the name plus the 8 characters of "/content". For
  // "/api/skills/review/content", 26 characters long, the name starts at 12 and has 26 - 11 - 9 =
  // 6 characters, "review". The size test demands a name of at least one character, and the slash
  // test keeps out paths that merely begin with the same letters.
  if (path.starts_with(kSkills) && path.ends_with("/content") && path.size() > kSkills.size() + 9 &&
      path[kSkills.size()] == '/') {
    return fmt::format("the {} skill", path.substr(kSkills.size() + 1, path.size() - kSkills.size() - 9));
  }
  if (path.starts_with("/api/workspaces/") && path.ends_with("/needs-you")) return "what needs you";
  return {};
}

}  // namespace

std::expected<ApiResponse, ApiRequestError> send_api_request(std::string_view path, std::string_view bearer,
                                                             std::chrono::milliseconds timeout,
                                                             std::optional<std::string_view> if_none_match) {
  const std::string manifest = connection_manifest_path();
  const auto origin = parse_server_origin(read_json_string(manifest, "url"));
  // Without a usable origin nothing is started, not even the update check below.
  if (!origin) return std::unexpected(ApiRequestError::Failed);
  spawn_update_check_once();
  auto client = ServiceHttpClient::create(timeout);
  if (!client) return std::unexpected(ApiRequestError::Failed);
  ServiceRequest request;
  request.method = "GET";
  request.url = *origin + std::string(path);
  request.headers.emplace_back("Authorization", fmt::format("Bearer {}", bearer));
  request.headers.emplace_back("Content-Type", "application/json");
  // A description the caller has already set for the current work wins over the one derived from
  // the path.
  if (current_request_description().empty()) request.description = api_description(path);
  const std::string workspace = read_json_string(manifest, "workspace");
  if (!workspace.empty()) request.headers.emplace_back("X-Quillmesh-Workspace", workspace);
  if (if_none_match) request.headers.emplace_back("If-None-Match", std::string(*if_none_match));
  // The check runs after the last header is added, so it covers the bearer, the workspace and the
  // ETag alike. A CR or LF in a value would end its header line and begin another, so the request
  // fails before it is sent.
  for (const auto& [name, value] : request.headers) {
    if (value.find_first_of("\r\n") != std::string::npos) return std::unexpected(ApiRequestError::Failed);
  }
  auto response = client->send(request);
  if (!response) {
    const bool timed_out =
        response.error() == ServiceHttpError::timed_out || response.error() == ServiceHttpError::read_timed_out;
    return std::unexpected(timed_out ? ApiRequestError::TimedOut : ApiRequestError::Failed);
  }
  ApiResponse out;
  // Every status is handed on as an answer, 304, 401 and 500 included; judging it is left to the
  // caller.
  out.status = response->status;
  if (response->etag) {
    bool visible = true;
    // An ETag with a control or non-ASCII byte is dropped, and the answer is kept without it. A
    // space, 0x20, still counts as visible, while 0x7F does not.
    for (const char ch : *response->etag) {
      const auto c = static_cast<unsigned char>(ch);
      if (c != '\t' && (c < 0x20 || c > 0x7E)) visible = false;
    }
    if (visible) out.etag = std::move(response->etag);
  }
  out.body = std::move(response->body);
  return out;
}

// Wraps send_api_request with a single renewal. Only a 401 leads to it: transport errors and other
// statuses go back to the caller unchanged.
std::expected<ApiResponse, ApiRequestError> send_session_api_request(std::string_view path, std::string& bearer,
                                                                     std::chrono::milliseconds timeout,
                                                                     std::optional<std::string_view> if_none_match,
                                                                     bool refresh_forbidden) {
  auto response = send_api_request(path, bearer, timeout, if_none_match);
  // The service may end a session before its local expiry.
  if (!response || response->status != 401) return response;
  const auto renewed = refresh_refused_credential(bearer, refresh_forbidden);
  // There are two layers to test: the renewal can fail, or succeed without yielding a new bearer.
  // Either way the caller gets the original 401.
  if (!renewed || !*renewed) return response;
  // The caller's bearer is replaced before the retry, so it holds the renewed one even when the
  // second request fails. The retry's answer is final, also when it is another 401.
  bearer = **renewed;
  return send_api_request(path, bearer, timeout, if_none_match);
}

std::string current_workspace_state_dir() { return active_workspace_state_dir(state_dir_or_dot()); }

}  // namespace qm::service
