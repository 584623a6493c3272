// The built-in help text of the command-line program.
#pragma once

#include <string_view>

namespace qm::cli {

// The main help, the line "@@ TOPICS", then the usage entries of every topic:
// "  quillmesh <synopsis>" followed by description lines indented four spaces.
extern const std::string_view kHelpText;

}  // namespace qm::cli
