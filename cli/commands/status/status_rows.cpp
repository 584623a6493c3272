/*
 * Gives the status reports their per-client rows of skill provenance records and a few tolerant
 * value readers. The row collector drains a directory listing through the single-entry function,
 * which reads each matching record and checks its files, then sorts the result. The JSON readers
 * answer a missing or wrongly typed value with an empty string or false, so callers need no type
 * checks of their own.
 */
#include "cli/commands/status/status_rows.hpp"

#include <algorithm>

#include "core/base/fs/paths.hpp"
#include "core/skills/skill_provenance.hpp"
#include "core/state/state_files.hpp"

namespace qm::cli {

std::vector<ProvenanceStatusRow> collect_client_provenance_rows(std::string_view client) {
  const std::string suffix = "." + std::string(client) + ".provenance";
  DirectoryListing listing(join_path(state_dir_or_dot(), "skills"));
  std::vector<ProvenanceStatusRow> rows;
  if (!listing.is_open()) return rows;
  while (auto row = next_provenance_status_entry(listing, suffix)) rows.push_back(std::move(*row));
  // Directory order is arbitrary; sorting makes the report the same from run to run.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ProvenanceStatusRow& a, const ProvenanceStatusRow& b) { return a.label < b.label; });
  return rows;
}

std::optional<ProvenanceStatusRow> next_provenance_status_entry(DirectoryListing& listing, std::string_view suffix) {
  while (auto name = listing.next_name()) {
    // The file name becomes part of a label, so one that is not UTF-8 is passed over, and the loop
    // goes on to the next name.
    if (!json::is_valid_utf8(*name) || !name->ends_with(suffix)) continue;
    const std::string path = join_path(listing.dir(), *name);
    std::string version = read_json_string(path, "version");
    if (version.empty()) version = "unknown";
    return ProvenanceStatusRow{name->substr(0, name->size() - suffix.size()) + "@" + version,
                               skills::provenance_files_intact(path) ? "ok" : "broken"};
  }
  return std::nullopt;
}

std::string read_tray_provenance_string(const std::string& path, std::string_view member) {
  return read_json_string(path, member);
}

std::string join_json_strings(const json::Array& items) {
  std::string out;
  // A flag rather than a test for empty output: ["", "a"] gives ",a", while [1, "a", "b"] gives
  // "a,b".
  bool first = true;
  for (const json::Value& item : items) {
    if (!item.is_string()) continue;
    if (!first) out += ',';
    out += item.as_string();
    first = false;
  }
  return out;
}

std::string nested_json_string(const json::Value& value, std::string_view outer, std::string_view inner) {
  const json::Value* first = value.is_object() ? value.find(outer) : nullptr;
  const json::Value* second = first != nullptr && first->is_object() ? first->find(inner) : nullptr;
  return second != nullptr && second->is_string() ? std::string(second->as_string()) : std::string();
}

bool protocol_check_failed(const json::Value& diagnostic) {
  const json::Value* state = diagnostic.is_object() ? diagnostic.find("test_state") : nullptr;
  // A check the command's limit cut did not fail: it did not end.
  if (state != nullptr && state->is_string() && state->as_string() == "not_checked") return false;
  const bool top_failed = state != nullptr && state->is_string() && state->as_string() == "failed";
  return top_failed || nested_json_string(diagnostic, "protocol", "test_state") == "failed";
}

std::string_view connection_check_words(std::string_view reason) {
  if (reason.empty() || reason == "client_retry_exhausted" || reason == "client_discovery_failed") {
    return "did not answer the connection check";
  }
  return "answered the connection check with a failure";
}

}  // namespace qm::cli
