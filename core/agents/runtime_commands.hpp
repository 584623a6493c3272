// Texts of the `agent runtime` commands that other commands quote to users.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// "quillmesh agent runtime enable <label> --working-directory '<dir>'", the
// directory (invalid UTF-8 replaced) quoted for a POSIX shell.
[[nodiscard]] std::string runtime_enable_command_hint(std::string_view runtime_label, std::string_view directory);

}  // namespace qm
