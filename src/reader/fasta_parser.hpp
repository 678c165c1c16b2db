// A FASTA stream parsed as it arrives, block by block: record header lines,
// and bases normalised to upper-case A C G T N (ambiguity codes as N, and
// counted) with whitespace and line ends (LF, CRLF, CR) left out. Nothing is
// refused here: the first byte of a record that is no base and its first
// ambiguity code are noted with their positions, text before the first
// record stops the parse, and the caller words the messages.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace keldra::reader {

inline constexpr std::uint64_t NO_POSITION = UINT64_MAX;
// The ambiguity codes counted, in this order (either case; U as well).
inline constexpr char AMBIGUITY_CODES[] = "RYKMSWBDHVU";
inline constexpr std::size_t AMBIGUITY_KINDS = sizeof(AMBIGUITY_CODES) - 1;

struct RecordCounts {
    std::uint64_t bases = 0;  // bytes of sequence that are not whitespace
    std::uint64_t n = 0;      // of them N or n
    std::array<std::uint64_t, AMBIGUITY_KINDS> ambiguity{};
    std::uint64_t invalid_at = NO_POSITION;  // 0-based base position of the first byte that is no base
    std::uint8_t invalid = 0;
    std::uint64_t ambiguous_at = NO_POSITION;  // that of the first ambiguity code
    std::uint8_t ambiguous = 0;
};

class FastaParser {
public:
    // Why parse() returned: the block is used up; a header line has been
    // read (header(); the record before it, if any, is complete); the
    // record holds the bases keep() allows; text before the first record
    // (text_line(), text_byte()).
    enum class Stop : std::uint8_t { Block, Header, Full, TextBefore };

    // `lines_before`: lines of the input before these bytes, for text_line();
    // `in_record`: the bytes start at a line start inside a record's sequence.
    explicit FastaParser(std::uint64_t lines_before = 0, bool in_record = false);

    // Parses block[at..), advancing `at`. A UTF-8 byte-order mark opening
    // the input is skipped.
    Stop parse(std::span<const std::uint8_t> block, std::size_t& at);
    // The input has ended: true when it ended a header line (header() holds it).
    bool finish();
    // Bases of the current record are kept while fewer than `room` are held
    // (Stop::Full once they are), then only counted, the last `tail` of them
    // kept. Each record starts with the room last given.
    void keep(std::uint64_t room, std::uint64_t tail);
    // The bases kept, handed over (none are kept after).
    std::string take();
    std::string tail() const;
    // Starts the record whose header was read: its counts and bases anew.
    void start_record();

    const std::string& header() const { return header_; }
    const RecordCounts& counts() const { return counts_; }
    std::uint64_t text_line() const { return lines_ + 1; }
    std::uint8_t text_byte() const { return text_byte_; }

private:
    enum class Mode : std::uint8_t { Before, Header, Sequence };

    void sequence(const std::uint8_t* begin, const std::uint8_t* end);
    void note_faults(const std::uint8_t* begin, const std::uint8_t* end);

    Mode mode_;
    bool line_start_ = true;
    bool after_cr_ = false;  // the last byte was CR: an LF next ends the same line
    bool started_ = false;
    std::uint64_t lines_;
    std::uint8_t text_byte_ = 0;
    std::string header_;
    std::string bases_;
    std::uint64_t room_ = UINT64_MAX;
    std::uint64_t tail_size_ = 0;
    bool counting_ = false;  // past the room: bases counted, the tail kept
    std::string tail_;
    RecordCounts counts_;
};

}  // namespace keldra::reader
