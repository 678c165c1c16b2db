// The FASTA parser on worked examples: a record kept to its room, then
// counted with its tail; CR line ends and a fault's position; text before
// the first record.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "reader/fasta_parser.hpp"

namespace {

using keldra::reader::FastaParser;
using Stop = FastaParser::Stop;

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(FastaParser, KeepsItsRoomThenCountsAndKeepsTheTail) {
    const std::string_view text = ">r one\nACGTA\nCGTAC\nGT\n>s\nAA";
    FastaParser parser;
    std::size_t at = 0;
    ASSERT_EQ(parser.parse(bytes(text), at), Stop::Header);
    EXPECT_EQ(parser.header(), "r one");
    parser.start_record();
    parser.keep(4, 3);
    ASSERT_EQ(parser.parse(bytes(text), at), Stop::Full);
    parser.keep(0, 3);
    ASSERT_EQ(parser.parse(bytes(text), at), Stop::Header);
    // r is ACGTACGTACGT: its first 4 bases kept, its last 3 in the tail.
    EXPECT_EQ(parser.counts().bases, 12u);
    EXPECT_EQ(parser.take(), "ACGT");
    EXPECT_EQ(parser.tail(), "CGT");
    EXPECT_EQ(parser.header(), "s");
    parser.start_record();
    parser.keep(100, 0);
    ASSERT_EQ(parser.parse(bytes(text), at), Stop::Block);
    EXPECT_FALSE(parser.finish());
    EXPECT_EQ(parser.take(), "AA");
}

TEST(FastaParser, CrLineEndsAndTheFirstFaultsPositions) {
    // Split anywhere, the CRLF after the header included.
    const std::string text = ">x\r\nac\r\nRX\r\n y\tn\r";
    for (std::size_t cut = 0; cut <= text.size(); ++cut) {
        FastaParser parser;
        parser.keep(100, 0);
        std::size_t at = 0;
        const std::string first = text.substr(0, cut), second = text.substr(cut);
        Stop stop = parser.parse(bytes(first), at);
        if (stop == Stop::Header) {
            parser.start_record();
            stop = parser.parse(bytes(first), at);
        }
        ASSERT_EQ(stop, Stop::Block);
        at = 0;
        stop = parser.parse(bytes(second), at);
        if (stop == Stop::Header) {
            parser.start_record();
            stop = parser.parse(bytes(second), at);
        }
        ASSERT_EQ(stop, Stop::Block) << cut;
        const auto& counts = parser.counts();
        EXPECT_EQ(parser.take(), "ACNNNN") << cut;
        EXPECT_EQ(counts.bases, 6u);
        EXPECT_EQ(counts.n, 1u);
        EXPECT_EQ(counts.ambiguity[0], 1u);  // R
        EXPECT_EQ(counts.ambiguous_at, 2u);
        EXPECT_EQ(counts.invalid_at, 3u);
        EXPECT_EQ(counts.invalid, 'X');
    }
}

TEST(FastaParser, TextBeforeTheFirstRecordGivesItsLine) {
    const std::string_view text = "\xEF\xBB\xBF\r\n\r \n  @read\n>r\nAC\n";
    FastaParser parser(10);
    std::size_t at = 0;
    ASSERT_EQ(parser.parse(bytes(text), at), Stop::TextBefore);
    EXPECT_EQ(parser.text_line(), 14u);  // 10 before, then CRLF, CR and LF
    EXPECT_EQ(parser.text_byte(), '@');
}

}  // namespace
