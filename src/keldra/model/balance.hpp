// The balance of a window at one linking difference, operation for operation
// as the model defines it; shared by the reference and the fast path so that
// both evaluate the same arithmetic.
#pragma once

#include <cmath>
#include <span>

#include "dbzed.hpp"

namespace keldra {

struct BalanceSums {
    double twist_weighted;  // T: the weights times their twist changes
    double total_weight;    // B + Z: the B form and every Z segment length
    double ratio() const { return twist_weighted / total_weight; }
};

// For w = log_sums.size() segment lengths at dl; `twist` holds at least w
// entries and `exponents` is scratch of at least w entries.
BalanceSums balance_sums(std::span<const double> twist, std::span<const double> log_sums,
                         std::span<double> exponents, double dl);

// The linking difference by bisection between the probes 10 and 50: `ratio`
// gives the balance ratio at a linking difference; the balance is
// target - ratio. Without a sign change between the probes the result is 50.
template <class Ratio>
double bisect_linking_difference(double target, Ratio&& ratio) {
    namespace c = constants;
    const double g10 = target - ratio(c::LOWER_PROBE);
    const double g50 = target - ratio(c::UPPER_PROBE);
    if (g10 * g50 >= 0.0) return c::UPPER_PROBE;
    // r stays at the end where the balance is not above zero.
    double r = g10 < 0.0 ? c::LOWER_PROBE : c::UPPER_PROBE;
    double dx = g10 < 0.0 ? c::BISECTION_STEP : -c::BISECTION_STEP;
    do {
        dx = dx * c::HALF;
        const double x = r + dx;
        if (target <= ratio(x)) r = x;
    } while (!(std::fabs(dx) <= c::BISECTION_TOLERANCE));
    return r;
}

}  // namespace keldra
