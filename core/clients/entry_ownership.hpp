// Whose an MCP entry of a coding tool's configuration is. Quillmesh's is what
// Quillmesh can show it wrote: the managed block of a TOML file, an entry
// whose credential Quillmesh issued and recorded (a bearer in the record of
// those it issued or in a session's grants, or the reference to the key it
// keeps in Hermes's `.env`), and an entry on
// the origin of one of the user's Quillmesh environments without any
// credential when Quillmesh's records name its tool. Every other entry is the
// user's own, whatever address it points at: no command writes into it,
// removes it, or reads it as a sign of the user's choice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.hpp"
#include "core/clients/client_kind.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_plan.hpp"
#include "core/clients/edit/yaml_block.hpp"

namespace qm {

// The HTTP origins of the user's Quillmesh environments: the built-in
// production and staging URLs, the URLs of the connection manifest, of every
// profile's manifest, of the registry's environments and of the `env attach`
// records.
[[nodiscard]] std::vector<HttpOrigin> quillmesh_origins();

// Whether `url` has one of `origins`.
[[nodiscard]] bool on_origin(std::string_view url, std::span<const HttpOrigin> origins);

enum class EntryOwner : std::uint8_t { none, quillmesh, user };

// What an entry carries to sign in with.
enum class EntryCredential : std::uint8_t {
  none,       // no credential header and no token variable
  quillmesh,  // only bearers Quillmesh issued and recorded, or its `.env` reference
  foreign,    // a credential Quillmesh did not issue
};

// What a file shows of the product's `quill-mesh` entry.
struct ProductEntryEvidence {
  std::string url;
  EntryCredential credential = EntryCredential::none;
  // TOML: the entry is defined inside the managed block only.
  bool in_managed_block = false;
  // TOML, outside the block: the entry is a `[mcp_servers.quill-mesh]`
  // table, which the format-keeping editors can change; an entry spelled
  // with dotted keys or as an inline table is not.
  bool editable_table = true;
};

// Whose the product's entry with `evidence` is. The managed block is
// Quillmesh's; outside it an entry the editors cannot change is the user's;
// a credential decides where there is one; an entry without any is
// Quillmesh's only on one of its origins (`on_quillmesh_origin`) when its
// tool is `named` by Quillmesh's records.
[[nodiscard]] EntryOwner judge_product_entry(const ProductEntryEvidence& evidence, bool on_quillmesh_origin,
                                             bool named);

// The credential of `entry`: a JSON entry object, a TOML table read as one,
// or a YAML entry as `yaml_entry_value` gives it. Its headers (the `headers`
// member; for TOML the kind's header table): an `Authorization` that is a
// bearer the record of issued bearers or a session's grants names (one a
// later grant replaced, or of a session signed out since, included), or its
// `.env` reference, is Quillmesh's; any other credential header (names
// compare without case), or a value that reads as a secret, is the user's.
// A token variable of Codex's (`bearer_token_env_var`, `bearer_token`, or a
// credential header among `env_http_headers`) is the user's.
[[nodiscard]] EntryCredential entry_credential(ClientKind kind, const json::Value& entry);

// The YAML server entry `server` of `text` as an object: its `url` and its
// `headers` (each as its scalar's text, or null when it has none), the
// members `entry_credential` reads.
[[nodiscard]] json::Value yaml_entry_value(std::string_view text, const YamlBlockEntry& server);

// Whether Quillmesh's records name the tool of `kind`: the tools a command
// is choosing now (`ToolsChosenByCommand`), the recorded choice of tools,
// or, where no choice was ever recorded, the connection manifest's tools. A
// choice record that cannot be read names none.
[[nodiscard]] bool records_name_tool(ClientKind kind);

// While it lives, the tools `tools` count as named by Quillmesh's records:
// a command that chooses them (setup, a sign-in with a tool list) records
// them as the choice in the same transaction that writes their entries.
class ToolsChosenByCommand {
 public:
  explicit ToolsChosenByCommand(std::span<const std::string> tools);
  ~ToolsChosenByCommand();
  ToolsChosenByCommand(const ToolsChosenByCommand&) = delete;
  ToolsChosenByCommand& operator=(const ToolsChosenByCommand&) = delete;

 private:
  std::vector<std::string> m_previous;
};

// Whether the entry `name` of a file of `kind`, found on the origin of the
// server a command connects to, is the user's own. `entry` is its view as
// `entry_credential` reads it; `in_managed_block` tells that a TOML table
// stands inside the managed block. The product's entry is judged by
// `judge_product_entry`; an entry of another name (one `env attach` wrote)
// is the user's when it carries a credential of the user's.
[[nodiscard]] bool connected_entry_is_users(ClientKind kind, std::string_view name, const json::Value& entry,
                                            bool in_managed_block);

// The answer of `product_entry_ownership`.
struct ProductEntryOwnership {
  EntryOwner owner = EntryOwner::none;
  std::string url;             // the entry's URL; empty when it has none
  bool outside_block = false;  // TOML: the table stands outside the managed block
};

// Whose the `quill-mesh` entry of the configuration `path` (a tool of
// `kind`) is. A TOML file is read from `text` when given, else from disk;
// the JSON and YAML entries from disk. A file that is missing, unreadable or
// does not parse holds no entry here. The origin of `also_ours` (the server
// a command connects to) counts as Quillmesh's too.
[[nodiscard]] ProductEntryOwnership product_entry_ownership(ClientKind kind, const std::string& path,
                                                            std::span<const HttpOrigin> origins,
                                                            const std::optional<std::string>& text = std::nullopt,
                                                            std::string_view also_ours = {});

// As `product_entry_ownership` for `text`, the content of the JSON
// configuration `path` of a tool of `kind`; `text_checked` tells that the
// strict reader is known to accept it (it is not checked again).
[[nodiscard]] ProductEntryOwnership json_product_entry_ownership(ClientKind kind, const std::string& path,
                                                                 std::string_view text, bool text_checked,
                                                                 std::span<const HttpOrigin> origins,
                                                                 std::string_view also_ours = {});

// The URL of the user's own `quill-mesh` entry of `path` as `plan` has the
// file (disk when it plans nothing there); none when the entry is absent or
// Quillmesh's.
[[nodiscard]] std::optional<std::string> users_own_product_entry(const ConfigPlan& plan, ClientKind kind,
                                                                 const std::string& path,
                                                                 std::string_view also_ours = {});

// What every command says of a tool whose `quill-mesh` entry is the user's
// own at `url`: that it keeps it, and, for an entry on another server, how
// to let Quillmesh connect the tool (`choice`: the tools to set up then).
[[nodiscard]] std::string kept_by_user_text(std::string_view client, std::string_view url, std::string_view config_path,
                                            bool on_quillmesh_origin, std::string_view choice);

// Whether `header_value` (an `Authorization` value) carries a bearer that
// Quillmesh issued and recorded for a coding tool, or the reference to the
// bearer Quillmesh keeps in Hermes's `.env`.
[[nodiscard]] bool is_recorded_bearer(std::string_view header_value);

// Whether `value` is a workspace that Quillmesh selected for one of the
// user's environments.
[[nodiscard]] bool is_recorded_workspace(std::string_view value);

}  // namespace qm
