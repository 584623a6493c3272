// The origin of the server this machine is connected to, from the connection manifest.
#pragma once

#include <optional>
#include <string>

namespace qm::cli {

// The scheme, "://" and authority of the manifest's `url`, when that is an
// acceptable server URL; nothing without a manifest or with an unusable URL.
[[nodiscard]] std::optional<std::string> manifest_server_origin();

}  // namespace qm::cli
