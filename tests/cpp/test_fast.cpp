// The fast path against the reference: the frontier search State by State,
// the linking difference bit for bit, and whole scans row by row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <functional>
#include <cmath>
#include <random>
#include <string>

#include "differential.hpp"
#include "keldra/model/score.hpp"
#include "keldra/fast/linking_solver.hpp"
#include "keldra/fast/threshold_cut.hpp"
#include "window.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

// The last halving of the bisection, written out here.
constexpr double PROBE_STEP = 40.0 / 65536.0;

std::vector<Nucleotide> repeat(std::string_view unit, std::size_t n) {
    std::string s;
    while (s.size() < n) s += unit;
    s.resize(n);
    return nucleotides(s);
}

// Windows per maxdn: many where the reference walk is cheap, fewer where it is not.
std::size_t windows_for(std::size_t maxdn) {
    return maxdn <= 8 ? 2000 : maxdn <= 11 ? 600 : maxdn <= 13 ? 150 : 36;
}

// The fast scan of `count` positions of `view`, as one request or as chunks
// of 1 to 7 positions (starting at both parities).
Prediction fast_scan(const Engine& engine, std::span<const Nucleotide> view, std::uint64_t count, bool chunked,
                     bool shortcuts = true) {
    Predictor predictor(ScanOptions{.fast = {.shortcuts = shortcuts}});
    if (!chunked) return predictor.predict(engine.limits(), ScanRequest{view, 0, count});
    Prediction out;
    for (std::uint64_t begin = 0, size = 1; begin < count; begin += size, size = size % 7 + 1) {
        const std::uint64_t end = std::min(count, begin + size);
        const Prediction part = predictor.predict(engine.limits(), ScanRequest{view.subspan(begin), begin, end});
        out.append(part);
    }
    return out;
}

}  // namespace

class RandomWindows : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RandomWindows, SearchAndLinkingMatchTheReference) {
    const std::size_t maxdn = GetParam();
    std::mt19937_64 rng(1000 + maxdn);
    ReferenceScan reference;
    const struct {
        const char* alphabet;
        bool runs;
    } kinds[] = {{"0123", false}, {"01234", false}, {"01234", true}, {"03", true}};
    for (const auto& kind : kinds) {
        for (std::size_t i = 0; i < windows_for(maxdn); ++i) {
            const auto window = random_codes(rng, 2 * maxdn, kind.alphabet, kind.runs);
            const std::string context = letters(window);
            ASSERT_EQ(compare_search(reference, window, maxdn), "") << context;
            ASSERT_EQ(compare_linking(reference, maxdn), "") << context;
        }
    }
}

TEST_P(RandomWindows, ScansMatchTheReferenceRowByRow) {
    const std::size_t maxdn = GetParam();
    std::mt19937_64 rng(2000 + maxdn);
    const std::size_t positions = maxdn <= 10 ? 300 : maxdn <= 13 ? 60 : 12;
    for (const char* alphabet : {"0123", "01234"}) {
        const auto view = random_codes(rng, positions + 2 * maxdn, alphabet, alphabet[4] != 0);
        for (double threshold : {0.0, 1e-12, 0.3, 2.0, 500.0, 1e6}) {
            const std::uint64_t mindn = 1 + rng() % maxdn;
            ASSERT_EQ(compare_scan(view, mindn, maxdn, threshold), "")
                << letters(view) << " mindn " << mindn << " threshold " << threshold;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Maxdn, RandomWindows, ::testing::Range<std::size_t>(1, 17));

TEST(FastPath, AdversarialWindowsMatchTheReference) {
    const char* units[] = {"N",  "A",  "T",  "G",    "C",    "AT",   "TA",       "CG",       "GC",
                           "CA", "TG", "AN", "CGCA", "CGAT", "CCGG", "CGCGCGAAAA", "ATATNNNNCG", "GGGGCCCCAAAATTTT"};
    ReferenceScan reference;
    for (const char* unit : units) {
        const std::size_t maxdn = 14;
        const auto view = repeat(unit, 2 * maxdn + 24);
        const auto window = std::span(view).first(2 * maxdn);
        ASSERT_EQ(compare_search(reference, window, maxdn), "") << unit;
        ASSERT_EQ(compare_linking(reference, maxdn), "") << unit;
        for (double threshold : {0.0, 500.0})
            ASSERT_EQ(compare_scan(view, 3, maxdn, threshold), "") << unit << " threshold " << threshold;
    }
}

// Windows whose best conformation ties in exact energy (sums of the table
// in hundredths) with another of different factors: only the walk's 32-bit
// arithmetic and its order pick the State.
TEST(FastPath, ExactEnergyTiesWithDifferentFactors) {
    std::mt19937_64 rng(77);
    const EnergyTable& table = expdbzed();
    ReferenceScan reference;
    int found = 0;
    for (int attempt = 0; attempt < 4000 && found < 150; ++attempt) {
        const std::size_t n = 3 + rng() % 8;
        const auto window = random_codes(rng, 2 * n, attempt % 2 ? "0123" : "01234", true);
        std::vector<std::size_t> steps(n);
        for (std::size_t k = 0; k < n; ++k) steps[k] = step_index(window[2 * k], window[2 * k + 1]);
        long best = -1;
        std::vector<std::vector<double>> winners;
        for (std::uint32_t bits = 0; bits < (1u << n); ++bits) {
            long hundredths = 0;
            std::vector<double> factors(n);
            for (std::size_t k = 0; k < n; ++k) {
                const auto self = static_cast<DiNucleotide>((bits >> (n - 1 - k)) & 1);
                const auto row = k == 0 ? context_row_first(self)
                                        : context_row(static_cast<DiNucleotide>((bits >> (n - k)) & 1), self);
                hundredths += std::lround(DBZED[row][steps[k]] * 100);
                factors[k] = table[row][steps[k]];
            }
            if (best < 0 || hundredths < best) {
                best = hundredths;
                winners.assign(1, factors);
            } else if (hundredths == best) {
                winners.push_back(factors);
            }
        }
        bool distinct = false;
        for (const auto& f : winners) distinct = distinct || f != winners[0];
        if (!distinct) continue;
        ++found;
        ASSERT_EQ(compare_search(reference, window, n), "") << letters(window);
        ASSERT_EQ(compare_linking(reference, n), "") << letters(window);
    }
    EXPECT_GE(found, 50);  // the generator must actually produce ties
}

// All prefixes of an all-N window tie in exact energy, the hardest case for
// the prune: with and without it the search keeps the same winners.
TEST(FrontierSearch, GapPruneKeepsTheWinnersOfLongTiedWindows) {
    for (const char* unit : {"N", "A", "AT", "CA", "GGCC"}) {
        const std::size_t n = std::string_view(unit) == "N" ? 48 : 100;
        const auto window = repeat(unit, 2 * n);
        std::vector<std::uint8_t> steps(n);
        for (std::size_t k = 0; k < n; ++k) steps[k] = static_cast<std::uint8_t>(step_index(window[2 * k], window[2 * k + 1]));
        FrontierSearch pruned, full(FastOptions{.gap_prune = false});
        pruned.run(steps, n);
        full.run(steps, n);
        std::vector<DiNucleotide> a(n), b(n);
        for (std::size_t k = 0; k <= n; ++k) {
            pruned.conformation(k, a);
            full.conformation(k, b);
            ASSERT_TRUE(same_bits(pruned.energy(k), full.energy(k))) << unit << " " << k;
            ASSERT_EQ(a, b) << unit << " " << k;
        }
    }
}

// Synthetic factor lists (any list of table values is a valid input) for
// lengths the reference search cannot reach; a widened uncertain band makes
// the certified bisection mix plain and decided probes.
TEST(LinkingSolver, MatchesThePlainBisectionOnSyntheticFactors) {
    const EnergyTable& table = expdbzed();
    std::mt19937_64 rng(5);
    const std::size_t n = 67;  // partition sums stay normal up to 67 steps
    ReferenceScan reference;
    reference.prepare(n);
    LinkingSolver solver, widened(FastOptions{.margin_scale = 1e7});
    solver.prepare(n);
    widened.prepare(n);
    for (int i = 0; i < 600; ++i) {
        const std::size_t w = 1 + rng() % n;
        std::vector<double> factors(w);
        const int kind = i % 4;
        for (std::size_t k = 0; k < w; ++k) {
            const std::size_t row = rng() % 4, index = rng() % STEP_KINDS;
            factors[k] = kind == 0 ? table[row][index] : kind == 1 ? table[0][14] : kind == 2 ? table[2][0]
                                                                                             : table[0][rng() % 2 ? 14 : 12];
        }
        reference.states[w].factors = factors;
        const double expected = reference.linking_difference(w);
        solver.load(factors);
        widened.load(factors);
        ASSERT_TRUE(same_bits(solver.linking_difference(), expected)) << "w " << w << " kind " << kind;
        ASSERT_TRUE(same_bits(widened.linking_difference(), expected)) << "w " << w << " kind " << kind;
    }
}

// Independent check of soundness for long windows: the result r of the
// bisection brackets the root of the balance evaluated in long double from
// the factors, g(r) <= 0 < g(r - step) (or no root at all for r = 50).
namespace {

long double balance_ld(const std::vector<double>& f, long double dl) {
    const std::size_t w = f.size();
    std::vector<long double> logs(w);
    for (std::size_t k = 0; k < w; ++k) {
        // log of sum over placements of products, in the log domain
        long double peak = -INFINITY;
        std::vector<long double> terms;
        for (std::size_t l = 0; l + k < w; ++l) {
            long double s = 0;
            for (std::size_t i = l; i <= l + k; ++i) s += std::log(static_cast<long double>(f[i]));
            terms.push_back(s);
            peak = std::max(peak, s);
        }
        long double sum = 0;
        for (long double t : terms) sum += std::exp(t - peak);
        logs[k] = peak + std::log(sum);
    }
    std::vector<long double> e(w);
    long double eb = dl * dl * -0.2521201L + 16.94800353L, peak = eb;
    long double twist = 0.8L;
    std::vector<long double> tw(w);
    for (std::size_t j = 0; j < w; ++j) {
        twist += 0.357L;
        tw[j] = twist;
        e[j] = (dl - twist) * (dl - twist) * -0.2521201L + logs[j];
        peak = std::max(peak, e[j]);
    }
    long double z = std::exp(eb - peak), t = 0;
    for (std::size_t j = 0; j < w; ++j) {
        z += std::exp(e[j] - peak);
        t += std::exp(e[j] - peak) * tw[j];
    }
    return static_cast<long double>(w) * 0.1785L - t / z;
}

}  // namespace

TEST(LinkingSolver, LongWindowsStayFiniteAndSound) {
    const EnergyTable& table = expdbzed();
    const struct {
        const char* name;
        double factor_a, factor_b;  // alternating factors
        std::size_t w;
    } cases[] = {
        {"poly-A as SA", table[1][0], table[1][0], 90},
        {"poly-A as SA", table[1][0], table[1][0], 140},
        {"all N", table[0][16], table[0][16], 120},
        {"AT-rich with junctions", table[1][1], table[2][0], 110},
        {"worst factors", table[2][0], table[2][0], 80},
        {"CG as AS", table[0][14], table[0][14], 200},
    };
    for (const auto& c : cases) {
        std::vector<double> f(c.w);
        for (std::size_t k = 0; k < c.w; ++k) f[k] = k % 2 ? c.factor_b : c.factor_a;
        LinkingSolver solver;
        solver.prepare(c.w);
        solver.load(f);
        for (double s : solver.log_sums()) ASSERT_TRUE(std::isfinite(s)) << c.name;
        for (double dl : {10.0, 30.0, 50.0}) ASSERT_TRUE(std::isfinite(solver.ratio(dl))) << c.name;
        const double plain = solver.bisect_every_probe();
        const double fast = solver.linking_difference();
        ASSERT_TRUE(same_bits(plain, fast)) << c.name << " " << c.w;
        ASSERT_TRUE(fast >= 10.0 && fast <= 50.0) << c.name;
        const long double tiny = 1e-9L;
        if (fast < 50.0) {
            EXPECT_LE(balance_ld(f, fast), tiny) << c.name << " " << c.w;
            EXPECT_GE(balance_ld(f, fast - PROBE_STEP), -tiny) << c.name << " " << c.w;
        } else {
            EXPECT_GE(balance_ld(f, 50.0L), -tiny) << c.name << " " << c.w;
        }
    }
    // Where the plain sums underflow, the reference's logarithm is -inf.
    ReferenceScan reference;
    reference.prepare(140);
    reference.states[140].factors.assign(140, table[1][0]);
    reference.compute_log_sums(140);
    EXPECT_TRUE(std::isinf(reference.log_sums[139]));
}

// Lengths of 300 steps and more certainly give 50.0, whatever their factors.
TEST(LinkingSolver, LengthsFromThreeHundredStepsGiveFifty) {
    const EnergyTable& table = expdbzed();
    std::mt19937_64 rng(9);
    for (std::size_t w : {300, 301, 333, 420}) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<double> f(w);
            for (double& x : f)
                x = kind == 0 ? table[0][14] : kind == 1 ? table[2][0] : kind == 2 ? table[0][16]
                                                                                  : table[rng() % 4][rng() % STEP_KINDS];
            LinkingSolver solver;
            solver.prepare(w);
            solver.load(f);
            EXPECT_GT(static_cast<double>(w) * 0.1785 - solver.ratio(50.0), 1.0) << w << " " << kind;
            EXPECT_EQ(solver.bisect_every_probe(), 50.0) << w << " " << kind;
        }
    }
}

TEST(LinkingCut, IsTheLargestReachableValueOfTheGrid) {
    for (double threshold : {1e-12, 1e-6, 0.3, 2.0, 500.0, 1e6, 5e11}) {
        const double cut = linking_cut(threshold);
        ASSERT_GE(cut, 10.0) << threshold;
        EXPECT_GE(score(cut), threshold);
        for (double x = cut + PROBE_STEP; x <= 50.0; x += PROBE_STEP)
            ASSERT_LT(score(x), threshold) << threshold << " at " << x;
    }
    EXPECT_EQ(linking_cut(0.0), 50.0);
    EXPECT_EQ(linking_cut(score(50.0)), 50.0);
    EXPECT_LT(linking_cut(1e13), 0.0);  // above every score the scan can give
}

// Huge maxdn on a short circular sequence: the scan ends promptly, its rows
// repeat with the sequence's period, and lengths of 300 and more never win.
TEST(FastPath, HugeMaxdnOnACircularSequenceEndsPromptly) {
    const std::string sequence = "CGCGCGCGATCGCGCGCGAT";
    for (std::uint64_t mindn : {1ull, 400ull}) {
        const Engine engine = Engine::create(mindn, 1000000, 0.0, true).value();
        MemorySource source(sequence.data(), sequence.size());
        const auto result = engine.predict(source);
        ASSERT_TRUE(result);
        const Prediction& p = result.value();
        ASSERT_EQ(p.size(), sequence.size());
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_TRUE(std::isfinite(p.kdscore[i]) && p.kdscore[i] > 0.0);
            EXPECT_LE(p.end[i] - p.start[i], 2 * CONTRIBUTING_LENGTHS);
            if (mindn == 400) EXPECT_EQ(p.kdscore[i], score(50.0));
            if (i >= 10) {
                EXPECT_EQ(p.kdscore[i], p.kdscore[i - 10]);
                EXPECT_EQ(conformation_text(p.conformation_at(i)), conformation_text(p.conformation_at(i - 10)));
            }
        }
    }
}

// Thresholds equal to scores that occur: a row whose score equals the
// threshold is reported, one just above is not.
TEST(FastPath, ThresholdsAtScoresThatOccur) {
    std::mt19937_64 rng(31);
    for (std::size_t maxdn : {6u, 10u, 12u}) {
        std::vector<Nucleotide> view;
        for (int block = 0; block < 12; ++block) {
            const auto part = random_codes(rng, 20, block % 3 ? "0123" : "12");
            view.insert(view.end(), part.begin(), part.end());
        }
        const Engine all = Engine::create(maxdn / 2, maxdn, 0.0, false).value();
        Predictor reference(ScanOptions{.method = Method::Reference});
        const Prediction rows = reference.predict(all.limits(), ScanRequest{view, 0, view.size() - 2 * maxdn + 1});
        ASSERT_GT(rows.size(), 10u);
        for (std::size_t i = 0; i < rows.size(); i += rows.size() / 7) {
            const double s = rows.kdscore[i];
            for (double threshold : {s, std::nextafter(s, 0.0), std::nextafter(s, INFINITY)})
                ASSERT_EQ(compare_scan(view, maxdn / 2, maxdn, threshold), "") << maxdn << " " << threshold;
        }
    }
}

// Strong stretches (alternating CG of 2 to 16 steps, at both phases) in weak
// backgrounds, where only a few positions reach a high threshold: the
// position pre-check slides its bound from each position to the one two
// further on, so a stretch entering at a window's last step, or a request
// starting anywhere, must still give every row. The thresholds are the
// highest scores that occur, and just above them.
TEST(FastPath, SlidPrecheckKeepsTheRowsAtTheCut) {
    std::mt19937_64 rng(61);
    std::vector<Nucleotide> view;
    for (std::size_t island = 2; island <= 16; ++island) {
        const auto gap = random_codes(rng, 40 + island % 3, island % 4 ? "03" : "0123");
        const auto strong = repeat(island % 2 ? "CG" : "GC", 2 * island);
        view.insert(view.end(), gap.begin(), gap.end());
        view.insert(view.end(), strong.begin(), strong.end());
    }
    // Reference rows where the walk is cheap enough, else every length
    // bisected plainly with nothing skipped.
    for (std::size_t maxdn : {6u, 12u, 24u, 40u}) {
        const std::uint64_t count = view.size() - 2 * maxdn + 1;
        const bool walk = maxdn <= 12;
        auto expected_rows = [&](const Engine& engine) {
            if (!walk) return fast_scan(engine, view, count, false, false);
            Predictor reference(ScanOptions{.method = Method::Reference});
            return reference.predict(engine.limits(), ScanRequest{view, 0, count});
        };
        std::vector<double> scores = expected_rows(Engine::create(maxdn / 2, maxdn, 0.0, false).value()).kdscore;
        ASSERT_EQ(scores.size(), count);
        std::sort(scores.begin(), scores.end(), std::greater<>());
        for (std::size_t rank : {0u, 2u, 9u, 40u}) {
            for (double threshold : {scores[rank], std::nextafter(scores[rank], INFINITY)}) {
                const Engine engine = Engine::create(maxdn / 2, maxdn, threshold, false).value();
                const Prediction expected = expected_rows(engine);
                for (bool chunked : {false, true})
                    ASSERT_EQ(compare_rows(fast_scan(engine, view, count, chunked), expected), "")
                        << maxdn << " " << threshold << (chunked ? " chunked" : "");
            }
        }
    }
}

// Beyond the walk's reach, every certified shortcut (position pre-check,
// skipped lengths, decided probes) against plain bisection at every length.
TEST(FastPath, ShortcutsChangeNoRowAtLongMaxdn) {
    std::mt19937_64 rng(41);
    std::vector<Nucleotide> view;
    for (int block = 0; block < 30; ++block) {
        const auto part = random_codes(rng, 30, block % 4 == 0 ? "12" : block % 4 == 1 ? "01234" : "0123", block % 2);
        view.insert(view.end(), part.begin(), part.end());
    }
    for (std::size_t maxdn : {20u, 33u, 64u}) {
        for (double threshold : {0.0, 2.0, 500.0, 1e6}) {
            const Engine engine = Engine::create(maxdn / 2, maxdn, threshold, false).value();
            const ScanRequest request{view, 0, view.size() - 2 * maxdn + 1};
            Predictor fast, plain(ScanOptions{.fast = {.shortcuts = false}});
            ASSERT_EQ(compare_rows(fast.predict(engine.limits(), request), plain.predict(engine.limits(), request)), "")
                << maxdn << " " << threshold;
        }
    }
}

// Long poly-A and AT-rich windows, where the plain partition sums underflow:
// every score is finite and positive, and shortcuts change no row.
TEST(FastPath, LongAtRichScansAreSound) {
    std::mt19937_64 rng(53);
    const std::vector<Nucleotide> views[] = {repeat("A", 330), repeat("AT", 330), repeat("AAT", 330),
                                             random_codes(rng, 330, "03", true)};
    for (const auto& view : views) {
        for (std::size_t maxdn : {100u, 150u}) {
            for (double threshold : {0.0, 1e-9}) {
                const Engine engine = Engine::create(maxdn / 2, maxdn, threshold, false).value();
                const ScanRequest request{view, 0, view.size() - 2 * maxdn + 1};
                Predictor fast, plain(ScanOptions{.fast = {.shortcuts = false}});
                const Prediction rows = fast.predict(engine.limits(), request);
                for (double s : rows.kdscore) ASSERT_TRUE(std::isfinite(s) && s > 0.0) << letters(view);
                ASSERT_EQ(compare_rows(rows, plain.predict(engine.limits(), request)), "") << letters(view) << " " << maxdn;
            }
        }
    }
    // The sound path was taken: a long poly-A length underflows plainly.
    double product = 1.0;
    for (int k = 0; k < 150; ++k) product *= expdbzed()[1][0];
    EXPECT_LT(product, DBL_MIN);
}

// Long factor lists whose products fall below the normal range in one part
// (weak steps) while other placements keep the sums normal: wherever the
// plain sum is at least DBL_MIN its logarithm is the plain one, bit for bit,
// and the linking difference that of bisecting every probe.
TEST(LinkingSolver, LogSumsArePlainWhereverThePlainSumIsNormal) {
    const EnergyTable& table = expdbzed();
    std::mt19937_64 rng(17);
    ReferenceScan reference;
    reference.prepare(240);
    LinkingSolver solver;
    solver.prepare(240);
    int compared = 0, underflowing = 0;
    for (int i = 0; i < 40; ++i) {
        const std::size_t w = 70 + rng() % 170;
        const std::size_t weak = 60 + rng() % 80;  // a run of weak steps somewhere
        const std::size_t at = rng() % w;
        std::vector<double> f(w);
        for (std::size_t k = 0; k < w; ++k) {
            const bool in_run = k >= at && k < at + weak;
            f[k] = in_run ? (rng() % 2 ? table[1][0] : table[2][0]) : table[rng() % 2][rng() % 2 ? 14 : 12];
        }
        reference.states[w].factors = f;
        reference.compute_log_sums(w);
        solver.load(f);
        const auto logs = solver.log_sums();
        for (std::size_t k = 0; k < w; ++k) {
            if (!(reference.log_sums[k] >= std::log(DBL_MIN))) {
                ++underflowing;
                continue;
            }
            ASSERT_TRUE(same_bits(logs[k], reference.log_sums[k])) << "w " << w << " k " << k;
            ++compared;
        }
        ASSERT_TRUE(same_bits(solver.linking_difference(), solver.bisect_every_probe())) << "w " << w;
    }
    EXPECT_GT(compared, 1000);
    EXPECT_GT(underflowing, 100);
}
