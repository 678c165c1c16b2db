// A batch of slices scored and formatted in one call: the native half of the
// scanner's run_batch. A slice is a range [first, last) of start positions of
// one record with the bases those windows read (for a circular record the
// record repeated past its end): see slice_bases().
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../error/result.hpp"
#include "../keldra/engine.hpp"
#include "placement.hpp"
#include "summary.hpp"

namespace keldra::tracks {

// Calls: the merged calls of each slice, packed (calls.hpp), for a writer to
// join; the other kinds give their rows.
enum class Kind : std::uint8_t { Bed, BedGraph, Tsv, Gff3, Calls, Values };

// The kinds' names in the enum's order (Values last): the only list of them;
// the scanner's format table reads it through its native module (ROW_KINDS).
inline constexpr const char* KIND_NAMES[] = {"bed", "bedgraph", "tsv", "gff3", "calls", "values"};
static_assert(std::size(KIND_NAMES) == static_cast<std::size_t>(Kind::Values) + 1);

// What comes back from a batch; the window lengths and threshold are the
// Engine's.
struct BatchOptions {
    Kind kind = Kind::Bed;
    // More kinds formatted from the same rows (score once, format per kind):
    // distinct, none of them `kind` or Values (the binding refuses those).
    std::vector<Kind> also;
    bool log10 = false;      // bedGraph values, and the Values kind's score
    bool values = false;     // a text kind also fills the columns (plain kdscore)
    bool sequences = false;  // the columns also get the sequence and conformation text
    bool mask_n = false;     // rows whose window holds N are left out (mask.hpp)
    bool summary = false;    // each slice's SliceSummary too (summary.hpp)
    // Where bedGraph rows and the Values kind's track values sit
    // (placement.hpp); other than Start they are BatchOutput::placed.
    ValueAt value_at = ValueAt::Start;
};

// Whether a batch of `options` places values on bases: value_at other than
// Start with bedGraph rows or the Values kind asked for.
bool places_values(const BatchOptions& options);

struct Slice {
    std::span<const std::uint8_t> name;
    std::uint64_t length = 0;  // of the record, in bases
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    bool circular = false;
    bool opens = false;  // the first slice of its record: GFF3 writes the record's lines
    // Bases first .. last + context_bases(mindn, maxdn) - 1 of the record.
    std::span<const std::uint8_t> bases;
    // Placed values (BatchOptions::value_at): this slice's bases are
    // [first, until), from 0 for the record's first slice; `lead` are the
    // start positions before it whose windows reach them, scored for that
    // only. So a base's value does not depend on where slices are cut.
    std::uint64_t until = 0;
    std::span<const Slice> lead;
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
    Columns columns;                 // the Values kind, or when BatchOptions::values is set
    double seconds = 0.0;            // wall time of the call, to size later batches
    std::vector<std::string> calls;  // Calls as kind or in also: each slice's calls, packed
    std::vector<SliceSummary> summaries;  // per slice, when BatchOptions::summary is set
    std::vector<std::string> texts;  // per BatchOptions::also kind, in order (Calls: empty)
    // The Values kind's placed values (value_at other than Start): base and
    // value (log10 when asked) per row, and rows per slice.
    struct Placed {
        std::vector<std::int64_t> base;
        std::vector<double> value;
        std::vector<std::uint64_t> rows;
    } placed;
};

// The bases the windows of start positions [first, last) of `record` read:
// `extra` (context_bases()) more after the last one, a circular record
// repeated past its end. Nothing when first == last; nullopt when a linear
// record ends before them.
std::optional<std::string> slice_bases(std::span<const std::uint8_t> record, bool circular,
                                       std::uint64_t first, std::uint64_t last, std::uint64_t extra);

// Scores every slice with one predictor, for the parameters of a validated
// Engine. Fails on a base outside A C G T N; a context of the wrong size is an
// internal fault.
Result<BatchOutput> run_batch(const Engine& engine, const BatchOptions& options,
                              std::span<const Slice> slices);

}  // namespace keldra::tracks
