// The pieces of `env attach`: the readers of an attached entry's URL in each
// coding tool's configuration, the client-list check, the one-entry upsert
// and the attachment record `attachments/<server-name>.json`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/client_files.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// The client list used when neither the option nor the connection manifest names one.
inline constexpr std::string_view kDefaultAttachClients = "claude,codex,grok,opencode,hermes,openclaw";

// The `url` of `[mcp_servers.<name>]` in the TOML file at `path`, found by a
// line scan without TOML escapes; empty when the file or the value is missing.
[[nodiscard]] std::string read_toml_mcp_server_url(const std::string& path, std::string_view name);

// The URL of the entry `name` in `client`'s configuration as attach sees it;
// empty for an unreadable or unparsable file, a missing entry or a value
// that is not a string.
[[nodiscard]] std::string attached_entry_url(const ClientFiles& client, std::string_view name);

// True when every comma-separated piece of `text` (untrimmed) is empty, a
// client key, `both` or `all`.
[[nodiscard]] bool is_client_list_text(std::string_view text);

// Plans the entry `name` of `path` pointing at `url` and commits it at once.
[[nodiscard]] ClientConfigResult<void> upsert_mcp_entry(const std::string& path, ClientKind kind, std::string_view name,
                                                        std::string_view url);

// The one-line record `{ "name": ..., "profile": ..., "url": ..., "clients": ... }`
// and a line feed; every value is escaped by the JSON writer.
[[nodiscard]] std::string attachment_record_text(std::string_view name, std::string_view profile, std::string_view url,
                                                 std::string_view clients);

// Writes the attachment record of `name` in the state directory through
// `<name>.json.qm.tmp.<pid>` and a rename; succeeds without writing in a dry
// run. False for an invalid name or a failed write.
[[nodiscard]] bool write_attachment_record(std::string_view name, std::string_view profile, std::string_view url,
                                           std::string_view clients);

// What the attachment record of `name` says: the URL its entries point at and
// the tools they were written to (canonical keys).
struct AttachmentRecord {
  std::string url;
  std::vector<std::string> clients;
};

// The attachment record of `name` in the state directory; absent when there
// is none or it cannot be read.
[[nodiscard]] std::optional<AttachmentRecord> read_attachment_record(std::string_view name);

// The server names of every attachment record in the state directory.
[[nodiscard]] std::vector<std::string> attachment_names();

}  // namespace qm
