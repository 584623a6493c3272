// The text rules of usage events.
#include "core/telemetry/usage_text.hpp"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/base/fs/paths.hpp"
#include "core/base/regex.hpp"

namespace qm {

namespace {

constexpr const char* kRegexFailure = "constant telemetry regex";

// The words of the sensitive pattern; ".?" stands for one optional character.
constexpr std::array<std::string_view, 21> kSensitiveWords = {
    "prompt",        "assistant",         "tool.?result",  "tool.?arguments", "tool.?input",
    "file.?content", "document.?content", "authorization", "cookie",          "bearer",
    "secret",        "api.?key",          "access.?token", "refresh.?token",  "message",
    "body",          "transcript",        "screen",        "terminal",        "reasoning",
    "completion"};

std::string sensitive_source() {
  std::string out = "(?:";
  for (std::size_t i = 0; i < kSensitiveWords.size(); ++i) {
    if (i > 0) out += '|';
    out += kSensitiveWords[i];
  }
  return out + ")";
}
const std::string kSensitiveSource = sensitive_source();
const FixedRegex kSensitive(kSensitiveSource.c_str(), Regex::kCaseless, kRegexFailure);

bool is_ascii(std::string_view text) {
  // Eight bytes at a time, then the rest.
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, text.data() + i, sizeof word);
    bits |= word;
  }
  for (; i < text.size(); ++i) bits |= static_cast<unsigned char>(text[i]);
  return (bits & 0x8080808080808080ULL) == 0;
}

// Up to this length the engine decides on every ASCII text: the pattern's
// work on one stays far below the match limit.
constexpr std::size_t kDecidedAsciiBytes = 1024;

// Whether the pattern may match `text`: false only for an ASCII text that
// the engine would answer no for. Up to `kDecidedAsciiBytes` that is a text
// in which no word appears in any case, with any one byte or none in place
// of an optional character (a line break there is left to the engine);
// beyond it, a text in which not even a word's fixed start (the letters
// before any optional character) appears. Everything else is left to the
// engine.
bool may_be_sensitive(std::string_view text) {
  // Letters are 0 to 25, either case; every other byte is `kNoLetter`.
  constexpr std::size_t kNoLetter = 26;
  struct Word {
    std::string_view head;  // the letters after the first, up to an optional character
    std::string_view tail;  // the letters after the optional character
    bool gap;               // whether there is an optional character
  };
  struct Words {
    std::array<std::uint8_t, 256> letter{};
    // By a word's first two letters: its third letters, one bit each. No
    // bit is set for `kNoLetter`, in any place.
    std::array<std::uint32_t, (kNoLetter + 1) * (kNoLetter + 1)> third_letters{};
    std::array<std::vector<Word>, kNoLetter> by_first;  // the words by their first letter
  };
  static const Words words = [] {
    Words out;
    for (std::size_t b = 0; b < out.letter.size(); ++b) {
      const char lower = lower_ascii(static_cast<char>(b));
      out.letter[b] = static_cast<std::uint8_t>(lower >= 'a' && lower <= 'z' ? lower - 'a' : kNoLetter);
    }
    for (const std::string_view word : kSensitiveWords) {
      const std::size_t gap = word.find(".?");
      // Every word starts with at least three letters.
      const std::string_view start = word.substr(0, gap);
      const std::string_view tail = gap == std::string_view::npos ? std::string_view() : word.substr(gap + 2);
      out.third_letters[(start[0] - 'a') * (kNoLetter + 1) + (start[1] - 'a')] |= std::uint32_t{1} << (start[2] - 'a');
      out.by_first[start[0] - 'a'].push_back({start.substr(1), tail, gap != std::string_view::npos});
    }
    return out;
  }();
  // Any text that is not ASCII is left to the engine.
  if (!is_ascii(text)) return true;
  const std::size_t n = text.size();
  if (n < 3) return false;
  auto letter = [&](std::size_t at) -> std::size_t { return words.letter[static_cast<unsigned char>(text[at])]; };
  // Whether `letters` appear at `at`, in any case.
  auto letters_at = [&](std::string_view letters, std::size_t at) {
    if (letters.size() > n - at) return false;
    for (std::size_t k = 0; k < letters.size(); ++k) {
      if (lower_ascii(text[at + k]) != letters[k]) return false;
    }
    return true;
  };
  const bool whole_words = n <= kDecidedAsciiBytes;
  // The letters at i, i + 1 and i + 2, which few places begin a word with.
  std::size_t first = letter(0);
  std::size_t second = letter(1);
  for (std::size_t i = 0; i + 2 < n; ++i) {
    const std::size_t third = letter(i + 2);
    if (((words.third_letters[first * (kNoLetter + 1) + second] >> third) & 1) != 0) {
      for (const Word& word : words.by_first[first]) {
        if (!letters_at(word.head, i + 1)) continue;
        if (!whole_words || !word.gap) return true;
        const std::size_t after = i + 1 + word.head.size();
        if (letters_at(word.tail, after) || (after < n && letters_at(word.tail, after + 1))) return true;
      }
    }
    first = second;
    second = third;
  }
  return false;
}

const FixedRegex kTimestamp(R"(^\d{4}-\d{2}-\d{2}T[^\s]{1,32}Z$)", Regex::kDollarEndOnly, kRegexFailure);

// Whether `text` may match `kTimestamp`: false when it is too short for any
// match, or an ASCII text without the pattern's fixed parts, which the
// engine would answer no for. Everything else is left to the engine.
bool may_be_timestamp_text(std::string_view text) {
  // Every \d and [^\s] takes at least one byte.
  constexpr std::size_t kShortest = 13;
  if (text.size() < kShortest) return false;
  if (!is_ascii(text)) return true;
  constexpr std::size_t kLongest = 11 + 32 + 1;
  if (text.size() > kLongest || text.back() != 'Z') return false;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  return digit(0) && digit(1) && digit(2) && digit(3) && text[4] == '-' && digit(5) && digit(6) && text[7] == '-' &&
         digit(8) && digit(9) && text[10] == 'T';
}

// `trim_unicode_whitespace`, without decoding a text that starts and ends
// with ASCII that is no white space, which it would leave as it is.
std::string_view trimmed_text(std::string_view text) {
  auto plain = [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x80 && b != 0x20 && (b < 0x09 || b > 0x0D);
  };
  if (!text.empty() && plain(text.front()) && plain(text.back())) return text;
  return trim_unicode_whitespace(text);
}

}  // namespace

bool matches_sensitive_pattern(std::string_view text) {
  if (!may_be_sensitive(text)) return false;
  // A text the engine cannot decide on is treated as sensitive: nothing
  // uncertain leaves the machine.
  return kSensitive.get().matches(text).value_or(true);
}

bool may_be_usage_timestamp(std::string_view text) { return may_be_timestamp_text(text); }

bool is_usage_timestamp(std::string_view text) {
  // Timestamps that the engine cannot decide on are not trusted either.
  return may_be_timestamp_text(text) && kTimestamp.get().matches(text).value_or(false);
}

std::string_view trim_usage_text(std::string_view text) { return trimmed_text(text); }

}  // namespace qm
