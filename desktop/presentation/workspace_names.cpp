/*
 * Keeps workspace names by slug in one small JSON file that is read afresh on each lookup or
 * change, with no copy held in memory. remember_workspace_name reads the names, changes them and
 * rewrites the file; workspace_label only looks one up. Both work under one mutex, and trouble
 * while reading counts as having no names.
 */
#include "desktop/presentation/workspace_names.hpp"

#include <mutex>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/json.hpp"
#include "core/redaction/display_text.hpp"
#include "desktop/attention/text_rules.hpp"

namespace qm::tray {

namespace {

// A name is short: the menu line and the tooltip hold it.
constexpr std::size_t kNameBytes = 160;
constexpr std::size_t kNameChars = 60;
// At most this many workspaces are remembered; the oldest goes first.
constexpr std::size_t kMostNames = 32;

// Held across the whole read, change and write, so that two threads cannot drop each other's
// names. It is not recursive: code holding it must not call either public function that locks it.
std::mutex g_file_mutex;

json::Object read_names(const std::string& path) {
  auto text = read_file(path, 64 * 1024);
  if (!text) return {};
  auto parsed = json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* schema = parsed->find("schema");
  const json::Value* names = parsed->find("names");
  if (schema == nullptr || !schema->is_number() || schema->as_number().text != "1") return {};
  if (names == nullptr || !names->is_object()) return {};
  return names->as_object();
}

}  // namespace

std::string workspace_names_path(const std::string& data_dir) { return data_dir + "/workspace-names.json"; }

std::optional<std::string> remember_workspace_name(const std::string& path, std::string_view slug,
                                                   std::string_view name) {
  const auto valid = attention::validated_identifier(slug);
  if (!valid) return std::string("the workspace slug is not valid");
  const auto cleaned = attention::sanitize_cut_shown_text(name, kNameBytes, kNameChars);
  if (!cleaned) return std::string("the workspace name cannot be shown");
  std::lock_guard lock(g_file_mutex);
  json::Object names = read_names(path);
  // An unchanged name ends here without a write, and the entry keeps its place in the order.
  if (const json::Value* known = names.find(*valid);
      known != nullptr && known->is_string() && known->as_string() == *cleaned) {
    return std::nullopt;
  }
  json::Object kept;
  // Leaving out the slug's old entry moves a renamed workspace to the end, as the newest.
  for (const auto& [key, value] : names) {
    if (std::string_view(key) != *valid && value.is_string()) kept.push_back(std::string(std::string_view(key)), value);
  }
  // With 32 other names kept, the first goes and the new one makes 32 again. The key is copied
  // before the erase, which ends the member it came from.
  while (kept.size() >= kMostNames) {
    const std::string oldest(std::string_view(kept.members().front().first));
    kept.erase(oldest);
  }
  kept.push_back(*valid, json::Value(*cleaned));
  json::Object document;
  document.push_back("schema", json::Value(1));
  document.push_back("names", json::Value(std::move(kept)));
  AtomicWriteOptions options;
  options.mode = 0600;
  options.create_parent = true;
  if (auto written = write_file_atomic(path, json::write_compact(json::Value(std::move(document))), options);
      !written) {
    return "could not write " + path + ": " + written.error().to_string();
  }
  return std::nullopt;
}

std::string workspace_label(const std::string& path, const std::string& slug) {
  // An empty slug comes back without touching the lock or the file.
  if (slug.empty()) return slug;
  std::lock_guard lock(g_file_mutex);
  const json::Object names = read_names(path);
  const json::Value* name = names.find(slug);
  return name != nullptr && name->is_string() && !name->as_string().empty() ? std::string(name->as_string()) : slug;
}

}  // namespace qm::tray
