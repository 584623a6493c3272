// The checks and the profile copy that follow a workspace-header change: the
// header values read back from every changed entry, and the connection
// manifest copied into the active environment's profile.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environments/workspace_entries.hpp"

namespace qm {

// What `verify_authorization_header` expects of every changed entry.
struct BearerExpectation {
  enum class Kind : std::uint8_t { unchanged, token, cleared };
  Kind kind = Kind::unchanged;
  std::string token;  // for `token`
};

// "<client key>:<scope>:<entry name>", the entry's name in messages.
[[nodiscard]] std::string changed_entry_label(const McpEntryTarget& target);

// Reads the workspace header of every entry back from disk: with `selector`
// each must carry it (or, with `entry`, its id or slug), without one each
// must carry none. The message names the first entry that does not.
[[nodiscard]] std::expected<void, std::string> verify_workspace_header(std::span<const McpEntryTarget> changed,
                                                                       const std::optional<std::string>& selector,
                                                                       const std::optional<WorkspaceEntry>& entry);

// Reads the Authorization header of every entry back from disk and compares
// it with `expected` ("Bearer <token>", the Hermes env reference when the
// first entry is Hermes's, or nothing when cleared).
[[nodiscard]] std::expected<void, std::string> verify_authorization_header(std::span<const McpEntryTarget> changed,
                                                                           const BearerExpectation& expected);

// Whether the `quill-mesh` entry of `targets` (a tool's entries on one
// server) holds a credential on disk: an Authorization header with a bearer,
// for Hermes its env reference with the bearer in the tool's `.env`. The
// tool's other entries on that server are not its credential.
[[nodiscard]] bool entries_hold_a_credential(std::span<const McpEntryTarget> targets);

// Copies the connection manifest into the active environment's profile;
// nothing to do without a valid active environment.
[[nodiscard]] std::expected<void, std::string> save_workspace_manifest();

}  // namespace qm
