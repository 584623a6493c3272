// Which coding tools the user chose to connect: the record `client-choice.json`
// of the state directory, written by the commands where the user names the
// tools (sign-in with tools, setup, the skills commands given a tool list),
// and the one decision every writer of a tool's files asks.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/clients/client_files.hpp"

namespace qm {

// `client-choice.json` in the state directory ("." when none resolves).
[[nodiscard]] std::string client_choice_path();

// The recorded choice in canonical order; none when no choice was ever
// recorded. A record that cannot be read as one counts as a choice of no
// tool, so that a damaged file never lets a command write into a tool.
[[nodiscard]] std::optional<std::vector<std::string>> read_client_choice();

// Records `clients` (canonical order, unknown keys dropped) as the choice,
// atomically.
[[nodiscard]] IoResult<void> record_client_choice(std::span<const std::string> clients);

// Adds `clients` to the choice: to the recorded one, or, before any record,
// to the tools `chosen_clients` finds now.
[[nodiscard]] IoResult<void> add_to_client_choice(std::span<const std::string> clients);

// The decision, loaded once for a command: a tool is chosen when the record
// names it. Without a record (an installation from before it) a tool counts
// as chosen when the manifest's `clients` names it or its files carry the
// product's traces: the MCP entry, the managed guidance block, or a file in
// its product skill folder (an empty folder is no trace).
class ClientChoice {
 public:
  [[nodiscard]] static ClientChoice load();

  // Whether the user chose `client`; its files are read only without a record.
  [[nodiscard]] bool chosen(const ClientFiles& client) const;

  // Whether a choice was recorded.
  [[nodiscard]] bool recorded() const { return m_recorded.has_value(); }

 private:
  std::optional<std::vector<std::string>> m_recorded;
  std::vector<std::string> m_manifest_named;
};

// The chosen tools in canonical order: the keys whose files a command that
// keeps the tools current (hook repair, workspace selection, environment
// switch, skills refresh) may write. Empty means no tool is touched.
[[nodiscard]] std::vector<std::string> chosen_clients();

}  // namespace qm
