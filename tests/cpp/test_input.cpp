/*
 * Checks how Input::create turns a byte source into nucleotide codes and a count of window starts,
 * for linear and circular sequences. Most tests go through read(), which wraps a string in a
 * MemorySource, and spell the stored codes back with letters(). ScriptedSource takes its place
 * where short reads, interruptions and a final I/O error matter. Bad bytes, refused lengths and
 * I/O failures come back inside the Result, while running out of memory is thrown.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "keldra/input.hpp"

using keldra::Input;
using keldra::MemorySource;
using keldra::Nucleotide;

namespace {

keldra::Result<Input> read(std::string_view bytes, std::uint64_t maxnt, bool wrap) {
    MemorySource source(bytes.data(), bytes.size());
    return Input::create(source, maxnt, wrap);
}

std::string letters(const Input& input) {
    std::string out;
    for (Nucleotide n : input.nucleotides) out += keldra::nucleotide_letter(n);
    return out;
}

// A source that hands out a few bytes at a time, is interrupted now and then
// and may fail at the end.
class ScriptedSource final : public keldra::ByteSource {
public:
    ScriptedSource(std::string bytes, bool fail) : bytes_(std::move(bytes)), fail_(fail) {}
    // Even-numbered calls are interrupted and leave offset_ alone, so a retry loses no bytes. With
    // room in the buffer, "ACGT" arrives as ACG, interruption, T, interruption, then the end or
    // the failure on call five.
    ReadOutcome read(std::span<std::uint8_t> buffer) override {
        if (++calls_ % 2 == 0) return Interrupted{};
        if (offset_ == bytes_.size()) {
            if (fail_) return keldra::IoFailure{EIO, "Input/output error"};
            return std::size_t{0};
        }
        const std::size_t n = std::min<std::size_t>({3, buffer.size(), bytes_.size() - offset_});
        std::copy_n(bytes_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }

private:
    std::string bytes_;
    bool fail_;
    std::size_t offset_ = 0;
    int calls_ = 0;
};

}  // namespace

TEST(InputRead, BothCasesMapToTheSameCodes) {
    const auto input = read("acgtnACGTN", 2, false);
    ASSERT_TRUE(input);
    EXPECT_EQ(letters(input.value()), "ACGTNACGTN");
}

// A linear sequence has size - maxnt + 1 starts, or 0 when shorter than maxnt: 10 letters with
// maxnt 4 give 7. A circular one has a start per letter and is extended by maxnt - 1 codes,
// repeating as often as needed: "AC" with maxnt 6 is stored as 2 + 5 = 7 codes. Empty input stays
// empty either way.
TEST(InputRead, PositionsOfLinearAndCircularSequences) {
    const struct {
        std::string_view bytes;
        std::uint64_t maxnt;
        bool wrap;
        const char* nucleotides;
        std::uint64_t positions;
    } cases[] = {
        {"", 4, false, "", 0},
        {"", 4, true, "", 0},
        {"ACG", 4, false, "ACG", 0},
        {"ACGT", 4, false, "ACGT", 1},
        {"ACGTACGTAC", 4, false, "ACGTACGTAC", 7},
        {"ACGT", 4, true, "ACGTACG", 4},
        {"G", 4, true, "GGGG", 1},
        {"AC", 6, true, "ACACACA", 2},
        {"ACGTA", 24, true, "ACGTAACGTAACGTAACGTAACGTAACG", 5},
    };
    for (const auto& c : cases) {
        const auto input = read(c.bytes, c.maxnt, c.wrap);
        ASSERT_TRUE(input) << c.bytes;
        EXPECT_EQ(letters(input.value()), c.nucleotides) << c.bytes;
        EXPECT_EQ(input.value().positions, c.positions) << c.bytes;
        EXPECT_EQ(input.value().maxnt, c.maxnt);
    }
}

TEST(InputRead, FirstInvalidByteStopsReading) {
    const struct {
        std::string bytes;
        // Expected as an unsigned value, so 0xff reads 255 and not -1. "ACXGU" has two bad bytes
        // and must report the earlier one, X.
        int byte;
    } cases[] = {
        {"ACGT\n", 10}, {"ACGU", 85}, {std::string("AC\xff"), 255}, {std::string("A\0C", 3), 0},
        {"AC GT", 32},  {"ACXGU", 88}, {"acgt-", 45},
    };
    for (const auto& c : cases) {
        const auto input = read(c.bytes, 2, true);
        ASSERT_FALSE(input);
        EXPECT_EQ(input.error().message(), "Invalid nucleotide byte: " + std::to_string(c.byte));
    }
}

TEST(InputRead, InvalidByteBeyondTheFirstBufferIsFound) {
    std::string bytes(20000, 'A');
    bytes[17000] = 'x';
    const auto input = read(bytes, 2, false);
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error().byte(), 'x');
    // The same length without a bad byte reads to the end: 20000 - 2 + 1 = 19999 starts.
    EXPECT_EQ(read(std::string(20000, 'c'), 2, false).value().positions, 19999u);
}

TEST(InputRead, CircularExtensionBeyondTheLimitIsRefused) {
    const std::uint64_t huge = 1ULL << 63;
    const auto circular = read("A", huge, true);
    ASSERT_FALSE(circular);
    EXPECT_EQ(circular.error().message(), "Sequence and window context exceed the supported length");
    // The same maxnt is accepted here because a linear sequence gets no extension; it merely has
    // no full window.
    const auto linear = read("A", huge, false);
    ASSERT_TRUE(linear);
    EXPECT_EQ(linear.value().positions, 0u);
    // Here 4 + maxnt - 1 is 2^64 + 1, which wraps to 1 in 64 bits, so a length check made on the
    // plain sum would let it through.
    EXPECT_FALSE(read("ACGT", ~std::uint64_t{0} - 1, true));
}

TEST(InputRead, HugeButAllowedExtensionIsAnAllocationFailure) {
    // 2^62 codes pass the length rule but exceed any memory.
    EXPECT_THROW((void)read("A", 1ULL << 62, true), std::bad_alloc);
}

TEST(InputRead, SourceInterruptionsAreRetriedAndFailuresReported) {
    ScriptedSource ok("ACGTTGCA", false);
    const auto input = Input::create(ok, 4, false);
    ASSERT_TRUE(input);
    EXPECT_EQ(letters(input.value()), "ACGTTGCA");

    ScriptedSource failing("ACGT", true);
    const auto failed = Input::create(failing, 4, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), keldra::ErrorKind::Io);
    EXPECT_EQ(failed.error().io_failure()->os_error, EIO);
    EXPECT_EQ(failed.error().message(), "Unable to read sequence: Input/output error");
}
