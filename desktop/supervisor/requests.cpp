// The tray commands' requests to the supervisor worker.
#include "desktop/supervisor/requests.hpp"

#include <future>

namespace qm::tray::supervisor {

namespace {

constexpr const char* kUnavailable = "skills supervisor is unavailable";
constexpr const char* kDropped = "the supervisor dropped the request";

bool worker_gone(SupervisorCore& core) {
  std::lock_guard lock(core.stopped_mutex);
  return core.stopped;
}

// Waits for the answer; a worker that stopped before answering, or whose
// reply end went away unanswered, gives the dropped-request error.
template <class T>
std::expected<T, std::string> await(SupervisorCore& core, std::future<T>& answer) {
  while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    if (worker_gone(core) && answer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      return std::unexpected(kDropped);
    }
  }
  try {
    if constexpr (std::is_void_v<T>) {
      answer.get();
      return {};
    } else {
      return answer.get();
    }
  } catch (const std::future_error&) {
    return std::unexpected(kDropped);
  }
}

template <class T, class Make>
std::expected<T, std::string> ask(SupervisorCore& core, Make make) {
  if (core.stop_requested.load() || worker_gone(core) || !core.commands) return std::unexpected(kUnavailable);
  auto reply = std::make_shared<std::promise<T>>();
  std::future<T> answer = reply->get_future();
  core.commands->send(make(std::move(reply)));
  return await(core, answer);
}

std::expected<CliJobOutput, std::string> ask_output(SupervisorCore& core,
                                                    const std::function<SupervisorCommand(JobCallback)>& make) {
  return ask<CliJobOutput>(core, [&](Reply<CliJobOutput> reply) {
    return make([reply](CliJobOutput out) { reply->set_value(std::move(out)); });
  });
}

}  // namespace

std::expected<CliJobOutput, std::string> request_renderer_read(SupervisorCore& core, RendererReadKind kind,
                                                               bool attended) {
  return ask_output(core, [&](JobCallback done) { return CmdRendererRead{kind, attended, std::move(done)}; });
}

std::expected<CliJobOutput, std::string> request_job(SupervisorCore& core, CliJob job) {
  return ask_output(core, [&](JobCallback done) { return CmdRunJob{std::move(job), std::move(done)}; });
}

std::expected<ClaimReply, std::string> request_claim(SupervisorCore& core) {
  const std::uint64_t generation = core.claim_generation.load();
  core.paused = true;
  core.cancel_requested->store(true);
  return ask<ClaimReply>(core, [&](Reply<ClaimReply> reply) { return CmdClaimTray{generation, std::move(reply)}; });
}

std::expected<bool, std::string> request_release(SupervisorCore& core, std::optional<std::uint64_t> claim_id) {
  core.cancel_requested->store(true);
  return ask<bool>(core, [&](Reply<bool> reply) { return CmdReleaseTray{claim_id, std::move(reply)}; });
}

std::expected<void, std::string> request_skills_check(SupervisorCore& core, bool attended) {
  return ask<void>(core, [&](Reply<void> reply) { return CmdCheckSkills{attended, std::move(reply)}; });
}

std::expected<void, std::string> request_attention_check(SupervisorCore& core, bool attended) {
  return ask<void>(core, [&](Reply<void> reply) { return CmdCheckAttention{attended, std::move(reply)}; });
}

std::expected<std::uint8_t, std::string> request_notification(SupervisorCore& core,
                                                              DesktopNotificationRequest request) {
  auto shared = std::make_shared<const DesktopNotificationRequest>(std::move(request));
  return ask<std::uint8_t>(core, [&](Reply<std::uint8_t> reply) {
    return CmdDeliverNotification{shared, std::move(reply)};
  });
}

std::expected<std::uint8_t, std::string> request_test_notification(SupervisorCore& core) {
  return ask<std::uint8_t>(core, [](Reply<std::uint8_t> reply) { return CmdSendTestNotification{std::move(reply)}; });
}

std::expected<bool, std::string> request_attention_notifications(SupervisorCore& core, bool enabled) {
  return ask<bool>(core, [&](Reply<bool> reply) { return CmdSetAttentionNotifications{enabled, std::move(reply)}; });
}

std::expected<bool, std::string> request_notification_preferences(SupervisorCore& core,
                                                                  attention::NotificationPreferences preferences) {
  return ask<bool>(core, [&](Reply<bool> reply) {
    return CmdSetNotificationPreferences{std::move(preferences), std::move(reply)};
  });
}

std::expected<bool, std::string> request_clear_notification_history(SupervisorCore& core) {
  return ask<bool>(core, [](Reply<bool> reply) { return CmdClearNotificationHistory{std::move(reply)}; });
}

void request_onboarding_wake(SupervisorCore& core) {
  if (core.stop_requested.load() || !core.commands) return;
  core.commands->send(CmdStartOnboardingWake{});
}

}  // namespace qm::tray::supervisor
