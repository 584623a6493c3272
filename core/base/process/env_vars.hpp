// Reading the process environment and facts about the running program.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The raw value of environment variable `name`, when set.
[[nodiscard]] std::optional<std::string> env_var(const char* name);

// The variable's value when it is set and not empty.
[[nodiscard]] std::optional<std::string> non_empty_var(const char* name);

// The variable's value when it is set, valid UTF-8 and not empty.
[[nodiscard]] std::optional<std::string> non_empty_utf8_var(const char* name);

// The variable's value trimmed of white space when it is valid UTF-8 and not blank.
[[nodiscard]] std::optional<std::string> trimmed_utf8_var(const char* name);

// The whole decimal number the variable holds, when it is set and holds only
// that (no sign, space or other text).
[[nodiscard]] std::optional<long long> env_whole_number(const char* name);

// A PATH-style `value` split at every ":"; empty pieces are kept when `keep_empty`.
[[nodiscard]] std::vector<std::string> split_path_variable(std::string_view value, bool keep_empty);

// The path of the running executable, when the system reports it.
[[nodiscard]] std::optional<std::string> current_executable_path();

}  // namespace qm
