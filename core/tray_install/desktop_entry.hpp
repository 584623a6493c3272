// The managed tray desktop entry and the URL-scheme MIME types it registers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The managed desktop entry for `executable` and `format` ("native" or
// "appimage"); the icon line for "native", and for an AppImage install that
// placed the image's icons (`with_icons`).
[[nodiscard]] std::string render_tray_desktop_entry(std::string_view executable, std::string_view format,
                                                    bool with_icons = false);

// "x-scheme-handler/quillmesh", "…/quillmesh-v2", "…/quillmesh-v3".
[[nodiscard]] std::vector<std::string> tray_scheme_handler_mime_types();

// `path` as one Exec argument: unchanged without reserved characters,
// otherwise double-quoted with `"`, "`", "$" and "\" escaped; the string
// escapes of desktop files applied on top and "%" doubled.
[[nodiscard]] std::string desktop_exec_argument(std::string_view path);

}  // namespace qm
