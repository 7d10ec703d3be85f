#pragma once
// Reduction of an angle or a carrier position into one period.
#include <cmath>

namespace control_detail {

// A remainder r of x by `period` (fmod's, with the sign of x and |r| < period) moved into [0, period): one period
// added when r is negative. A negative r smaller than half an ulp of the period would round to the period itself,
// outside the range; it becomes the largest value below the period, the one nearest the exact result. NaN stays.
inline double into_period(double r, double period) noexcept {
    if (!(r < 0.0)) return r;
    r += period;
    return r < period ? r : std::nextafter(period, 0.0);
}

}  // namespace control_detail
