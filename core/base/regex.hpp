// Regular expressions through PCRE2 with Unicode classes (UTF and UCP), JIT
// where it applies, and a match limit. Fixed patterns are compiled once, on
// first use, by FixedRegex.
//
//   static const qm::FixedRegex kKey("^[A-Za-z0-9_.:-]{1,64}$", qm::Regex::kDollarEndOnly);
//   if (kKey.get().matches(text)) ...
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

class Regex {
 public:
  // Compile flags on top of UTF and UCP.
  static constexpr std::uint32_t kCaseless = 0x00000008u;  // PCRE2_CASELESS
  static constexpr std::uint32_t kDollarEndOnly =
      0x00000010u;  // PCRE2_DOLLAR_ENDONLY: "$" never before a final line feed

  // Compiles `pattern`; the error text names the offset and PCRE2's message.
  [[nodiscard]] static std::expected<Regex, std::string> compile(std::string_view pattern, std::uint32_t flags = 0);

  // Whether the pattern matches anywhere in `subject`; nothing when matching
  // failed (invalid UTF-8, or the match limit was reached), so that each
  // caller decides which way a failure falls.
  [[nodiscard]] std::optional<bool> matches(std::string_view subject) const;

  // `subject` with every match replaced by `replacement`, which may refer to
  // groups as $1 or ${1} ($$ is a dollar sign); nothing when matching failed.
  [[nodiscard]] std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

 private:
  struct Impl;
  explicit Regex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> m_impl;
};

// A constant pattern, compiled on first use and shared by all threads. A
// pattern that does not compile is a programming error: the program stops
// with `what`.
class FixedRegex {
 public:
  FixedRegex(const char* pattern, std::uint32_t flags = 0, const char* what = "constant regex");
  [[nodiscard]] const Regex& get() const;

 private:
  const char* m_pattern;
  std::uint32_t m_flags;
  const char* m_what;
  mutable std::once_flag m_once;
  mutable std::unique_ptr<Regex> m_regex;
};

}  // namespace qm
