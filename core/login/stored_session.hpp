// Whether `login` may keep the stored session instead of signing in through
// the browser: the service, not only the local expiry, has the last word.
#pragma once

#include <string>
#include <string_view>

namespace qm {

// True when the session at `path` for `mcp_url` has a locally valid access
// token that the service accepts, or that the service refused (HTTP 401) and
// one refresh renewed. An unreachable service keeps the session: only a
// refusal sends the user back to the browser.
[[nodiscard]] bool stored_session_accepted(const std::string& path, std::string_view mcp_url);

}  // namespace qm
