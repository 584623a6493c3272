// Retained grant-family revocation markers: the files
// "pending-revoke-<family id>.json" that wait in a directory until the
// service confirms the revocation.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/base/fs/directory_listing.hpp"

namespace qm {

// A retained grant-family revocation marker.
struct PendingRevocationEntry {
  std::string family_id;
  std::string path;
  friend bool operator==(const PendingRevocationEntry&, const PendingRevocationEntry&) = default;
};

// The entry for `family_id` and the marker `name` listed in `dir`.
[[nodiscard]] PendingRevocationEntry make_pending_revocation_entry(std::string_view family_id, std::string_view dir,
                                                                   std::string_view name);

// The next regular file "pending-revoke-<family id>.json" in `listing` whose
// family id is 1 to 128 ASCII letters, digits, "_" or "-"; links, other
// entries and names that are not UTF-8 are skipped.
[[nodiscard]] std::optional<PendingRevocationEntry> next_pending_revocation_file(DirectoryListing& listing);

}  // namespace qm
