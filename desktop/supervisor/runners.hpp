// The worker's recurring command-line work as small runner calls: each turns
// one typed request into one `quillmesh` child with a fixed argument list and
// environment policy, and returns a `CliJobOutput`. Argument values are
// separate words, never a shell line.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/supervisor/process.hpp"

namespace qm::tray::supervisor {

// The reads the window asks for.
enum class RendererReadKind : std::uint8_t {
  Version = 0,
  AutoupdateStatus = 1,
  TrayStatus = 2,
  EnvStatus = 3,
  RoomsStatus = 4,
  RoomsList = 5,
  Inbox = 6,
  DoctorReport = 7,
  RepairDryRun = 8,
  RepairApply = 9,
  WorkspaceList = 10,
  SwitchOutcome = 11,
};

// The deadline of a read: the repair itself changes the installation and
// gets the long deadline of state-changing jobs; every other read the short one.
[[nodiscard]] std::chrono::milliseconds read_deadline(RendererReadKind kind, std::chrono::milliseconds read_timeout,
                                                      std::chrono::milliseconds job_timeout);

// The read's argument words after the program.
[[nodiscard]] std::vector<std::string> read_arguments(RendererReadKind kind);
// The serve channel's command word, for kinds 0 to 6.
[[nodiscard]] std::optional<std::string_view> read_serve_command(RendererReadKind kind);

// How a runner edits the child's environment about the token refresh.
enum class RefreshPolicy {
  keep,        // the tray's own values pass through
  attended,    // both variables removed
  unattended,  // no-refresh set, owner removed
  tray_owned,  // no-refresh set, owner "tray"
};
void apply_refresh_policy(PreparedCommand& command, RefreshPolicy policy);

// Room and event ids: 1 to 128 ASCII letters, digits, ".", "-" or "_".
[[nodiscard]] bool valid_room_token(std::string_view text);
// Device ids: 1 to 128 ASCII letters, digits, ".", "-" or "_", starting with
// a letter or digit, so that the id can never read as an option.
[[nodiscard]] bool valid_device_id(std::string_view text);
// Wake, lease and workspace ids: the 36-byte hyphenated hexadecimal form.
[[nodiscard]] bool valid_wake_id(std::string_view text);

// A base that is not a server origin (`parse_server_origin`) starts no child.
[[nodiscard]] CliJobOutput run_runtime_report_cli(const std::string& api_base, std::chrono::milliseconds timeout,
                                                  const CancelFlag& cancel);
[[nodiscard]] CliJobOutput run_cli_read(RendererReadKind kind, bool attended, std::chrono::milliseconds timeout,
                                        const CancelFlag& cancel);
[[nodiscard]] CliJobOutput run_room_events_cli(const std::string& room_id, const std::string& after_event_id,
                                               std::chrono::milliseconds timeout, const CancelFlag& cancel);
[[nodiscard]] CliJobOutput run_cli_args(std::vector<std::string> args, std::chrono::milliseconds timeout,
                                        const CancelFlag& cancel);

// The onboarding-wake jobs.
[[nodiscard]] CliJobOutput onboarding_setup_status(std::chrono::milliseconds timeout, const CancelFlag& cancel);
[[nodiscard]] CliJobOutput claim_onboarding_wake(const std::string& device_id, std::chrono::milliseconds timeout,
                                                 const CancelFlag& cancel);
[[nodiscard]] CliJobOutput claim_onboarding_wake_for(const std::string& device_id, const std::string& wake_id,
                                                     const std::string& workspace_id, std::chrono::milliseconds timeout,
                                                     const CancelFlag& cancel);
[[nodiscard]] CliJobOutput ack_onboarding_wake(const std::string& wake_id, const std::string& lease_id,
                                               const std::optional<std::string>& workspace_id, const std::string& state,
                                               const std::optional<std::string>& failure,
                                               std::chrono::milliseconds timeout, const CancelFlag& cancel);
[[nodiscard]] CliJobOutput report_onboarding_claim_failure(const std::string& failure,
                                                           std::chrono::milliseconds timeout, const CancelFlag& cancel);
// The document-import wake jobs.
[[nodiscard]] CliJobOutput claim_document_import_wake(const std::string& device_id, const std::string& wake_id,
                                                      const std::string& workspace_id,
                                                      std::chrono::milliseconds timeout, const CancelFlag& cancel);
[[nodiscard]] CliJobOutput ack_document_import_wake(const std::string& wake_id, const std::string& lease_id,
                                                    const std::string& workspace_id, const std::string& state,
                                                    const std::optional<std::string>& failure,
                                                    std::chrono::milliseconds timeout, const CancelFlag& cancel);

// Starts `agent presence publish` with every standard stream on the null
// device and returns at once; a detached thread reaps it.
void publish_room_presence();

}  // namespace qm::tray::supervisor
