// The bisection of the linking difference between the probes 10 and 50, with
// the sign decision at each probe left to the caller: the reference evaluates
// the balance at every probe, the fast path first asks what it already knows.
#pragma once

#include <cstddef>

#include "dbzed.hpp"

namespace keldra {

// Every probe and every result lies on the grid 10 + k * 40 / 2^16: the ends
// and the halvings of 40 are multiples of 40 / 2^16 below 2^6, so each probe
// r + dx is exact, and the halvings stop (|dx| <= 0.001) at dx = 40 / 2^16.
inline constexpr long GRID_HALVINGS = 16;
inline constexpr long LAST_GRID_INDEX = 1L << GRID_HALVINGS;  // 50.0
inline constexpr std::size_t GRID_POINTS = static_cast<std::size_t>(LAST_GRID_INDEX) + 1;
inline constexpr double GRID_STEP = constants::BISECTION_STEP / static_cast<double>(LAST_GRID_INDEX);
static_assert(GRID_STEP <= constants::BISECTION_TOLERANCE && 2.0 * GRID_STEP > constants::BISECTION_TOLERANCE,
              "the halvings must stop at the grid step");

inline double grid_value(long k) { return constants::LOWER_PROBE + static_cast<double>(k) * GRID_STEP; }

// The halvings from the end 10 (from_low) or 50, in grid indices: the end r
// moves to a probe k when moves(k), that is where the balance there is not
// above zero. Returns the final end.
template <class Moves>
long bisect_grid(bool from_low, Moves&& moves) {
    long r = from_low ? 0 : LAST_GRID_INDEX;
    long dk = from_low ? LAST_GRID_INDEX : -LAST_GRID_INDEX;
    do {
        dk = dk / 2;
        const long k = r + dk;
        if (moves(k)) r = k;
    } while (dk != 1 && dk != -1);
    return r;
}

// The plain bisection: `ratio` gives the balance ratio at a linking
// difference and the balance is target - ratio, evaluated at both probes and
// at every halving. Without a sign change between the probes the result is 50.
template <class Ratio>
double bisect_linking_difference(double target, Ratio&& ratio) {
    namespace c = constants;
    const double g10 = target - ratio(c::LOWER_PROBE);
    const double g50 = target - ratio(c::UPPER_PROBE);
    if (g10 * g50 >= 0.0) return c::UPPER_PROBE;
    return grid_value(bisect_grid(g10 < 0.0, [&](long k) { return target <= ratio(grid_value(k)); }));
}

}  // namespace keldra
