// The background update check and the once-a-day update notice. The first
// service request of an interactive command starts one detached thread that
// looks, within half a second, for a signed release of the command-line
// program newer than the sequence floor; when the command has written its
// output and the answer is already there, one line on standard error tells
// the user, at most once a day on the machine. Nothing waits for the check
// and every failure is silent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// The check's whole time limit and the largest feed file it reads.
inline constexpr std::chrono::milliseconds kUpdateCheckDeadline{500};
inline constexpr std::size_t kMaxReleaseFileBytes = 1048576;
// The background check's limit for making a connection, within its deadline.
inline constexpr std::chrono::milliseconds kUpdateCheckConnectTimeout{150};
// The notice period and the age after which a notice lock is taken over.
inline constexpr std::uint64_t kUpdateNoticePeriodSeconds = 86400;

// Resets the per-process state for the command about to run: whether it may
// show the notice; a check result still waiting is dropped.
void arm_update_notice(bool enabled);

// Starts the check thread once per process, when the running command may
// show the notice. Every operation that sends a request to the service calls
// it first. A thread that cannot start leaves the command without a notice.
void spawn_update_check_once();

// Whether a check thread of this process is still running.
[[nodiscard]] bool update_check_in_flight();

// The check itself: the version of a verified release newer than the
// sequence floor, or nothing (no key, no usable feed, nothing newer, any
// failure). `deadline` bounds every network read.
[[nodiscard]] std::optional<std::string> check_for_cli_update(std::chrono::steady_clock::time_point deadline);

// The bytes of the feed file at `url` (a local "file" URL, or an http(s) URL
// read before `deadline`), or nothing on any failure or above 1 MiB.
[[nodiscard]] std::optional<std::string> fetch_release_file(std::string_view url,
                                                            std::chrono::steady_clock::time_point deadline);

// Whether the feed base `base` may be checked: https, file, or plain http
// to a loopback host.
[[nodiscard]] bool is_checkable_feed_base(std::string_view base);

// "update-notice-last-shown" in the state directory ("." when none resolves).
[[nodiscard]] std::string update_notice_stamp_path();

// Claims the notice for `now` (Unix seconds) across processes: under the
// exclusively created lock beside `stamp_path`, true when the stamp is
// missing, unreadable, not a number or at least a period old, and the new
// stamp was written. Every failure gives false.
[[nodiscard]] bool claim_update_notice(const std::string& stamp_path, std::uint64_t now);

// The notice line to print now (with its line feed), when the check has
// delivered a newer version and the notice is due; the result is consumed.
[[nodiscard]] std::optional<std::string> take_update_notice(std::uint64_t now);

// `take_update_notice` at the current time, written to standard error.
void show_update_notice();

}  // namespace qm
