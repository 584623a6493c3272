/*
 * Reads one pending record and checks it field by field against the caller's version and build.
 * Each failed check ends in the same empty result, so a caller cannot tell an absent file from a
 * stale or malformed one.
 */
#include "desktop/common/handshake.hpp"

#include "core/base/fs/atomic_file.hpp"

namespace qm::tray {

std::optional<json::Value> matching_pending_handshake(const std::string& path, const std::string& version,
                                                      const std::string& build_sha) {
  auto text = read_file(path, 1 << 20);
  if (!text) return std::nullopt;
  auto pending = json::parse(*text);
  if (!pending || !pending->is_object()) return std::nullopt;
  const auto* schema = pending->find("schema");
  const auto* pending_version = pending->find("version");
  const auto* pending_build = pending->find("build_sha");
  const auto* request_id = pending->find("request_id");
  // Comparing the number's text, not its value, is what rejects 1.0.
  if (schema == nullptr || !schema->is_number() || schema->as_number().text != "1") return std::nullopt;
  if (pending_version == nullptr || !pending_version->is_string() || pending_version->as_string() != version) {
    return std::nullopt;
  }
  if (pending_build == nullptr || !pending_build->is_string() || pending_build->as_string() != build_sha) {
    return std::nullopt;
  }
  if (request_id == nullptr || !request_id->is_string()) return std::nullopt;
  // Copies the value out, since `request_id` points into the local `pending`.
  return std::optional<json::Value>(std::in_place, *request_id);
}

}  // namespace qm::tray
