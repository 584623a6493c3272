// The pending hand-shake records an application update leaves for the
// restarted tray in <state>/application-updates.
#pragma once

#include <optional>
#include <string>

#include "core/base/json.hpp"

namespace qm::tray {

// The `request_id` of the pending hand-shake record at `path` when it is an
// object of schema the integer 1 (neither 1.0 nor "1") naming exactly this
// `version` and `build_sha`; nothing for any other content or no file.
[[nodiscard]] std::optional<json::Value> matching_pending_handshake(const std::string& path, const std::string& version,
                                                                    const std::string& build_sha);

}  // namespace qm::tray
