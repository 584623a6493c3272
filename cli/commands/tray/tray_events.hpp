// `tray events watch [--once] [--json]`: the wake-signal stream that the
// desktop application runs as a long-lived child.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command_table.hpp"
#include "cli/output.hpp"

namespace qm::cli {

// The wake-signal socket URL of the manifest URL `url`: ws for http, wss for
// https, the host, the port only when it is not the scheme's default, and the
// socket path; nothing for another scheme, an unparsable URL or no host.
[[nodiscard]] std::optional<std::string> wake_socket_url_for(std::string_view url);

// The body of `tray events ...` with the words after `events`; prints the
// stream as it goes and returns the exit status with the error texts.
[[nodiscard]] CommandOutput cmd_tray_events(const std::vector<std::string_view>& words, bool refresh_forbidden);

// The `tray events watch` row.
[[nodiscard]] std::optional<CommandOutput> handle_tray_events_watch(const CommandCall& call);

}  // namespace qm::cli
