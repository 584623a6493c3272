// libm's `ceil`, `fegetround` and `fesetround` for the program linked for
// start-up (qm_static_program): with these defined in the program, the linker
// (--as-needed) records no need of libm. A library loaded later that uses
// them binds to these, which give the same results.
#include "cmake/math_functions.hpp"

extern "C" {
double ceil(double x) { return qm::static_math::ceiling(x); }
int fegetround() { return qm::static_math::rounding_mode(); }
int fesetround(int mode) { return qm::static_math::set_rounding_mode(mode); }
}
