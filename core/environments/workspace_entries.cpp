// Workspace entries of a service reply.
#include "core/environments/workspace_entries.hpp"

#include <algorithm>
#include <string_view>

#include "core/base/fs/paths.hpp"

namespace qm {

namespace {

bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The limit counts bytes: 128 pass and 129 do not. Letters outside ASCII are refused.
bool follows_workspace_rule(std::string_view s) {
  return !s.empty() && s.size() <= 128 &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Control characters (C0, DEL and C1) become spaces; then white space is trimmed.
std::string clean_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back(' ');
    } else if (c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(name[i + 1]) <= 0x9F) {
      out.push_back(' ');  // U+0080 to U+009F
      // U+0080 to U+009F take two bytes in UTF-8; copying the second one alone would leave invalid
      // text.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return std::string(trim_unicode_whitespace(out));
}

}  // namespace

// Each call returns the next valid entry, so the caller repeats it with the same cursor until it
// gives nothing.
std::optional<WorkspaceEntry> collect_workspace_entries(std::span<const json::Value> values, std::size_t& cursor) {
  while (cursor < values.size()) {
    // The cursor moves on before any check, so a skipped entry is not visited again and the loop
    // ends.
    const json::Value& v = values[cursor++];
    const json::Value* id = v.find("id");
    const json::Value* slug = v.find("slug");
    const json::Value* name = v.find("name");
    if (!id || !slug || !name || !id->is_string() || !slug->is_string() || !name->is_string()) continue;
    if (!follows_workspace_rule(id->as_string()) || !follows_workspace_rule(slug->as_string())) continue;
    return WorkspaceEntry{std::string(id->as_string()), std::string(slug->as_string()),
                          clean_name(std::string(name->as_string()))};
  }
  return std::nullopt;
}

}  // namespace qm
