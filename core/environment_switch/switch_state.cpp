// Switch-state record.
#include "core/environment_switch/switch_state.hpp"

#include <unistd.h>

#include "core/auth/oauth_session.hpp"
#include "core/base/fs/atomic_file.hpp"
#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"
#include "core/environments/environment_registry.hpp"

namespace qm {

std::string switch_state_path() {
  return join_path(join_path(state_dir_or_current(), "tray"), "environment-switch.json");
}

// The start time is taken once here and travels in the handle, so the finishing write repeats the
// same `started_at`. An empty `finished_at` accompanies "in-progress".
SwitchStateHandle begin_switch_state(std::string_view target, std::string_view previous) {
  SwitchStateHandle handle{std::string(target), std::string(previous), utc_now_text()};
  write_switch_state(handle, "in-progress", "", "");
  return handle;
}

// Rebuilds the whole record from the handle without reading the old one back, so it can succeed
// even when the opening write failed.
void finish_switch_state(const SwitchStateHandle& handle, std::string_view status, std::string_view detail) {
  write_switch_state(handle, status, detail, utc_now_text());
}

void write_switch_state(const SwitchStateHandle& handle, std::string_view status, std::string_view detail,
                        std::string_view finished_at) {
  const std::string_view stored_detail = detail.find("://") == std::string_view::npos ? detail : std::string_view();
  const std::string path = switch_state_path();
  // The folder must exist before the write below, which is told not to create it.
  if (!create_directories(parent_path(path))) return;
  // `cli_pid` is read at each write, so it names the process that wrote this record last.
  const json::Object record{
      {"schema", 1},
      {"status", status},
      {"target", handle.target},
      {"previous", handle.previous},
      {"detail", stored_detail},
      {"cli_pid", static_cast<long long>(::getpid())},
      {"started_at", handle.started_at},
      {"finished_at", finished_at},
  };
  // The record is written whole with mode 0600 and replaced by a rename, so
  // the tray reads either the old or the new outcome.
  (void)write_file_atomic(path, json::write_compact(record) + "\n",
                          AtomicWriteOptions{.mode = 0600, .create_parent = false});
}

}  // namespace qm
