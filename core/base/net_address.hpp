// Host classification shared by the checks that allow plain http only on
// this machine.
#pragma once

#include <string_view>

namespace qm {

// True for "localhost" (any letter case), an IPv4 address in 127.0.0.0/8, and
// the IPv6 loopback "::1" (with or without brackets).
[[nodiscard]] bool is_loopback_host(std::string_view host);

}  // namespace qm
