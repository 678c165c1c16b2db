// The rows of one scored slice as BED, bedGraph or TSV text, appended to a
// string. Coordinates in a Prediction are relative to the slice's first start
// position, `offset`; `length` is the record's length in bases.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "../keldra/model/prediction.hpp"
#include "bins.hpp"
#include "calls.hpp"

namespace keldra::tracks {

struct RowContext {
    std::span<const std::uint8_t> name;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// One interval per window with its %.6g score, the browser shade
// round(100 log10 score) clipped to 0..1000 and strand ".". A window of a
// circular record that runs past the end is split into [start, length) and
// [0, end - length), the second cut at the window's own start when the window
// is longer than the record. Windows of no length (no length qualified) are
// left out. The rows are sorted by start: those of position 0, then the
// pieces [0, end - length) in window order, then the rest. A ring in several
// slices is sorted by its writer (writers.RingRows), which finds each
// slice's pieces first in its text.
void append_bed(std::string& out, const RowContext& where, const Prediction& rows);

// One value per start position: [start, start + 1) and the %.6g score, or
// its log10.
void append_bedgraph(std::string& out, const RowContext& where, const Prediction& rows, bool log10);

// The same rows of values placed on bases (placement.hpp): [base, base + 1)
// and the value, or its log10.
void append_placed_bedgraph(std::string& out, std::span<const std::uint8_t> name,
                            std::span<const std::int64_t> bases, std::span<const double> values,
                            bool log10);

// Every column: name, start, end, repr() of the score, bases, conformation.
void append_tsv(std::string& out, const RowContext& where, const Prediction& rows);

// One interval per call: the %.6g best score, its shade, strand ".", then
// the best window as thickStart and thickEnd (so browsers draw it thick).
// The calls are a record's in order; when the last one crosses the origin
// of a circular record of `length` bases, its part [0, end - length) is the
// record's first row and [start, length) its last, each with the part of the
// best window it holds (thickStart = thickEnd = start when none).
void append_calls_bed(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                      std::span<const Call> calls);

// Binned bedGraph rows of a record's values at `starts` (increasing), one
// per bin that closes; `bin` is the open bin, carried from call to call;
// `final`: the record ends here, so its last bin closes too.
void append_binned_bedgraph(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                            std::span<const std::int64_t> starts, std::span<const double> values,
                            const Binner& binner, OpenBin& bin, bool final);

// The browser shade of a score.
int bed_shade(double kdscore);

}  // namespace keldra::tracks
