// Each later area removes its rows from this table when its handlers land.
#include "cli/pending.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace qm::cli {
namespace {

constexpr auto kPendingCommands = std::to_array<std::string_view>({
    // Status, doctor, inbox and room listings.
    "rooms",
    "rooms status",
    "rooms list",
    "rooms events",
    "status",
    "doctor",
    "inbox",
    "skills list",
    "auth reconcile",
    "tray status",
    // Command-line updates.
    "update",
    "update auto",
    "update apply",
    "update status",
    "update package",
    "update restart",
    "update preference",
    "skills sync --auto",
    "__autoupdate-run",
    // Sign-in and credentials.
    "login",
    "logout",
    // Skill registry.
    "skills update",
    "skills install",
    "skills retry",
    "skills uninstall",
    "skills sync",
    // Coding-tool setup.
    "setup apply",
    "setup status",
    "setup plan",
    // Environments and workspaces.
    "workspace use",
    "workspace list",
    "workspace clear",
    "env use",
    "env attach",
    "env list",
    // Installation and uninstall.
    "uninstall",
    "installation",
    // Service client, rooms and wakes.
    "document-import wake ack",
    "document-import wake claim",
    "onboarding wake claim",
    "onboarding wake ack",
    "onboarding wake claim-failure",
    "protocol-diagnostic",
    "rooms watch",
    "agent",
    // Tray installation, document import, telemetry relay.
    "tray",
    "docs",
    "telemetry",
});

}  // namespace

std::span<const std::string_view> pending_commands() { return kPendingCommands; }

bool is_pending_command(std::string_view command_words) {
  return std::find(kPendingCommands.begin(), kPendingCommands.end(), command_words) != kPendingCommands.end();
}

CommandOutput pending_output(std::string_view command_words, bool json) {
  std::string message = "error: `";
  message += command_words;
  message += "` is not available in this build yet";
  if (!json) {
    message += '\n';
    return CommandOutput{.stdout_text = {}, .stderr_text = std::move(message), .exit_code = 1};
  }
  json::Object envelope;
  envelope.push_back("error", message);
  envelope.push_back("code", "not_available");
  envelope.push_back("exit_code", 1);
  return CommandOutput{.stdout_text = to_pretty_json_line(envelope), .stderr_text = {}, .exit_code = 1};
}

CommandOutput pending_output_for(std::string_view command_words, const std::vector<std::string_view>& args) {
  return pending_output(command_words, has_word(args, "--json"));
}

}  // namespace qm::cli
