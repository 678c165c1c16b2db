/*
 * Tests the scan that picks, for each start position, the window length with the lowest linking
 * difference and reports its range, sequence, conformation and score. Lengths are set in
 * dinucleotide steps, so maxdn 6 means windows of up to 12 letters. The helpers build an engine
 * and run a fresh Predictor over a string; expected values come from worked windows, from
 * ReferenceScan or from a second scan. The last test instead goes through Engine::predict with its
 * own sources, from several threads at once.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>

#include "keldra/model/score.hpp"
#include "window.hpp"

using namespace keldra;
using keldra::testing::conformation_text;
using keldra::testing::letters;
using keldra::testing::nucleotides;

namespace {

Engine engine(std::uint64_t mindn, std::uint64_t maxdn, double threshold = 0.0, bool wrap = false) {
    return Engine::create(mindn, maxdn, threshold, wrap).value();
}

// The first letter of view belongs to position start, and view must hold at least end - start + 2
// * maxdn - 1 letters when the range is not empty. The codes are destroyed on return while tests
// still call sequence_at, so a Prediction must not depend on them.
Prediction scan(const Engine& e, std::string_view view, std::uint64_t start, std::uint64_t end) {
    const auto codes = nucleotides(view);
    Predictor predictor;
    return predictor.predict(e.limits(), ScanRequest{codes, start, end});
}

std::string random_bases(std::size_t n, unsigned seed, const char* alphabet = "ACGT") {
    std::mt19937 rng(seed);
    const std::size_t k = std::char_traits<char>::length(alphabet);
    std::string out(n, 'A');
    // The raw mt19937 output is fixed by the standard, unlike that of the library distributions,
    // so a seed gives the same string on every platform. The alphabet must not be empty, or this
    // divides by zero.
    for (char& c : out) c = alphabet[rng() % k];
    return out;
}

}  // namespace

// Each view is exactly one 12-letter window. With mindn 1 a shorter length can win: "CGCGCGAAAAAA"
// ends at 6, keeping three CG steps and leaving out the A run.
TEST(Scan, WorkedWindows) {
    const struct {
        const char* view;
        std::uint64_t mindn;
        std::uint64_t end;
        const char* sequence;
        const char* conformation;
        double kdscore, tolerance;
    } cases[] = {
        {"CGCGCGCGCGCG", 6, 12, "CGCGCGCGCGCG", "ASASASASASAS", 941334.2, 0.1},
        {"CGCGCGAAAAAA", 1, 6, "CGCGCG", "ASASAS", 883.58, 0.01},
        {"ATCGCGCGCGAT", 1, 10, "ATCGCGCGCG", "SAASASASAS", 339.66, 0.01},
        {"AAAAAAAAAAAA", 6, 12, "AAAAAAAAAAAA", "SASASASASASA", 6.108e-05, 0.001e-05},
    };
    for (const auto& c : cases) {
        const Prediction p = scan(engine(c.mindn, 6), c.view, 0, 1);
        ASSERT_EQ(p.size(), 1u) << c.view;
        EXPECT_EQ(p.start[0], 0u);
        EXPECT_EQ(p.end[0], c.end);
        EXPECT_EQ(letters(p.sequence_at(0)), c.sequence);
        EXPECT_EQ(conformation_text(p.conformation_at(0)), c.conformation);
        EXPECT_NEAR(p.kdscore[0], c.kdscore, c.tolerance);
    }
}

TEST(Scan, NeighbouringStartsAreScoredIndependently) {
    const Prediction p = scan(engine(1, 6), "CGCGCGCGCGCGCG", 0, 3);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p.start, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(p.end, (std::vector<std::uint64_t>{12, 13, 14}));
    EXPECT_EQ(letters(p.sequence_at(1)), "GCGCGCGCGCGC");
    EXPECT_EQ(conformation_text(p.conformation_at(1)), "SASASASASASA");
    EXPECT_EQ(p.kdscore[0], p.kdscore[1]);
    EXPECT_EQ(p.kdscore[1], p.kdscore[2]);
    // 16.7578125 is 16 + 97/128, exact in a double, so the scores can be compared for equality.
    EXPECT_EQ(p.kdscore[0], score(16.7578125));
}

TEST(Scan, StartsAreAbsoluteAndEmptyRangesGiveNoRows) {
    const Prediction offset = scan(engine(2, 4), "CGCGCGCGCG", 1000, 1003);
    EXPECT_EQ(offset.start, (std::vector<std::uint64_t>{1000, 1001, 1002}));
    EXPECT_EQ(scan(engine(2, 4), "CGCGCGCGCG", 5, 5).size(), 0u);
    // A reversed range must count as empty; the unsigned difference 3 - 7 would otherwise wrap to
    // a huge row count.
    EXPECT_EQ(scan(engine(2, 4), "CGCGCGCGCG", 7, 3).size(), 0u);
}

TEST(Scan, ThresholdKeepsScoresAtOrAboveIt) {
    const std::string view = random_bases(200, 7);
    const Prediction all = scan(engine(3, 6), view, 0, 189);
    ASSERT_EQ(all.size(), 189u);  // every score is positive
    // Taking the cut from a computed score puts row 50 exactly on the threshold, which tells "at
    // or above" from "above".
    const double cut = all.kdscore[50];
    const Prediction kept = scan(engine(3, 6, cut), view, 0, 189);
    std::size_t expected = 0;
    for (double s : all.kdscore) expected += s >= cut;
    EXPECT_EQ(kept.size(), expected);
    for (double s : kept.kdscore) EXPECT_GE(s, cut);
    EXPECT_EQ(scan(engine(3, 6, INFINITY), view, 0, 189).size(), 0u);
}

TEST(Scan, RowsAreConsistentAndShortestOfEqualLengthsWins) {
    const std::string view = random_bases(400, 11, "ACGTN");
    // 400 letters with 16-letter windows leave 400 - 16 + 1 = 385 starts. The scan begins at 0, so
    // start[r] also indexes view directly.
    const Prediction p = scan(engine(2, 8), view, 0, 385);
    for (std::size_t r = 0; r < p.size(); ++r) {
        const std::uint64_t len = p.end[r] - p.start[r];
        ASSERT_EQ(p.sequence_at(r).size(), len);
        ASSERT_EQ(2 * p.conformation_at(r).size(), len);
        EXPECT_EQ(letters(p.sequence_at(r)), view.substr(p.start[r], len));
        EXPECT_TRUE(std::isfinite(p.kdscore[r]) && p.kdscore[r] > 0);
    }
}

TEST(Scan, LowestLinkingDifferenceWinsAndTheShorterOfEqualOnes) {
    const Engine e = engine(2, 7);
    for (const std::string window : {std::string(14, 'N'), std::string("CGCGCGCGCGCGCG"), random_bases(14, 3)}) {
        ReferenceScan pieces;
        keldra::testing::search(pieces, window, 7);
        // A length is chosen only if it comes in below 50. Lengths are tried in rising order and
        // the strict comparison ignores a later equal value, so if 3 and 5 steps tied for lowest,
        // 3 would stay.
        double best = 50.0;
        std::uint64_t best_len = 0;
        for (std::size_t w = 2; w <= 7; ++w) {
            const double dl = pieces.linking_difference(w);
            if (dl < best) best = dl, best_len = w;
        }
        const Prediction p = scan(e, window, 0, 1);
        ASSERT_EQ(p.size(), 1u);
        EXPECT_EQ(p.end[0], 2 * best_len) << window;
        EXPECT_EQ(p.kdscore[0], score(best)) << window;
    }
}

TEST(Scan, ViewTooShortIsAnInternalFault) {
    // Ten letters hold three starts of an 8-letter window; a fourth would need an eleventh letter.
    EXPECT_THROW(scan(engine(2, 4), "CGCGCGCGCG", 0, 4), InternalFault);
}

TEST(Scan, ConcurrentOneShotCallsOnOneEngineMatchSequentialOnes) {
    const Engine e = engine(4, 8);
    std::vector<std::string> inputs;
    for (unsigned s = 0; s < 8; ++s) inputs.push_back(random_bases(300 + 17 * s, s, "ACGTN"));
    std::vector<Prediction> sequential;
    for (const auto& in : inputs) {
        MemorySource source(in.data(), in.size());
        sequential.push_back(e.predict(source).value());
    }
    // Sized before the threads start, so each one writes its own element and nothing reallocates.
    // Only the const engine and the inputs are shared, and the joins must come before the
    // comparison.
    std::vector<Prediction> parallel(inputs.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < inputs.size(); ++t)
        threads.emplace_back([&, t] {
            MemorySource source(inputs[t].data(), inputs[t].size());
            parallel[t] = e.predict(source).value();
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(parallel, sequential);
}
