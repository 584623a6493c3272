// The name of the kind of an I/O error, as the tray's audit lines write it.
#pragma once

#include <string_view>

namespace qm::tray {

// "NotFound", "PermissionDenied", ... for an errno value; "Uncategorized"
// for one without a kind of its own.
[[nodiscard]] std::string_view io_error_kind_name(int errno_value);

}  // namespace qm::tray
