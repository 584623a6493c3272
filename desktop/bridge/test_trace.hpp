// A test hook: with QM_TRAY_TEST_TRACE set to "1" the tray prints one line on
// standard error per native call of the page ("[quillmesh-tray] test_trace
// call=<command>", with the read's kind or the write's op) and each new screen
// the page shows ("test_trace surface=<name>"), which a probe script run twice
// a second reports through the page's own bridge; the page script in the
// file QM_TRAY_TEST_DRIVER, when named, runs after each probe. Does nothing
// unless set.
#pragma once

#include "desktop/shell/application.hpp"
#include "desktop/shell/invocation.hpp"

namespace qm::tray::bridge {

// Whether the hook is on for this process.
[[nodiscard]] bool test_trace_enabled();

// Prints the call line of `invocation`, starts the screen probe on the first
// call, and answers the probe's own report; true when it answered the call.
bool trace_invocation(shell::Application& app, shell::Invocation& invocation);

}  // namespace qm::tray::bridge
