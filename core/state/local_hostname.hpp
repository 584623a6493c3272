// The machine label sent with presence and skill reports: the short host name
// reduced to a safe character set, or "unknown".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// How long `hostname -s` may run; past it the program counts as having failed.
inline constexpr std::chrono::milliseconds kHostnameTimeout{10'000};
// The longest machine label.
inline constexpr std::size_t kMachineLabelMaxChars = 64;

// Keeps, in order, only A-Z, a-z, 0-9, "-", "." and "_" of `candidate`, stopping
// after 64 kept characters; "unknown" when nothing is kept.
[[nodiscard]] std::string machine_label_from(std::optional<std::string_view> candidate);

// The machine label: the trimmed output of `hostname -s` (run through the
// process runner with a deadline), else the HOSTNAME variable, reduced by
// machine_label_from().
[[nodiscard]] std::string local_hostname();

}  // namespace qm
