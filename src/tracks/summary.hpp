// What a record's line of the summary table needs from one scored slice,
// small enough to travel back with every batch: the bases its windows
// cover, its best window, and the few intervals of its windows' union that
// can meet those of the slices before it (or, on a circular record, the
// bases past the origin), so that the slices of a record join exactly in
// any order of batching; and its scores counted by value, which merge into
// a record's exact percentiles (scores take few distinct values: at most
// one per point of the bisection's grid).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../keldra/model/prediction.hpp"

namespace keldra::tracks {

struct SliceSummary {
    std::uint64_t covered = 0;  // bases under the union of the slice's windows
    std::uint64_t intervals = 0;  // of that union: the slice's merged calls
    std::uint64_t max_end = 0;  // the furthest window end (0: no window)
    bool has_best = false;      // any row at all
    double best_score = 0.0;    // the highest kdscore; of equal ones the first
    std::uint64_t best_start = 0;
    std::uint64_t best_end = 0;
    double seconds = 0.0;  // spent scoring the slice
    // (start, end) pairs of the union's intervals, in record coordinates.
    // head: those starting before first + maxnt: no window of an earlier
    // start position reaches further. ring (circular records only): those
    // starting before maxnt or ending past the record's length, where the
    // windows past the origin fold back onto the record's beginning.
    std::vector<std::uint64_t> head;
    std::vector<std::uint64_t> ring;
    // Every row's kdscore once per distinct value, increasing, and how many
    // rows have it.
    std::vector<double> score_values;
    std::vector<std::uint64_t> score_counts;
};

// The summary of `rows`, whose coordinates are relative to the slice's
// first start position `first`, of a record of `length` bases; `maxnt`:
// the longest window in bases.
SliceSummary summarize(const Prediction& rows, std::uint64_t first, std::uint64_t length,
                       bool circular, std::uint64_t maxnt);

// Scores counted by value: increasing values, each with its count.
struct ScoreRun {
    std::span<const double> values;
    std::span<const std::uint64_t> counts;
};

// The scores at `ranks` (0-based from the lowest, each below the runs'
// total count) of the runs taken together; merges the runs from the end
// nearer the ranks, O(n log runs).
std::vector<double> scores_at(std::span<const ScoreRun> runs, std::span<const std::uint64_t> ranks);

}  // namespace keldra::tracks
