// Error values shared by the core modules, and the propagation helpers.
#pragma once

#include <expected>
#include <string>
#include <system_error>

namespace qm {

// An operating-system error: the errno value and a whole-sentence message.
struct IoError {
  int code = 0;
  std::string message;

  // The message; used wherever the error is shown.
  [[nodiscard]] const std::string& to_string() const { return message; }
  // True when the error says the file or directory does not exist.
  [[nodiscard]] bool is_not_found() const { return code == ENOENT; }

  // An error from `errno_value`, with `context` (what was being done, for example
  // "could not write /x/y") before the system's text.
  [[nodiscard]] static IoError from_errno(int errno_value, const std::string& context);
  // An error of `errno_value` with exactly `message` as its text.
  [[nodiscard]] static IoError with_message(int errno_value, std::string message) {
    return IoError{errno_value, std::move(message)};
  }
};

template <typename T>
using IoResult = std::expected<T, IoError>;

}  // namespace qm

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)

// Returns the error of an expected-valued expression from the enclosing function.
#define QM_TRY(expr)                                                              \
  do {                                                                            \
    auto qm_try_result = (expr);                                                  \
    if (!qm_try_result) return std::unexpected(std::move(qm_try_result).error()); \
  } while (0)

// Declares or assigns `lhs` from an expected-valued expression, or returns its error.
#define QM_TRY_ASSIGN(lhs, expr)                                                   \
  auto QM_CONCAT(qm_try_value_, __LINE__) = (expr);                                \
  if (!QM_CONCAT(qm_try_value_, __LINE__))                                         \
    return std::unexpected(std::move(QM_CONCAT(qm_try_value_, __LINE__)).error()); \
  lhs = std::move(*QM_CONCAT(qm_try_value_, __LINE__))
