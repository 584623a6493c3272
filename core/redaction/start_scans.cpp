#include "core/redaction/start_scans.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include <immintrin.h>

#include "core/redaction/redaction.hpp"

namespace qm::redaction_scan {

namespace {

// The scans are built twice from one source: with sixteen-byte rounds for
// every x86-64 processor, and with thirty-two-byte rounds for processors
// with AVX2, chosen on the first scan.
namespace portable {
#define QM_SCAN_AVX2 0
#include "core/redaction/start_scans_body.inc"
#undef QM_SCAN_AVX2
}  // namespace portable

#pragma GCC push_options
#pragma GCC target("avx2")
namespace avx2 {
#define QM_SCAN_AVX2 1
#include "core/redaction/start_scans_body.inc"
#undef QM_SCAN_AVX2
}  // namespace avx2
#pragma GCC pop_options

bool processor_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

// Asked on the first scan rather than at start-up, so that commands which
// never redact pay nothing for it.
bool use_avx2() {
  static const bool has_avx2 = processor_has_avx2();
  return has_avx2;
}

#define QM_REDACTION_SCANS(X)   \
  X(private_key)                \
  X(bearer)                     \
  X(share_token)                \
  X(invite_token)               \
  X(webhook_secret)             \
  X(service_token)              \
  X(jwt)                        \
  X(supabase_member)            \
  X(supabase_assignment)        \
  X(secret_variable_member)     \
  X(secret_variable_assignment) \
  X(vendor_key)                 \
  X(url_credentials)            \
  X(http_url)                   \
  X(secret_field_member)        \
  X(secret_field_assignment)    \
  X(authorization_assignment)   \
  X(cookie_assignment)

}  // namespace

#define QM_SCAN_DISPATCH(name)                                             \
  Window name(std::string_view text, std::size_t pos) {                    \
    return use_avx2() ? avx2::name(text, pos) : portable::name(text, pos); \
  }
QM_REDACTION_SCANS(QM_SCAN_DISPATCH)
#undef QM_SCAN_DISPATCH

#define QM_SCAN_ENTRY(name) &NS::name,
const ScanSet& portable_scans() {
#define NS portable
  static constexpr ScanSet kSet = {QM_REDACTION_SCANS(QM_SCAN_ENTRY)};
#undef NS
  return kSet;
}

const ScanSet* avx2_scans() {
#define NS avx2
  static constexpr ScanSet kSet = {QM_REDACTION_SCANS(QM_SCAN_ENTRY)};
#undef NS
  return use_avx2() ? &kSet : nullptr;
}
#undef QM_SCAN_ENTRY
#undef QM_REDACTION_SCANS

std::size_t url_run_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && !is_high(text[i]) && !portable::is_ascii_space(text[i]) && text[i] != '#' &&
         text[i] != '"' && text[i] != '\'' && text[i] != '<' && text[i] != '>')
    ++i;
  return i;
}

std::size_t jwt_run_end(std::string_view text, std::size_t start) {
  std::size_t i = start;
  while (i < text.size() && (portable::is_name_char(text[i]))) ++i;
  return i;
}

}  // namespace qm::redaction_scan
