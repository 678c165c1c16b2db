// The score pinned to the last bit: score against the series
// written out here from the model's definition, with its own constants and
// its operation order, compared bit pattern by bit pattern. Any change of an
// operation, its order or a constant in the core moves some of these bits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "keldra/model/score.hpp"
#include "keldra/scan.hpp"

namespace {

// The normal tail beyond |dl - mean| / deviation by the Maclaurin series of
// the error function, inverted at or below the mean.
double transcribed_score(double dl) {
    const double z = std::fabs(dl + (-29.6537135)) / 2.71997;
    const double x = z * 0.7071067811865476;
    const double q = z * z;
    double sum = 0.0;
    double k = 1.0;
    double t = x;
    while (true) {
        sum = sum + t;
        k = k + 2.0;
        t = (q / k) * t;
        if (!(sum < sum + t)) break;
    }
    const double y = std::exp((-x) * x);
    const double p = (y * -0.564189583546) * sum + 0.5;
    if (dl > 29.6537135) return p;
    return 1.0 / p;
}

std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// Every linking difference the bisection can produce: 10 + k * 40 / 2^16.
std::vector<double> bisection_lattice() {
    std::vector<double> out;
    for (int k = 0; k <= 65536; ++k) out.push_back(10.0 + k * 0.0006103515625);
    return out;
}

}  // namespace

TEST(ScoreSeries, EveryBisectionResultMatchesTheSeriesBitForBit) {
    const std::vector<double> lattice = bisection_lattice();
    ASSERT_EQ(lattice.front(), 10.0);
    ASSERT_EQ(lattice.back(), 50.0);
    std::size_t differences = 0;
    for (double dl : lattice) {
        if (bits(keldra::score(dl)) != bits(transcribed_score(dl)) && differences++ < 10) {
            ADD_FAILURE() << "dl " << dl << ": " << keldra::score(dl) << " vs "
                          << transcribed_score(dl);
        }
    }
    EXPECT_EQ(differences, 0u) << "of " << lattice.size();
}

TEST(ScoreSeries, MeanNeighboursTailsAndOffGridValuesMatchBitForBit) {
    const double mean = 29.6537135;
    std::vector<double> points = {mean, std::nextafter(mean, 0.0), std::nextafter(mean, 100.0),
                                  10.0, 50.0, std::nextafter(10.0, 0.0), std::nextafter(50.0, 100.0)};
    // Past both ends of the bisection's range, where the series cancels to
    // its last digits.
    for (double dl = 0.0; dl <= 60.0; dl += 1.0 / 64) points.push_back(dl);
    // Arbitrary doubles in [10, 50] from a fixed linear congruential sequence.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        points.push_back(10.0 + 40.0 * static_cast<double>(state >> 11) / 9007199254740992.0);
    }
    for (double dl : points) {
        ASSERT_EQ(bits(keldra::score(dl)), bits(transcribed_score(dl))) << "dl " << dl;
    }
    // The inversion: the mean itself and everything below it are inverted.
    EXPECT_EQ(keldra::score(mean), 2.0);
    EXPECT_GE(keldra::score(std::nextafter(mean, 0.0)), 2.0);
    EXPECT_LE(keldra::score(std::nextafter(mean, 100.0)), 0.5);
}
