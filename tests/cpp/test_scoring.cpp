/*
 * Checks the numbers on the way to a score: the running twist sums, the linking difference that
 * bisection finds for a searched window, and the score computed from that difference. The window
 * tests run search on a ReferenceScan first, then ask the same object for the linking difference
 * of a prefix no longer than the searched length.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "keldra/model/bisection.hpp"
#include "keldra/model/score.hpp"
#include "window.hpp"

using namespace keldra;
using keldra::testing::search;

TEST(Twist, IsARunningSum) {
    ReferenceScan predictor;
    predictor.prepare(6);
    EXPECT_EQ(predictor.twist[0], 1.157);
    EXPECT_EQ(predictor.twist[3], 2.2279999999999998);
    // Rounding of the additions is part of the expected result: the sum lands just below the
    // double nearest 2.228.
    EXPECT_NE(predictor.twist[3], 2.228);
}

TEST(Score, TailProbabilityInvertedAtOrBelowTheMean) {
    EXPECT_EQ(score(29.6537135), 2.0);
    const struct {
        double dl, score, tolerance;
    } cases[] = {
        {16.7578125, 941334.2, 0.1},
        {50.0, 1.5971e-12, 0.0001e-12},
        {10.0, 5.5267e11, 0.0001e11},
        {21.348876953125, 883.58, 0.01},
        {22.1630859375, 339.66, 0.01},
        {40.1031494140625, 6.108e-05, 0.001e-05},
    };
    for (const auto& c : cases) EXPECT_NEAR(score(c.dl), c.score, c.tolerance) << c.dl;
    for (double dl = 10.0; dl <= 50.0; dl += 0.0625) {
        const double s = score(dl);
        EXPECT_TRUE(std::isfinite(s) && s > 0.0);
        // A tail of at most 0.5 stays as it is above the mean, and its inverse is at least 2
        // elsewhere, so the gap between 0.5 and 2 stays empty.
        EXPECT_FALSE(s > 0.5 && s < 2.0) << dl;
        EXPECT_EQ(dl > 29.6537135, s <= 0.5) << dl;
    }
}

TEST(LinkingDifference, SixCgStepsFollowTheBisection) {
    ReferenceScan predictor;
    search(predictor, "CGCGCGCGCGCG", 6);
    predictor.compute_log_sums(6);
    const double expected_log_sums[] = {0.67319, -0.62770, -1.96941, -3.37566, -4.89969, -6.71141};
    for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(predictor.log_sums[k], expected_log_sums[k], 1e-5);
    const double target = 6 * 0.1785;
    // The difference changes sign between the two ends, so the root is bracketed.
    EXPECT_NEAR(target - predictor.balance_ratio(6, 10.0), 1.07068, 1e-5);
    EXPECT_NEAR(target - predictor.balance_ratio(6, 50.0), -1.87056, 1e-5);
    // The probes of the bisection: kept where the balance is not above zero.
    const struct {
        double x;
        bool kept;
    } probes[] = {{30.0, true}, {20.0, true}, {15.0, false}, {17.5, true}, {16.25, false}};
    for (const auto& p : probes) EXPECT_EQ(target <= predictor.balance_ratio(6, p.x), p.kept) << p.x;
    // The result lies between the last rejected probe, 16.25, and the last kept one, 17.5.
    EXPECT_EQ(predictor.linking_difference(6), 16.7578125);
}

TEST(LinkingDifference, WorkedWindowsGiveExactValues) {
    const struct {
        const char* window;
        std::size_t length;
        double dl;
    } cases[] = {
        {"CGCGCGAAAAAA", 3, 21.348876953125},
        {"ATCGCGCGCGAT", 5, 22.1630859375},
        {"AAAAAAAAAAAA", 6, 40.1031494140625},
    };
    for (const auto& c : cases) {
        ReferenceScan predictor;
        search(predictor, c.window, 6);
        EXPECT_EQ(predictor.linking_difference(c.length), c.dl) << c.window;
    }
}

TEST(LinkingDifference, StaysOnTheBisectionGrid) {
    ReferenceScan predictor;
    search(predictor, "CATGNNTTAGGCCGCGATATGCATNNNNCGCA", 16);
    for (std::size_t w = 1; w <= 16; ++w) {
        const double dl = predictor.linking_difference(w);
        ASSERT_GE(dl, 10.0);
        ASSERT_LE(dl, 50.0);
        // One grid step is 40 / 2^16, so 16.7578125 is step 11072; a value off the grid leaves a
        // fraction.
        const double steps = (dl - 10.0) / 0.0006103515625;
        EXPECT_EQ(steps, std::floor(steps)) << w;
    }
}

// The fast solver returns the first probe not above 0 without halving when
// every probe's sign is known; the halvings from 50 must end there.
TEST(Bisection, HalvingsFromFiftyEndAtTheFirstProbeNotAboveZero) {
    for (long first = 1; first <= LAST_GRID_INDEX; ++first)
        ASSERT_EQ(bisect_grid(false, [&](long k) { return k >= first; }), first);
}
