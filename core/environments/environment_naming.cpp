// Names for the environments that sign-ins to custom servers make.
#include "core/environments/environment_naming.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

constexpr std::string_view kFirstCustomName = "legacy";
// Room left under the name limit for a "-<n>" suffix.
constexpr std::size_t kHostNameBytes = 56;

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The server a profile's manifest holds, as its origin; empty without one.
// A manifest that lost it (cut or damaged) leaves the server its session
// was signed in to, so that signing in to that server again repairs this
// profile instead of making another.
std::string profile_origin(std::string_view state_dir, std::string_view name) {
  const auto manifest = environment_manifest_path(state_dir, name);
  if (!manifest) return {};
  std::string url = read_json_string(*manifest, "url");
  if (url.empty()) url = environment_session_url(state_dir, name);
  return parse_server_origin(url).value_or(std::string());
}

// Whether the profile `name` holds nothing a user could lose: no server in
// its manifest and no session file.
bool profile_is_free(std::string_view state_dir, std::string_view name) {
  const auto oauth = environment_oauth_path(state_dir, name);
  return profile_origin(state_dir, name).empty() && oauth && !exists(*oauth);
}

// The host of `origin` ("<scheme>://<host>[:<port>]") as an environment
// name: lower case, every byte a name may not hold made "-", without the
// brackets of an IPv6 literal; "server" when nothing is left.
std::string host_name_part(std::string_view origin) {
  std::string_view authority = origin.substr(std::min(origin.size(), origin.find("://") + 3));
  std::string_view host = authority;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
  } else if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  std::string name;
  for (char c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool kept = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    name += kept ? c : '-';
  }
  while (!name.empty() && !is_valid_environment_name(std::string_view(name).substr(0, 1))) name.erase(0, 1);
  if (name.size() > kHostNameBytes) name.resize(kHostNameBytes);
  while (!name.empty() && (name.back() == '-' || name.back() == '.')) name.pop_back();
  return name.empty() ? std::string("server") : name;
}

}  // namespace

std::vector<std::string> environment_profile_names(std::string_view state_dir) {
  std::vector<std::string> names;
  DirectoryListing listing(join_path(state_dir, "envs"));
  while (listing.is_open()) {
    auto name = listing.next_name();
    if (!name) break;
    if (is_valid_environment_name(*name)) names.push_back(std::move(*name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string custom_environment_name(std::string_view state_dir, std::string_view mcp_url) {
  const std::string origin = parse_server_origin(mcp_url).value_or(std::string());
  const std::vector<std::string> profiles = environment_profile_names(state_dir);
  const bool first_free = std::find(profiles.begin(), profiles.end(), kFirstCustomName) == profiles.end() ||
                          profile_is_free(state_dir, kFirstCustomName);
  if (first_free || (!origin.empty() && profile_origin(state_dir, kFirstCustomName) == origin)) {
    return std::string(kFirstCustomName);
  }
  if (!origin.empty()) {
    for (const std::string& name : profiles) {
      if (name != "production" && name != "staging" && profile_origin(state_dir, name) == origin) return name;
    }
  }

  // A profile folder that holds neither a server nor a session (left empty,
  // or being made by this very sign-in) does not take its name.
  std::vector<std::string> taken = {"production", "staging", std::string(kFirstCustomName)};
  for (const std::string& name : profiles) {
    if (!profile_is_free(state_dir, name)) taken.push_back(name);
  }
  if (const auto registry = read_environment_registry()) {
    for (const RegistryEntry& entry : *registry) taken.push_back(entry.name);
  }
  const std::string base = host_name_part(origin);
  std::string name = base;
  for (int n = 2; std::find(taken.begin(), taken.end(), name) != taken.end(); ++n) {
    name = base + "-" + std::to_string(n);
  }
  return name;
}

}  // namespace qm
