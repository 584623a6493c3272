#include "core/redaction/start_scans.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/redaction/redaction.hpp"

namespace qm::redaction_scan {

namespace {

constexpr char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_name_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-'; }
constexpr bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

bool ends_with_ci(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (lower_ascii(tail[i]) != lower_suffix[i]) return false;
  }
  return true;
}

bool starts_with_ci(std::string_view text, std::size_t at, std::string_view lower_prefix) {
  if (at > text.size() || text.size() - at < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    if (lower_ascii(text[at + i]) != lower_prefix[i]) return false;
  }
  return true;
}

// The first offset `i >= pos` whose byte pair (text[i], text[i + 1]) passes
// `wide` (sixteen pairs at a time, a bit mask of hits) and then `exact`.
template <class Wide, class Exact>
std::size_t find_pair(std::string_view text, std::size_t pos, Wide wide, Exact exact) {
  const char* data = text.data();
  const std::size_t size = text.size();
  std::size_t i = pos;
#if defined(__SSE2__)
  // Thirty-two pairs a round while there are, then sixteen.
  for (; i + 33 <= size; i += 32) {
    const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 17));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(wide(a0, b0))) |
                static_cast<std::uint32_t>(_mm_movemask_epi8(wide(a1, b1))) << 16;
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (exact(at)) return at;
      mask &= mask - 1;
    }
  }
  for (; i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(wide(a, b)));
    while (mask != 0) {
      const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(mask));
      if (exact(at)) return at;
      mask &= mask - 1;
    }
  }
#else
  (void)wide;
#endif
  for (; i < size; ++i) {
    if (exact(i)) return i;
  }
  return std::string_view::npos;
}

#if defined(__SSE2__)
inline __m128i eq(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
inline __m128i eq_ci(__m128i v, char lower) {
  return _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8(lower));
}
#endif

// No letters: names may end with any.
constexpr std::string_view kAnyLast;

// The next ":" (or "=" too) at or after `pos` that can end a name: the byte
// before it and its white space is `before` (an ASCII letter for a bare
// name, a quote for a member name), or outside ASCII. A match that starts
// before a skipped one would need the skipped one as its ":", so none does.
// With `kLast` (lower-case letters), only names that end with one of them in
// either case count, and pairs after any other byte drop out sixteen at a
// time too (those after white space or a byte outside ASCII stay, for the
// exact test to judge).
template <bool kEqualsToo, bool kQuoted, const std::string_view& kLast = kAnyLast>
std::size_t find_assignment(std::string_view text, std::size_t pos) {
  constexpr bool equals_too = kEqualsToo;
  constexpr bool quoted = kQuoted;
  // Pairs of (byte before, ":"): those after a digit (times of day, ports)
  // never end a name and drop out sixteen at a time.
  auto exact = [&](std::size_t i) {
    const char c = text[i + 1];
    if (c != ':' && !(equals_too && c == '=')) return false;
    std::size_t e = i + 1;
    while (e > 0 && is_ascii_space(text[e - 1])) --e;
    if (e == 0) return false;
    const char before = text[e - 1];
    return is_high(before) || (quoted ? before == '"' : is_ascii_letter(before));
  };
  if (text.size() < 2) return std::string_view::npos;
  const std::size_t from = pos > 0 ? pos - 1 : 0;
  const std::size_t at = find_pair(
      text.substr(0, text.size() - 1), from,
      [&](auto a, auto b) {
        __m128i mark = eq(b, ':');
        if constexpr (kEqualsToo) mark = _mm_or_si128(mark, eq(b, '='));
        const auto digit = _mm_and_si128(_mm_cmpgt_epi8(a, _mm_set1_epi8('/')), _mm_cmpgt_epi8(_mm_set1_epi8(':'), a));
        if constexpr (!kLast.empty()) {
          const __m128i folded = _mm_or_si128(a, _mm_set1_epi8(0x20));
          __m128i keep = _mm_or_si128(_mm_cmpgt_epi8(_mm_setzero_si128(), a), eq(a, ' '));
          keep = _mm_or_si128(keep, _mm_and_si128(_mm_cmpgt_epi8(a, _mm_set1_epi8('\t' - 1)),
                                                  _mm_cmpgt_epi8(_mm_set1_epi8('\r' + 1), a)));
          for (const char c : kLast) keep = _mm_or_si128(keep, eq(folded, c));
          mark = _mm_and_si128(mark, keep);
        }
        return _mm_andnot_si128(digit, mark);
      },
      exact);
  return at == std::string_view::npos ? at : at + 1;
}

// A name the rule can take, in the run of name characters that ends just
// before the value's ":" or "=".
using NameCheck = bool (*)(std::string_view run);

bool secret_variable_name(std::string_view run) {
  static constexpr std::string_view kSuffixes[] = {
      "_KEY",         "_SECRET",       "_TOKEN",         "_PASSWORD",  "_PASSPHRASE", "_CREDENTIAL",
      "_CREDENTIALS", "_SERVICE_ROLE", "_secret",        "_token",     "_password",   "_passphrase",
      "_credential",  "_credentials",  "_service_role",  "secret_key", "access_key",  "private_key",
      "api_key",      "signing_key",   "encryption_key", "master_key"};
  return std::any_of(std::begin(kSuffixes), std::end(kSuffixes), [&](std::string_view suffix) {
    return run.size() >= suffix.size() && run.back() == suffix.back() &&
           run.substr(run.size() - suffix.size()) == suffix;
  });
}

bool secret_field_name(std::string_view run) {
  static constexpr std::string_view kLastWords[] = {"secret", "token",    "key",        "authorization",
                                                    "cookie", "password", "passphrase", "credential"};
  return std::any_of(std::begin(kLastWords), std::end(kLastWords), [&](std::string_view word) {
    return !run.empty() && lower_ascii(run.back()) == word.back() && ends_with_ci(run, word);
  });
}

// The last letter (in lower case) of the names the narrowest checks take.
constexpr std::string_view kAuthorizationLast = "n";
constexpr std::string_view kCookieLast = "e";

bool authorization_name(std::string_view run) { return ends_with_ci(run, "authorization"); }
bool cookie_name(std::string_view run) { return ends_with_ci(run, "cookie"); }

// `NAME <white space> : or =` where the match starts at the name: for a
// match starting in [pos, q] the ":" or "=" is the first one at q (neither a
// name nor white space holds one), so the name is the run of name
// characters before the white space before q, and it starts at the run's
// start or after one of its "-".
template <NameCheck kCheck, const std::string_view& kLast>
Window assignment_window(std::string_view text, std::size_t pos) {
  Window window;
  // A ":" whose name cannot match holds no start: the window grows past it.
  for (std::size_t from = pos;;) {
    const std::size_t q = find_assignment<true, false, kLast>(text, from);
    if (q == std::string_view::npos) return window;
    window.kind = Window::Kind::starts;
    window.end = q + 1;
    from = q + 1;
    std::size_t e = q;
    while (e > 0 && is_ascii_space(text[e - 1])) --e;
    if (is_high(text[e - 1])) {
      window.kind = Window::Kind::search;
      return window;
    }
    std::size_t b = e;
    while (b > 0 && is_name_char(text[b - 1])) --b;
    if (b > 0 && is_high(text[b - 1])) {
      window.kind = Window::Kind::search;
      return window;
    }
    if (!kCheck(text.substr(b, e - b))) continue;
    for (std::size_t s = b; s < e; ++s) {
      if ((s == b || text[s - 1] == '-') && s >= pos && is_ascii_letter(text[s])) window.add(s);
    }
    if (window.count > 0 || window.kind == Window::Kind::search) return window;
  }
}

// `"NAME" <white space> :` where the match starts at the opening quote.
template <NameCheck kCheck>
Window member_window(std::string_view text, std::size_t pos) {
  Window window;
  for (std::size_t from = pos;;) {
    const std::size_t q = find_assignment<false, true>(text, from);
    if (q == std::string_view::npos) return window;
    window.kind = Window::Kind::starts;
    window.end = q + 1;
    from = q + 1;
    std::size_t e = q;
    while (e > 0 && is_ascii_space(text[e - 1])) --e;
    if (is_high(text[e - 1])) {
      window.kind = Window::Kind::search;
      return window;
    }
    --e;  // the closing quote
    std::size_t b = e;
    while (b > 0 && is_name_char(text[b - 1])) --b;
    if (b > 0 && is_high(text[b - 1])) {
      window.kind = Window::Kind::search;
      return window;
    }
    if (b == 0 || b == e || text[b - 1] != '"' || b - 1 < pos || !kCheck(text.substr(b, e - b))) continue;
    window.add(b - 1);
    return window;
  }
}

// The next "://" at or after `pos`.
std::size_t find_scheme_separator(std::string_view text, std::size_t pos) {
  return find_pair(
      text, pos, [](auto a, auto b) { return _mm_and_si128(eq(a, ':'), eq(b, '/')); },
      [&](std::size_t i) { return i + 2 < text.size() && text[i] == ':' && text[i + 1] == '/' && text[i + 2] == '/'; });
}

// Whether user information with a password can follow the "://" that ends
// at `at`: the name before its ":" (no white space, "/", "@" or ":") runs
// up to a ":", or up to a character outside ASCII, which the engine judges.
bool may_hold_password(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i < text.size() && !is_high(text[i]) && !is_ascii_space(text[i]) && text[i] != '/' && text[i] != '@' &&
         text[i] != ':')
    ++i;
  return i < text.size() && (text[i] == ':' || is_high(text[i]));
}

// A URL with user information: the scheme is the whole run of scheme
// characters before the first "://" (no scheme character may precede it).
Window url_credentials_window(std::string_view text, std::size_t pos) {
  Window window;
  const std::size_t c = find_scheme_separator(text, pos);
  if (c == std::string_view::npos) return window;
  window.kind = Window::Kind::starts;
  window.end = c + 1;
  std::size_t b = c;
  while (b > 0 && is_scheme_char(text[b - 1])) --b;
  if (b > 0 && is_high(text[b - 1])) {
    window.kind = Window::Kind::search;
    return window;
  }
  if (b < c && b >= pos && is_ascii_letter(text[b]) && may_hold_password(text, c + 3)) window.add(b);
  return window;
}

// "http://" or "https://" in any case ("s" also as the long s, U+017F).
Window http_window(std::string_view text, std::size_t pos) {
  Window window;
  const std::size_t c = find_scheme_separator(text, pos);
  if (c == std::string_view::npos) return window;
  window.kind = Window::Kind::starts;
  window.end = c + 1;
  if (c >= 6 && starts_with_ci(text, c - 6, "http") && text.compare(c - 2, 2, "\xC5\xBF") == 0 && c - 6 >= pos)
    window.add(c - 6);
  if (c >= 5 && starts_with_ci(text, c - 5, "https") && c - 5 >= pos) window.add(c - 5);
  if (c >= 4 && starts_with_ci(text, c - 4, "http") && c - 4 >= pos) window.add(c - 4);
  return window;
}

Window bearer_window(std::string_view text, std::size_t pos) {
  Window window;
  const std::size_t at = find_pair(
      text, pos, [](auto a, auto b) { return _mm_and_si128(eq_ci(a, 'b'), eq_ci(b, 'e')); },
      [&](std::size_t i) { return starts_with_ci(text, i, "bearer"); });
  if (at == std::string_view::npos) return window;
  window.kind = Window::Kind::starts;
  window.end = at + 1;
  window.add(at);
  return window;
}

// Rules whose matches begin with a fixed text: each place it occurs.
template <const std::string_view& kLiteral>
Window literal_window(std::string_view text, std::size_t pos) {
  static_assert(kLiteral.size() >= 2);
  Window window;
  const std::size_t start = find_pair(
      text, pos, [](auto a, auto b) { return _mm_and_si128(eq(a, kLiteral[0]), eq(b, kLiteral[1])); },
      [&](std::size_t i) { return text.substr(i).starts_with(kLiteral); });
  if (start == std::string_view::npos) return window;
  window.kind = Window::Kind::starts;
  window.end = start + 1;
  window.add(start);
  return window;
}

constexpr std::string_view kPrivateKeyStart = "-----BEGIN ";
constexpr std::string_view kServicePrefix = "qm";
constexpr std::string_view kJwtStart = "eyJ";
constexpr std::string_view kSupabaseMember = "\"SUPABASE_";
constexpr std::string_view kSupabaseName = "SUPABASE_";

// The published prefixes of vendor keys.
Window vendor_key_window(std::string_view text, std::size_t pos) {
  auto exact = [&](std::size_t i) {
    const std::string_view rest = text.substr(i);
    auto any = [&](std::initializer_list<std::string_view> prefixes) {
      return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return rest.starts_with(p); });
    };
    switch (rest.front()) {
      case 's':
        return any({"sk-", "sb_"});
      case 'x':
        return any({"xox", "xapp-"});
      case 'g':
        return any({"gh", "github_pat_"});
      case 'A':
        return any({"AKIA", "ASIA", "ABIA", "ACCA"});
      default:
        return false;
    }
  };
  Window window;
  const std::size_t at = find_pair(
      text, pos,
      [](auto a, auto b) {
        const auto s = _mm_and_si128(eq(a, 's'), _mm_or_si128(eq(b, 'k'), eq(b, 'b')));
        const auto x = _mm_and_si128(eq(a, 'x'), _mm_or_si128(eq(b, 'o'), eq(b, 'a')));
        const auto g = _mm_and_si128(eq(a, 'g'), _mm_or_si128(eq(b, 'h'), eq(b, 'i')));
        const auto k = _mm_and_si128(
            eq(a, 'A'), _mm_or_si128(_mm_or_si128(eq(b, 'K'), eq(b, 'S')), _mm_or_si128(eq(b, 'B'), eq(b, 'C'))));
        return _mm_or_si128(_mm_or_si128(s, x), _mm_or_si128(g, k));
      },
      exact);
  if (at == std::string_view::npos) return window;
  window.kind = Window::Kind::starts;
  window.end = at + 1;
  window.add(at);
  return window;
}

}  // namespace

Window private_key(std::string_view text, std::size_t pos) { return literal_window<kPrivateKeyStart>(text, pos); }
Window bearer(std::string_view text, std::size_t pos) { return bearer_window(text, pos); }
Window share_token(std::string_view text, std::size_t pos) { return literal_window<kShareTokenPrefix>(text, pos); }
Window invite_token(std::string_view text, std::size_t pos) { return literal_window<kInviteTokenPrefix>(text, pos); }
Window webhook_secret(std::string_view text, std::size_t pos) {
  return literal_window<kWebhookSecretPrefix>(text, pos);
}
Window service_token(std::string_view text, std::size_t pos) { return literal_window<kServicePrefix>(text, pos); }
Window jwt(std::string_view text, std::size_t pos) { return literal_window<kJwtStart>(text, pos); }
Window supabase_member(std::string_view text, std::size_t pos) { return literal_window<kSupabaseMember>(text, pos); }
Window supabase_assignment(std::string_view text, std::size_t pos) { return literal_window<kSupabaseName>(text, pos); }
Window secret_variable_member(std::string_view text, std::size_t pos) {
  return member_window<secret_variable_name>(text, pos);
}
Window secret_variable_assignment(std::string_view text, std::size_t pos) {
  return assignment_window<secret_variable_name, kAnyLast>(text, pos);
}
Window vendor_key(std::string_view text, std::size_t pos) { return vendor_key_window(text, pos); }
Window url_credentials(std::string_view text, std::size_t pos) { return url_credentials_window(text, pos); }
Window http_url(std::string_view text, std::size_t pos) { return http_window(text, pos); }
Window secret_field_member(std::string_view text, std::size_t pos) {
  return member_window<secret_field_name>(text, pos);
}
Window secret_field_assignment(std::string_view text, std::size_t pos) {
  return assignment_window<secret_field_name, kAnyLast>(text, pos);
}
Window authorization_assignment(std::string_view text, std::size_t pos) {
  return assignment_window<authorization_name, kAuthorizationLast>(text, pos);
}
Window cookie_assignment(std::string_view text, std::size_t pos) {
  return assignment_window<cookie_name, kCookieLast>(text, pos);
}

std::size_t url_run_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && !is_high(text[i]) && !is_ascii_space(text[i]) && text[i] != '#' && text[i] != '"' &&
         text[i] != '\'' && text[i] != '<' && text[i] != '>')
    ++i;
  return i;
}

std::size_t jwt_run_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && (is_name_char(text[i]))) ++i;
  return i;
}

}  // namespace qm::redaction_scan
