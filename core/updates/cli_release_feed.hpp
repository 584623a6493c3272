// Where the command-line program's signed release feed lives, which signing
// keys are pinned for it, and the sequence floor below which no release is
// accepted. The program has no built-in key: the keys come from the
// environment only, so an update can only be verified when they are given.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/release/minisign.hpp"

namespace qm {

// The locations of one release feed.
struct ReleaseFeed {
  std::string manifest_url;
  std::string signature_url;
  std::string next_signature_url;  // the signature made with the next key
  std::string base;                // without a trailing "/"
  bool flat = false;               // assets directly under `base`, else under base/download/<tag>/
  friend bool operator==(const ReleaseFeed&, const ReleaseFeed&) = default;
};

// The server origin the default feed hangs off: the manifest's `url` when it
// is an http or https URL, else QM_MCP_URL, else QUILLMESH_MCP_URL (set,
// UTF-8 and not empty), else the production service's URL, with one trailing
// "/mcp" removed.
[[nodiscard]] std::string cli_release_origin();

// The feed: QM_CLI_RELEASE_BASE_URL (a flat feed) when set and UTF-8, else
// "<origin>/cli/releases". No scheme is checked here.
[[nodiscard]] ReleaseFeed cli_release_base_url(std::string_view origin);

// The key of the variables `id_var` and `key_var` when both are set, UTF-8
// and not empty (taken as they are); nothing otherwise.
[[nodiscard]] std::optional<PinnedSigningKey> cli_key_pair_from_env(const char* id_var, const char* key_var);

// The pinned keys: the current pair, then the next (rotation) pair, each when
// it is complete.
[[nodiscard]] std::vector<PinnedSigningKey> cli_signing_keys();

// "cli/sequence.floor" in the state directory ("." when none resolves).
[[nodiscard]] std::string cli_sequence_floor_path();

// The floor stored at `path`: 0 when the file is missing; the error text for
// an unreadable or malformed file.
[[nodiscard]] std::expected<std::uint64_t, std::string> read_sequence_floor(const std::string& path);

// The floor of this machine, or nothing when it cannot be read.
[[nodiscard]] std::optional<std::uint64_t> cli_sequence_floor();

// Replaces the floor at `path` with `value` atomically, creating the directory.
[[nodiscard]] IoResult<void> write_sequence_floor(const std::string& path, std::uint64_t value);

}  // namespace qm
