// Byte scans that find where a redaction rule's match can begin, so that the
// regex engine runs only there. Internal to the redaction rules.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace qm::redaction_scan {

// Where an attempt of a rule can begin, found by plain byte scans that are
// much faster than the engine's own search over text in which most rules
// rarely match. A scan answers for the matches that start in `[pos, end)`:
// there are none (`Kind::none` when nothing can match after `pos` at all),
// or they start at one of `starts`, where the anchored pattern is tried. Text
// that the scan cannot judge byte by byte (characters outside ASCII next to
// a would-be name, whose case folding or white space the engine knows)
// sends the rule to the engine's own search (`Kind::search`).
struct Window {
  enum class Kind { none, starts, search };
  static constexpr std::size_t kMaxStarts = 8;
  Kind kind = Kind::none;
  std::size_t end = 0;
  std::array<std::size_t, kMaxStarts> starts{};
  std::size_t count = 0;

  void add(std::size_t start) {
    if (count == kMaxStarts) {
      kind = Kind::search;
      return;
    }
    starts[count++] = start;
  }
};

using Scan = Window (*)(std::string_view text, std::size_t pos);
using RunEnd = std::size_t (*)(std::string_view text, std::size_t start);

constexpr bool is_high(char c) { return static_cast<unsigned char>(c) >= 0x80; }
constexpr bool is_ascii_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// One scan per rule, named after what the rule redacts.
[[nodiscard]] Window private_key(std::string_view text, std::size_t pos);
[[nodiscard]] Window bearer(std::string_view text, std::size_t pos);
[[nodiscard]] Window share_token(std::string_view text, std::size_t pos);
[[nodiscard]] Window invite_token(std::string_view text, std::size_t pos);
[[nodiscard]] Window webhook_secret(std::string_view text, std::size_t pos);
[[nodiscard]] Window service_token(std::string_view text, std::size_t pos);
[[nodiscard]] Window jwt(std::string_view text, std::size_t pos);
[[nodiscard]] Window supabase_member(std::string_view text, std::size_t pos);
[[nodiscard]] Window supabase_assignment(std::string_view text, std::size_t pos);
[[nodiscard]] Window secret_variable_member(std::string_view text, std::size_t pos);
[[nodiscard]] Window secret_variable_assignment(std::string_view text, std::size_t pos);
[[nodiscard]] Window vendor_key(std::string_view text, std::size_t pos);
[[nodiscard]] Window url_credentials(std::string_view text, std::size_t pos);
[[nodiscard]] Window http_url(std::string_view text, std::size_t pos);
[[nodiscard]] Window secret_field_member(std::string_view text, std::size_t pos);
[[nodiscard]] Window secret_field_assignment(std::string_view text, std::size_t pos);
[[nodiscard]] Window authorization_assignment(std::string_view text, std::size_t pos);
[[nodiscard]] Window cookie_assignment(std::string_view text, std::size_t pos);

// Every scan above, in that order, built for one instruction set: the
// portable set runs on every x86-64 processor; the AVX2 set, null where the
// processor lacks AVX2, gives the same windows. The functions above run the
// AVX2 set where there is one.
using ScanSet = std::array<Scan, 18>;
[[nodiscard]] const ScanSet& portable_scans();
[[nodiscard]] const ScanSet* avx2_scans();

// Where the run a failed JWT attempt shares with later starts ends.
[[nodiscard]] std::size_t jwt_run_end(std::string_view text, std::size_t start);
// Where the run a failed URL-fragment attempt shares with later starts ends
// (or earlier, at the first byte outside ASCII: a shorter skip only costs time).
[[nodiscard]] std::size_t url_run_end(std::string_view text, std::size_t start);

}  // namespace qm::redaction_scan
