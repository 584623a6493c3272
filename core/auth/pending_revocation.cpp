// Pending revocation markers.
#include "core/auth/pending_revocation.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

namespace {

// Walks a directory listing and turns each acceptable marker name into an entry holding the family
// id and full path. The caller's listing carries the position between calls, so a caller repeats
// the call until it gets nullopt. Name checks come before the file-system check.
constexpr std::string_view kRevokePrefix = "pending-revoke-";
constexpr std::string_view kRevokeSuffix = ".json";

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool follows_revocation_rule(std::string_view s) {
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; });
}

}  // namespace

PendingRevocationEntry make_pending_revocation_entry(std::string_view family_id, std::string_view dir,
                                                     std::string_view name) {
  return {std::string(family_id), join_path(dir, name)};
}

std::optional<PendingRevocationEntry> next_pending_revocation_file(DirectoryListing& listing) {
  while (auto name = listing.next_name()) {
    if (!json::is_valid_utf8(*name)) continue;
    // 20 is the prefix's 15 bytes plus the suffix's 5, so the subtraction below cannot wrap;
    // "pending-revoke-ab.json" has 22 and leaves "ab".
    if (name->size() < 20 || !name->starts_with(kRevokePrefix) || !name->ends_with(kRevokeSuffix)) continue;
    const std::string_view id = std::string_view(*name).substr(
        kRevokePrefix.size(), name->size() - kRevokePrefix.size() - kRevokeSuffix.size());
    if (!follows_revocation_rule(id)) continue;
    struct stat st {};
    const std::string path = join_path(listing.dir(), *name);
    // lstat does not follow links, so a link to a regular file fails too, as does a file gone
    // since listing.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    return make_pending_revocation_entry(id, listing.dir(), *name);
  }
  return std::nullopt;
}

}  // namespace qm
