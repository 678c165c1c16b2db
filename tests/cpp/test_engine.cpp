/*
 * Checks Engine from construction to prediction. Engine::create validates the window lengths and
 * threshold, then gives either an engine or an error, so each test confirms which one it holds
 * before relying on it, or calls value() directly where the parameters are known to be good.
 * predict reads bases from a MemorySource and returns either rows or an error. The row counts
 * follow from maxnt, the window width in bases, which is twice maxdn.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>

#include "keldra/engine.hpp"

using keldra::Engine;
using keldra::ErrorKind;

namespace {
// This is 2^63 - 1, the largest maxdn whose double still fits in 64 bits: 2 * TOP is 2^64 - 2,
// while 2 * (TOP + 1) would wrap to 0.
constexpr std::uint64_t TOP = 9223372036854775807ULL;
}

TEST(EngineCreate, ValidParametersAreStoredWithMaxnt) {
    const auto engine = Engine::create(6, 12, 0.5, true);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine.value().mindn, 6u);
    EXPECT_EQ(engine.value().maxdn, 12u);
    EXPECT_EQ(engine.value().maxnt, 24u);
    EXPECT_EQ(engine.value().threshold, 0.5);
    EXPECT_TRUE(engine.value().wrap);

    const auto largest = Engine::create(1, TOP, 0.0, false);
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest.value().maxnt, 18446744073709551614ULL);
    EXPECT_TRUE(Engine::create(4, 4, std::numeric_limits<double>::infinity(), false));
}

TEST(EngineCreate, FirstBrokenRuleIsReported) {
    const double nan = std::nan("");
    // Some cases break two rules to fix the order of the checks: lengths come first, then the
    // threshold, then the size. So mindn 5, maxdn 3 with threshold -1 reports the lengths, and TOP
    // + 1 with NaN reports the threshold.
    const struct {
        std::uint64_t mindn, maxdn;
        double threshold;
        ErrorKind kind;
        const char* message;
    } cases[] = {
        {3, 2, 0.0, ErrorKind::WindowLengths, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=3, maxdn=2)"},
        {5, 3, -1.0, ErrorKind::WindowLengths, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=5, maxdn=3)"},
        {0, 3, 0.0, ErrorKind::WindowLengths, "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=0, maxdn=3)"},
        {1, 2, -1.0, ErrorKind::InvalidThreshold, "Threshold must be >= 0 and not NaN (got -1)"},
        {1, 2, nan, ErrorKind::InvalidThreshold, "Threshold must be >= 0 and not NaN (got NaN)"},
        {2, TOP + 1, nan, ErrorKind::InvalidThreshold, "Threshold must be >= 0 and not NaN (got NaN)"},
        {2, TOP + 1, 1.0, ErrorKind::WindowTooLarge, "Maximum window length is too large: 9223372036854775808 dinucleotides"},
    };
    for (const auto& c : cases) {
        const auto engine = Engine::create(c.mindn, c.maxdn, c.threshold, false);
        ASSERT_FALSE(engine) << c.message;
        EXPECT_EQ(engine.error().kind(), c.kind);
        EXPECT_EQ(engine.error().message(), c.message);
    }
}

TEST(EngineCreate, NegativeZeroThresholdIsKeptAndEqualsZero) {
    const auto negative = Engine::create(2, 3, -0.0, false);
    const auto positive = Engine::create(2, 3, 0.0, false);
    ASSERT_TRUE(negative && positive);
    // Since -0.0 == 0.0, only signbit can show that the sign was kept; the engines still compare
    // equal.
    EXPECT_TRUE(std::signbit(negative.value().threshold));
    EXPECT_EQ(negative.value(), positive.value());
    EXPECT_NE(positive.value(), Engine::create(2, 3, 0.0, true).value());
}

TEST(EnginePredict, ShortLinearAndEmptyInputsGiveNoRows) {
    const Engine linear = Engine::create(6, 12, 0.0, false).value();
    const Engine circular = Engine::create(6, 12, 0.0, true).value();
    for (const Engine& engine : {linear, circular}) {
        keldra::MemorySource empty(nullptr, 0);
        const auto result = engine.predict(empty);
        ASSERT_TRUE(result);
        EXPECT_EQ(result.value().size(), 0u);
    }
    // A linear sequence of n bases has n - 24 + 1 window starts at maxdn 12, so 23 bases give none
    // and 24 give one. The threshold of 0 filters out no row here.
    const std::string_view bases = "ACGTACGTACGTACGTACGTACGTA";
    keldra::MemorySource short_source(bases.data(), 23);
    EXPECT_EQ(linear.predict(short_source).value().size(), 0u);
    keldra::MemorySource fits(bases.data(), 24);
    EXPECT_EQ(linear.predict(fits).value().size(), 1u);
}

TEST(EnginePredict, CircularSequenceScoresEveryPosition) {
    const Engine engine = Engine::create(2, 12, 0.0, true).value();
    // The window needs 24 bases and the sequence has 5, so it wraps around several times. Each
    // base is still a start exactly once.
    keldra::MemorySource source("ACGTA", 5);
    const auto result = engine.predict(source);
    ASSERT_TRUE(result);
    EXPECT_EQ(result.value().start, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

TEST(EnginePredict, FirstInvalidByteIsReportedAndLowerCaseMatchesUpper) {
    const Engine engine = Engine::create(1, 3, 0.0, false).value();
    // X is byte 88 and sits at index 3. The whole call fails, with no rows returned for the bases
    // before it.
    keldra::MemorySource bad("ACGXAAU", 7);
    const auto failed = engine.predict(bad);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Invalid nucleotide byte: 88");

    keldra::MemorySource upper("CGCATGNNACGTTA", 14);
    keldra::MemorySource lower("cgcatgnnacgtta", 14);
    EXPECT_EQ(engine.predict(upper).value(), engine.predict(lower).value());
}
