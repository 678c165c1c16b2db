/*
 * Sums a series for the normal distribution until another term no longer changes the sum, then
 * turns it into a score.
 */
#include "score.hpp"

#include <cmath>

#include "dbzed.hpp"

namespace keldra {

namespace c = constants;

double score(double dl) {
    const double z = std::fabs(dl + -c::SCORE_MEAN) / c::SCORE_DEVIATION;
    const double x = z * c::INV_SQRT2;
    const double q = z * z;
    double sum = 0.0;
    double k = 1.0;
    double t = x;
    do {
        sum = sum + t;
        k = k + 2.0;
        t = (q / k) * t;
    } while (sum < sum + t);
    const double y = std::exp((-x) * x);
    const double p = (y * -c::INV_SQRT_PI) * sum + c::HALF;
    // Above the mean the result is p, otherwise its reciprocal.
    return dl > c::SCORE_MEAN ? p : 1.0 / p;
}

}  // namespace keldra
