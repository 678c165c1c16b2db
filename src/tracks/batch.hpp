// A batch of slices scored and formatted in one call: the native half of the
// scanner's run_batch. A slice is a range [first, last) of start positions of
// one record with the bases those windows read (for a circular record the
// record repeated past its end); see context_steps() for how many.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "../error/result.hpp"

namespace keldra::tracks {

// Calls: the merged calls of each slice, packed (calls.hpp), for a writer to
// join; the other kinds give their rows.
enum class Kind : std::uint8_t { Bed, BedGraph, Tsv, Gff3, Calls, Values };

struct Params {
    std::uint64_t mindn = 0;
    std::uint64_t maxdn = 0;
    double threshold = 0.0;
    Kind kind = Kind::Bed;
    bool log10 = false;      // bedGraph values, and the Values kind's score
    bool values = false;     // a text kind also fills the columns (plain kdscore)
    bool sequences = false;  // the columns also get the sequence and conformation text
    bool mask_n = false;     // rows whose window holds N are left out (mask.hpp)
};

struct Slice {
    std::span<const std::uint8_t> name;
    std::uint64_t length = 0;  // of the record, in bases
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool circular = false;
    bool opens = false;  // the first slice of its record: GFF3 writes the record's lines
    // Bases first .. last + 2 * context_steps(mindn, maxdn) - 2 of the record.
    std::span<const std::uint8_t> bases;
};

// Rows of every slice one after the other, in record coordinates; the text
// columns hold 2 * length characters per row.
struct Columns {
    std::vector<std::int64_t> start;
    std::vector<std::int64_t> end;
    std::vector<double> score;
    std::vector<std::int32_t> length;  // dinucleotides
    std::string sequence;
    std::string conformation;
};

struct BatchOutput {
    std::string text;                // text kinds: the rows of every slice, in order
    std::vector<std::uint64_t> rows;  // reported windows per slice
    Columns columns;                 // the Values kind, or when Params::values is set
    std::vector<std::string> calls;  // the Calls kind: each slice's calls, packed
    double seconds = 0.0;            // wall time of the call, to size later batches
};

// The longest window length, in dinucleotides, that scoring reads for these
// parameters: windows of more than CONTRIBUTING_LENGTHS steps never give a
// reported row (their linking difference is the no-transition value and the
// tie rule keeps the shorter length), so a slice's context never needs to be
// longer, whatever maxdn is. Rows do not change.
std::uint64_t context_steps(std::uint64_t mindn, std::uint64_t maxdn);

// Scores every slice with one predictor. Fails on invalid parameters or a
// base outside A C G T N; a context of the wrong size is an internal fault.
Result<BatchOutput> run_batch(const Params& params, std::span<const Slice> slices);

}  // namespace keldra::tracks
