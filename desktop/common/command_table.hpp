// The tray's native commands: the 52 names the page may invoke, the arguments
// of each with their JSON types, and where each body runs (on the main thread
// inside the handler, or as a detached task).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace qm::tray {

// `value`: any JSON value but null, which the body decodes itself.
enum class ArgType : std::uint8_t { text, boolean, unsigned64, unsigned32, object, value };
enum class Runs : std::uint8_t { main, task };

struct CommandArg {
  std::string_view key;
  ArgType type;
  bool optional = false;
};

struct CommandRow {
  std::string_view name;
  std::vector<CommandArg> args;
  Runs runs;
};

// The 52 rows, in the table's order.
[[nodiscard]] std::span<const CommandRow> tray_command_table();
// The row named exactly `name` (byte for byte), or null.
[[nodiscard]] const CommandRow* find_tray_command(std::string_view name);

}  // namespace qm::tray
