// Which coding tools the user chose to connect: the record `client-choice.json`
// of the state directory, written only by the commands that state the choice
// (setup with a tool list, sign-in with a tool list, uninstall), and the one
// decision every writer of a tool's files asks.
#pragma once

#include <cstdint>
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

// How the record stands.
enum class ClientChoiceState : std::uint8_t {
  absent,   // no choice was ever recorded
  valid,    // a record of this schema naming known tools only
  damaged,  // cut, empty, not an object, an unknown schema or an unknown tool
};

struct ClientChoiceRecord {
  ClientChoiceState state = ClientChoiceState::absent;
  std::vector<std::string> clients;  // canonical order; empty unless valid
};

// Reads the record. Finding it damaged is remembered for the process (see
// `client_choice_damage_notice`).
[[nodiscard]] ClientChoiceRecord read_client_choice_record();

// The recorded choice in canonical order; none when no choice was ever
// recorded. A record that cannot be read as one counts as a choice of no
// tool, so that a damaged file never lets a command write into a tool.
[[nodiscard]] std::optional<std::vector<std::string>> read_client_choice();

// The line that names a damaged record and the way out, when some read in
// this process found it damaged and it is damaged still; the entry point
// prints it once.
[[nodiscard]] std::optional<std::string> client_choice_damage_notice();

// The text of that line for the record at `path`: the record named, with
// the repair of `client_choice_repair_text`.
[[nodiscard]] std::string damaged_client_choice_text(std::string_view path);

// Why the record cannot be opened at all ("it is a folder", "permission
// denied"), when that is what keeps it from being read; none for a record
// that is absent, readable, or only damaged inside.
[[nodiscard]] std::optional<std::string> client_choice_unreadable_reason();

// What repairs a record that cannot be read: "run 'quillmesh setup apply
// --clients <list>' to record your tools again", with "remove it, then"
// first when the record cannot even be opened (setup cannot write over it).
[[nodiscard]] std::string client_choice_repair_text();

// Records `clients` (canonical order, unknown keys dropped) as the choice,
// atomically.
[[nodiscard]] IoResult<void> record_client_choice(std::span<const std::string> clients);

// Adds `tools` to the record's "entries_written": the tools whose files a
// recovery kept as another program changed them while they still hold the
// `quill-mesh` entry an interrupted command wrote. Their entries count as
// Quillmesh's until the next command that states the choice (setup, a
// sign-in with tools) writes the record anew and settles them. Nothing is
// written while no valid record exists: the sign-in that sets such a state
// right chooses those tools itself.
[[nodiscard]] IoResult<void> note_entries_written(std::span<const std::string> tools);

// Before a command that never changes the choice writes product files (a
// skill, a guidance block) into tools: when no record exists yet, records the
// choice the traces show now, so that the files it writes never make a tool
// chosen. A valid or damaged record is left as it is.
[[nodiscard]] IoResult<void> pin_client_choice();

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

// The URL of the user's own `quill-mesh` entry that the tool of `client`
// keeps (empty when the entry has none); none when the tool holds no such
// entry or holds Quillmesh's. While it keeps it, the tool gets nothing of the
// connection from any command: no entry, guidance block, skill, picker,
// hook, mode change or credential. `server_url` is the server the command
// connects to.
[[nodiscard]] std::optional<std::string> kept_by_user(const ClientFiles& client, std::string_view server_url);

// The tools of `selected` (client keys) that Quillmesh connects to
// `server_url`: those not kept by the user, in the same order.
[[nodiscard]] std::vector<std::string> tools_to_connect(std::span<const std::string> selected,
                                                        std::string_view server_url);

}  // namespace qm
