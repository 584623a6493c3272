// What the display suites need, and the failure they report without it: they
// run under desktop/tests/with_display.sh, which gives each a display and a
// session bus, and a run without them proves nothing, so it fails.
#pragma once

namespace qm::tray::testing {

inline constexpr const char* kNoSessionBus =
    "no session bus: run this suite under dbus-run-session, as desktop/tests/with_display.sh does";
inline constexpr const char* kNoDisplay =
    "no display: run this suite on an X display, as desktop/tests/with_display.sh does";

}  // namespace qm::tray::testing
