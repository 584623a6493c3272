// Link URLs in the form a browser would hand them on: a text is parsed as an
// absolute URL by the WHATWG URL Standard's basic parser and serialised again,
// so that the link grammars compare canonical texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::tray::wake {

// The serialisation of `text` parsed as an absolute URL with no base: its
// scheme in lower case, surrounding C0 controls and spaces trimmed, tabs and
// line breaks removed, dot segments resolved and the characters that the
// standard escapes percent-encoded (a space in a path becomes "%20"). None
// when the text is no valid absolute URL: no scheme, or an authority with a
// forbidden character, an empty host where one is needed, or a bad port.
// Hosts of the special schemes (http, https, ws, wss, ftp, file) are checked
// for their forbidden characters and lower-cased, without the international
// domain-name mapping: no link this tray acts on has such a scheme.
[[nodiscard]] std::optional<std::string> serialise_absolute_url(std::string_view text);

}  // namespace qm::tray::wake
