/*
 * Passes the tray between the supervisor worker and the page with claim and release commands on
 * the worker's queue, next to flags in the shared core. A claim raises the pause and cancel flags
 * before it is queued and lowers them if it is refused; a page's release must name the current
 * claim. The number renderer_ready returns is therefore the one renderer_closed has to bring back.
 * Between the two, a granted claim may also complete the restart hand-shake on disk and close a
 * hidden window, neither of which alters the answer.
 */
#include "desktop/bridge/renderer_lease.hpp"

#include <cerrno>
#include <cstdio>
#include <exception>

#include "core/base/fs/atomic_file.hpp"
#include "core/state/state_dir.hpp"
#include "desktop/bridge/main_webview.hpp"
#include "desktop/bridge/worker_wait.hpp"
#include "desktop/common/handshake.hpp"
#include "desktop/common/identity.hpp"

namespace qm::tray::bridge {

namespace {

constexpr const char* kClaimFailed = "native tray claim failed";
constexpr const char* kReleaseFailed = "native tray release failed";

}  // namespace

std::shared_ptr<supervisor::SupervisorCore> find_supervisor_core(shell::Application& app) {
  return app.state().get<supervisor::SupervisorCore>();
}

// No lease number is compared: this tells that the tray is claimed, not by which page.
bool renderer_holds_lease(const supervisor::SupervisorCore& core) {
  return core.renderer_claimed.load() && !core.stop_requested.load();
}

std::expected<std::uint64_t, std::string> claim_tray_for_renderer(supervisor::SupervisorCore& core) {
  if (core.stop_requested.load()) return std::unexpected(std::string(kClaimFailed));
  // Read before any flag changes, so the command carries the generation that was current when this
  // claim began.
  const std::uint64_t generation = core.claim_generation.load();
  // Both flags go up before the command is queued, so a worker still busy with earlier work can
  // see them before it reaches the claim.
  core.paused = true;
  core.cancel_requested->store(true);
  // Takes back both flags, and is used only where no claim was granted: the worker had already
  // ended, or it answered with a refusal.
  const auto give_up = [&core] {
    core.paused = false;
    core.cancel_requested->store(false);
    return std::unexpected(std::string(kClaimFailed));
  };
  if (worker_ended(core)) return give_up();
  auto reply = std::make_shared<std::promise<supervisor::ClaimReply>>();
  auto answer = reply->get_future();
  // The reply moves into the command and no owner stays here, so a command that is dropped breaks
  // the promise and does not leave it pending.
  core.commands->send(supervisor::CmdClaimTray{generation, std::move(reply)});
  const auto claimed = wait_for_worker(core, answer);
  if (!claimed) {
    // The worker may have granted the claim before the answer was lost.
    release_tray_unconditionally(core);
    return std::unexpected(std::string(kClaimFailed));
  }
  if (!claimed->claimed) return give_up();
  return claimed->claim_id;
}

std::expected<void, std::string> release_tray_for_renderer(supervisor::SupervisorCore& core, std::uint64_t lease) {
  // A stale lease is refused before anything is touched: with claim 8 current, a late release of 7
  // fails here and raises no cancel flag.
  if (core.stop_requested.load() || lease != core.claim_id.load()) return std::unexpected(std::string(kReleaseFailed));
  core.cancel_requested->store(true);
  if (worker_ended(core)) return std::unexpected(std::string(kReleaseFailed));
  auto reply = std::make_shared<std::promise<bool>>();
  auto answer = reply->get_future();
  core.commands->send(supervisor::CmdReleaseTray{lease, std::move(reply)});
  const auto released = wait_for_worker(core, answer);
  // Two failures share one text: no answer came, or the worker answered that it did not release.
  if (!released || !*released) return std::unexpected(std::string(kReleaseFailed));
  return {};
}

void release_tray_unconditionally(supervisor::SupervisorCore& core) {
  if (core.stop_requested.load()) return;
  core.cancel_requested->store(true);
  // The empty lease names no particular holder. The promise is there because the command needs
  // one; its future is never taken, so the result goes unread.
  core.commands->send(supervisor::CmdReleaseTray{std::nullopt, std::make_shared<std::promise<bool>>()});
}

bool complete_renderer_handshake(const std::optional<std::string>& state_dir, const std::string& version,
                                 const std::string& build_sha) {
  if (!state_dir) return false;
  const std::string dir = *state_dir + "/application-updates";
  // None unless the pending record matches both version and build, in which case nothing is
  // written.
  const auto request_id = matching_pending_handshake(dir + "/pending-handshake.json", version, build_sha);
  if (!request_id) return false;
  json::Object completed;
  completed.push_back("build_sha", json::Value(build_sha));
  completed.push_back("renderer_ready", json::Value(true));
  // The pending record's own id is repeated, so the completed record can be paired with the
  // request it answers.
  completed.push_back("request_id", *request_id);
  completed.push_back("schema", json::Value(1));
  completed.push_back("version", json::Value(version));
  AtomicWriteOptions options;
  // Read and write for the file's owner only.
  options.mode = 0600;
  if (!write_file_atomic(dir + "/completed-handshake.json", json::write_compact(json::Value(std::move(completed))),
                         options)) {
    return false;
  }
  // A missing file, or one that cannot be removed, changes nothing.
  (void)std::remove((dir + "/last-apply.json").c_str());
  return true;
}

void close_hidden_main_window(shell::Application& app) {
  auto window = main_webview(app);
  // `usable` is tested before `is_visible`, so a window that is no longer usable is not asked for
  // its visibility.
  if (window && window->usable() && !window->is_visible()) window->destroy();
}

std::expected<json::Value, std::string> renderer_ready(shell::Application& app) {
  auto core = find_supervisor_core(app);
  if (!core) return std::unexpected(std::string("skills supervisor is unavailable"));
  // Starts as an error, so there is no moment at which the variable holds a made-up lease number.
  std::expected<std::uint64_t, std::string> lease = std::unexpected(std::string("native tray claim task failed"));
  try {
    lease = claim_tray_for_renderer(*core);
  } catch (const std::exception&) {
    return std::unexpected(std::string("native tray claim task failed"));
  }
  if (!lease) return std::unexpected(lease.error());
  try {
    if (complete_renderer_handshake(resolve_state_dir(), app_version(), app_build_sha())) {
      // The window may be touched on the main thread only, so closing it is posted there and the
      // answer does not wait for it.
      app.post_to_main([&app] { close_hidden_main_window(app); });
    }
  } catch (const std::exception&) {
    // The hand-shake never changes the answer.
  }
  return json::Value(*lease);
}

std::expected<json::Value, std::string> renderer_closed(shell::Application& app, std::uint64_t lease) {
  auto core = find_supervisor_core(app);
  if (!core) return std::unexpected(std::string("skills supervisor is unavailable"));
  try {
    if (auto released = release_tray_for_renderer(*core, lease); !released) return std::unexpected(released.error());
  } catch (const std::exception&) {
    return std::unexpected(std::string("native tray release task failed"));
  }
  // Holds a default-built JSON value, the null that tells the page the release succeeded.
  return std::expected<json::Value, std::string>(std::in_place);
}

}  // namespace qm::tray::bridge
