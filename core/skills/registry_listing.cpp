// The skill registry listing.
#include "core/skills/registry_listing.hpp"

#include "core/redaction/redaction.hpp"
#include "core/skills/skill_content.hpp"

namespace qm::skills {

// An empty body has no first line, and an empty optional never equals the constant, so it does not
// count as a listing.
bool is_skill_listing(std::string_view body) { return first_line(body) == kListingFirstLine; }

std::vector<std::vector<std::string>> listing_entries(std::string_view listing) {
  std::vector<std::vector<std::string>> entries;
  for (const std::string_view line : content_lines(listing)) {
    // The tab is part of the match, so each kept line splits into at least two fields.
    // find_listing_entry relies on that when it reads field 1 without a size check.
    if (!line.starts_with("skill\t")) continue;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tab = line.find('\t', start);
      // Empty columns are kept so that the fixed indexes of client_state_column stay right:
      // "skill\ta\t\tb" gives "skill", "a", "" and "b".
      fields.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
      if (tab == std::string_view::npos) break;
      start = tab + 1;
    }
    entries.push_back(std::move(fields));
  }
  return entries;
}

std::optional<std::vector<std::string>> find_listing_entry(std::string_view listing, std::string_view slug) {
  for (auto& fields : listing_entries(listing)) {
    if (fields[1] == slug) return std::move(fields);
  }
  return std::nullopt;
}

std::optional<std::size_t> client_state_column(std::string_view client) {
  if (client == "claude") return 4;
  if (client == "codex") return 5;
  if (client == "opencode") return 10;
  if (client == "grok") return 12;
  if (client == "hermes") return 14;
  if (client == "openclaw") return 16;
  return std::nullopt;
}

std::string entry_client_state(const std::vector<std::string>& entry, std::string_view client) {
  const auto column = client_state_column(client);
  if (!column || *column >= entry.size()) return {};
  return entry[*column];
}

std::string registry_error_detail(std::string_view body, std::string_view fallback) {
  // Redaction comes before the prefix tests, so both returns taken from the body carry redacted
  // text. An empty body becomes an empty line and ends at the fallback.
  const std::string line = redact_text(first_line(body).value_or(std::string_view()));
  if (line.starts_with("error: ")) return line.substr(7);
  // Reached only when no space follows the colon: "error:x" comes back whole, while "error: x"
  // gave "x" above.
  if (line.starts_with("error:")) return line;
  return std::string(fallback);
}

}  // namespace qm::skills
