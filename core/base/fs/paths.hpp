// Lexical path rules: blank values, joining, same-path comparison and
// parents. Paths are raw byte strings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
[[nodiscard]] std::string lossy_utf8(std::string_view bytes);

// Whether `c` has the Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t c);

// `text` (valid UTF-8) without Unicode white space at either end.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// True when nothing is left of `raw` after lossy UTF-8 conversion and trimming
// of Unicode white space.
[[nodiscard]] bool is_blank(std::string_view raw);

// `name` joined to `base`: a "/" is inserted unless `base` is empty or ends in
// "/"; a `name` that starts with "/" replaces the base.
[[nodiscard]] std::string join_path(std::string_view base, std::string_view name);

// The components of `path`: "/" first for an absolute path, then the
// segments without empty and "." ones (a leading "." of a relative path stays).
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);

// Whether two paths have the same components: repeated separators, "."
// components after the first and a trailing separator do not count; ".." is
// kept; no file system access.
[[nodiscard]] bool same_path_lexically(std::string_view a, std::string_view b);

// The parent of `path` ("a/b" gives "a", "a" gives "", "/a" gives "/"); empty
// when there is none.
[[nodiscard]] std::string parent_path(std::string_view path);

// The last component of `path` ("" for "/" or an empty path).
[[nodiscard]] std::string_view file_name(std::string_view path);

}  // namespace qm
