// Readers, the client-list check, the upsert and the record of `env attach`.
#include "core/environment_switch/env_attach.hpp"

#include <unistd.h>

#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/directory_listing.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_commit.hpp"
#include "core/clients/mcp_entry.hpp"
#include "core/clients/surfaces/client_file_map.hpp"
#include "core/environments/dry_run.hpp"
#include "core/environments/environment_registry.hpp"
#include "core/state/environment_profiles.hpp"
#include "core/state/state_files.hpp"

namespace qm {
namespace {

// A blank or empty text gives an empty view. The result points into the text it was given, so it
// must not outlive that text.
std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string read_toml_mcp_server_url(const std::string& path, std::string_view name) {
  auto text = read_file(path);
  if (!text) return {};
  // Matched against the whole trimmed line, so a header with a trailing comment or a quoted name
  // does not open the section.
  const std::string header = "[mcp_servers." + std::string(name) + "]";
  bool inside = false;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    // Without a further line feed, end is npos and substr takes all that is left, so a last line
    // that lacks its line feed is still scanned.
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view trimmed = trim_ascii(line);
    if (trimmed == header) {
      inside = true;
      continue;
    }
    // Another table header closes the section, sub-tables included: a url under
    // [mcp_servers.<name>.env] is not taken for the server's own.
    if (trimmed.starts_with("[")) {
      inside = false;
      continue;
    }
    if (!inside) continue;
    // On a blank line find_first_not_of gives npos; the clamp to the line's size keeps substr from
    // throwing and leaves an empty body.
    std::string_view body = line.substr(std::min(line.size(), line.find_first_not_of(" \t")));
    if (!body.starts_with("url")) continue;
    body.remove_prefix(3);
    body.remove_prefix(std::min(body.size(), body.find_first_not_of(" \t")));
    if (!body.starts_with("=")) continue;
    const auto quote = body.find('"');
    if (quote == std::string_view::npos) continue;
    std::string_view value = body.substr(quote + 1);
    value = value.substr(0, value.find('"'));
    return std::string(value);
  }
  return {};
}

std::string attached_entry_url(const ClientFiles& client, std::string_view name) {
  if (client.kind == ClientKind::Codex || client.kind == ClientKind::Grok) {
    return read_toml_mcp_server_url(client.config_path, name);
  }
  auto url = read_mcp_entry_url(client.kind, client.config_path, name);
  // The outer test covers a failed read, the inner one an entry without a URL. Both become empty,
  // so a caller cannot tell them apart.
  if (!url || !*url) return {};
  return **url;
}

bool is_client_list_text(std::string_view text) {
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = text.substr(0, comma);
    // Empty pieces pass, so an empty text and claude,,codex are accepted. Nothing is trimmed, so
    // the second piece of "claude, codex" fails for its leading blank.
    if (!piece.empty() && piece != "claude" && piece != "codex" && piece != "grok" && piece != "opencode" &&
        piece != "hermes" && piece != "openclaw" && piece != "both" && piece != "all") {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    text.remove_prefix(comma + 1);
  }
}

ClientConfigResult<void> upsert_mcp_entry(const std::string& path, ClientKind kind, std::string_view name,
                                          std::string_view url) {
  ConfigPlan plan;
  // A failed plan returns before the commit, so the commit step never sees a half-built plan.
  if (auto planned = plan_mcp_entry_upsert(plan, kind, path, name, url, false); !planned) return planned;
  return commit_planned_file_changes(plan.changes);
}

std::string attachment_record_text(std::string_view name, std::string_view profile, std::string_view url,
                                   std::string_view clients) {
  auto quoted = [](std::string_view value) { return json::write_compact(json::Value(std::string(value))); };
  return "{ \"name\": " + quoted(name) + ", \"profile\": " + quoted(profile) + ", \"url\": " + quoted(url) +
         ", \"clients\": " + quoted(clients) + " }\n";
}

bool write_attachment_record(std::string_view name, std::string_view profile, std::string_view url,
                             std::string_view clients) {
  // The name becomes part of a file name. It is checked before the dry-run test, so a dry run
  // reports an invalid name just as a real run does.
  if (!is_valid_attachment_name(name)) return false;
  if (is_dry_run()) return true;
  const auto path = attachment_record_path(state_dir_or_current(), name);
  if (!path) return false;
  return write_file_atomic(*path, attachment_record_text(name, profile, url, clients)).has_value();
}

std::optional<AttachmentRecord> read_attachment_record(std::string_view name) {
  const auto path = attachment_record_path(state_dir_or_current(), name);
  // A file that does not hold a JSON object ends here, and a clients value that the parser rejects
  // ends below, so a returned record has a parsed tool list.
  if (!path || !read_json_object(*path)) return std::nullopt;
  auto clients = parse_client_list(read_json_string(*path, "clients"));
  if (!clients) return std::nullopt;
  return AttachmentRecord{read_json_string(*path, "url"), std::move(*clients)};
}

std::vector<std::string> attachment_names() {
  std::vector<std::string> out;
  DirectoryListing listing(join_path(state_dir_or_current(), "attachments"));
  if (!listing.is_open()) return out;
  while (auto file = listing.next_name()) {
    // The suffix test also passes over temporary files left by an interrupted write, because their
    // names end in a process id.
    if (!file->ends_with(".json")) continue;
    // The name comes from the record's content, not from its file name. The names keep the order
    // of the directory listing; nothing sorts them here.
    std::string name = read_json_string(join_path(join_path(state_dir_or_current(), "attachments"), *file), "name");
    if (!name.empty()) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace qm
