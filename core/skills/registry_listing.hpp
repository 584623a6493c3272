// The skill registry's listing ("qm-skills 1" and tab-separated `skill`
// lines), the lookup of one skill's entry, and the one-line detail of an
// unsuccessful registry answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::skills {

// The first line of a listing.
inline constexpr std::string_view kListingFirstLine = "qm-skills 1";

// Whether the first line of `body` is exactly "qm-skills 1".
[[nodiscard]] bool is_skill_listing(std::string_view body);

// The columns of every entry of `listing` whose field 0 is "skill" and that
// has at least two fields, in listing order.
[[nodiscard]] std::vector<std::vector<std::string>> listing_entries(std::string_view listing);

// The columns of the first entry whose field 0 is "skill", that has at least
// two fields, and whose field 1 equals `slug` byte for byte; nothing otherwise.
[[nodiscard]] std::optional<std::vector<std::string>> find_listing_entry(std::string_view listing,
                                                                         std::string_view slug);

// The index of the registry-state column of `client` in an entry; nothing for
// an unknown client.
[[nodiscard]] std::optional<std::size_t> client_state_column(std::string_view client);

// The client's registry state in `entry` (empty when the entry is shorter).
[[nodiscard]] std::string entry_client_state(const std::vector<std::string>& entry, std::string_view client);

// The detail of an unsuccessful answer: the redacted first body line after
// "error: ", the whole redacted line when it starts with "error:" without the
// space, else `fallback`.
[[nodiscard]] std::string registry_error_detail(std::string_view body, std::string_view fallback);

}  // namespace qm::skills
