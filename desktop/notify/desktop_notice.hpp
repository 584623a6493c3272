// Desktop notices outside the attention feed: the tray's own warnings,
// update and skills notices and the window's `tray_notify`. Each is cleaned,
// given the destination of its category, and handed to the supervisor worker,
// which applies the notification switches and records the outcome.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "desktop/attention/state.hpp"
#include "desktop/common/subsystems.hpp"
#include "desktop/shell/application.hpp"

namespace qm::tray::notify {

// A notice title or body may hold this many bytes and shows this many
// characters; a longer one is cut with "…".
inline constexpr std::size_t kNoticeTextBytes = 160;
inline constexpr std::size_t kNoticeTextChars = 120;

inline constexpr std::string_view kFallbackTitle = "Quillmesh";
inline constexpr std::string_view kFallbackBody = "You have new activity.";

// `text` made fit for a notice: the display cleaning of shown texts ("&",
// "<" and ">" kept: a summary is plain text, and the worker escapes a body
// for a notification service that reads markup, so "Details & Log" reads as
// written), and an over-long text cut at a character boundary and ended with
// "…". `fallback` for an empty text, one with a control character or invalid
// UTF-8, or nothing left.
[[nodiscard]] std::string clean_notice_text(std::string_view text, std::string_view fallback);
// A notice body made fit the same way, except that an over-long body keeps
// the whole sentences that fit and drops the rest; only a first sentence too
// long for the limit is cut with "…".
[[nodiscard]] std::string clean_notice_body(std::string_view text, std::string_view fallback);

// The category a word names exactly; any other word is auth_system_blocking.
[[nodiscard]] attention::NotificationCategory notice_category(std::string_view word);

// Where a click on a notice of `category` leads.
[[nodiscard]] attention::NotificationDestination notice_destination(attention::NotificationCategory category);

// Queues one notice for the supervisor worker and returns at once, from any
// thread; nothing happens without a supervisor or while it stops. `force`
// lets only the master switch hold it back.
void show_desktop_notification(shell::Application& app, std::string_view title, std::string_view body,
                               attention::NotificationCategory category, bool force);

// The same from the main thread: a task posted there, which owns its texts,
// shows the notice unforced (for steps that must not call in from where they run).
void post_desktop_notification(shell::Application& app, std::string title, std::string body,
                               attention::NotificationCategory category);

// The tray's attention subsystem: the state restore and the notices above.
[[nodiscard]] std::shared_ptr<Attention> make_desktop_attention();

}  // namespace qm::tray::notify
