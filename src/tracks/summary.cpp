#include "summary.hpp"

#include <algorithm>

namespace keldra::tracks {
namespace {

void keep_interval(SliceSummary& out, std::uint64_t start, std::uint64_t end, std::uint64_t first,
                   std::uint64_t length, bool circular, std::uint64_t maxnt) {
    out.covered += end - start;
    ++out.intervals;
    if (start < first + maxnt) {
        out.head.push_back(start);
        out.head.push_back(end);
    }
    if (circular && (start < maxnt || end > length)) {
        out.ring.push_back(start);
        out.ring.push_back(end);
    }
}

void count_scores(SliceSummary& out, const std::vector<double>& scores) {
    if (scores.empty()) return;
    std::vector<double> sorted(scores);
    // Increasing: the table sorts the slices' runs together, fastest so.
    std::sort(sorted.begin(), sorted.end());
    for (const double score : sorted) {
        if (!out.score_values.empty() && out.score_values.back() == score) {
            ++out.score_counts.back();
            continue;
        }
        out.score_values.push_back(score);
        out.score_counts.push_back(1);
    }
}

}  // namespace

SliceSummary summarize(const Prediction& rows, std::uint64_t first, std::uint64_t length,
                       bool circular, std::uint64_t maxnt) {
    SliceSummary out;
    bool open = false;  // an interval of the union is being extended
    std::uint64_t start = 0, end = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::uint64_t s = rows.start[i] + first;
        const std::uint64_t e = rows.end[i] + first;
        if (!out.has_best || rows.kdscore[i] > out.best_score) {
            out.has_best = true;
            out.best_score = rows.kdscore[i];
            out.best_start = s;
            out.best_end = e;
        }
        if (e == s) continue;  // no length qualified: covers nothing
        out.max_end = std::max(out.max_end, e);
        // Rows come in increasing start, so the union grows at its end.
        if (open && s <= end) {
            end = std::max(end, e);
            continue;
        }
        if (open) keep_interval(out, start, end, first, length, circular, maxnt);
        open = true;
        start = s;
        end = e;
    }
    if (open) keep_interval(out, start, end, first, length, circular, maxnt);
    count_scores(out, rows.kdscore);
    return out;
}

}  // namespace keldra::tracks
