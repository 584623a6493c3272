// Regular expressions through PCRE2.
#include "core/base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace qm {

static_assert(Regex::kCaseless == PCRE2_CASELESS);
static_assert(Regex::kDollarEndOnly == PCRE2_DOLLAR_ENDONLY);

namespace {

// Bounds backtracking so that no input can make a match run away.
constexpr std::uint32_t kMatchLimit = 10'000'000;

struct MatchContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  MatchContext() { pcre2_set_match_limit(context, kMatchLimit); }
  ~MatchContext() { pcre2_match_context_free(context); }
};

pcre2_match_context* match_context() {
  thread_local MatchContext ctx;
  return ctx.context;
}

// The match data of a yes-or-no match: one pair is enough, since no group is
// read, and keeping it per thread spares two allocations on every match.
struct YesNoMatchData {
  pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
  ~YesNoMatchData() { pcre2_match_data_free(data); }
};

pcre2_match_data* yes_no_match_data() {
  thread_local YesNoMatchData data;
  return data.data;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, std::uint32_t flags) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP | flags, &error, &offset, nullptr);
  if (!code) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(error, message, sizeof message);
    return std::unexpected(fmt::format("pattern error at offset {}: {}", offset, reinterpret_cast<char*>(message)));
  }
  // JIT is an optimisation; where it is unavailable the interpreter runs.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  auto impl = std::make_unique<Impl>();
  impl->code = code;
  return Regex(std::move(impl));
}

std::optional<bool> Regex::matches(std::string_view subject) const {
  // A result of 0 says a match was found whose groups did not fit: still a match.
  const int rc = pcre2_match(m_impl->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                             yes_no_match_data(), match_context());
  if (rc >= 0) return true;
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  return std::nullopt;
}

std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(m_impl->code, nullptr);
  std::string out(subject.size() + 64, '\0');
  for (;;) {
    PCRE2_SIZE length = out.size();
    const int rc = pcre2_substitute(m_impl->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data, match_context(),
                                    reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    if (rc == PCRE2_ERROR_NOMEMORY) {
      out.resize(length + 1);
      continue;
    }
    pcre2_match_data_free(data);
    if (rc < 0) return std::nullopt;
    out.resize(length);
    return out;
  }
}

FixedRegex::FixedRegex(const char* pattern, std::uint32_t flags, const char* what)
    : m_pattern(pattern), m_flags(flags), m_what(what) {}

const Regex& FixedRegex::get() const {
  std::call_once(m_once, [this] {
    auto compiled = Regex::compile(m_pattern, m_flags);
    if (!compiled) {
      std::fprintf(stderr, "%s: %s\n", m_what, compiled.error().c_str());
      std::abort();
    }
    m_regex = std::make_unique<Regex>(std::move(*compiled));
  });
  return *m_regex;
}

}  // namespace qm
