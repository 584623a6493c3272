// The search for a program on PATH or in given directories.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The first qualifying `name` on PATH, where an empty piece (or an unset PATH)
// stands for the current directory; the path as built, not made absolute.
[[nodiscard]] std::optional<std::string> find_program_on_path(std::string_view name);

// Searches `name`: an absolute name is tested as it is; a name with a
// directory part is joined to `base_dir` and tested; a bare name is joined to
// each of `dirs` in order. The first qualifying candidate is returned: without
// `try_extensions`, a regular file (following links) with an execute bit; with
// it, a regular file that has an extension, or the first of the candidate plus
// each of `extensions` that is one.
[[nodiscard]] std::optional<std::string> find_program_in_dirs(std::string_view name, std::string_view base_dir,
                                                              const std::vector<std::string>& dirs, bool try_extensions,
                                                              const std::vector<std::string>& extensions);

// Why `program` (a path, or a name searched on PATH) could not be started,
// for a runner that gives no errno: the system's text for a program that is
// missing or cannot be run, else a plain sentence.
[[nodiscard]] std::string program_start_failure(std::string_view program);

}  // namespace qm
