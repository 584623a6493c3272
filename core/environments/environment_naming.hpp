// The name a sign-in gives the environment of a server that no built-in or
// registered environment names: "legacy" while that profile is free or
// already holds the server, else a name taken from the server's host that no
// other environment uses, so that signing in to a second server never
// rewrites the first one's profile.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The valid environment names of the profile folders under
// `state_dir`/envs, sorted.
[[nodiscard]] std::vector<std::string> environment_profile_names(std::string_view state_dir);

// The profile a sign-in to the custom MCP URL `mcp_url` uses: the profile
// whose manifest holds that server ("legacy" first), else "legacy" when no
// profile of that name holds anything, else the server's host made into an
// environment name ("127.0.0.1", "team.example"), with "-2", "-3", ... added
// while the name is a built-in, a registry entry or a profile folder that
// holds a server or a session.
[[nodiscard]] std::string custom_environment_name(std::string_view state_dir, std::string_view mcp_url);

}  // namespace qm
