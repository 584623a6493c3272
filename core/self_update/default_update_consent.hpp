// The toolkit's automatic updates turned on by default at the tray's first
// start, only where they can run: the scheduler entry is made first, and the
// consent says "on" only once it exists. Where no entry can be made (no
// systemd user session, no scheduler at all) the consent is recorded "off"
// with the reason, so that the reason is told once and every later start
// neither retries nor claims updates that never run.
#pragma once

#include <expected>
#include <string>

#include "core/updates/autoupdate_consent.hpp"

namespace qm {

// The consent source of a default that could not be turned on.
inline constexpr std::string_view kDefaultUnavailableSource = "default-unavailable";

struct DefaultToolkitUpdates {
  bool enabled = false;
  // Why they stay off (the scheduler's first error line, without its
  // prefix); empty when enabled.
  std::string reason;
};

// Makes the scheduler entry for `consent`'s interval and records the toolkit
// consent "on" with the source "default-enabled"; when the entry cannot be
// made, records it "off" with the source "default-unavailable" and the
// reason. The error says which record could not be written.
[[nodiscard]] std::expected<DefaultToolkitUpdates, std::string> record_default_toolkit_updates(
    AutoupdateConsent consent);

// The reason stored beside a "default-unavailable" source; empty for any
// other source.
[[nodiscard]] std::string default_unavailable_reason();

// "automatic updates stay off: <reason>; turn them on with 'quillmesh update
// auto on' once that is possible".
[[nodiscard]] std::string default_off_reason_sentence(std::string_view reason);

// The first error line of scheduler output without its "error: " prefix or
// final full stops: the reason a scheduler step failed, in one phrase.
[[nodiscard]] std::string scheduler_failure_reason(std::string_view stderr_text);

}  // namespace qm
