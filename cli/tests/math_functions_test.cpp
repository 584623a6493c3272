/*
 * Checks the program's own `ceiling`, `set_rounding_mode` and `rounding_mode` against the C
 * library. Ceilings are compared by bit pattern, and rounding by dividing one by three under each
 * direction. The rounding direction is state of the running thread, so the tests that change it
 * end on FE_TONEAREST.
 */
#include "cmake/math_functions.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>

namespace qm::static_math {
namespace {

// The program's own `ceil` against libm's, bit for bit (the sign of a zero
// included).
TEST(StaticMath, CeilingIsLibmsForEveryKindOfValue) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The values around 0x1p52 matter because from there on a double has no fractional bits: 0x1p52
  // - 0.5 is the last value that still needs rounding.
  const double cases[] = {0.0,
                          -0.0,
                          0.5,
                          -0.5,
                          1.0,
                          -1.0,
                          1.5,
                          -1.5,
                          2.0000001,
                          -2.0000001,
                          kTiny,
                          -kTiny,
                          std::nextafter(1.0, 2.0),
                          std::nextafter(-1.0, 0.0),
                          0x1p52 - 0.5,
                          -(0x1p52 - 0.5),
                          0x1p52,
                          -0x1p52,
                          0x1p53 + 2,
                          0x1p63,
                          -0x1p63,
                          1e300,
                          -1e300,
                          kMax,
                          -kMax,
                          kInf,
                          -kInf};
  for (const double x : cases) {
    // `==` treats 0.0 and -0.0 as equal, so only the bits show that the ceiling of -0.5 is -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(ceiling(x)), std::bit_cast<std::uint64_t>(std::ceil(x))) << x;
  }
  // NaN is tested by kind, leaving its sign and payload bits open.
  EXPECT_TRUE(std::isnan(ceiling(std::numeric_limits<double>::quiet_NaN())));
  EXPECT_TRUE(std::isnan(ceiling(std::numeric_limits<double>::signaling_NaN())));
}

// A division whose result each rounding direction rounds differently, in the
// SSE unit and in the x87 unit.
double sse_third() {
  // volatile forces the division to happen at run time; a quotient computed by the compiler would
  // ignore the current rounding direction.
  volatile double one = 1.0;
  volatile double three = 3.0;
  return one / three;
}
long double x87_third() {
  volatile long double one = 1.0L;
  volatile long double three = 3.0L;
  return one / three;
}

TEST(StaticMath, RoundingModeSetsBothUnitsAsLibmDoes) {
  const int modes[] = {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO, FE_TONEAREST};
  for (const int mode : modes) {
    ASSERT_EQ(std::fesetround(mode), 0);
    const double libm_sse = sse_third();
    const long double libm_x87 = x87_third();
    // Back to nearest after the reference values are taken, so that `set_rounding_mode` has to
    // make the change itself.
    ASSERT_EQ(std::fesetround(FE_TONEAREST), 0);

    EXPECT_EQ(set_rounding_mode(mode), 0) << mode;
    EXPECT_EQ(rounding_mode(), mode);
    EXPECT_EQ(std::fegetround(), mode);
    EXPECT_EQ(sse_third(), libm_sse) << mode;
    EXPECT_EQ(x87_third(), libm_x87) << mode;
  }
}

TEST(StaticMath, ANumberThatIsNoDirectionChangesNothing) {
  // Starts from a direction other than the default, so a refused call that fell back to nearest
  // would be noticed.
  ASSERT_EQ(set_rounding_mode(FE_UPWARD), 0);
  const double upward = sse_third();
  for (const int bad : {1, FE_UPWARD | 1, 0x1000, -1, FE_DOWNWARD << 3}) {
    EXPECT_NE(set_rounding_mode(bad), 0) << bad;
    EXPECT_EQ(rounding_mode(), FE_UPWARD) << bad;
    EXPECT_EQ(sse_third(), upward) << bad;
  }
  ASSERT_EQ(set_rounding_mode(FE_TONEAREST), 0);
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

}  // namespace
}  // namespace qm::static_math
