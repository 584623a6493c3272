/*
 * Finds out whether this machine may use staging and collects the custom environments to list. The
 * status function looks for a bearer that belongs to the current staging URL and hands it to the
 * check, which sends one request and turns the reply into an eligibility. With no usable bearer or
 * no reply the result is unknown; a reply of whatever status makes it known. The registry rows are
 * built separately, from the file alone and without any request.
 */
#include "core/environment_switch/env_list.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "core/auth/credentials.hpp"
#include "core/auth/session_lock.hpp"
#include "core/base/json.hpp"
#include "core/http/http_client.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kDenied = "staging eligibility was denied.";
constexpr std::string_view kUnknown = "staging eligibility is unknown until this machine has a staging session.";

// Follows symbolic links, as the registry reader does.
bool is_regular_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

StagingEligibility unknown_eligibility() {
  return {.eligible = false, .known = false, .message = std::string(kUnknown)};
}

}  // namespace

StagingEligibility check_staging_eligibility(std::string_view staging_url, const std::string& token) {
  std::string_view base = staging_url;
  if (base.ends_with("/mcp")) base.remove_suffix(4);
  HttpRequest request;
  request.method = "GET";
  request.url = std::string(base) + "/api/environments/eligibility";
  request.headers.emplace_back("Authorization", "Bearer " + token);
  request.timeout = std::chrono::milliseconds(20000);
  const service::RequestDescription described("whether the staging environment is open to you");
  auto response = http_send(request);
  // Only a request that got no response is unknown. A 401 or a 500 did get one, so it ends below
  // as known and not eligible.
  if (!response) return unknown_eligibility();
  auto body = json::parse(response->body);
  const json::Object* object = body && body->is_object() ? body->if_object() : nullptr;
  const json::Value* message = object ? object->find("message") : nullptr;
  const auto message_text = message ? message->if_string() : std::nullopt;
  if (response->status == 200) {
    if (!object) return {.eligible = false, .known = true, .message = std::string(kDenied)};
    const json::Value* eligible = object->find("eligible");
    // Only a JSON true counts; a missing member, a number or the string "true" means not eligible.
    bool yes = eligible && eligible->if_bool() && *eligible->if_bool();
    // With status 200 a message that is present is kept even when empty, while the other statuses
    // replace an empty one with the denial text.
    std::string text = message_text ? std::string(*message_text) : (yes ? std::string() : std::string(kDenied));
    return {.eligible = yes, .known = true, .message = std::move(text)};
  }
  std::string text = message_text && !message_text->empty() ? std::string(*message_text) : std::string(kDenied);
  return {.eligible = false, .known = true, .message = std::move(text)};
}

StagingEligibility staging_eligibility_status() {
  const std::string staging_url = staging_mcp_url();
  const std::string state = state_dir_or_dot();
  auto manifest = environment_manifest_path(state, "staging");
  auto oauth = environment_oauth_path(state, "staging");
  // The saved URL must equal the current staging URL, so that a bearer stored for another origin
  // is not sent to this one. The OAuth file gets the same test before its token is used.
  if (!manifest || !oauth || read_json_string(*manifest, "url") != staging_url) return unknown_eligibility();
  // The token variable is consulted only while staging is active. If it is unset or empty, control
  // falls through to the OAuth session.
  if (read_active_environment_name() == std::optional<std::string>("staging")) {
    if (auto env = token_env_credential(*manifest); env && env->token && !env->token->empty()) {
      return check_staging_eligibility(staging_url, *env->token);
    }
  }
  if (!is_regular_file(*oauth) || read_json_string(*oauth, "url") != staging_url) return unknown_eligibility();
  set_oauth_lock_root_env(state);
  auto token = oauth_session_access_token(*oauth, staging_url, false, std::nullopt);
  if (!token || token->empty()) return unknown_eligibility();
  return check_staging_eligibility(staging_url, *token);
}

std::expected<std::vector<RegistryEntry>, MalformedRegistry> listed_registry_entries() {
  // Tested before reading, so that a machine without a registry gets an empty list and not an
  // error.
  if (!is_regular_file(environment_registry_path())) return std::vector<RegistryEntry>{};
  auto entries = read_environment_registry();
  if (!entries) return std::unexpected(entries.error());
  std::vector<RegistryEntry> rows;
  for (auto& entry : *entries) {
    if (entry.name != "production" && entry.name != "staging") rows.push_back(std::move(entry));
  }
  std::ranges::stable_sort(rows, {}, &RegistryEntry::name);
  return rows;
}

}  // namespace qm
