/*
 * Checks the text and the payload of Error, and the number formatter behind the threshold message.
 * Factory functions build each kind of error, message() renders it, and accessors hand back the
 * values it was built from. format_plain_shortest turns a double into the fewest digits that read
 * back as the same value, written without an exponent.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "error/error.hpp"
#include "error/float_text.hpp"

using keldra::Error;
using keldra::format_plain_shortest;

TEST(ErrorMessage, EveryKindHasItsFixedText) {
    const struct {
        Error error;
        const char* message;
    } cases[] = {
        {Error::window_lengths(3, 2), "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=3, maxdn=2)"},
        {Error::invalid_threshold(-1.5), "Threshold must be >= 0 and not NaN (got -1.5)"},
        {Error::invalid_threshold(std::nan("")), "Threshold must be >= 0 and not NaN (got NaN)"},
        {Error::window_too_large(9223372036854775808ULL),
         "Maximum window length is too large: 9223372036854775808 dinucleotides"},
        {Error::invalid_nucleotide(10), "Invalid nucleotide byte: 10"},
        {Error::invalid_nucleotide(255), "Invalid nucleotide byte: 255"},
        {Error::sequence_too_long(), "Sequence and window context exceed the supported length"},
        {Error::zero_stream_size(), "Stream size cannot be zero"},
        {Error::exhausted(), "No predictions left"},
        {Error::io({2, "No such file or directory"}), "Unable to read sequence: No such file or directory"},
    };
    // For the io case, the expected text holds the system's description but not its number 2,
    // which stays reachable through io_failure().
    for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(ErrorMessage, PoisonedStreamSaysToStartAnew) {
    const std::string text = Error::stream_poisoned().message();
    // Only two fragments are matched, so the rest of the sentence can be reworded without breaking
    // this test.
    EXPECT_NE(text.find("internal fault"), std::string::npos);
    EXPECT_NE(text.find("new stream"), std::string::npos);
}

TEST(ErrorPayload, KeepsTheOffendingValues) {
    const Error lengths = Error::window_lengths(7, 5);
    EXPECT_EQ(lengths.kind(), keldra::ErrorKind::WindowLengths);
    EXPECT_EQ(lengths.mindn(), 7u);
    EXPECT_EQ(lengths.maxdn(), 5u);
    // maxdn() also serves this kind, which carries a single length, here 2^63.
    EXPECT_EQ(Error::window_too_large(1ULL << 63).maxdn(), 1ULL << 63);
    EXPECT_EQ(Error::invalid_nucleotide(88).byte(), 88);
    EXPECT_TRUE(std::signbit(Error::invalid_threshold(-0.0).threshold()));
    const Error io = Error::io({13, "Permission denied"});
    // io_failure() is null for other kinds, as the exhausted error shows, so the pointer is
    // checked before it is dereferenced.
    ASSERT_NE(io.io_failure(), nullptr);
    EXPECT_EQ(io.io_failure()->os_error, 13);
    EXPECT_EQ(Error::exhausted().io_failure(), nullptr);
}

TEST(FormatPlainShortest, ShortestRoundTripWithoutExponent) {
    const double inf = std::numeric_limits<double>::infinity();
    // The literal -9007199254740993.0 is 2^53 + 1 negated, which no double can hold. It rounds to
    // the even neighbour ending in 992 before the formatter sees it.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {-1.0, "-1"},        {-0.25, "-0.25"}, {-inf, "-inf"},           {inf, "inf"},
        {0.0, "0"},          {-0.0, "-0"},     {1e-5, "0.00001"},        {1.5e20, "150000000000000000000"},
        {0.1, "0.1"},        {2.5, "2.5"},     {-1e-7, "-0.0000001"},
        // Past 2^53 the shortest digits are padded with zeros, not the exact
        // binary value: -2^60 is -1152921504606846976 exactly.
        {-1152921504606846976.0, "-1152921504606847000"},
        {-9007199254740993.0, "-9007199254740992"},
        {-1e23, "-100000000000000000000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_plain_shortest(c.value), c.text) << c.text;
}

TEST(FormatPlainShortest, HugeValuesAreTheirShortestDigitsThenZeros) {
    const std::string e300 = format_plain_shortest(-1e300);
    EXPECT_EQ(e300, "-1" + std::string(300, '0'));
    // The largest double has 17 shortest digits followed by 292 zeros, 309 digits in all, so a
    // small fixed buffer would not do.
    EXPECT_EQ(format_plain_shortest(-std::numeric_limits<double>::max()),
              "-17976931348623157" + std::string(292, '0'));
    EXPECT_EQ(Error::invalid_threshold(-1e300).message(),
              "Threshold must be >= 0 and not NaN (got " + e300 + ")");
}
