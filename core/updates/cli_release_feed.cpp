// The command-line release feed, its pinned keys and the sequence floor.
#include "core/updates/cli_release_feed.hpp"

#include <filesystem>
#include <limits>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/base/process/env_vars.hpp"
#include "core/state/origin.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// An unsigned decimal number with an optional leading "+", nothing else.
std::optional<std::uint64_t> parse_floor_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

std::string cli_release_origin() {
  std::string candidate = read_json_string(connection_manifest_path(), "url");
  if (!candidate.starts_with("https://") && !candidate.starts_with("http://")) {
    candidate.clear();
    for (const char* name : {"QM_MCP_URL", "QUILLMESH_MCP_URL"}) {
      if (auto value = non_empty_utf8_var(name)) {
        candidate = std::move(*value);
        break;
      }
    }
  }
  // Before any sign-in no service is known yet; the releases then come from
  // the production service this build was made for, never from a bare path.
  if (candidate.empty()) candidate = production_mcp_url();
  if (candidate.ends_with("/mcp")) candidate.resize(candidate.size() - 4);
  return candidate;
}

ReleaseFeed cli_release_base_url(std::string_view origin) {
  ReleaseFeed feed;
  const auto override_base = env_var("QM_CLI_RELEASE_BASE_URL");
  if (override_base && json::is_valid_utf8(*override_base)) {
    feed.base = without_trailing_slashes(*override_base);
    feed.manifest_url = feed.base + "/cli-manifest.json";
    feed.signature_url = feed.base + "/cli-manifest.json.minisig";
    feed.next_signature_url = feed.base + "/cli-manifest.json.minisig.next";
    feed.flat = true;
    return feed;
  }
  feed.base = without_trailing_slashes(origin) + "/cli/releases";
  feed.manifest_url = feed.base + "/manifest.json";
  feed.signature_url = feed.base + "/manifest.json.minisig";
  feed.next_signature_url = feed.base + "/manifest.json.minisig.next";
  feed.flat = false;
  return feed;
}

std::optional<PinnedSigningKey> cli_key_pair_from_env(const char* id_var, const char* key_var) {
  auto id = non_empty_utf8_var(id_var);
  auto key = non_empty_utf8_var(key_var);
  if (!id || !key) return std::nullopt;
  return PinnedSigningKey{std::move(*id), std::move(*key)};
}

std::vector<PinnedSigningKey> cli_signing_keys() {
  std::vector<PinnedSigningKey> keys;
  if (auto current = cli_key_pair_from_env("QM_CLI_SIGNING_KEY_ID", "QM_CLI_SIGNING_PUBKEY")) {
    keys.push_back(std::move(*current));
  }
  if (auto next = cli_key_pair_from_env("QM_CLI_SIGNING_KEY_ID_NEXT", "QM_CLI_SIGNING_PUBKEY_NEXT")) {
    keys.push_back(std::move(*next));
  }
  return keys;
}

std::string cli_sequence_floor_path() {
  return (std::filesystem::path(state_dir_or_dot()) / "cli" / "sequence.floor").string();
}

std::expected<std::uint64_t, std::string> read_sequence_floor(const std::string& path) {
  auto text = read_file(path, 4096);
  if (!text) {
    if (text.error().is_not_found()) return 0;
    return std::unexpected("could not read the sequence floor " + path + ": " + text.error().to_string());
  }
  const auto value = parse_floor_text(trim_ascii(*text));
  if (!value) {
    return std::unexpected("the sequence floor is malformed: " + path + "; repair or remove it before a signed update");
  }
  return *value;
}

std::optional<std::uint64_t> cli_sequence_floor() {
  auto floor = read_sequence_floor(cli_sequence_floor_path());
  if (!floor) return std::nullopt;
  return *floor;
}

IoResult<void> write_sequence_floor(const std::string& path, std::uint64_t value) {
  AtomicWriteOptions options;
  options.mode = 0666;
  options.mode_under_umask = true;
  options.create_parent = true;
  options.parent_mode = 0777;
  return write_file_atomic(path, std::to_string(value) + "\n", options);
}

}  // namespace qm
