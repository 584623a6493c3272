// The switch-state record `tray/environment-switch.json`: how the latest
// environment switch ended, for the tray application and later commands.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// The context of one switch, kept by `env use` and copied into the recovery
// so that a signal-driven rollback finishes the same record.
struct SwitchStateHandle {
  std::string target;
  std::string previous;    // empty when no environment was active
  std::string started_at;  // YYYY-MM-DDTHH:MM:SSZ
  friend bool operator==(const SwitchStateHandle&, const SwitchStateHandle&) = default;
};

// The path of the record in the state directory.
[[nodiscard]] std::string switch_state_path();

// Starts a switch now and writes the "in-progress" record. Never fails.
[[nodiscard]] SwitchStateHandle begin_switch_state(std::string_view target, std::string_view previous);

// Writes the record's outcome `status` with `detail`, finished now. Never fails.
void finish_switch_state(const SwitchStateHandle& handle, std::string_view status, std::string_view detail);

// The common writer: a detail containing "://" is stored empty; the compact
// record and a line feed go through a 0600 temporary sibling and a rename.
// Every failure is silent and keeps the old record.
void write_switch_state(const SwitchStateHandle& handle, std::string_view status, std::string_view detail,
                        std::string_view finished_at);

}  // namespace qm
