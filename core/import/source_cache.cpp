// The import-source cache.
#include "core/import/source_cache.hpp"

#include "core/import/plan_output.hpp"
#include "core/release/checksum.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// Invalid UTF-8 sequences of `text` as U+FFFD, which the JSON writer does for strings.
std::string lossy_utf8(std::string_view text) {
  if (json::is_valid_utf8(text)) return std::string(text);
  // Quoting replaces the invalid bytes and parsing the literal undoes the quotes and escapes,
  // leaving plain text with the replacements in place.
  const std::string quoted = json::quote(text);
  auto parsed = json::parse_string_literal(quoted);
  return parsed ? *parsed : std::string(text);
}

}  // namespace

std::string import_sources_cache_path() { return state_dir_or_dot() + "/imports/local-sources.json"; }

std::string import_source_cache_key(std::string_view canonical_root, std::string_view source_kind) {
  const std::string manifest = connection_manifest_path();
  // URL and workspace are read from the connection manifest on every call, so switching the
  // connection gives the same directory a different key.
  std::string material = read_json_string(manifest, "url");
  material.push_back('\0');
  material += read_json_string(manifest, "workspace");
  material.push_back('\0');
  material += lossy_utf8(canonical_root);
  // The kind is added only when it is not local_directory. Adding it for that kind as well would
  // change those keys, and identities already stored under them would no longer be found.
  if (source_kind != "local_directory") {
    material.push_back('\0');
    material += source_kind;
  }
  return sha256_hex(material);
}

std::optional<std::string> cached_import_source(std::string_view key) {
  const auto cache = read_json_object(import_sources_cache_path());
  if (!cache) return std::nullopt;
  const json::Value* sources = cache->find("sources");
  if (sources == nullptr || !sources->is_object()) return std::nullopt;
  const json::Value* id = sources->as_object().find(key);
  // A malformed identity is treated as absent, so the caller sees the same result as for a
  // directory never stored.
  if (id == nullptr || !id->is_string() || !is_uuid_shape(id->as_string())) return std::nullopt;
  return std::string(id->as_string());
}

SourceCacheShape import_source_cache_shape() {
  const auto cache = read_json_object(import_sources_cache_path());
  // An unreadable cache counts as usable because store_import_source then starts from a fresh
  // object.
  if (!cache) return SourceCacheShape::usable;
  const json::Value* sources = cache->find("sources");
  return sources == nullptr || sources->is_object() ? SourceCacheShape::usable : SourceCacheShape::invalid_sources;
}

std::expected<void, SourceCacheError> store_import_source(std::string_view key, std::string_view source_id) {
  const std::string path = import_sources_cache_path();
  json::Object cache = read_json_object(path).value_or(json::Object{{"schema", 1}, {"sources", json::Object{}}});
  json::Value* sources = cache.find("sources");
  if (sources == nullptr) {
    cache.set("sources", json::Object{});
    // The pointer is looked up again because the earlier lookup found nothing; it must point at
    // the member inside `cache` for the next change to be written.
    sources = cache.find("sources");
  }
  // Returns before anything is written, so a file with an unexpected `sources` stays as it was.
  if (!sources->is_object()) return std::unexpected(SourceCacheError::invalid);
  sources->as_object().set(std::string(key), std::string(source_id));
  if (!write_json_atomic(path, cache)) return std::unexpected(SourceCacheError::write_failed);
  return {};
}

}  // namespace qm
