// From a layer's effective dimension ratio to its adapter rank: pure arithmetic
// on host numbers, apart from any Python object.
#pragma once

#include <cmath>

namespace quelvar::rank {

/// The ratio clipped to [0, 1]; not-a-number stays not-a-number, as NumPy's clip leaves it.
inline double clip_unit(double ratio) {
    if (ratio < 0.0) return 0.0;
    if (ratio > 1.0) return 1.0;
    return ratio;
}

/// The rank value placed linearly between the two bounds by the clipped ratio;
/// with `min_rank` above `max_rank` the placement runs downwards.
inline double interpolated_rank(double min_rank, double max_rank, double ratio) {
    return min_rank + clip_unit(ratio) * (max_rank - min_rank);
}

/// Nearest integer, halves to the even neighbour (5.5 -> 6, 4.5 -> 4), as a
/// double so that a value beyond the integers (not-a-number, infinity) can be
/// reported by the caller.
inline double round_half_even(double value) {
    double nearest = std::round(value);  // halves away from zero
    if (std::fabs(value - std::trunc(value)) == 0.5) nearest = 2.0 * std::round(value / 2.0);
    return nearest;
}

}  // namespace quelvar::rank
