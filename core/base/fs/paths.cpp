// Lexical path rules.
#include "core/base/fs/paths.hpp"

#include <vector>

namespace qm {

namespace {

// Decodes one UTF-8 sequence at `i`; returns its length, or 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  // `cont` checks the bound before it reads, `byte` does not, so `byte(k)` may be used only once
  // `cont(k)` has held.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80; };
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // C0 and C1 are left out because they could only start overlong forms of ASCII. C3 A9 gives (3
  // << 6) | 0x29 = U+00E9.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) {
    cp = static_cast<char32_t>(((c & 0x1F) << 6) | (byte(1) & 0x3F));
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    // After E0, a second byte below A0 would be an overlong form; after ED, one from A0 up would
    // encode a surrogate (U+D800 to U+DFFF).
    if ((c == 0xE0 && byte(1) < 0xA0) || (c == 0xED && byte(1) >= 0xA0)) return 0;
    cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F));
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    // F0 with a second byte below 90 would be overlong, and F4 with one from 90 up would pass
    // U+10FFFF.
    if ((c == 0xF0 && byte(1) < 0x90) || (c == 0xF4 && byte(1) >= 0x90)) return 0;
    cp = static_cast<char32_t>(((c & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) |
                               (byte(3) & 0x3F));
    return 4;
  }
  return 0;
}

// Length of the maximal invalid prefix at `i` to replace by one U+FFFD: a lead
// byte with the continuation bytes that could still belong to it.
std::size_t invalid_run_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t want = 0;
  if (c >= 0xC2 && c <= 0xDF)
    want = 1;
  else if (c >= 0xE0 && c <= 0xEF)
    want = 2;
  else if (c >= 0xF0 && c <= 0xF4)
    want = 3;
  std::size_t n = 1;
  // E2 82 41 gives 2, as 41 cannot continue the sequence. ED A0 80 gives 1, because A0 is already
  // ruled out after ED; the two bytes left then count as one run each.
  while (n <= want && i + n < s.size()) {
    const auto b = static_cast<unsigned char>(s[i + n]);
    if ((b & 0xC0) != 0x80) break;
    if (n == 1) {
      if ((c == 0xE0 && b < 0xA0) || (c == 0xED && b >= 0xA0) || (c == 0xF0 && b < 0x90) || (c == 0xF4 && b >= 0x90))
        break;
    }
    ++n;
  }
  return n;
}

}  // namespace

// The views point into `path`, so its bytes must outlive the result.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') {
    out.emplace_back("/");
    i = 1;
  }
  // Cleared by the first non-empty segment, kept or not: "./a" gives "." and "a", "a/./b" gives
  // "a" and "b", and "/./a" gives "/" and "a". So "./a" and "a" do not compare as the same path.
  bool first = true;
  // When `path` ends in "/", `i` reaches its size and one last empty part is skipped; `j + 1` then
  // passes the size and ends the loop.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty()) {
      // A "." counts only as the very first component of a relative path.
      if (part != "." || (first && out.empty())) out.push_back(part);
      first = false;
    }
    i = j + 1;
  }
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(bytes, i, cp);
    if (n > 0) {
      out.append(bytes.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // At least 1, so the loop moves on at every invalid byte.
      i += invalid_run_length(bytes, i);
    }
  }
  return out;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, start, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) break;
    start += n;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character.
    std::size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    char32_t cp = 0;
    const std::size_t n = decode_utf8(text, k, cp);
    // The character must end exactly at `end`. For the bytes "a", 20, 80 the step back lands on
    // the space, whose length 1 falls short of the stray 80, so nothing is trimmed.
    if (n == 0 || k + n != end || !is_unicode_whitespace(cp)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view raw) {
  // Invalid bytes become U+FFFD, which is not white space, so a blank value
  // is one made only of valid white-space characters.
  std::size_t i = 0;
  // An empty value never enters the loop and counts as blank.
  while (i < raw.size()) {
    char32_t cp = 0;
    const std::size_t n = decode_utf8(raw, i, cp);
    if (n == 0 || !is_unicode_whitespace(cp)) return false;
    i += n;
  }
  return true;
}

std::string join_path(std::string_view base, std::string_view name) {
  if (!name.empty() && name[0] == '/') return std::string(name);
  std::string out(base);
  // An empty base gets no separator, which would turn a relative name into an absolute path. An
  // empty name still gets one: "a" and "" give "a/".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The root is a component of its own, so "/a" and "a" differ, while "a//b/" and "a/b" are the
// same.
bool same_path_lexically(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

// "a//b/" is cut to "a//b", its last slash is at 2, and the run of slashes before the name is
// dropped down to 1, which gives "a".
std::string parent_path(std::string_view path) {
  // Drop trailing separators (but keep a lone root), then the last component.
  std::size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  if (trimmed.empty() || trimmed == "/") return {};
  const std::size_t slash = trimmed.rfind('/');
  if (slash == std::string_view::npos) return {};
  std::size_t parent_end = slash;
  while (parent_end > 0 && trimmed[parent_end - 1] == '/') --parent_end;
  // Nothing but separators stood before the last component, as in "/a" or "//a", so the parent is
  // the root.
  if (parent_end == 0) return "/";
  return std::string(trimmed.substr(0, parent_end));
}

// Unlike in `parent_path`, the trimming may consume a lone "/", which leaves an empty name. "a/b/"
// gives "b", and a last component of "." or ".." gives an empty view. The result points into
// `path`.
std::string_view file_name(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::string_view trimmed = path.substr(0, end);
  const std::size_t slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace qm
