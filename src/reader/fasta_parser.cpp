/*
 * Reads FASTA text block by block, keeping its state between calls so that a header, a line or a
 * CR LF pair may be split across blocks. parse moves `at` forward and returns when the caller has
 * to act: a header is complete, the room for bases is full, text stands before the first header,
 * or the block is used up. Runs of sequence go through lookup tables, and a second pass locates
 * faults only if the first saw one. At Stop::Header the counts and bases still belong to the
 * record before, until start_record clears them.
 */
#include "reader/fasta_parser.hpp"

#include <algorithm>
#include <cstring>

namespace keldra::reader {
namespace {

constexpr std::uint8_t AMBIGUOUS = 1;
constexpr std::uint8_t INVALID = 2;

struct Tables {
    std::uint8_t letter[256];  // the base a byte is read as ('N' for codes and faults)
    std::uint8_t kept[256];    // 1 unless whitespace
    std::uint8_t fault[256];   // AMBIGUOUS, INVALID or 0
    std::uint8_t is_n[256];
    std::int8_t code[256];     // index in AMBIGUITY_CODES, or -1

    constexpr Tables() : letter{}, kept{}, fault{}, is_n{}, code{} {
        // Every byte starts as a kept, invalid 'N', and the loops below make the exceptions. is_n
        // is set only for a real N or n, so a faulty byte stored as 'N' is not counted as one.
        for (int c = 0; c < 256; ++c) {
            letter[c] = 'N';
            kept[c] = 1;
            fault[c] = INVALID;
            code[c] = -1;
        }
        for (const char c : {' ', '\t', '\v', '\f', '\n', '\r'}) {
            kept[static_cast<std::uint8_t>(c)] = 0;
            fault[static_cast<std::uint8_t>(c)] = 0;
        }
        for (const char c : {'A', 'C', 'G', 'T', 'N'}) {
            // Adding 32 gives the lower case in ASCII, so 'a' (97) is read as 'A' (65).
            for (const int byte : {static_cast<int>(c), c + 32}) {
                letter[byte] = static_cast<std::uint8_t>(c);
                fault[byte] = 0;
                is_n[byte] = c == 'N';
            }
        }
        for (std::size_t i = 0; i < AMBIGUITY_KINDS; ++i) {
            for (const int byte : {static_cast<int>(AMBIGUITY_CODES[i]), AMBIGUITY_CODES[i] + 32}) {
                fault[byte] = AMBIGUOUS;
                code[byte] = static_cast<std::int8_t>(i);
            }
        }
    }
};

constexpr Tables TABLES;
constexpr std::uint8_t BOM[] = {0xEF, 0xBB, 0xBF};

// The tables packed a byte each into one word: letter, whitespace, fault, is_n.
constexpr std::uint32_t SPACE = 1u << 8;
// One load answers all four questions, and OR-ing the words of a line tells whether any byte was
// whitespace or a fault. 'n' packs to 0x0100004E and a blank to 0x0000014E.
struct Packed {
    std::uint32_t word[256];
    constexpr Packed() : word{} {
        for (int c = 0; c < 256; ++c)
            word[c] = TABLES.letter[c] | (TABLES.kept[c] ? 0 : SPACE) | TABLES.fault[c] << 16 |
                      static_cast<std::uint32_t>(TABLES.is_n[c]) << 24;
    }
};

constexpr Packed PACKED;

bool is_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// The first LF or CR in [begin, end), or end.
const std::uint8_t* line_end(const std::uint8_t* begin, const std::uint8_t* end) {
    const void* lf = std::memchr(begin, '\n', static_cast<std::size_t>(end - begin));
    const std::uint8_t* stop = lf ? static_cast<const std::uint8_t*>(lf) : end;
    // The CR is looked for only up to the LF found, so the search does not run past the line.
    const void* cr = std::memchr(begin, '\r', static_cast<std::size_t>(stop - begin));
    return cr ? static_cast<const std::uint8_t*>(cr) : stop;
}

// The first '>' in (begin, end) that starts a line, or end: sequence runs to
// it, line ends being whitespace there.
const std::uint8_t* next_header(const std::uint8_t* begin, const std::uint8_t* end) {
    // Starts one further on because parse has already judged the byte at `begin`; this also keeps
    // p[-1] inside the range. A '>' inside a line is passed over as sequence.
    const std::uint8_t* p = begin + 1;
    while (p < end) {
        const void* mark = std::memchr(p, '>', static_cast<std::size_t>(end - p));
        if (!mark) return end;
        p = static_cast<const std::uint8_t*>(mark);
        if (p[-1] == '\n' || p[-1] == '\r') return p;
        ++p;
    }
    return end;
}

}  // namespace

// A parser that starts inside a record also counts as started, so it looks for no BOM.
FastaParser::FastaParser(std::uint64_t lines_before, bool in_record)
    : mode_(in_record ? Mode::Sequence : Mode::Before), started_(in_record), lines_(lines_before) {}

FastaParser::Stop FastaParser::parse(std::span<const std::uint8_t> block, std::size_t& at) {
    const std::uint8_t* data = block.data();
    const std::size_t size = block.size();
    if (!started_ && at < size) {
        started_ = true;
        if (size - at >= sizeof(BOM) && std::memcmp(data + at, BOM, sizeof(BOM)) == 0) at += sizeof(BOM);
    }
    while (at < size) {
        const std::uint8_t c = data[at];
        // Kept across calls, so a CR that ends one block and an LF that opens the next are one
        // line end, counted once in lines_.
        if (after_cr_) {
            after_cr_ = false;
            if (c == '\n') {
                ++at;
                continue;
            }
        }
        if (mode_ == Mode::Header) {
            const std::uint8_t* end = line_end(data + at, data + size);
            header_.append(reinterpret_cast<const char*>(data + at), static_cast<std::size_t>(end - data - at));
            at = static_cast<std::size_t>(end - data);
            // The header goes on in the next block: "chr" here and "1" plus a line end there
            // append to "chr1".
            if (at == size) return Stop::Block;
            after_cr_ = data[at] == '\r';
            ++at;
            line_start_ = true;
            mode_ = Mode::Sequence;
            return Stop::Header;
        }
        if (c == '\n' || c == '\r') {
            if (mode_ == Mode::Before) ++lines_;
            after_cr_ = c == '\r';
            line_start_ = true;
            ++at;
            continue;
        }
        // A '>' after a blank at the start of a line opens no header: before the first record it
        // is reported as TextBefore, with `at` still on it.
        if (c == '>' && line_start_) {
            header_.clear();
            mode_ = Mode::Header;
            ++at;
            continue;
        }
        if (mode_ == Mode::Before) {
            if (!is_space(c)) {
                text_byte_ = c;
                return Stop::TextBefore;
            }
            line_start_ = false;
            ++at;
            continue;
        }
        const std::uint8_t* end = next_header(data + at, data + size);
        // The limit is in bytes, so bases_ cannot pass the room. With room 10 and 7 held, a run
        // takes 3 bytes; if one is an LF, 2 bases are added and the loop comes round for the last.
        // Full leaves `at` in place, so the caller must call keep or take before going on.
        if (!counting_) {  // a run ends where the record's room does
            if (bases_.size() >= room_) return Stop::Full;
            end = std::min(end, data + at + std::min<std::uint64_t>(room_ - bases_.size(), size - at));
        }
        sequence(data + at, end);
        at = static_cast<std::size_t>(end - data);
        line_start_ = end[-1] == '\n' || end[-1] == '\r';
    }
    return Stop::Block;
}

void FastaParser::sequence(const std::uint8_t* begin, const std::uint8_t* end) {
    std::uint32_t flags = 0;
    std::uint64_t kept = 0, n = 0;
    // With no tail wanted there is nothing to store, and counting is enough.
    if (counting_ && tail_size_ == 0) {
        for (const std::uint8_t* p = begin; p < end; ++p) {
            const std::uint32_t word = PACKED.word[*p];
            kept += TABLES.kept[*p];
            flags |= word;
            n += word >> 24;
        }
    } else {
        // Grown by the run's full length first, which whitespace can only make too much, and cut
        // to what was kept at the end. With a tail of 100, tail_ is trimmed only once past 4296,
        // so the moving stays rare.
        std::string& out = counting_ ? tail_ : bases_;
        const std::size_t old = out.size();
        out.resize(old + static_cast<std::size_t>(end - begin));
        auto* to = reinterpret_cast<std::uint8_t*>(out.data() + old);
        // A line at a time, written in place; a line that holds whitespace
        // other than its LF is closed up after.
        for (const std::uint8_t* p = begin; p < end;) {
            const void* lf = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
            const std::uint8_t* stop = lf ? static_cast<const std::uint8_t*>(lf) : end;
            const std::size_t length = static_cast<std::size_t>(stop - p);
            std::uint32_t line = 0;
            for (std::size_t i = 0; i < length; ++i) {
                const std::uint32_t word = PACKED.word[p[i]];
                to[kept + i] = static_cast<std::uint8_t>(word);
                line |= word;
                n += word >> 24;
            }
            // "AC GT" and a CR are first written as "ACNGTN", then closed up to "ACGT". Copying
            // forward in place works because j never passes i.
            if (line & SPACE) {
                std::size_t j = 0;
                for (std::size_t i = 0; i < length; ++i) {
                    to[kept + j] = to[kept + i];
                    j += TABLES.kept[p[i]];
                }
                kept += j;
            } else {
                kept += length;
            }
            flags |= line;
            p = stop + (stop < end);
        }
        out.resize(old + kept);
        // The tail keeps its last bases, trimmed now and then.
        if (counting_ && tail_.size() > 2 * tail_size_ + 4096)
            tail_.erase(0, tail_.size() - tail_size_);
    }
    // Must come before the counts are raised: note_faults takes counts_.bases as the position of
    // the run's first base.
    if (flags >> 16 & 0xff) note_faults(begin, end);
    counts_.bases += kept;
    counts_.n += n;
}

// Positions count kept bytes from 0 within the record: with 100 bases before the run, a fault
// after two bases and a line end is at 102. Only the first ambiguous and the first invalid byte
// are noted, but each ambiguous one is counted by kind.
void FastaParser::note_faults(const std::uint8_t* begin, const std::uint8_t* end) {
    std::uint64_t position = counts_.bases;
    for (const std::uint8_t* p = begin; p < end; ++p) {
        if (!TABLES.kept[*p]) continue;
        const std::uint8_t fault = TABLES.fault[*p];
        if (fault == AMBIGUOUS) {
            ++counts_.ambiguity[static_cast<std::size_t>(TABLES.code[*p])];
            if (counts_.ambiguous_at == NO_POSITION) {
                counts_.ambiguous_at = position;
                counts_.ambiguous = *p;
            }
        } else if (fault == INVALID && counts_.invalid_at == NO_POSITION) {
            counts_.invalid_at = position;
            counts_.invalid = *p;
        }
        ++position;
    }
}

// True when the input ended inside a header line, which then counts as complete although no line
// end came.
bool FastaParser::finish() {
    const bool header = mode_ == Mode::Header;
    if (header) mode_ = Mode::Sequence;
    return header;
}

void FastaParser::keep(std::uint64_t room, std::uint64_t tail) {
    room_ = room;
    tail_size_ = tail;
    // A full record switches to counting, and the tail starts from the bases held: with 1000 held
    // and a tail of 20 it copies from 980. Call start_record before this, as it turns counting
    // off.
    if (bases_.size() >= room_ && mode_ == Mode::Sequence) {
        counting_ = true;
        const std::size_t from = bases_.size() - std::min<std::size_t>(bases_.size(), tail);
        tail_.assign(bases_, from, std::string::npos);
    }
}

// Empties bases_, which gives parse the whole room again; the record's counts stay.
std::string FastaParser::take() {
    std::string out;
    out.swap(bases_);
    return out;
}

std::string FastaParser::tail() const {
    const std::string& from = counting_ ? tail_ : bases_;
    // tail_ may hold more than was asked for between trims, and a short record less, hence the
    // minimum.
    const std::size_t keep = std::min<std::size_t>(from.size(), tail_size_);
    return from.substr(from.size() - keep);
}

// The header, mode and limits are left alone, since the new record's header has been read by now.
void FastaParser::start_record() {
    counts_ = RecordCounts{};
    bases_.clear();
    tail_.clear();
    counting_ = false;
}

}  // namespace keldra::reader
