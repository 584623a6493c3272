// Verification of the workspace and bearer headers, and the profile copy.
#include "core/environment_switch/workspace_change.hpp"

#include <fmt/format.h>

#include "core/base/fs/paths.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/entry_ownership.hpp"
#include "core/clients/surfaces/bearer_edits.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// The header's value on disk, absent counting as empty; nothing when the file
// could not be read.
std::optional<std::string> read_header(const McpEntryTarget& target, std::string_view header) {
  // The result has two layers: the outer one fails when the file cannot be read, the inner one is
  // empty when the header is absent. Callers need them apart, since an absent header can be the
  // right state and an unreadable file never is.
  auto value = inspect_mcp_entry_headers(target.client.kind, target.client.config_path, target.entry, header);
  if (!value) return std::nullopt;
  return value->value_or(std::string());
}

}  // namespace

std::string changed_entry_label(const McpEntryTarget& target) {
  return fmt::format("{}:{}:{}", target.client.name, target.entry.location, target.entry.name);
}

std::expected<void, std::string> verify_workspace_header(std::span<const McpEntryTarget> changed,
                                                         const std::optional<std::string>& selector,
                                                         const std::optional<WorkspaceEntry>& entry) {
  for (const McpEntryTarget& target : changed) {
    const std::optional<std::string> value = read_header(target, kWorkspaceHeader);
    bool matches = false;
    // An unreadable file leaves `matches` false, so it fails the check even when no header is
    // expected.
    if (value) {
      if (selector) {
        // With selector "Acme" and an entry of id "w1" and slug "acme", any of the three on disk
        // passes; without an entry only "Acme" does.
        matches = *value == *selector || (entry && (*value == entry->id || *value == entry->slug));
      } else {
        matches = value->empty();
      }
    }
    if (!matches)
      return std::unexpected(fmt::format("workspace selector verification failed for {}", changed_entry_label(target)));
  }
  return {};
}

std::expected<void, std::string> verify_authorization_header(std::span<const McpEntryTarget> changed,
                                                             const BearerExpectation& expected) {
  // The empty span must return here, because front() is called below.
  if (expected.kind == BearerExpectation::Kind::unchanged || changed.empty()) return {};
  // Stays empty for a clear, so that an absent header, which read_header gives as an empty string,
  // matches.
  std::string text;
  if (expected.kind == BearerExpectation::Kind::token) {
    // One text serves the whole span and is chosen by the first entry, so the entries must not mix
    // Hermes with other tools.
    text = changed.front().client.kind == ClientKind::Hermes ? std::string(kHermesBearerReference)
                                                             : "Bearer " + expected.token;
  }
  for (const McpEntryTarget& target : changed) {
    const std::optional<std::string> value = read_header(target, kAuthorizationHeader);
    // A clear leaves a bearer of the user's own where it stands.
    if (expected.kind == BearerExpectation::Kind::cleared && value && !value->empty() && !is_recorded_bearer(*value)) {
      continue;
    }
    // For a clear, what fails here is an unreadable file or a bearer that is_recorded_bearer still
    // knows.
    if (!value || *value != text) {
      return std::unexpected(fmt::format("authorization verification failed for {}", changed_entry_label(target)));
    }
  }
  return {};
}

// Every product entry must pass, and the first that does not decides the result. Without any
// product entry the answer is false.
bool entries_hold_a_credential(std::span<const McpEntryTarget> targets) {
  bool product_entry = false;
  for (const McpEntryTarget& target : targets) {
    // Only the `quill-mesh` entry carries the tool's credential.
    if (target.entry.name != kProductMcpEntryName) continue;
    product_entry = true;
    const std::optional<std::string> value = read_header(target, kAuthorizationHeader);
    // "Bearer " is 7 bytes long, so "Bearer x" with 8 passes and the bare prefix does not count as
    // a credential.
    if (!value || !value->starts_with("Bearer ") || value->size() <= 7) return false;
    if (target.client.kind == ClientKind::Hermes) {
      // A bearer written out in the Hermes config counts as it is; only the reference has to be
      // followed into the `.env`.
      if (*value != kHermesBearerReference) continue;
      auto bearer = read_hermes_env_bearer(target.client.config_path);
      // Three cases count as no credential: the read failed, there is no value, or the value is
      // empty.
      if (!bearer || !*bearer || (*bearer)->empty()) return false;
    }
  }
  return product_entry;
}

std::expected<void, std::string> save_workspace_manifest() {
  auto pointer = load_active_environment_pointer();
  // A missing or unreadable pointer counts as success, as does a name that gives no profile
  // folder; only a failed copy is an error.
  if (!pointer || !*pointer) return {};
  const auto dir = environment_profile_dir(state_dir_or_dot(), **pointer);
  if (!dir) return {};
  if (!copy_file_atomically(connection_manifest_path(), join_path(*dir, "manifest.json"))) {
    return std::unexpected(std::string("could not save active profile"));
  }
  return {};
}

}  // namespace qm
