// Rendering of the managed tray desktop entry.
#include "core/tray_install/desktop_entry.hpp"

#include <fmt/format.h>

namespace qm {

namespace {

// One of these anywhere in a path makes desktop_exec_argument quote the whole path. "%" is not in
// the set, because doubling it in escape_value works without quotes.
bool is_reserved(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '"':
    case '\'':
    case '\\':
    case '>':
    case '<':
    case '~':
    case '|':
    case '&':
    case ';':
    case '$':
    case '*':
    case '?':
    case '#':
    case '(':
    case ')':
    case '`':
      return true;
    default:
      return false;
  }
}

// The general string-value escapes of desktop files, and "%" doubled so that
// it is not taken for a field code.
std::string escape_value(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '%':
        out += "%%";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string desktop_exec_argument(std::string_view path) {
  bool reserved = false;
  for (const char c : path) reserved = reserved || is_reserved(c);
  if (!reserved) return escape_value(path);
  std::string quoted = "\"";
  for (const char c : path) {
    // Between double quotes only these four still need a backslash; the quotes themselves cover
    // the other reserved characters.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // Quoting has to come first, since the string escapes apply to the quoted text, added
  // backslashes included: the path a$b becomes "a\$b" here and is written to the file as "a\\$b".
  return escape_value(quoted);
}

std::vector<std::string> tray_scheme_handler_mime_types() {
  return {"x-scheme-handler/quillmesh", "x-scheme-handler/quillmesh-v2", "x-scheme-handler/quillmesh-v3"};
}

std::string render_tray_desktop_entry(std::string_view executable, std::string_view format, bool with_icons) {
  std::string out;
  out += "[Desktop Entry]\n";
  out += "Type=Application\n";
  out += "Name=Quillmesh\n";
  out += "Comment=Skill-update notifications for the Quillmesh CLI\n";
  // The field code is appended after the path has been escaped, so its "%" stays single while one
  // inside the path is doubled.
  out += fmt::format("Exec={} %u\n", desktop_exec_argument(executable));
  if (format == "native" || with_icons) out += "Icon=quillmesh-tray\n";
  out += "X-Quillmesh-Managed=true\n";
  out += fmt::format("X-Quillmesh-Format={}\n", format);
  out += "Terminal=false\n";
  out += "Categories=Development;\n";
  std::string mime;
  for (const auto& type : tray_scheme_handler_mime_types()) {
    // Separators go only between the types; the format string below adds the closing ";", so three
    // types give "a;b;c;".
    if (!mime.empty()) mime += ';';
    mime += type;
  }
  out += fmt::format("MimeType={};\n", mime);
  return out;
}

}  // namespace qm
