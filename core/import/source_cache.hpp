// The local cache of import-source identities: which service-side source a
// local directory was registered as, per server URL, workspace and kind.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace qm {

// The cache file: imports/local-sources.json in the state directory (or ".").
[[nodiscard]] std::string import_sources_cache_path();

// The cache key of `canonical_root` and `source_kind` for the active connection.
[[nodiscard]] std::string import_source_cache_key(std::string_view canonical_root, std::string_view source_kind);

// How the cache file stands before a registration.
enum class SourceCacheShape : std::uint8_t {
  usable,           // missing, not an object, or an object whose `sources` is missing or an object
  invalid_sources,  // an object whose `sources` is something else
};

// The cached identity under `key`, when the file holds a UUID-shaped one.
[[nodiscard]] std::optional<std::string> cached_import_source(std::string_view key);

// Whether a new identity could be stored in the file as it stands.
[[nodiscard]] SourceCacheShape import_source_cache_shape();

// Why storing an identity failed.
enum class SourceCacheError : std::uint8_t { invalid, write_failed };

// Stores `source_id` under `key`, keeping every other member of the file.
[[nodiscard]] std::expected<void, SourceCacheError> store_import_source(std::string_view key,
                                                                        std::string_view source_id);

}  // namespace qm
