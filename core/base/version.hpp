// The one version of this build: every program reports it, every record that
// names a version writes it, and every request that names the client sends
// it. The build reads the project version from this line too.
#pragma once

#include <string_view>

namespace qm {

// The toolkit's version.
inline constexpr std::string_view kQuillmeshVersion = "0.5.92";

// The processor architecture of this build, in the words of the release files.
#if defined(__aarch64__)
inline constexpr std::string_view kBuildArchitecture = "aarch64";
#else
inline constexpr std::string_view kBuildArchitecture = "x86_64";
#endif

}  // namespace qm
