// The per-client rows of registry skills that carry a provenance record on
// this machine, and the small value readers the status reports share.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/fs/directory_listing.hpp"
#include "core/base/json.hpp"

namespace qm::cli {

// One installed registry skill of a client: "<slug>@<version>" ("unknown"
// when the record names no version) and "ok" or "broken".
struct ProvenanceStatusRow {
  std::string label;
  std::string status;
  friend bool operator==(const ProvenanceStatusRow&, const ProvenanceStatusRow&) = default;
};

// The rows of `client` from `skills/*.<client>.provenance` in the state
// directory, sorted by label in byte order; empty when it cannot be listed.
[[nodiscard]] std::vector<ProvenanceStatusRow> collect_client_provenance_rows(std::string_view client);

// The row of the next entry of `listing` whose name ends with `suffix`, or
// nothing when the listing is exhausted.
[[nodiscard]] std::optional<ProvenanceStatusRow> next_provenance_status_entry(DirectoryListing& listing,
                                                                              std::string_view suffix);

// The member `member` of the JSON object in the file at `path` when it is a
// non-empty string; empty otherwise.
[[nodiscard]] std::string read_tray_provenance_string(const std::string& path, std::string_view member);

// The string items of `items` joined with ","; other items are skipped.
[[nodiscard]] std::string join_json_strings(const json::Array& items);

// `value`.`outer`.`inner` when that is a string; empty otherwise.
[[nodiscard]] std::string nested_json_string(const json::Value& value, std::string_view outer, std::string_view inner);

// Whether the protocol diagnostic `diagnostic` says the service failed its
// check (it did not answer, or answered what is not the service).
[[nodiscard]] bool protocol_check_failed(const json::Value& diagnostic);

// How a failed connection check with the failure `reason` is told: "did not
// answer the connection check" when no answer came (or its reason is
// unknown), "answered the connection check with a failure" when one did
// (a 404, an answer that is not the service's).
[[nodiscard]] std::string_view connection_check_words(std::string_view reason);

}  // namespace qm::cli
