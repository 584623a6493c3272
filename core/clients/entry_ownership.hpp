// Whose the `quill-mesh` entry of a coding tool's configuration is. What
// Quillmesh wrote is Quillmesh's: the managed block of a TOML file, and in
// every format an entry on the origin of one of the user's Quillmesh
// environments. Any other entry of that name is the user's own: no command
// writes into it, removes it, or reads it as a sign of the user's choice.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/client_kind.hpp"
#include "core/clients/connected_entries.hpp"
#include "core/clients/edit/config_plan.hpp"

namespace qm {

// The HTTP origins of the user's Quillmesh environments: the built-in
// production and staging URLs, the URLs of the connection manifest, of every
// profile's manifest, of the registry's environments and of the `env attach`
// records.
[[nodiscard]] std::vector<HttpOrigin> quillmesh_origins();

// Whether `url` has one of `origins`.
[[nodiscard]] bool on_origin(std::string_view url, std::span<const HttpOrigin> origins);

enum class EntryOwner : std::uint8_t { none, quillmesh, user };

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
