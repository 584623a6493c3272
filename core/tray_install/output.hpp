// The line printer of the tray install and repair commands.
#pragma once

#include <string_view>

namespace qm {

// Receives each printed line (without its line feed) for the output capture
// of the calling thread.
using TrayOutCaptureFn = void (*)(std::string_view line);

// Sets the function that `tray_out_line` passes its lines to; the command-line
// program points it at its per-thread output capture. Null turns it off.
void set_tray_out_capture(TrayOutCaptureFn capture);

// Passes `line` to the output capture and prints it with a line feed to
// standard output in one write; write errors are ignored.
void tray_out_line(std::string_view line);

// Passes `line` to the output capture and prints "error: ", it and a line
// feed to standard error in one write; write errors are ignored.
void tray_error_out_line(std::string_view line);

}  // namespace qm
