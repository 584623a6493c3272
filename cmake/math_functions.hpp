// The three functions the command-line program takes from the C maths
// library (`ceil`, and the rounding-mode pair std::from_chars uses), so that
// the program linked for start-up needs no libm: its loading and symbol
// look-ups are a sixth of a bare process start. Exact for every input, as
// libm's are; math_functions.cpp defines the C names from these.
#pragma once

#include <cstdint>

namespace qm::static_math {

// The rounding-mode bits of the x87 control word, as <fenv.h> numbers them
// (FE_TONEAREST 0, FE_DOWNWARD 0x400, FE_UPWARD 0x800, FE_TOWARDZERO 0xc00).
inline constexpr unsigned kRoundingMask = 0xc00;

// The smallest integral value not below `x`; infinities, NaNs and values
// that are integral already come back as they are (a signalling NaN quiet).
inline double ceiling(double x) {
  // From 2^52 on, every double is an integer.
  if (!(__builtin_fabs(x) < 0x1p52)) return x != x ? x + x : x;
  double whole = static_cast<double>(static_cast<std::int64_t>(x));
  if (whole < x) whole += 1.0;
  // -0.5 rounds to -0.0, and -0.0 stays itself.
  return __builtin_copysign(whole, x);
}

// The current rounding direction, read from the x87 control word as libm reads it.
inline int rounding_mode() {
  std::uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  return static_cast<int>(control & kRoundingMask);
}

// Sets the rounding direction `mode` of both the x87 unit and SSE; 0 on
// success, nonzero (changing nothing) for a value that is no direction.
inline int set_rounding_mode(int mode) {
  if ((static_cast<unsigned>(mode) & ~kRoundingMask) != 0) return 1;
  std::uint16_t control = 0;
  __asm__ volatile("fnstcw %0" : "=m"(control));
  control = static_cast<std::uint16_t>((control & ~kRoundingMask) | static_cast<unsigned>(mode));
  __asm__ volatile("fldcw %0" : : "m"(control));
  // MXCSR keeps the same two bits three places higher.
  std::uint32_t status = 0;
  __asm__ volatile("stmxcsr %0" : "=m"(status));
  status = (status & ~(kRoundingMask << 3)) | (static_cast<unsigned>(mode) << 3);
  __asm__ volatile("ldmxcsr %0" : : "m"(status));
  return 0;
}

}  // namespace qm::static_math
