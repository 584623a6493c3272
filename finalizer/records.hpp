// What a failed finalizer run leaves: the failure receipt beside the hand-off,
// the recovery record in the state root (with the lock release and the tray
// relaunch), and the owned-remnants message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "finalizer/removal.hpp"

namespace qm::finalizer {

// Sorts by bytes and drops repeated texts.
void sort_unique(std::vector<std::string>& texts);

// The receipt text: pretty JSON, `remaining` = `items` and the accepted
// remnants, sorted and unique.
[[nodiscard]] std::string failure_receipt_json(const FinalizerHandoff& handoff, std::vector<std::string> items);
// Writes failure-receipt.json beside the hand-off, mode 0600.
[[nodiscard]] Outcome write_failure_receipt(const std::string& handoff_path, const FinalizerHandoff& handoff,
                                            const std::vector<std::string>& items);

// "uninstall verification found N owned remnant(s)".
[[nodiscard]] std::string format_owned_remnants(std::uint64_t count);

[[nodiscard]] std::string recovery_record_json(const FinalizerHandoff& handoff, const PackageRemovalFailure& failure);
// Writes uninstall-recovery.json in the state root, releases the lock and
// relaunches the tray with --open-settings; later steps run whatever failed.
[[nodiscard]] Outcome write_recovery_record(const FinalizerHandoff& handoff, const PackageRemovalFailure& failure);

}  // namespace qm::finalizer
