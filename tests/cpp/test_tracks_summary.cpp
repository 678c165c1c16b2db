// A slice's summary on a worked example: the union of its windows, its best
// window, the intervals it hands on for joining with its neighbours, and its
// scores counted by value.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <vector>

#include "tracks/summary.hpp"

namespace {

using keldra::DiNucleotide;
using keldra::Nucleotide;
using keldra::Prediction;

// Rows relative to the slice's first start position: (start, bases, score).
Prediction rows_of(std::initializer_list<std::tuple<std::uint64_t, std::size_t, double>> rows) {
    Prediction out;
    for (const auto& [start, bases, score] : rows)
        out.append(start, score, std::vector<Nucleotide>(bases, Nucleotide::C),
                   std::vector<DiNucleotide>(bases / 2, DiNucleotide::AS));
    return out;
}

TEST(SliceSummary, UnionBestAndJoiningIntervals) {
    // From 10 on a ring of 34 bases, windows of at most 8: [10,14) [12,16)
    // [18,20), a row without a window at 22, and [30,36) across the origin.
    const Prediction rows =
        rows_of({{0, 4, 1.0}, {2, 4, 5.0}, {8, 2, 5.0}, {12, 0, 0.5}, {20, 6, 3.0}});
    const auto ring = keldra::tracks::summarize(rows, 10, 34, true, 8);
    EXPECT_EQ(ring.covered, 6u + 2u + 6u);
    EXPECT_EQ(ring.max_end, 36u);
    EXPECT_TRUE(ring.has_best);
    EXPECT_EQ(ring.best_score, 5.0);  // of two equal scores the first
    EXPECT_EQ(ring.best_start, 12u);
    EXPECT_EQ(ring.best_end, 16u);
    // Only [10,16) starts before 10 + 8, where earlier windows may reach.
    EXPECT_EQ(ring.head, (std::vector<std::uint64_t>{10, 16}));
    EXPECT_EQ(ring.ring, (std::vector<std::uint64_t>{30, 36}));
    EXPECT_EQ(ring.intervals, 3u);
    // Every row's score, the one without a window too, by value.
    EXPECT_EQ(ring.score_values, (std::vector<double>{0.5, 1.0, 3.0, 5.0}));
    EXPECT_EQ(ring.score_counts, (std::vector<std::uint64_t>{1, 1, 1, 2}));

    const auto line = keldra::tracks::summarize(rows, 10, 40, false, 8);
    EXPECT_EQ(line.covered, 14u);
    EXPECT_TRUE(line.ring.empty());

    const auto none = keldra::tracks::summarize(Prediction{}, 0, 40, false, 8);
    EXPECT_FALSE(none.has_best);
    EXPECT_EQ(none.covered, 0u);
    EXPECT_EQ(none.max_end, 0u);
    EXPECT_EQ(none.intervals, 0u);
    EXPECT_TRUE(none.score_values.empty() && none.score_counts.empty());
}

TEST(SliceSummary, ScoresAtRanksOfRunsTogether) {
    // Runs of increasing values with counts, a value in two runs, an empty
    // run; every rank against the scores written out one by one.
    const std::vector<double> a{0.5, 2.0, 7.0}, b{2.0, 3.0}, none{};
    const std::vector<std::uint64_t> ac{2, 1, 3}, bc{1, 4}, nonec{};
    const std::vector<keldra::tracks::ScoreRun> runs{{a, ac}, {none, nonec}, {b, bc}};
    const std::vector<double> each{0.5, 0.5, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0, 7.0, 7.0, 7.0};
    std::vector<std::uint64_t> every;
    for (std::uint64_t r = each.size(); r-- > 0;) every.push_back(r);  // any order
    // All of them (walked up), and only high ones (walked down from the top).
    for (const auto& ranks : {every, std::vector<std::uint64_t>{10, 6, 9, 7}}) {
        const std::vector<double> got = keldra::tracks::scores_at(runs, ranks);
        ASSERT_EQ(got.size(), ranks.size());
        for (std::size_t i = 0; i < ranks.size(); ++i) EXPECT_EQ(got[i], each[ranks[i]]) << ranks[i];
    }
}

}  // namespace
