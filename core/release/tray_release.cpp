// Tray release files and feeds.
#include "core/release/tray_release.hpp"

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

namespace {

// Decodes the code point at `i` of valid UTF-8 and advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  // The byte is made unsigned first, since a plain char may be negative for values from 0x80 up
  // and the length tests would then go wrong.
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length and its low bits start the value. For U+00A0, bytes C2 A0, the
  // length is 2, the start is 0x02, and (0x02 << 6) | 0x20 gives 0xA0.
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

// Whether `text` (valid UTF-8) begins with a Unicode white-space character.
bool starts_with_whitespace(std::string_view text) {
  // Needed before decoding, which reads the byte at index 0 unconditionally.
  if (text.empty()) return false;
  std::size_t i = 0;
  return is_unicode_whitespace(next_code_point(text, i));
}

// `text` without its leading Unicode white space.
std::string_view skip_whitespace(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Decoding moves j ahead while i stays put, so on the first character that is not white space
    // i still marks its start.
    std::size_t j = i;
    if (!is_unicode_whitespace(next_code_point(text, j))) break;
    i = j;
  }
  return text.substr(i);
}

// The first white-space-separated word of `line`.
std::string first_word(std::string_view line) {
  line = skip_whitespace(line);
  std::size_t i = 0;
  while (i < line.size()) {
    std::size_t j = i;
    if (is_unicode_whitespace(next_code_point(line, j))) break;
    i = j;
  }
  // Empty when the line is empty or holds only white space.
  return std::string(line.substr(0, i));
}

}  // namespace

std::optional<std::string> tray_release_asset_name(std::string_view os, std::string_view architecture,
                                                   std::string_view format, DistroFamily family) {
  // One universal archive serves all Macs, so this comes before any look at architecture or
  // format.
  if (os == "macos") return std::string("Quillmesh-Tray-macos-universal.app.zip");
  if (os == "windows") {
    if (architecture == "x86_64" && (format == "auto" || format == "nsis"))
      return std::string("Quillmesh-Tray-windows-x86_64-setup.exe");
    return std::nullopt;
  }
  // Linux architectures are checked before the format, so riscv64 gets nothing even with a valid
  // format.
  if (os != "linux" || (architecture != "x86_64" && architecture != "aarch64")) return std::nullopt;
  std::string_view suffix;
  if (format == "appimage")
    suffix = ".AppImage";
  else if (format == "deb")
    suffix = ".deb";
  else if (format == "rpm")
    suffix = ".rpm";
  else if (format == "auto")
    suffix = family == DistroFamily::Rpm ? ".rpm" : family == DistroFamily::Deb ? ".deb" : ".AppImage";
  else
    return std::nullopt;
  return "Quillmesh-Tray-linux-" + std::string(architecture) + std::string(suffix);
}

std::string_view tray_channel_for_tag(std::string_view tag) {
  if (tag.empty()) return "stable";
  if (tag == "tray-latest") return "prerelease";
  // A prefix test: "tray-v" alone already counts as stable.
  if (tag.starts_with("tray-v")) return "stable";
  return "unknown";
}

std::optional<std::string> tray_download_base_url(std::string_view tag, std::optional<std::string_view> explicit_base,
                                                  std::optional<std::string_view> origin) {
  // An explicit base takes priority, and neither tag nor origin is then used. An empty base is
  // still a given one and yields an empty address.
  if (explicit_base) {
    std::string_view base = *explicit_base;
    if (base.ends_with('/')) base.remove_suffix(1);
    return std::string(base);
  }
  if (!origin) return std::nullopt;
  // The latest path puts "latest" before "download", the tagged path puts the tag after it.
  if (tag.empty()) return std::string(*origin) + "/tray/releases/latest/download";
  return std::string(*origin) + "/tray/releases/download/" + std::string(tag);
}

std::vector<std::string> missing_libraries_from_ldd(std::string_view listing) {
  // The listing is read as text: invalid UTF-8 is replaced first.
  const std::string text = json::is_valid_utf8(listing) ? std::string(listing) : lossy_utf8(listing);
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    std::string_view line =
        std::string_view(text).substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    // Drops the CR of a CRLF ending; a last line without a newline is left as it is.
    if (end != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Moved on before any of the continue statements below, so a skipped line cannot stall the
    // loop.
    pos = end == std::string::npos ? text.size() : end + 1;
    const std::size_t arrow = line.find("=>");
    if (arrow == std::string_view::npos) continue;
    const std::string_view after = line.substr(arrow + 2);
    if (!starts_with_whitespace(after)) continue;
    const std::string_view rest = skip_whitespace(after);
    if (!rest.starts_with("not found")) continue;
    // 9 is the length of "not found". What follows must be empty or start with white space, so "
    // (extra)" passes and "x" does not.
    const std::string_view tail = rest.substr(9);
    if (!tail.empty() && !starts_with_whitespace(tail)) continue;
    // The library name is the first word of the whole line, with the leading tab of ldd output
    // skipped.
    out.push_back(first_word(line));
  }
  return out;
}

}  // namespace qm
