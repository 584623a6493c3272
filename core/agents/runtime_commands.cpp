// Texts of the agent runtime commands.
#include "core/agents/runtime_commands.hpp"

#include "core/base/fs/paths.hpp"

namespace qm {

std::string runtime_enable_command_hint(std::string_view runtime_label, std::string_view directory) {
  std::string out = "quillmesh agent runtime enable ";
  out += runtime_label;
  out += " --working-directory '";
  for (const char c : lossy_utf8(directory)) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace qm
