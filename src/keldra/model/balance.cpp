/*
 * Computes the weights of all segment lengths as exponents first, shifts them together and only
 * then sums their exponentials, so that very small weights do not vanish.
 */
#include "balance.hpp"

#include <cmath>
#include <cstddef>

#include "dbzed.hpp"

namespace keldra {

namespace c = constants;

BalanceSums balance_sums(std::span<const double> twist, std::span<const double> log_sums,
                         std::span<double> exponents, double dl) {
    const std::size_t w = log_sums.size();
    for (std::size_t j = 0; j < w; ++j) {
        const double d = dl - twist[j];
        exponents[j] = d * d * c::SQUARE_COEFFICIENT + log_sums[j];
    }
    // The smallest exponent, but never above 0, is shifted up to the floor.
    double m = 0.0;
    for (std::size_t j = 0; j < w; ++j)
        if (exponents[j] < m) m = exponents[j];
    // A smallest exponent of -650 gives a shift of 50. The B form gets the same shift below, so
    // the common factor cancels in ratio().
    const double shift = m < c::EXPONENT_FLOOR ? c::EXPONENT_FLOOR - m : 0.0;
    double z = 0.0;
    double t = 0.0;
    for (std::size_t j = 0; j < w; ++j) {
        const double e = std::exp(exponents[j] + shift);
        z = z + e;
        t = t + e * twist[j];
    }
    const double b = std::exp((dl * c::SQUARE_COEFFICIENT * dl + c::B_FORM_CONSTANT) + shift);
    return {t, b + z};
}

}  // namespace keldra
