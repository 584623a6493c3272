// `update restart`: the tray's restart helper after an application update.
// It records a pending hand-shake naming the installed release, waits for
// the old tray to exit, verifies the installation and relaunches it, and waits
// for the relaunched tray to answer with the same release identity. Success
// is reported only for this helper's own request: a settle of its
// request_id, or a last-restart record that says "succeeded" for this
// release, never the mere absence of the pending file.
#include <fmt/format.h>
#include <chrono>
#include <cstdio>
#include <thread>

#include "cli/commands/update/update_app.hpp"
#include "core/self_update/app_update_platform.hpp"
#include "core/self_update/app_update_records.hpp"
#include "core/self_update/owner_resolution.hpp"
#include "core/state/state_files.hpp"
#include "core/tray_install/provenance_access.hpp"

namespace qm::cli {

namespace {

CommandOutput failure(std::string_view message, std::int32_t code = 1) {
  return CommandOutput{.stdout_text = {}, .stderr_text = fmt::format("error: {}\n", message), .exit_code = code};
}

void remove_handshake_files() {
  std::remove(update_state_path(kPendingRestartRecord).c_str());
  std::remove(update_state_path(kCompletedRestartRecord).c_str());
}

CommandOutput fail_restart(const TrayProvenance& tray, std::string_view message) {
  (void)write_restart_result("failed", tray.version, tray.build_sha, message);
  remove_handshake_files();
  return failure(message);
}

// Whether last-restart.json records a success for this release.
bool restart_recorded_for(const TrayProvenance& tray) {
  const auto record = read_json_object(update_state_path(kLastRestartRecord));
  if (!record) return false;
  const auto text = [&](std::string_view key) {
    const json::Value* v = record->find(key);
    return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
  };
  return text("status") == "succeeded" && text("version") == tray.version && text("build_sha") == tray.build_sha;
}

}  // namespace

CommandOutput cmd_update_restart(const std::vector<std::string_view>& args) {
  if (!args.empty()) {
    std::string words;
    for (const auto word : args) words += (words.empty() ? "" : " ") + std::string(word);
    return failure(fmt::format("unknown flag for update restart: {}", words), 2);
  }
  auto self = running_executable_path();
  if (!self) {
    constexpr std::string_view kPrefix = "could not resolve the running executable: ";
    std::string_view reason = self.error();
    if (reason.starts_with(kPrefix)) reason.remove_prefix(kPrefix.size());
    return failure(fmt::format("could not resolve the restart helper: {}", reason));
  }
  auto owner = resolve_installation_owner(state_dir_or_dot(), *self);
  if (!owner) return failure(owner.error());
  const auto tray = read_tray_provenance();
  if (!tray) return failure("the installed application identity is unavailable");
  if (tray->version.empty() || tray->build_sha.empty()) {
    return failure("the installed application has no complete release identity");
  }

  const std::string request_id = restart_request_id();
  json::Object pending;
  pending.push_back("schema", json::Value(1));
  pending.push_back("request_id", json::Value(request_id));
  pending.push_back("version", json::Value(tray->version));
  pending.push_back("build_sha", json::Value(tray->build_sha));
  const std::string pending_path = update_state_path(kPendingRestartRecord);
  std::remove(update_state_path(kCompletedRestartRecord).c_str());
  if (auto written = write_json_atomic(pending_path, pending); !written) {
    return failure(fmt::format("could not record the restart handshake: {}", written.error().to_string()));
  }

  const auto& platform = application_update_platform();
  if (!platform.wait_for_tray_exit()) return fail_restart(*tray, "the old tray process did not exit before restart");
  if (auto launched = platform.verify_installed_application(owner->record, *tray); !launched) {
    return fail_restart(*tray, launched.error());
  }

  const auto deadline = std::chrono::steady_clock::now() + platform.restart_deadline;
  const json::Value own_request(request_id);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return fail_restart(*tray, "the relaunched application did not report the installed release identity");
    }
    const auto settled = read_restart_handshakes();
    if (settled && *settled == own_request) {
      return CommandOutput{.stdout_text = "The relaunched application reported the installed release identity.\n",
                           .stderr_text = {},
                           .exit_code = 0};
    }
    if (!is_regular_file_no_follow(pending_path)) {
      // Someone else ended this hand-shake: a success counts only when it is
      // recorded for this release; otherwise nothing of theirs is touched.
      if (restart_recorded_for(*tray)) {
        return CommandOutput{.stdout_text = "The relaunched application reported the installed release identity.\n",
                             .stderr_text = {},
                             .exit_code = 0};
      }
      return failure("the relaunched application did not report the installed release identity");
    }
    std::this_thread::sleep_for(platform.restart_poll);
  }
}

std::optional<CommandOutput> handle_update_restart(const CommandCall& call) { return cmd_update_restart(call.rest(2)); }

}  // namespace qm::cli
