// The lane path: the search of a group of start positions in vector lanes,
// against the scalar search lane by lane, and whole scans against the scalar
// path and the reference where groups are cut short, lanes fall back, lengths
// tie and circular windows wrap. Skipped where the CPU has no lanes (or
// KELDRA_LANES=portable forces the portable path); and the switch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <string_view>

#include "differential.hpp"
#include "keldra/fast/lane_batch.hpp"
#include "keldra/fast/lane_sums.hpp"
#include "keldra/model/partition.hpp"
#include "keldra/input.hpp"
#include "window.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

std::vector<std::uint8_t> steps_of(std::span<const Nucleotide> window, std::size_t n) {
    std::vector<std::uint8_t> steps(n);
    for (std::size_t k = 0; k < n; ++k) steps[k] = static_cast<std::uint8_t>(step_index(window[2 * k], window[2 * k + 1]));
    return steps;
}

// Rows of the lane path and the scalar path over `view`, in requests of
// `chunk` positions (0: one request), against the reference (up to 16 steps,
// where its exhaustive walk is quick) or else against the scalar path whole.
std::string compare_paths(std::span<const Nucleotide> view, std::uint64_t positions, std::uint64_t mindn,
                          std::uint64_t maxdn, double threshold, std::initializer_list<std::uint64_t> chunks) {
    const Engine engine = Engine::create(mindn, maxdn, threshold, false).value();
    Predictor lanes, scalar(ScanOptions{.fast = {.lanes = false}});
    Predictor reference(ScanOptions{.method = Method::Reference});
    const auto run = [&](Predictor& p, std::uint64_t chunk) {
        if (chunk == 0) return p.predict(engine.limits(), ScanRequest{view, 0, positions});
        Prediction out;
        for (std::uint64_t begin = 0; begin < positions; begin += chunk)
            out.append(p.predict(engine.limits(), ScanRequest{view.subspan(begin), begin,
                                                               std::min(positions, begin + chunk)}));
        return out;
    };
    const Prediction expected = run(maxdn <= 16 ? reference : scalar, 0);
    for (std::uint64_t chunk : chunks) {
        std::string error = compare_rows(run(lanes, chunk), expected);
        if (error.empty()) error = compare_rows(run(scalar, chunk), expected);
        if (!error.empty()) return error + " in requests of " + std::to_string(chunk);
    }
    return {};
}

}  // namespace

// Groups of eight random windows, ties and runs among them: every lane that
// kept no more prefixes than it has room for has the scalar search's winners,
// and the lanes that kept more are reported (and some do).
TEST(LaneSearch, EveryLaneHasTheScalarWinnersOrFallsBack) {
    const LaneKernel& kernel = lane_kernel();
    if (kernel.width == 0) GTEST_SKIP() << "no vector lanes here";
    std::mt19937_64 rng(17);
    std::size_t checked = 0, fell_back = 0;
    for (std::size_t n : {1, 2, 3, 5, 8, 12, 16, 24, 40}) {
        for (bool prune : {true, false}) {
            FrontierSearch scalar(FastOptions{.gap_prune = prune});
            LaneBatch batch;
            batch.prepare(n, kernel.width);
            const double* slack = scalar.prune_slack(n);
            for (int group = 0; group < 40; ++group) {
                std::vector<std::vector<std::uint8_t>> lanes;
                for (std::size_t lane = 0; lane < kernel.width; ++lane) {
                    const char* alphabet = lane % 4 == 0 ? "03" : lane % 4 == 1 ? "01234" : "0123";
                    lanes.push_back(steps_of(random_codes(rng, 2 * n, alphabet, lane % 2 == 0), n));
                    batch.set_lane(lane, lanes.back().data());
                }
                batch.run(kernel, slack);
                std::vector<DiNucleotide> expected(n), got(n);
                for (std::size_t lane = 0; lane < kernel.width; ++lane) {
                    if (batch.overflowed(lane)) {
                        ++fell_back;
                        continue;
                    }
                    ++checked;
                    scalar.run(lanes[lane], n);
                    const LaneBatch::View view = batch.view(lane);
                    for (std::size_t k = 0; k <= n; ++k) {
                        ASSERT_TRUE(same_bits(view.energy(k), scalar.energy(k))) << "n " << n << " k " << k;
                        scalar.conformation(k, expected);
                        view.conformation(k, got);
                        ASSERT_TRUE(std::equal(got.begin(), got.begin() + k, expected.begin()))
                            << "n " << n << " k " << k << " lane " << lane;
                    }
                }
            }
        }
    }
    EXPECT_GT(fell_back, 0u);
    EXPECT_GT(checked, 1000u);
}

// Scans through the lane path, the scalar path and the reference.
TEST(LanePath, RowsMatchTheScalarPathAndTheReference) {
    std::mt19937_64 rng(23);
    const auto random = [&](std::size_t n, const char* alphabet, bool runs) { return random_codes(rng, n, alphabet, runs); };
    const struct {
        const char* what;
        std::vector<Nucleotide> view;
        std::uint64_t mindn, maxdn;
    } cases[] = {
        // Runs of A and of AT keep many prefixes of equal energy: lanes fall back.
        {"runs", nucleotides("AAAAAAAAAAAAAAAAAAAATATATATATATATATATAAAAAAAAAAAAAAAAAAAAATTTTTTTTTTTTTTTTTTTTAAAAAAAAAAAAAAAAAAA"
                             "TTTTAAAATTTTAAAATTTTAAAATTTTAAAATTTTAAAA"), 3, 16},
        {"at rich with runs", random(400, "03", true), 6, 12},
        // CG repeats broken by AT: neighbouring lanes pick different lengths,
        // and equal values between lengths go to the shorter one.
        {"ties between lengths", nucleotides("CGCGCGCGCGCGATCGCGCGCGCGCGCGTACGCGCGCGCGCGCGCGNNCGCGCGCGCGATATCGCGCGCGCGCGCG"
                                             "CGCGCGCGCGCGCGCGCGCGCGCACACACACACACACACGCGCGCGCG"), 1, 12},
        {"random with N", random(400, "01234", true), 6, 12},
        {"longer windows", random(500, "0123", false), 12, 24},
        // The longest windows whose lengths are kept and summed in lanes.
        {"67 steps", random(400, "0123", true), 30, 67},
    };
    for (const auto& c : cases) {
        const std::uint64_t positions = c.view.size() - 2 * c.maxdn + 1;
        for (double threshold : {0.0, 3.0, 500.0}) {
            // Whole, and in requests that end inside a group of lanes.
            ASSERT_EQ(compare_paths(c.view, positions, c.mindn, c.maxdn, threshold, {0, 1, 5, 9, 13}), "")
                << c.what << " threshold " << threshold;
        }
    }
}

// Lanes whose conformations change at different steps from one length to
// the next, in full and partial groups: each lane's kept sums are the plain
// passes over its own factors, bit for bit.
TEST(LaneSums, EachLaneHasThePlainSumsOfItsOwnFactors) {
    const LaneKernel& kernel = lane_kernel();
    if (kernel.extend_rows == nullptr) GTEST_SKIP() << "no vector lanes here";
    constexpr std::size_t n = 40, stride = n + 4, lanes = LaneSums::LANES;
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<double> factor(2.7323533733037566e-05, 0.3267472859655233);
    for (std::size_t count = 1; count <= lanes; ++count) {
        for (std::size_t mindn : {1, 6, 17}) {
            LaneSums sums;
            sums.prepare(n, stride);
            std::vector<double> chain[lanes];
            for (auto& c : chain) c.assign(n, 0.0);
            for (std::size_t w = mindn; w <= n; ++w) {
                std::size_t from = w;
                for (std::size_t q = 0; q < lanes; ++q) {
                    // Mostly one new step, sometimes a change far back.
                    const std::size_t common = w == mindn ? 0 : rng() % 3 ? w - 1 : rng() % w;
                    for (std::size_t k = common; k < w; ++k) sums.chain(k)[q] = chain[q][k] = factor(rng);
                    from = std::min(from, common + 1);
                }
                sums.extend_rows(kernel, w == mindn ? 1 : from, w);
                sums.keep(w, count);
                for (std::size_t q = 0; q < count; ++q) {
                    std::vector<double> products(w), expected(w);
                    partition_sums(std::span(chain[q].data(), w), products, expected);
                    for (std::size_t j = 0; j < w; ++j)
                        ASSERT_EQ(sums.kept(q)[j * stride + w], expected[j])
                            << "lane " << q << " of " << count << ", length " << w << ", sum " << j;
                }
            }
        }
    }
}

// Records shorter than a group of lanes, and ones whose windows wrap inside
// a group: every position of a circular record is scored through its end.
TEST(LanePath, CircularRecordsWrapInsideAGroup) {
    for (const char* record : {"ACGTA", "CGCGCGCGATAT", "TTTTTTTTTCGCGCGCGCGAAAAAAAAAACACA", "ACGCGTNNCGCGCGCATATATATATGCGCGCA"}) {
        for (std::uint64_t maxdn : {6, 12, 16}) {
            const std::string_view bytes(record);
            MemorySource source(bytes.data(), bytes.size());
            const auto input = Input::create(source, 2 * maxdn, true);
            ASSERT_TRUE(input);
            const Input& in = input.value();
            const std::span view(in.nucleotides.data(), in.positions + 2 * maxdn - 1);
            for (double threshold : {0.0, 500.0})
                ASSERT_EQ(compare_paths(view, in.positions, maxdn / 2, maxdn, threshold, {0, 3}), "")
                    << record << " maxdn " << maxdn << " threshold " << threshold;
        }
    }
}

namespace {

bool cpu_runs_avx2() {
#if KELDRA_HAVE_AVX2_LANES
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

}  // namespace

// Every value of the two variables that matters, in one process.
TEST(LaneKernel, TheSwitchNamesTheKernelAndFallsBackToPortable) {
    const char* avx2 = cpu_runs_avx2() ? "avx2" : "portable";
    const struct {
        const char *lanes, *portable, *expected;
    } cases[] = {
        {nullptr, nullptr, avx2},  // unset: the widest the CPU runs
        {"", nullptr, avx2},
        {nullptr, "0", avx2},
        {nullptr, "", avx2},
        {"portable", nullptr, "portable"},
        {nullptr, "1", "portable"},  // the older switch
        {nullptr, "yes", "portable"},
        {"avx2", nullptr, avx2},  // portable where this CPU or build has no AVX2
        {"avx2", "1", avx2},      // the name wins over the older switch
        {"", "1", "portable"},
        // Names no kernel has, or not exactly: never a guess at a wider one.
        {"avx512", nullptr, "portable"},
        {"AVX2", nullptr, "portable"},
        {"avx2 ", nullptr, "portable"},
        {"neon", nullptr, "portable"},
    };
    for (const auto& c : cases) {
        const LaneKernel kernel = choose_lane_kernel(c.lanes, c.portable);
        const std::string what = std::string("KELDRA_LANES ") + (c.lanes ? c.lanes : "unset") + ", KELDRA_PORTABLE " +
                                 (c.portable ? c.portable : "unset");
        EXPECT_STREQ(kernel.name, c.expected) << what;
        if (std::string_view(kernel.name) == "avx2") {
            EXPECT_EQ(kernel.width, 8u) << what;
            EXPECT_TRUE(kernel.search && kernel.look_at_kept && kernel.extend_rows) << what;
        } else {
            EXPECT_EQ(kernel.width, 0u) << what;
            EXPECT_FALSE(kernel.search || kernel.look_at_kept || kernel.extend_rows) << what;
        }
    }
}

// CTest runs these tests once per kernel compiled in, each under
// KELDRA_LANES: the process must run that kernel (else every run would test
// the same one unnoticed), and lanes wherever the CPU has them.
TEST(LaneKernel, TheProcessRunsTheKernelItsEnvironmentNames) {
    const char* lanes = std::getenv("KELDRA_LANES");
    const std::string_view named = lanes ? lanes : "";
    if (named == "avx2" && !cpu_runs_avx2())
        GTEST_SKIP() << (KELDRA_HAVE_AVX2_LANES ? "this CPU has no AVX2" : "AVX2 is not compiled in")
                     << ": the avx2 run is on the portable path";
    const char* portable = std::getenv("KELDRA_PORTABLE");
    const bool forced = portable && *portable && std::string_view(portable) != "0";
    const char* expected = named == "avx2" || (named.empty() && !forced && cpu_runs_avx2()) ? "avx2" : "portable";
    EXPECT_STREQ(lane_kernel().name, expected);
    EXPECT_EQ(lane_kernel().width, std::string_view(expected) == "avx2" ? 8u : 0u);
}
