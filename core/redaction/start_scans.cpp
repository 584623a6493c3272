#include "core/redaction/start_scans.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <iterator>

#include <cpuid.h>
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

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define QM_SCAN_AVX2 1
#include "core/redaction/start_scans_body.inc"
#undef QM_SCAN_AVX2
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Whether the processor has AVX2 and the system saves its registers. Asked
// through cpuid directly: the compiler's processor check would link a start-up
// constructor that probes the processor in every run of every program, and
// cpuid is slow under virtualisation.
bool processor_has_avx2() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  unsigned xcr0_low = 0;
  unsigned xcr0_high = 0;
  __asm__("xgetbv" : "=a"(xcr0_low), "=d"(xcr0_high) : "c"(0));
  // The SSE and AVX register state (bits 1 and 2) must both be saved.
  if ((xcr0_low & 0x6U) != 0x6U) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX2) != 0;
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
