// The line printer of the tray install and repair commands.
#pragma once

#include <string_view>

namespace qm {

// Prints `line` with a line feed to standard output in one write; write
// errors are ignored.
void tray_out_line(std::string_view line);

// Prints "error: ", `line` and a line feed to standard error in one write;
// write errors are ignored.
void tray_error_out_line(std::string_view line);

}  // namespace qm
