// How the tray's commands reach the supervisor worker: each request becomes
// one worker command and waits for its answer. A supervisor that is not
// there, is stopping, or drops the answer gives an error text instead.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "desktop/supervisor/ticks.hpp"
#include "desktop/supervisor/worker.hpp"

namespace qm::tray::supervisor {

// A renderer read; the worker answers `Canceled` without a lease.
[[nodiscard]] std::expected<CliJobOutput, std::string> request_renderer_read(SupervisorCore& core,
                                                                             RendererReadKind kind, bool attended);
// A job of the catalogue; the worker answers `Canceled` without a lease.
[[nodiscard]] std::expected<CliJobOutput, std::string> request_job(SupervisorCore& core, CliJob job);
// Claims the renderer lease: pauses and cancels the work in flight first.
[[nodiscard]] std::expected<ClaimReply, std::string> request_claim(SupervisorCore& core);
// Gives the lease back (any lease without an id).
[[nodiscard]] std::expected<bool, std::string> request_release(SupervisorCore& core,
                                                               std::optional<std::uint64_t> claim_id);
[[nodiscard]] std::expected<void, std::string> request_skills_check(SupervisorCore& core, bool attended);
[[nodiscard]] std::expected<void, std::string> request_attention_check(SupervisorCore& core, bool attended);
// The delivery state the notification ended in.
[[nodiscard]] std::expected<std::uint8_t, std::string> request_notification(SupervisorCore& core,
                                                                            DesktopNotificationRequest request);
[[nodiscard]] std::expected<std::uint8_t, std::string> request_test_notification(SupervisorCore& core);
[[nodiscard]] std::expected<bool, std::string> request_attention_notifications(SupervisorCore& core, bool enabled);
[[nodiscard]] std::expected<bool, std::string> request_notification_preferences(
    SupervisorCore& core, attention::NotificationPreferences preferences);
[[nodiscard]] std::expected<bool, std::string> request_clear_notification_history(SupervisorCore& core);
void request_onboarding_wake(SupervisorCore& core);

}  // namespace qm::tray::supervisor
