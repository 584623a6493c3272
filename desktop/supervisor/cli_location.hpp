// Where the tray finds `quillmesh` and the PATH every child of the tray gets:
// a development build named by a marker file (only while the active
// connection points at a loopback server), the program beside the tray, the
// usual system and home directories. The tray's own PATH is never used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::tray::supervisor {

// The PATH for a child, computed afresh on every call.
[[nodiscard]] std::string resolve_cli_environment();

// The same from explicit inputs: the usable home, the development directory
// and the sibling's directory, each optional.
[[nodiscard]] std::string compose_cli_path(const std::optional<std::string>& home,
                                           const std::optional<std::string>& dev_dir,
                                           const std::optional<std::string>& sibling_dir);

// The directory of the development build when the state directory's marker
// and connection manifest allow one, else nothing.
[[nodiscard]] std::optional<std::string> development_cli_dir(const std::optional<std::string>& state_dir);

// `quillmesh` beside the running tray executable, when it is a regular file.
[[nodiscard]] std::optional<std::string> sibling_cli_path();

// Whether the file starts with the magic number of a native executable.
[[nodiscard]] bool is_native_executable(const std::string& path);

// The absolute path of the `quillmesh` to run: the cached one while it is
// still a file, a native sibling, else the first executable on the PATH above.
[[nodiscard]] std::optional<std::string> resolve_cli_executable();

}  // namespace qm::tray::supervisor
