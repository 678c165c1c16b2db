// Rows of long windows (95 to 299 steps), where the plain partition sums
// underflow or the plain balance overflows and the scan uses its rescaled
// arithmetic, against an independent transcription of the same mathematics
// in long double: partition sums as plain products (no rescaling needed in
// that range), the balance shifted by its largest exponent, and the same
// bisection over the same probes.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "differential.hpp"
#include "keldra/model/score.hpp"
#include "keldra/fast/linking_solver.hpp"
#include "keldra/fast/frontier_search.hpp"
#include "window.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

static_assert(LDBL_MAX_EXP >= 16384, "the transcription needs the wide exponent of long double");

struct LongDoubleLength {
    std::vector<long double> twist;
    std::vector<long double> log_sums;
    bool plain_underflows = false;  // a partition sum below DBL_MIN
    bool plain_overflows = false;   // the plain balance's shift would overflow exp at a probe

    LongDoubleLength(const std::vector<double>& f) {
        const std::size_t w = f.size();
        log_sums.assign(w, 0.0L);
        double td = 0.8;  // the model's twist list: a running sum of doubles
        for (std::size_t j = 0; j < w; ++j) {
            td = td + 0.357;
            twist.push_back(td);
        }
        // Pass k multiplies each placement's product by one more factor.
        std::vector<long double> products(w, 1.0L);
        for (std::size_t k = 0; k < w; ++k) {
            long double sum = 0.0L;
            for (std::size_t l = 0; l + k < w; ++l) {
                products[l] *= f[l + k];
                sum += products[l];
            }
            log_sums[k] = std::log(sum);
            plain_underflows = plain_underflows || sum < static_cast<long double>(DBL_MIN);
        }
        for (long double dl : {10.0L, 50.0L}) {
            long double lo = 0.0L, hi = -INFINITY;
            for (std::size_t j = 0; j < w; ++j) {
                const long double e = (dl - twist[j]) * (dl - twist[j]) * -0.2521201L + log_sums[j];
                lo = std::min(lo, e);
                hi = std::max(hi, e);
            }
            const long double shift = lo < -600.0L ? -600.0L - lo : 0.0L;
            plain_overflows = plain_overflows || hi + shift > 709.0L;
        }
    }

    long double balance(long double dl) const {
        const std::size_t w = log_sums.size();
        const long double eb = dl * -0.2521201L * dl + 16.94800353L;
        long double peak = eb;
        std::vector<long double> e(w);
        for (std::size_t j = 0; j < w; ++j) {
            e[j] = (dl - twist[j]) * (dl - twist[j]) * -0.2521201L + log_sums[j];
            peak = std::max(peak, e[j]);
        }
        long double z = std::exp(eb - peak), t = 0.0L;
        for (std::size_t j = 0; j < w; ++j) {
            z += std::exp(e[j] - peak);
            t += std::exp(e[j] - peak) * twist[j];
        }
        return static_cast<long double>(w) * 0.1785L - t / z;
    }

    // The bisection of the model with long double signs; `closest` is the
    // smallest |g| met at a probe that decided something.
    double linking_difference(long double& closest) const {
        const long double g10 = balance(10.0L), g50 = balance(50.0L);
        closest = std::min(std::fabs(g10), std::fabs(g50));
        if (g10 * g50 >= 0.0L) return 50.0;
        double r = g10 < 0.0L ? 10.0 : 50.0;
        double dx = g10 < 0.0L ? 40.0 : -40.0;
        do {
            dx = dx * 0.5;
            const double x = r + dx;
            const long double g = balance(x);
            closest = std::min(closest, std::fabs(g));
            if (g <= 0.0L) r = x;
        } while (!(std::fabs(dx) <= 0.001));
        return r;
    }
};

std::vector<Nucleotide> blocks(std::initializer_list<std::pair<const char*, std::size_t>> parts) {
    std::string s;
    for (const auto& [unit, n] : parts)
        for (std::size_t i = 0; i < n; ++i) s += unit;
    return nucleotides(s);
}

}  // namespace

TEST(LongWindows, RowsMatchALongDoubleEvaluationWherePlainArithmeticFails) {
    const struct {
        const char* name;
        std::vector<Nucleotide> view;
        std::size_t mindn, maxdn;
    } cases[] = {
        {"poly-A", blocks({{"A", 250}}), 92, 120},
        {"(AT)n", blocks({{"AT", 185}}), 160, 180},
        {"(CA)n", blocks({{"CA", 205}}), 186, 200},
        {"(CG)n", blocks({{"CG", 225}}), 205, 220},
        {"(CG)n", blocks({{"CG", 302}}), 290, 299},
        {"CG, A, CA and AT blocks", blocks({{"CG", 40}, {"A", 150}, {"CA", 80}, {"AT", 80}, {"CG", 30}}), 230, 299},
        {"GC block in poly-T", blocks({{"T", 260}, {"GC", 30}, {"T", 20}}), 95, 140},
    };
    const EnergyTable& table = expdbzed();
    const long double resolution = 1e-9L;  // |g| below this may round either way in double
    int rows = 0, exact_rows = 0, lengths = 0, exact_lengths = 0, underflowing = 0, overflowing = 0;
    for (const auto& c : cases) {
        const Engine engine = Engine::create(c.mindn, c.maxdn, 0.0, false).value();
        ASSERT_GE(c.view.size(), engine.maxnt + 2) << c.name;
        const std::uint64_t positions = std::min<std::uint64_t>(3, c.view.size() - engine.maxnt + 1);
        Predictor fast;
        const Prediction got = fast.predict(engine.limits(), ScanRequest{c.view, 0, positions});
        ASSERT_EQ(got.size(), positions) << c.name;
        for (std::uint64_t p = 0; p < positions; ++p) {
            std::vector<std::uint8_t> steps(c.maxdn);
            for (std::size_t k = 0; k < c.maxdn; ++k)
                steps[k] = static_cast<std::uint8_t>(step_index(c.view[p + 2 * k], c.view[p + 2 * k + 1]));
            FrontierSearch search;
            search.run(steps, c.maxdn);
            LinkingSolver solver;
            solver.prepare(c.maxdn);
            double best_dl = 50.0;
            std::size_t best_len = 0;
            bool ambiguous = false;
            for (std::size_t w = c.mindn; w <= c.maxdn; ++w) {
                std::vector<DiNucleotide> conformation(w);
                std::vector<double> factors(w);
                search.conformation(w, conformation);
                conformation_factors(conformation, steps, table, factors);
                const LongDoubleLength model(factors);
                underflowing += model.plain_underflows;
                overflowing += model.plain_overflows;
                long double closest = 0.0L;
                const double dl = model.linking_difference(closest);
                ambiguous = ambiguous || closest < resolution;
                // Every length on its own: log sums to their rounding, the
                // linking difference exactly unless a probe is that close to 0.
                solver.load(factors);
                const auto logs = solver.log_sums();
                for (std::size_t k = 0; k < w; ++k)
                    ASSERT_LE(std::fabs(logs[k] - model.log_sums[k]), 1e-12L * (1.0L + std::fabs(model.log_sums[k])))
                        << c.name << " length " << w << " sum " << k;
                ++lengths;
                if (closest < resolution) continue;
                ++exact_lengths;
                ASSERT_EQ(solver.linking_difference(), dl) << c.name << " length " << w;
                ASSERT_EQ(solver.bisect_every_probe(), dl) << c.name << " length " << w;
                if (best_dl > dl) {
                    best_dl = dl;
                    best_len = w;
                }
            }
            ++rows;
            const std::string where = std::string(c.name) + " position " + std::to_string(p);
            if (ambiguous) continue;  // within the bisection's own resolution: either side is right
            ++exact_rows;
            EXPECT_EQ(got.start[p], p) << where;
            EXPECT_EQ(got.end[p], p + 2 * best_len) << where;
            EXPECT_TRUE(same_bits(got.kdscore[p], score(best_dl)))
                << where << ": " << got.kdscore[p] << " against " << score(best_dl) << " (dl "
                << best_dl << ")";
            std::vector<DiNucleotide> expected(best_len);
            search.conformation(best_len, expected);
            const auto conformation = got.conformation_at(p);
            EXPECT_TRUE(std::equal(conformation.begin(), conformation.end(), expected.begin(), expected.end()))
                << where;
        }
    }
    std::printf("%d rows (%d decided), %d lengths (%d decided), %d underflow, %d overflow plainly\n", rows,
                exact_rows, lengths, exact_lengths, underflowing, overflowing);
    // The cases do reach the arithmetic they are meant for, and are decided.
    EXPECT_GT(underflowing, 0);
    EXPECT_GT(overflowing, 0);
    EXPECT_GE(exact_rows, rows - 2);
    EXPECT_GE(exact_lengths, lengths - 10);
}
