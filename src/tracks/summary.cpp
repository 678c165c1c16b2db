#include "summary.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <utility>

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

std::vector<double> scores_at(std::span<const ScoreRun> runs, std::span<const std::uint64_t> ranks) {
    std::vector<double> out(ranks.size(), 0.0);
    if (ranks.empty()) return out;
    std::uint64_t total = 0;
    for (const ScoreRun& run : runs)
        for (const std::uint64_t n : run.counts) total += n;
    // Walked from the nearer end: percentiles above a threshold lie near the top.
    const std::uint64_t lowest = *std::min_element(ranks.begin(), ranks.end());
    const bool down = lowest >= total / 2;
    std::vector<std::size_t> order(ranks.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Ranks counted from the end walked from, nearest first.
    auto from_end = [&](std::size_t i) { return down ? total - 1 - ranks[i] : ranks[i]; };
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return from_end(a) < from_end(b); });
    // (value, run) with the next value of each run, the nearest on top.
    using Head = std::pair<double, std::size_t>;
    auto nearer = [down](const Head& a, const Head& b) { return down ? a.first < b.first : a.first > b.first; };
    std::priority_queue<Head, std::vector<Head>, decltype(nearer)> heads(nearer);
    std::vector<std::size_t> left(runs.size());  // values of each run not taken
    auto at = [&](std::size_t r) { return down ? left[r] - 1 : runs[r].values.size() - left[r]; };
    for (std::size_t r = 0; r < runs.size(); ++r) {
        left[r] = runs[r].values.size();
        if (left[r] != 0) heads.emplace(runs[r].values[at(r)], r);
    }
    std::uint64_t passed = 0;  // scores taken so far
    std::size_t wanted = 0;
    while (wanted < order.size() && !heads.empty()) {
        const auto [value, r] = heads.top();
        heads.pop();
        passed += runs[r].counts[at(r)];
        while (wanted < order.size() && from_end(order[wanted]) < passed) out[order[wanted++]] = value;
        if (--left[r] != 0) heads.emplace(runs[r].values[at(r)], r);
    }
    return out;
}

}  // namespace keldra::tracks
