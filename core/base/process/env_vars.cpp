/*
 * Reads environment variables, splits PATH-style lists and finds the running executable through
 * /proc. The string readers all go through env_var, which copies the value out of the environment,
 * and then apply their own checks. Unset and rejected values both come back as nullopt, so a
 * caller cannot tell them apart.
 */
#include "core/base/process/env_vars.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <system_error>

#include "core/base/fs/paths.hpp"
#include "core/base/json.hpp"

namespace qm {

std::optional<std::string> env_var(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<long long> env_whole_number(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  const std::string_view text(value);
  long long number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // from_chars accepts a leading '-', hence the separate test, but no '+' or space. "12x" stops at
  // the x and fails the end check; a number too large for long long sets ec.
  if (text.empty() || text.front() == '-' || ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

std::vector<std::string> split_path_variable(std::string_view value, bool keep_empty) {
  std::vector<std::string> dirs;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = value.find(':', start);
    const std::string_view piece =
        value.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (keep_empty || !piece.empty()) dirs.emplace_back(piece);
    // The last piece is added before this exit, so with keep_empty "a::" gives "a", "" and "", and
    // an empty value gives one empty piece.
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return dirs;
}

std::optional<std::string> non_empty_utf8_var(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty() || !json::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

std::optional<std::string> trimmed_utf8_var(const char* name) {
  auto value = env_var(name);
  if (!value || !json::is_valid_utf8(*value)) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> non_empty_var(const char* name) {
  auto value = env_var(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::optional<std::string> current_executable_path() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path without an error, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

}  // namespace qm
