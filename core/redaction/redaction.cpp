#include "core/redaction/redaction.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/fs/paths.hpp"
#include "core/base/large_buffer.hpp"
#include "core/redaction/start_scans.hpp"

namespace qm {

namespace {

using redaction_scan::Scan;
using redaction_scan::Window;
namespace scan = redaction_scan;

// The byte ranges of one match; group 0 is the whole match, an unset group
// has `begin == npos`. The rules use a few groups only, so they sit inline.
struct Match {
  struct Group {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
  };
  static constexpr std::uint32_t kMaxGroups = 8;
  std::array<Group, kMaxGroups> groups{};

  [[nodiscard]] std::size_t begin() const { return groups.front().begin; }
  [[nodiscard]] std::size_t end() const { return groups.front().end; }
  [[nodiscard]] std::string_view group(std::string_view subject, std::size_t n) const {
    if (n >= groups.size() || groups[n].begin == std::string_view::npos) return {};
    return subject.substr(groups[n].begin, groups[n].end - groups[n].begin);
  }
};

// What a search found: a match, nothing, or a failure of the engine (a match
// limit reached).
struct Found {
  bool failed = false;
  std::optional<Match> match;
};

constexpr std::uint32_t kMatchLimit = 10'000'000;

// Each thread keeps one match context with the limit, and a JIT stack larger
// than the default so that long repetitions of a group fit.
struct ThreadMatchState {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
  pcre2_match_data* data = pcre2_match_data_create(Match::kMaxGroups, nullptr);
  ThreadMatchState() {
    if (context == nullptr) return;
    pcre2_set_match_limit(context, kMatchLimit);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
  }
  ~ThreadMatchState() {
    pcre2_match_context_free(context);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_data_free(data);
  }
  ThreadMatchState(const ThreadMatchState&) = delete;
  ThreadMatchState& operator=(const ThreadMatchState&) = delete;
};

// A compiled redaction pattern. Unlike the general wrapper in core/regex,
// redaction needs match offsets, searches from an offset, anchored attempts,
// and subjects that are not valid UTF-8 (log text can hold any bytes: invalid
// sequences never match and pass through unchanged).
class Pattern {
 public:
  Pattern() = default;
  // Compiled on first use: most texts give most rules no place to start, so
  // a short-lived program that redacts a few lines compiles few patterns.
  Pattern(std::string_view pattern, bool anchored) : m_lazy(std::make_shared<Lazy>()) {
    m_lazy->source = std::string(pattern);
    m_lazy->flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    // An anchored attempt is tried at one offset only, where the engine's
    // look-ahead for a character the match needs later (up to the end of the
    // text) would cost more than the attempt: off for those.
    if (anchored) m_lazy->flags |= PCRE2_ANCHORED | PCRE2_NO_START_OPTIMIZE;
  }

  // The first match at or after byte `offset` of `subject`; text before
  // `offset` still counts for `\b`.
  [[nodiscard]] Found find(std::string_view subject, std::size_t offset) const {
    thread_local ThreadMatchState state;
    Found found;
    if (!m_lazy) {
      found.failed = true;
      return found;
    }
    pcre2_code* const code = compiled();
    if (offset > subject.size()) return found;
    if (state.data == nullptr || state.context == nullptr) {
      found.failed = true;
      return found;
    }
    auto run = [&](std::uint32_t options) {
      return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, options,
                         state.data, state.context);
    };
    // A pattern the JIT compiled goes to its code directly: the checks that
    // pcre2_match makes first hold here (the offset is inside the subject,
    // the options are none, invalid UTF-8 is the pattern's own option).
    int rc = m_lazy->jit ? pcre2_jit_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset,
                                           0, state.data, state.context)
                         : run(0);
    // A JIT stack still too small: the interpreter, which keeps its frames on
    // the heap, tries again.
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT) rc = run(PCRE2_NO_JIT);
    if (rc == PCRE2_ERROR_NOMATCH) return found;
    if (rc < 0) {
      found.failed = true;
      return found;
    }
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
    const std::uint32_t pairs = std::min(pcre2_get_ovector_count(state.data), Match::kMaxGroups);
    Match match;
    for (std::uint32_t i = 0; i < pairs && i < static_cast<std::uint32_t>(rc); ++i) {
      if (ovector[2 * i] == PCRE2_UNSET) continue;
      match.groups[i].begin = ovector[2 * i];
      match.groups[i].end = ovector[2 * i + 1];
    }
    found.match = std::move(match);
    return found;
  }

 private:
  struct Lazy {
    std::string source;
    std::uint32_t flags = 0;
    bool jit = false;  // set with `code`
    std::once_flag once;
    pcre2_code* code = nullptr;
    std::atomic<pcre2_code*> ready{nullptr};  // `code` once compiled
    Lazy() = default;
    Lazy(const Lazy&) = delete;
    Lazy& operator=(const Lazy&) = delete;
    ~Lazy() { pcre2_code_free(code); }
  };

  [[nodiscard]] pcre2_code* compiled() const {
    Lazy& lazy = *m_lazy;
    if (pcre2_code* code = lazy.ready.load(std::memory_order_acquire); code != nullptr) return code;
    std::call_once(lazy.once, [&] {
      const std::string_view pattern = lazy.source;
      int error_code = 0;
      PCRE2_SIZE error_offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), lazy.flags,
                                       &error_code, &error_offset, nullptr);
      if (code == nullptr) {
        // The patterns are fixed in this file and covered by the tests, so
        // this only happens with a broken PCRE2 build.
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error_code, message, sizeof message);
        std::fprintf(stderr, "redaction pattern %.*s: %s at offset %zu\n", static_cast<int>(pattern.size()),
                     pattern.data(), reinterpret_cast<const char*>(message), static_cast<std::size_t>(error_offset));
        std::abort();
      }
      // JIT is an optimisation; where it is unavailable the interpreter runs.
      lazy.jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
      std::uint32_t captures = 0;
      if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures) != 0 || captures >= Match::kMaxGroups) {
        std::fprintf(stderr, "redaction pattern %.*s: too many groups\n", static_cast<int>(pattern.size()),
                     pattern.data());
        std::abort();
      }
      lazy.code = code;
      lazy.ready.store(code, std::memory_order_release);
    });
    return lazy.code;
  }

  std::shared_ptr<Lazy> m_lazy;
};

// One compiled rule. For rules whose failed attempts would otherwise rescan
// one long run of characters from every would-be start inside it, `start`
// finds where an attempt can begin, `anchored` is the pattern anchored there,
// and `run` is the run that every later start inside it shares (so that they
// fail the same way and can be skipped).
struct CompiledRule {
  struct Piece {
    std::string literal;
    int group = -1;  // >= 0 for a group reference
  };
  Pattern pattern;
  std::vector<Piece> replacement;
  bool guarded = false;
  Pattern start;
  Pattern start_at;  // `start` anchored
  Pattern anchored;
  Pattern run;
  Scan scan = nullptr;
  // With `scan`: where the run that starts at `start` ends, or earlier.
  std::size_t (*run_end)(std::string_view text, std::size_t start) = nullptr;
  // With `run_end`: the character that a match needs right after the run
  // (where the run ends at a character outside ASCII, the engine judges).
  char after_run = 0;
  // With `scan`: decides the common form of a match at a start without the
  // engine; false sends the start to the engine.
  bool (*quick)(std::string_view text, std::size_t start, Match& match) = nullptr;
};

// The common secret variable assignment, `NAME=value` with an upper-case
// name and an unquoted value, all in ASCII, matched as the engine matches
// it. Anything else (a lower-case or unfinished name, a quoted value, a
// character outside ASCII or a control character where the engine's white
// space or the UTF-8 checks would judge, a very long value) is left to the
// engine.
// How a byte stands in an unquoted assignment value.
enum class ValueByte : unsigned char { value, end, comma, engine };

constexpr std::array<ValueByte, 256> value_bytes() {
  std::array<ValueByte, 256> bytes{};
  for (std::size_t c = 0; c < 256; ++c) {
    if (c >= 0x80 || c < 0x20 || c == 0x7F) bytes[c] = ValueByte::engine;
  }
  for (const char c : std::string_view(" \t\n\v\f\r\"'")) bytes[static_cast<unsigned char>(c)] = ValueByte::end;
  bytes[','] = ValueByte::comma;
  bytes['}'] = ValueByte::comma;
  return bytes;
}
constexpr std::array<ValueByte, 256> kValueBytes = value_bytes();

bool quick_secret_variable_assignment(std::string_view text, std::size_t start, Match& match) {
  constexpr std::size_t kLongestValue = 4096;
  const std::size_t size = text.size();
  auto upper_or_digit = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto kind = [](char c) { return kValueBytes[static_cast<unsigned char>(c)]; };
  if (start >= size || text[start] < 'A' || text[start] > 'Z') return false;
  if (start > 0 && (scan::is_high(text[start - 1]) || scan::is_ascii_word_char(text[start - 1]))) return false;
  // The name: a word, then "_" words, each taken whole.
  std::size_t i = start + 1;
  while (i < size && upper_or_digit(text[i])) ++i;
  bool words = false;
  while (i + 1 < size && text[i] == '_' && upper_or_digit(text[i + 1])) {
    i += 2;
    while (i < size && upper_or_digit(text[i])) ++i;
    words = true;
  }
  if (!words) return false;
  const std::size_t name_end = i;
  const std::string_view name = text.substr(start, name_end - start);
  bool secret = false;
  switch (name.back()) {
    case 'Y':
      secret = name.ends_with("_KEY");
      break;
    case 'T':
      secret = name.ends_with("_SECRET");
      break;
    case 'N':
      secret = name.ends_with("_TOKEN");
      break;
    case 'D':
      secret = name.ends_with("_PASSWORD");
      break;
    case 'E':
      secret = name.ends_with("_PASSPHRASE") || name.ends_with("_SERVICE_ROLE");
      break;
    case 'L':
      secret = name.ends_with("_CREDENTIAL");
      break;
    case 'S':
      secret = name.ends_with("_CREDENTIALS");
      break;
    default:
      break;
  }
  if (!secret) return false;
  while (i < size && space(text[i])) ++i;
  if (i >= size || (text[i] != ':' && text[i] != '=')) return false;
  ++i;
  while (i < size && space(text[i])) ++i;
  const std::size_t value_start = i;
  if (i >= size || text[i] == '"' || text[i] == '\'') return false;
  // The value runs to white space, a quote, or a "," or "}" that no more of
  // the value follows.
  const std::size_t limit = std::min(size, value_start + kLongestValue);
  for (; i < limit; ++i) {
    const ValueByte byte = kind(text[i]);
    if (byte == ValueByte::value) continue;
    if (byte == ValueByte::engine) return false;
    if (byte == ValueByte::end || i + 1 >= size) break;
    const ValueByte after = kind(text[i + 1]);
    if (after == ValueByte::engine) return false;
    if (after != ValueByte::value) break;
  }
  // A value that runs on past the longest taken here is the engine's.
  if (i == limit && limit < size) return false;
  if (i == value_start) return false;
  match.groups[0] = {start, i};
  match.groups[1] = {start, name_end};
  match.groups[2] = {name_end, value_start};
  return true;
}

// The common authorization header, `Authorization: scheme credentials`, all
// in ASCII, matched as the engine matches it: the scheme, the blank after it,
// and the rest of the line. Anything else (a character outside ASCII, or a
// control character where the engine's white space would judge) is left to
// the engine.
bool quick_authorization_assignment(std::string_view text, std::size_t start, Match& match) {
  const std::size_t size = text.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto odd = [&](char c) {
    return scan::is_high(c) || (static_cast<unsigned char>(c) < 0x20 && !space(c)) || c == 0x7F;
  };
  auto lower_is = [&](std::size_t at, std::string_view word) {
    if (size - at < word.size()) return false;
    for (std::size_t k = 0; k < word.size(); ++k) {
      const char c = text[at + k];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != word[k]) return false;
    }
    return true;
  };
  if (start >= size) return false;
  if (start > 0 && (scan::is_high(text[start - 1]) || scan::is_ascii_word_char(text[start - 1]))) return false;
  std::size_t i = start;
  if (lower_is(i, "proxy-")) i += 6;
  if (!lower_is(i, "authorization")) return false;
  i += 13;
  const std::size_t name_end = i;
  while (i < size && space(text[i])) ++i;
  if (i >= size || (text[i] != ':' && text[i] != '=')) return false;
  ++i;
  while (i < size && space(text[i])) ++i;
  const std::size_t value_start = i;
  // The scheme: no white space, "," or "}".
  for (; i < size && !space(text[i]) && text[i] != ',' && text[i] != '}'; ++i) {
    if (odd(text[i])) return false;
  }
  if (i == value_start || i >= size || odd(text[i])) return false;
  // The blank after it, not a line break.
  const std::size_t blank = i;
  while (i < size && space(text[i]) && text[i] != '\r' && text[i] != '\n') ++i;
  if (i == blank || i >= size || odd(text[i]) || space(text[i])) return false;
  // The rest of the line, from a character that is not white space.
  for (; i < size && text[i] != '\r' && text[i] != '\n'; ++i) {
    if (scan::is_high(text[i])) return false;
  }
  match.groups[0] = {start, i};
  match.groups[1] = {start, name_end};
  match.groups[2] = {name_end, value_start};
  return true;
}

// Whether `start` of a guarded rule's scan is a real start: its `start`
// pattern matches there (only a "\b" is left to judge, from the byte before
// when that one is ASCII).
bool starts_word(std::string_view text, std::size_t start, const CompiledRule& rule) {
  if (start == 0) return true;
  const char before = text[start - 1];
  if (!scan::is_high(before)) return !scan::is_ascii_word_char(before);
  const Found real = rule.start_at.find(text, start);
  return !real.failed && real.match.has_value();
}

struct Table {
  std::vector<RedactionRule> rules;
  std::vector<CompiledRule> compiled;
};

constexpr std::string_view kRedacted = "[redacted]";

// The names of variables whose values are secrets by convention: upper-case
// words joined by single underscores, the last word(s) one of the suffixes.
// Written possessively with the suffix as a look-behind (and at least one
// "_" word, which every suffix holds), this matches exactly what
// `[A-Z][A-Z0-9]*(?:_[A-Z0-9]+)*(?:_KEY|...)` matches in these rules (the name
// is always followed by a character that cannot continue it), but without
// backtracking through every word of a very long name, and a word without
// "_" fails before the look-behind is tried. Lower-case
// names count too, but a lower-case "_key" only after a word that makes it a
// secret, since names such as primary_key or sort_key are everyday words.
constexpr std::string_view kSecretVariable =
    "[A-Z][A-Z0-9]*+(?:_[A-Z0-9]++)++"
    "(?<=_KEY|_SECRET|_TOKEN|_PASSWORD|_PASSPHRASE|_CREDENTIAL|_CREDENTIALS|_SERVICE_ROLE)"
    "|[a-z][a-z0-9]*+(?:_[a-z0-9]++)++"
    "(?<=_secret|_token|_password|_passphrase|_credential|_credentials|_service_role"
    "|secret_key|access_key|private_key|api_key|signing_key|encryption_key|master_key)";
// Member and parameter names whose values are secrets, matched in any case:
// snake case, kebab case (header names such as X-Api-Key) and camel case.
constexpr std::string_view kSecretField =
    "client[_-]?secret|access[_-]?token|refresh[_-]?token|api[_-]?key|private[_-]?key|authorization|cookie|token"
    "|password|passphrase|credential";
// A JSON string value, escaped quotes included, or a JSON number.
constexpr std::string_view kJsonValue = R"#("[^"\\]*+(?:\\.[^"\\]*+)*+"|-?[0-9][0-9.eE+-]*+)#";
// The opening quote of an assignment's quoted value, when the value closes
// on the same line: it stays with the separator, so that the value's two
// quotes stay around the marker that replaces it.
constexpr std::string_view kOpeningQuote = R"#((?:"(?=(?:[^"\\\r\n]|\\.)++")|'(?=[^'\r\n]++'))?+)#";
// The value of an assignment after `kOpeningQuote`: a quoted value runs to
// its closing quote on the same line (which stays); an unquoted one is a run
// without white space, quotes, "," or "}", where a "," or "}" followed by
// more of the value belongs to it.
constexpr std::string_view kAssignedValue =
    R"#((?<=")(?:[^"\\\r\n]|\\.)++(?=")|(?<=')[^'\r\n]++(?=')|"?(?:[^\s,}"']|[,}](?=[^\s,}"']))++)#";
// The same for a secret field, whose unquoted value may hold quotes.
constexpr std::string_view kFieldValue =
    R"#((?<=")(?:[^"\\\r\n]|\\.)++(?=")|(?<=')[^'\r\n]++(?=')|(?:[^\s,}]|[,}](?=[^\s,}]))++)#";
// The body of a service token: at least 20 characters of the token alphabet,
// one of them an upper-case letter or a digit. Issued tokens are random
// (base64url), while the product's own identifiers that share the prefix
// (target and library names in a build log) are short lower-case words.
constexpr std::string_view kServiceTokenBody = "(?=[a-z_.~+-]*+[A-Z0-9])[A-Za-z0-9_.~+-]{20,}+";

std::vector<CompiledRule::Piece> parse_replacement(std::string_view text) {
  std::vector<CompiledRule::Piece> pieces;
  std::string literal;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 2) == "${") {
      const std::size_t close = text.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        const std::string_view digits = text.substr(i + 2, close - i - 2);
        if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          if (!literal.empty()) pieces.push_back({std::move(literal), -1});
          literal.clear();
          pieces.push_back({"", std::atoi(std::string(digits).c_str())});
          i = close + 1;
          continue;
        }
      }
    }
    literal.push_back(text[i]);
    ++i;
  }
  if (!literal.empty()) pieces.push_back({std::move(literal), -1});
  return pieces;
}

// Adds a rule to the table and compiles it.
void add(Table& table, std::string pattern, std::string replacement, Scan scan = nullptr) {
  CompiledRule compiled;
  compiled.pattern = Pattern(pattern, false);
  compiled.replacement = parse_replacement(replacement);
  if (scan != nullptr) {
    compiled.anchored = Pattern(pattern, true);
    compiled.scan = scan;
  }
  table.compiled.push_back(std::move(compiled));
  table.rules.push_back({std::move(pattern), std::move(replacement)});
}

// Adds a rule whose attempts begin with `start` and first consume a run of
// the characters of `run` (which holds every character of `start`). An
// attempt that fails at some start fails the same way at every later start
// inside that run, so the search resumes after the run: linear time on long
// runs full of would-be starts.
void add_guarded(Table& table, std::string pattern, std::string replacement, std::string_view start,
                 std::string_view run, Scan scan, std::size_t (*run_end)(std::string_view, std::size_t),
                 char after_run) {
  CompiledRule& compiled = table.compiled.emplace_back();
  compiled.pattern = Pattern(pattern, false);
  compiled.replacement = parse_replacement(replacement);
  compiled.guarded = true;
  compiled.start = Pattern(start, false);
  compiled.start_at = Pattern(start, true);
  compiled.scan = scan;
  compiled.run_end = run_end;
  compiled.after_run = after_run;
  compiled.anchored = Pattern(pattern, true);
  compiled.run = Pattern(run, true);
  table.rules.push_back({std::move(pattern), std::move(replacement)});
}

Table build_table() {
  Table t;
  t.rules.reserve(24);
  t.compiled.reserve(24);
  // A private key block, from its BEGIN line over its body (base64 lines,
  // header lines, line breaks escaped once or again, as in a JSON string
  // inside another, and escaped slashes) to the matching END line, or to the
  // end of the body when the block is cut short; before any rule can touch the
  // lines inside it.
  add(t,
      R"(-----BEGIN ([A-Z0-9 ]*PRIVATE KEY(?: BLOCK)?)-----)"
      R"((?:[A-Za-z0-9+/=\s:,.]|\\++[rn/]|-(?!----END ))*+(?:-----END \1-----)?)",
      "[redacted-private-key]", scan::private_key);
  add(t, R"((?i)\bBearer\s+[A-Za-z0-9._~+/=-]+)", "Bearer [redacted]", scan::bearer);
  add(t, fmt::format(R"(\b{}[A-Za-z0-9_-]+)", kShareTokenPrefix), fmt::format("{}{}", kShareTokenPrefix, kRedacted),
      scan::share_token);
  add(t, fmt::format(R"(\b{}[A-Za-z0-9_-]+)", kInviteTokenPrefix), fmt::format("{}{}", kInviteTokenPrefix, kRedacted),
      scan::invite_token);
  add(t, fmt::format(R"(\b{}[A-Za-z0-9._~+-]+)", kWebhookSecretPrefix),
      fmt::format("{}{}", kWebhookSecretPrefix, kRedacted), scan::webhook_secret);
  add(t, fmt::format(R"(\b{}_{})", kTokenPrefix, kServiceTokenBody), fmt::format("{}_{}", kTokenPrefix, kRedacted),
      scan::service_token);
  add(t,
      fmt::format(R"(\b({}|{}|{})_{})", kServiceTokenPrefixes[0], kServiceTokenPrefixes[1], kServiceTokenPrefixes[2],
                  kServiceTokenBody),
      "${1}_[redacted]", scan::service_token);
  // A JWT; an unsigned one (algorithm "none") has an empty third part.
  add_guarded(t, R"(\beyJ[A-Za-z0-9_-]+\.[A-Za-z0-9_-]+\.(?:[A-Za-z0-9_-]+\b|(?![A-Za-z0-9_-])))", "[redacted-jwt]",
              R"(\beyJ)", "[A-Za-z0-9_-]*", scan::jwt, scan::jwt_run_end, '.');
  // A secret-named YAML key whose value is a block scalar ("|" or ">"): the
  // lines indented deeper than the key (and blank lines between them) are the
  // value, and the key keeps a plain "[redacted]". Before the assignment
  // rules, which would take the indicator alone for the value.
  const std::string secret_key = fmt::format("(?i:{})|{}", kSecretField, kSecretVariable);
  add(t,
      fmt::format(R"#((?m)^(([ \t]*+)(?:"(?:{0})"|'(?:{0})'|(?:{0})))([ \t]*+:[ \t]++))#"
                  R"#([|>][0-9+-]{{0,2}}+(?:[ \t]++#[^\r\n]*+)?+[ \t]*+)#"
                  R"#((?:(?:\r?\n[ \t]*+(?=\r?\n))*+\r?\n\2[ \t]++[^\r\n]*+)++)#",
                  secret_key),
      "${1}${3}[redacted]");
  add(t, fmt::format(R"#("(SUPABASE_[A-Za-z0-9_]+)"\s*:\s*(?:{}))#", kJsonValue), R"("${1}":"[redacted]")",
      scan::supabase_member);
  add(t, fmt::format(R"#(\b(SUPABASE_[A-Za-z0-9_]+)(\s*[:=]\s*{})(?:{}))#", kOpeningQuote, kAssignedValue),
      "${1}${2}[redacted]", scan::supabase_assignment);
  add(t, fmt::format(R"#("({})"\s*:\s*(?:{}))#", kSecretVariable, kJsonValue), R"("${1}":"[redacted]")",
      scan::secret_variable_member);
  add(t, fmt::format(R"#(\b({})(\s*[:=]\s*{})(?:{}))#", kSecretVariable, kOpeningQuote, kAssignedValue),
      "${1}${2}[redacted]", scan::secret_variable_assignment);
  t.compiled.back().quick = quick_secret_variable_assignment;
  // Vendor keys in their published forms: OpenAI secret keys (legacy, project,
  // service account and admin keys), Slack tokens (bot, user, workspace,
  // legacy, app-level, configuration and refresh tokens), GitHub tokens
  // (classic and fine-grained), AWS access key ids (long-term, temporary and
  // the other key kinds) and Supabase secret or publishable keys.
  add(t,
      R"(\b(?:sk-(?:proj|svcacct|admin)-[A-Za-z0-9_-]{20,}|sk-[A-Za-z0-9]{16,})"
      R"(|(?:xoxe\.xox[bp]|xox[abeoprs]|xapp)-[A-Za-z0-9-]{8,})"
      R"(|gh[opusr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{22,})"
      R"(|(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{12,}|sb_(?:secret|publishable)_[A-Za-z0-9_-]{10,})\b)",
      "[redacted-secret]", scan::vendor_key);
  // Slack incoming webhook and workflow trigger URLs: the path is the secret.
  add(t, R"#((?i)\b(https://hooks\.slack(?:-gov)?\.com/(?:services|workflows|triggers)/)[A-Za-z0-9_/-]++)#",
      "${1}[redacted]");
  // User information with a password in a URL of any scheme. The password
  // runs to the "@" that ends the authority: a "/" (not "//") or "@" inside it
  // belongs to it when another "@" follows shortly. A port followed by a path is not a
  // password. A scheme starts only where no scheme character precedes it, so
  // that each run of such characters is tried once.
  add(t,
      R"#((?i)\b(?<![a-z0-9+.-])([a-z][a-z0-9+.-]*+://)[^\s/@:]*+:(?![0-9]++[/?#]))#"
      R"#((?:[^\s/@]|/(?!/)(?=[^\s@]{0,128}@)|@(?=[^\s/@]{0,128}@))*+@)#",
      "${1}[redacted]@", scan::url_credentials);
  add_guarded(t, R"#((?i)\b(https?://[^\s#"'<>]+)#[^\s"'<>]+)#", "${1}#[redacted]", R"((?i)\bhttps?://)",
              R"#([^\s#"'<>]*)#", scan::http_url, scan::url_run_end, '#');
  add(t, fmt::format(R"#((?i)"({})"\s*:\s*(?:{}))#", kSecretField, kJsonValue), R"("${1}":"[redacted]")",
      scan::secret_field_member);
  add(t, fmt::format(R"#((?i)\b({})(\s*[:=]\s*{})(?:{}))#", kSecretField, kOpeningQuote, kFieldValue),
      "${1}${2}[redacted]", scan::secret_field_assignment);
  // A Python dict or repr with single-quoted keys: {'api_key': 'v'}.
  add(t,
      fmt::format(R"#('((?i:{})|{})'\s*:\s*(?:[bBrRuU]?'(?:[^'\\\r\n]|\\.)*+'|[bBrRuU]?"(?:[^"\\\r\n]|\\.)*+")#"
                  R"#(|-?[0-9][0-9.eE+-]*+))#",
                  kSecretField, kSecretVariable),
      "'${1}': '[redacted]'");
  // The credentials of an npm registry in .npmrc form: //host/:_authToken=v,
  // _auth=v (user and password in base64) and _password=v.
  add(t, fmt::format(R"#((?i)\b(_auth(?:Token)?|_password)(\s*[:=]\s*{})(?:{}))#", kOpeningQuote, kFieldValue),
      "${1}${2}[redacted]");
  // A user and password given to curl (or a program of its kind) as
  // `-u user:password`, `--user user:password` or `-uuser:password`, quoted or
  // not; a user id and group id pair (`docker run -u 1000:1000`) is no secret.
  add(t,
      R"#(((?<![\w-])(?:-u|--user)(?:[^\S\r\n]++|=)?+(['"])?+)(?!\d++:\d++(?![^\s'"])))#"
      R"#((?(2)[^'":\r\n]*+:[^'"\r\n]*+(?=['"])|[^\s'":]++:[^\s'"]*+))#",
      "${1}[redacted]");
  // Whatever the scheme (Basic, token, Digest ...), the credentials after it
  // are the secret: the rest of the header line goes, in the same form as a
  // bearer header.
  add(t, R"((?i)\b((?:Proxy-)?Authorization)(\s*[:=]\s*)[^\s,}]++[^\S\r\n]++[^\s][^\r\n]*+)",
      "${1}${2}[redacted] [redacted]", scan::authorization_assignment);
  t.compiled.back().quick = quick_authorization_assignment;
  add(t, R"((?i)\b(Set-Cookie|Cookie)(\s*[:=]\s*)[^\r\n]*)", "${1}${2}[redacted]", scan::cookie_assignment);
  return t;
}

void append_replacement(const CompiledRule& rule, std::string_view text, const Match& match, std::string& out) {
  for (const auto& piece : rule.replacement) {
    if (piece.group < 0) {
      out += piece.literal;
    } else {
      out += match.group(text, static_cast<std::size_t>(piece.group));
    }
  }
}

// Applies one rule to `text`; false (and `out` untouched) when nothing
// matched. A regex engine limit fails closed: the rest of the text is
// replaced, because it may hold the secret the rule was looking for.
// `no_start` is set when the rule's scan finds no start in the whole text.
bool apply_rule(const CompiledRule& rule, std::string_view text, std::string& out, bool& no_start,
                bool& failed_closed) {
  std::size_t copied = 0;  // text before this offset is already in `out`
  std::size_t pos = 0;     // where the search continues
  bool changed = false;
  auto fail_closed = [&] {
    failed_closed = true;
    if (!changed) out.clear();
    out.append(text.substr(copied, pos - copied));
    out += kRedacted;
    return true;
  };
  auto take = [&](const Match& match) {
    if (!changed) {
      out.clear();
      if (out.capacity() < text.size()) {
        out.reserve(text.size());
        advise_large_buffer(out.data(), out.capacity());
      }
      changed = true;
    }
    out.append(text.substr(copied, match.begin() - copied));
    append_replacement(rule, text, match, out);
    copied = match.end();
    pos = match.end() > match.begin() ? match.end() : match.end() + 1;
  };

  while (pos <= text.size()) {
    if (rule.scan != nullptr) {
      const Window window = rule.scan(text, pos);
      if (window.kind == Window::Kind::none) {
        no_start = pos == 0;
        break;
      }
      if (window.kind == Window::Kind::starts) {
        std::size_t next = window.end;
        for (std::size_t i = 0; i < window.count; ++i) {
          const std::size_t start = window.starts[i];
          if (rule.guarded && !starts_word(text, start, rule)) continue;
          if (rule.guarded) {
            // No match without the character it needs after the run: failed
            // like an attempt of the engine.
            const std::size_t end = rule.run_end(text, start);
            if (end >= text.size() || (text[end] != rule.after_run && !scan::is_high(text[end]))) {
              next = std::max({next, start + 1, end});
              break;
            }
          }
          if (rule.quick != nullptr) {
            Match quick;
            if (rule.quick(text, start, quick)) {
              take(quick);
              next = pos;
              break;
            }
          }
          const Found attempt = rule.anchored.find(text, start);
          if (attempt.failed) return fail_closed();
          if (attempt.match) {
            take(*attempt.match);
            next = pos;
            break;
          }
          if (rule.guarded) {
            next = std::max({next, start + 1, rule.run_end(text, start)});
            break;
          }
        }
        pos = std::max(pos, next);
        continue;
      }
      // The scan cannot judge this stretch: one step of the engine's search.
    }
    if (!rule.guarded) {
      const Found found = rule.pattern.find(text, pos);
      if (found.failed) return fail_closed();
      if (!found.match) break;
      take(*found.match);
      continue;
    }
    const Found candidate = rule.start.find(text, pos);
    if (candidate.failed) return fail_closed();
    if (!candidate.match) break;
    const std::size_t start = candidate.match->begin();
    const Found attempt = rule.anchored.find(text, start);
    if (attempt.failed) return fail_closed();
    if (attempt.match) {
      take(*attempt.match);
      continue;
    }
    const Found run = rule.run.find(text, start);
    if (run.failed) return fail_closed();
    pos = std::max(start + 1, run.match ? run.match->end() : start + 1);
  }
  if (!changed) return false;
  out.append(text.substr(copied));
  return true;
}

bool is_identity_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(" ._/@+-").find(c) != std::string_view::npos;
}

constexpr std::array<std::string_view, 13> kRefusedIdentityWords = {
    "authorization", "bearer", "cookie",   "oauth",         "token",       "secret", "verifier",
    "code",          "query",  "document", "tool argument", "tool result", "content"};

}  // namespace

namespace {

const Table& table() {
  static const Table t = build_table();
  return t;
}

}  // namespace

const std::vector<RedactionRule>& redaction_rules() { return table().rules; }

namespace {

// Applies every rule to `text`, `current` and `next` serving as the texts
// between rules. With `owner` (the string `text` views) the owner's storage
// becomes the spare buffer once a rule has changed the text. Returns whether
// any rule changed the text (then the result is `current`).
bool redact_with(std::string_view text, std::string* owner, std::string& current, std::string& next,
                 bool& failed_closed) {
  // The text is read where it is until a rule changes it.
  std::string_view view = text;
  bool changed = false;
  // A scan that found no start in `view`: a later rule with the same scan
  // (the two service token rules share one) has none there either.
  Scan finds_nothing = nullptr;
  for (const auto& rule : table().compiled) {
    if (rule.scan != nullptr && rule.scan == finds_nothing) continue;
    bool no_start = false;
    if (!apply_rule(rule, view, next, no_start, failed_closed)) {
      if (no_start) finds_nothing = rule.scan;
      continue;
    }
    current.swap(next);
    view = current;
    if (!changed && owner != nullptr) next.swap(*owner);
    changed = true;
    finds_nothing = nullptr;
  }
  return changed;
}

}  // namespace

std::string redact_text(std::string_view text) {
  std::string current;
  std::string next;
  bool failed_closed = false;
  if (redact_with(text, nullptr, current, next, failed_closed)) return current;
  return std::string(text);
}

std::string redact_owned_text(std::string text) {
  std::string current;
  std::string next;
  bool failed_closed = false;
  if (redact_with(text, &text, current, next, failed_closed)) return current;
  return text;
}

std::string_view redact_text_with(std::string_view text, RedactionBuffers& buffers) {
  buffers.failed_closed = false;
  if (redact_with(text, nullptr, buffers.current, buffers.next, buffers.failed_closed)) return buffers.current;
  return text;
}

json::Value redact_json_value(const json::Value& value) {
  switch (value.type()) {
    case json::Type::string:
      return json::Value(redact_text(value.as_string()));
    case json::Type::array: {
      json::Array out;
      out.reserve(value.as_array().size());
      for (const auto& item : value.as_array()) out.push_back(redact_json_value(item));
      return json::Value(std::move(out));
    }
    case json::Type::object: {
      json::Object out;
      out.reserve(value.as_object().size());
      for (const auto& [key, member] : value.as_object()) out.push_back(key, redact_json_value(member));
      return json::Value(std::move(out));
    }
    default:
      return value;
  }
}

std::string sanitize_identity_chars(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < valid.size() && chars < 128; ++chars) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    std::size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    out.push_back(length == 1 && is_identity_char(valid[i]) ? valid[i] : '?');
    i += length;
  }
  return out;
}

std::string display_safe_identity(std::string_view text) {
  const std::string untrusted(kUntrustedIdentity);
  if (text.empty() || text.size() > 256) return untrusted;
  if (text.find("http://") != std::string_view::npos || text.find("https://") != std::string_view::npos)
    return untrusted;
  if (text.find('?') != std::string_view::npos) return untrusted;
  if (redact_text(text) != text) return untrusted;
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kRefusedIdentityWords) {
    if (lower.find(word) != std::string::npos) return untrusted;
  }
  std::string safe = sanitize_identity_chars(text);
  if (std::all_of(safe.begin(), safe.end(), [](char c) { return c == ' '; })) return untrusted;
  return safe;
}

}  // namespace qm
