#include "linking_solver.hpp"

#include <algorithm>
#include <cfloat>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "../../error/fault.hpp"
#include "../model/balance.hpp"
#include "../model/bisection.hpp"
#include "../model/partition.hpp"
#include "../model/dbzed.hpp"
#include "../model/twist.hpp"

namespace keldra {

namespace c = constants;

// Why lengths of 300 steps and more give 50.0. Write g(x) = target - ratio(x)
// with ratio = sum_j e_j t_j / (B + sum_j e_j), e_j = S_j exp(c (x - t_j)^2),
// S_j the partition sum of segments of j + 1 steps, c = -0.2521201. ratio < tau
// follows from sum over t_j > tau of e_j (t_j - tau) < sum over t_j < tau of
// e_j (tau - t_j). Every factor is at most F = 0.3267472859655233, and each
// product of j' + 1 consecutive factors is a product of j + 1 of them times
// j' - j more, so S_j' <= F^(j'-j) S_j for j' > j. Take x = 50, tau = target - 1
// = 0.1785 w - 1, and on the right only j = 137 (t_137 = 50.066, weight
// factor exp(c 0.066^2) > 0.998). Terms on the left have j >= j0 >= w/2 - 6.04
// and t_j - tau <= (j - j0 + 1) 0.357, so the left side is at most
// S_137 F^(j0 - 137) 0.357 / (1 - F)^2 < S_137 0.788 F^(j0 - 137). For w >= 300,
// j0 >= 144 and the bound is below 3.1e-4 S_137, while the right side is at
// least 0.998 (0.1785 w - 51.066) S_137 >= 2.47 S_137; both sides only move
// further apart as w grows. So g(50) > 1, and as g decreases, g(10) > 1 too:
// no sign change, linking difference 50.0, with a margin of 1 in the balance
// where roundings move it by less than 1e-9.
static_assert(CONTRIBUTING_LENGTHS == 299);

// Certainty. For fixed log sums L_j, twist values and target, the exact g is
// strictly decreasing: d ratio / dx = 2 |c| Var(t) under the weights (B has
// t = 0), and Var > 0 since B and at least one segment have positive weight.
// The plain arithmetic computes each weight with a relative error below
// rho(w) = 1e-12 + 1e-15 w^2 + 1e-17 w^3 (exponent roundings of at most a few
// ulp of |c| (x - t_j)^2 <= 0.26 (50 + 0.36 w)^2, the shift, exp, the sums);
// the approximation below uses S_j for exp(L_j) (relative 2 |L_j| 2^-53), an
// ideal arithmetic twist t_0 + j 0.357 in the exponents (the running sum
// drifts by < 2e-17 j^2) and a product recurrence for the exponentials
// (j^2 2^-53), all within rho(w). The sums it reads leave out every
// product below DBL_MIN (see extend), so each is low by less than
// w 2^-1021 < 2^-1012 besides its relative error, and it drops weights and
// terms below 2^-960 itself; with psi_j < 2^886 (x <= 50) and B = 1 in the
// denominator, the ratio moves by less than 1e-30, far inside the margin.
// A weighted mean of values in [0, t_max] moves by at most about
// 2 rho t_max, t_max < 1 + 0.357 w. The margin is 10^4
// times rho(w) (1 + 0.357 w), so: an approximate g(x) above the margin means
// the exact g(x) is above it less that error, and the computed g at every
// x' <= x is positive; below minus the margin, the computed g at every x' >= x
// is negative. Decisions are taken only outside that band; inside it the
// plain arithmetic runs.
double certainty_margin(std::size_t w) {
    const double x = static_cast<double>(w);
    const double rho = 1e-12 + 1e-15 * x * x + 1e-17 * x * x * x;
    return 1e4 * rho * (1.0 + 0.357 * x);
}

namespace {

// Products of up to 67 factors stay normal (2.73e-5^67 > 1.4e-306): the
// plain sums of shorter windows never underflow.
constexpr std::size_t RESCALED_FROM_STEPS = 68;
// Kept lengths are taken to have normal sums.
static_assert(LinkingSolver::KEEP_STEPS <= RESCALED_FROM_STEPS);
constexpr double LN2 = 0.6931471805599453;
const double GAMMA = std::exp(2.0 * c::SQUARE_COEFFICIENT * c::TWIST_PER_STEP * c::TWIST_PER_STEP);

// The start of the weight recurrence at x, psi = exp(c (t0^2 - 2 x t0) - K)
// and rho = exp(c s (2 t0 + s - 2 x)): both are exp(a + b x), which at a grid
// point x = 10 + (256 h + l) step is the product of two tabulated
// exponentials (a relative error of a few ulp, as exp itself).
struct WeightStart {
    double psi_high[257], psi_low[256], rho_high[257], rho_low[256];
};

const WeightStart& weight_start_table() {
    static const WeightStart table = [] {
        const double t0 = c::TWIST_START + c::TWIST_PER_STEP;  // twist[0]
        WeightStart w{};
        const double s = c::TWIST_PER_STEP;
        const double c2 = c::SQUARE_COEFFICIENT;
        for (int h = 0; h <= 256; ++h) {
            const double x = c::LOWER_PROBE + static_cast<double>(256 * h) * GRID_STEP;
            w.psi_high[h] = std::exp(c2 * (t0 * t0 - 2.0 * x * t0) - c::B_FORM_CONSTANT);
            w.rho_high[h] = std::exp(c2 * s * (2.0 * t0 + s - 2.0 * x));
        }
        for (int l = 0; l < 256; ++l) {
            const double dx = static_cast<double>(l) * GRID_STEP;
            w.psi_low[l] = std::exp(c2 * -2.0 * t0 * dx);
            w.rho_low[l] = std::exp(c2 * s * -2.0 * dx);
        }
        return w;
    }();
    return table;
}

void weight_start(long k, double& psi, double& rho) {
    const WeightStart& w = weight_start_table();
    const auto i = static_cast<std::size_t>(k);
    psi = w.psi_high[i >> 8] * w.psi_low[i & 255];
    rho = w.rho_high[i >> 8] * w.rho_low[i & 255];
}

// For long windows the approximation keeps clear of the range below
// DBL_MIN (slow, and negligible there): a weight below 2^-960 is followed by
// 0 (next_look_weight; only past its peak, it falls from there on), and so
// does a term whose
// factors' exponents add up to less than -1000. Each such term is below
// 300 * 2^-960. Shorter windows (below 68 steps) do not come near it.
inline bool negligible_term(double sum, double weight) {
    const auto exponent = [](double v) { return static_cast<int>(std::bit_cast<std::uint64_t>(v) >> 52); };
    return exponent(sum) + exponent(weight) < 2 * 1023 - 1000;
}

// The index of a value of the grid (every probe and every result is one).
long grid_index(double x) {
    const long k = static_cast<long>((x - c::LOWER_PROBE) * (1.0 / GRID_STEP) + 0.5);
    require(k >= 0 && k <= LAST_GRID_INDEX && grid_value(k) == x, "a bound off the grid");
    return k;
}

}  // namespace

void LinkingSolver::prepare(std::size_t n) {
    // Sizes are recorded only once every list is allocated, so that an
    // allocation failure leaves the solver unprepared rather than torn.
    n_ = 0;
    w_ = 0;
    chain_len_ = 0;
    twist_changes(n, twist_);
    look_at_kept_ = options_.lanes ? lane_kernel().look_at_kept : nullptr;
    look_h_.assign(n + 1 + LOOK_SPARE, 0.0);
    look_slope_.assign(n + 1 + LOOK_SPARE, 0.0);
    look_root_.assign(n + 1 + LOOK_SPARE, 0.0);
    look_wanted_.assign(n + 1 + LOOK_SPARE, 0);
    chain_.assign(n, 0.0);
    snap_sums_.assign(tri(n + 1) + 1, 0.0);
    snap_last_.assign(tri(n + 1) + 1, 0.0);
    snap_plain_columns_.assign(n + 1, 0);
    log_sums_.assign(n, 0.0);
    exponents_.assign(n, 0.0);
    exact_products_.assign(n, 0.0);
    exact_sums_.assign(n, 0.0);
    weight_.assign(n, 0.0);
    weight_t_.assign(n, 0.0);
    weight_tt_.assign(n, 0.0);
    weights_len_ = 0;
    margins_.assign(n + 1, 0.0);
    for (std::size_t w = 1; w <= n; ++w) margins_[w] = certainty_margin(w) * options_.margin_scale;
    // Below this length no product of the table's factors reaches DBL_MIN
    // from above (the smallest factor is 2.73e-5), so no sum underflows.
    const bool can_underflow = n >= RESCALED_FROM_STEPS;
    const std::size_t cells = can_underflow ? tri(n + 1) + 1 : 0;
    chain_mantissa_.assign(can_underflow ? n : 0, 0.0);
    chain_exponents_.assign(can_underflow ? n + 1 : 0, 0);
    rescaled_last_.assign(cells, 0.0);
    rescaled_sums_.assign(cells, 0.0);
    rescaled_sum_exponent_.assign(cells, 0);
    rescaled_len_ = 0;
    const bool keeps = n < KEEP_STEPS;  // room for either limit
    kept_stride_ = n + 1 + LOOK_SPARE;
    kept_by_step_.assign(keeps ? n * kept_stride_ : 0, 0.0);
    selected_.assign(keeps ? n : 0, 0.0);
    known_.assign(keeps ? n + 1 : 0, Known{});
    kept_seed_.assign(keeps ? n + 1 : 0, Approx{});
    n_ = n;
}

void LinkingSolver::keep() {
    require(can_keep() && w_ >= 1, "keeping a length without room");
    // By step, so that the looks at consecutive lengths read one vector.
    kept_sums_ = kept_by_step_.data();
    double* column = kept_by_step_.data() + w_;
    for (std::size_t j = 0; j < w_; ++j) column[j * kept_stride_] = sums_[j];
    known_[w_] = Known{below_, above_, have_seed_, seed_k_};
    kept_seed_[w_] = seed_;
}

void LinkingSolver::use_kept(const double* sums, std::size_t first, std::size_t last) {
    require(can_keep() && first >= 1 && last <= n_, "using kept sums without room");
    kept_sums_ = sums;
    for (std::size_t w = first; w <= last; ++w) known_[w] = Known{-1, LAST_GRID_INDEX + 1, false, 0};
}

// Kept lengths are shorter than 68 steps, so their sums are normal.
void LinkingSolver::select(std::size_t w) {
    require(can_keep() && w >= 1 && w <= n_, "selecting a length that was not kept");
    w_ = w;
    const double* column = kept_sums_ + w;
    for (std::size_t j = 0; j < w; ++j) selected_[j] = column[j * kept_stride_];
    sums_ = selected_.data();
    target_ = static_cast<double>(w) * c::HALF_TWIST_PER_STEP;
    margin_ = margins_[w];
    normal_ = true;
    logs_ready_ = false;
    below_ = known_[w].below;
    above_ = known_[w].above;
    have_seed_ = known_[w].have_seed;
    seed_k_ = known_[w].seed_k;
    seed_ = kept_seed_[w];
}

// Partition sums grow one length at a time exactly as the plain passes form
// them: the product of factors l..l+k is F[l+k] times that of l..l+k-1, and
// the sum of pass k adds the products in increasing l, so one more step only
// appends the products that end at it to each running sum.
//
// A product that would fall below DBL_MIN is kept as 0 instead (so are the
// longer ones built from it): arithmetic below the normal range is slow,
// and a length whose products all stay normal never meets it. The columns
// k from the first such product on are marked; a length with none is the
// plain arithmetic exactly, and for one with some the plain sums are
// recomputed in full where their logarithms are needed.
namespace {

// One more length of sums whose products cannot underflow: each product and
// the sum it joins in one pass (len >= 2).
inline void extend_row(double* __restrict sums, double* __restrict last, const double* __restrict prev_sums,
                       const double* __restrict prev_last, double f, std::size_t len) {
    sums[0] = prev_sums[0] + last[0];
    for (std::size_t k = 1; k + 1 < len; ++k) {
        const double product = f * prev_last[k - 1];
        last[k] = product;
        sums[k] = prev_sums[k] + product;
    }
    const double product = f * prev_last[len - 2];
    last[len - 1] = product;
    sums[len - 1] = 0.0 + product;
}

// Rows from this length on go to the vector loop of extend_long_row; on
// shorter ones GCC's vector loop spends more on its set-up than the row
// costs, so extend itself is compiled without it (a scan at lengths 6 to
// 12: 9,344 instructions per position with it, 8,884 without).
constexpr std::size_t SHORT_ROW = 16;
[[gnu::noinline]] void extend_long_row(double* __restrict sums, double* __restrict last,
                                       const double* __restrict prev_sums, const double* __restrict prev_last,
                                       double f, std::size_t len) {
    extend_row(sums, last, prev_sums, prev_last, f, len);
}

// A row whose products can fall below DBL_MIN (see extend); returns the
// first column k whose product is kept as 0 (len when none is). Long rows
// only, vectorised as the compiler sees fit.
[[gnu::noinline]] std::size_t extend_guarded_row(double* __restrict sums, double* __restrict last,
                                                 const double* __restrict prev_sums,
                                                 const double* __restrict prev_last, double f, std::size_t len) {
    std::size_t kept = len;
    // Any product at least this large times f is normal.
    const double smallest = DBL_MIN / f * (1.0 + 0x1p-40);
    for (std::size_t k = 1; k < len; ++k) {
        // Products shrink with k, so once one is 0 the rest are.
        if (prev_last[k - 1] < smallest) {
            kept = k;
            for (; k < len; ++k) last[k] = 0.0;
            break;
        }
        last[k] = f * prev_last[k - 1];
    }
    for (std::size_t k = 0; k + 1 < len; ++k) sums[k] = prev_sums[k] + last[k];
    sums[len - 1] = 0.0 + last[len - 1];
    return kept;
}

}  // namespace

#if defined(__GNUC__) && !defined(__clang__)
__attribute__((optimize("no-tree-vectorize")))
#endif
void LinkingSolver::extend(std::size_t len, double f) {
    double* __restrict sums = snap_sums_.data() + tri(len);
    double* __restrict last = snap_last_.data() + tri(len);
    const double* __restrict prev_sums = len > 1 ? snap_sums_.data() + tri(len - 1) : nullptr;
    const double* __restrict prev_last = len > 1 ? snap_last_.data() + tri(len - 1) : nullptr;
    last[0] = f * 1.0;
    if (n_ < RESCALED_FROM_STEPS) {
        // No product can underflow: each product and the sum it joins in
        // one pass (the same operations on each column, fewer loads).
        if (len == 1) sums[0] = 0.0 + last[0];
        else if (len < SHORT_ROW) extend_row(sums, last, prev_sums, prev_last, f, len);
        else extend_long_row(sums, last, prev_sums, prev_last, f, len);
        snap_plain_columns_[len] = len;
        return;
    }
    const std::size_t kept = extend_guarded_row(sums, last, prev_sums, prev_last, f, len);
    // A column with a product kept as 0 keeps it at every longer length.
    const std::size_t before = len == 1 || snap_plain_columns_[len - 1] == len - 1 ? len : snap_plain_columns_[len - 1];
    snap_plain_columns_[len] = std::min(before, kept);
}

void LinkingSolver::load(std::span<const double> factors, std::size_t known_common) {
    const std::size_t w = factors.size();
    require(w >= 1 && w <= n_, "length outside the prepared range");
    const std::size_t limit = std::min(w, chain_len_);
    std::size_t common = std::min(known_common, limit);
    while (common < limit && chain_[common] == factors[common]) ++common;
    for (std::size_t len = common + 1; len <= w; ++len) {
        chain_[len - 1] = factors[len - 1];
        extend(len, factors[len - 1]);
    }
    rescaled_len_ = std::min(rescaled_len_, common);
    chain_len_ = w;
    w_ = w;
    sums_ = snap_sums_.data() + tri(w);
    target_ = static_cast<double>(w) * c::HALF_TWIST_PER_STEP;
    margin_ = margins_[w];
    normal_ = snap_plain_columns_[w] == w;
    logs_ready_ = false;
    below_ = -1;
    above_ = LAST_GRID_INDEX + 1;
    have_seed_ = false;
}

namespace {

// 2^-d for d = 0..POW2_TABLE - 1 (down to 0 past the subnormals).
constexpr int POW2_TABLE = 1100;
const double* negative_powers_of_two() {
    static const std::vector<double> table = [] {
        std::vector<double> t(POW2_TABLE);
        for (int d = 0; d < POW2_TABLE; ++d) t[static_cast<std::size_t>(d)] = std::ldexp(1.0, -d);
        return t;
    }();
    return table.data();
}

inline double times_pow2_neg(double x, int d, const double* pow2) {
    return x * pow2[std::min(d, POW2_TABLE - 1)];
}

}  // namespace

// The rescaled sums of one more length, in the order of the plain ones: the
// products ending at the new step, then each sum plus its new product. Every
// rescaled product is a product of mantissas in [0.5, 1) (at least 2^-299),
// so only the alignment of a sum and its new product (a power of two) can
// round below the normal range, by less than 2^-1074 of a value at least
// 2^-299. Each sum thus carries the plain sum's relative rounding error
// (len 2^-53) and nothing more, where the plain sum itself can underflow.
void LinkingSolver::extend_rescaled(std::size_t len) {
    const double* pow2 = negative_powers_of_two();
    const double f = chain_mantissa_[len - 1];
    const int* e = chain_exponents_.data();
    double* last = rescaled_last_.data() + tri(len);
    double* sums = rescaled_sums_.data() + tri(len);
    int* scale = rescaled_sum_exponent_.data() + tri(len);
    const double* prev_last = len > 1 ? rescaled_last_.data() + tri(len - 1) : nullptr;
    const double* prev_sums = len > 1 ? rescaled_sums_.data() + tri(len - 1) : nullptr;
    const int* prev_scale = len > 1 ? rescaled_sum_exponent_.data() + tri(len - 1) : nullptr;
    last[0] = f * 1.0;
    for (std::size_t k = 1; k < len; ++k) last[k] = f * prev_last[k - 1];
    for (std::size_t k = 0; k + 1 < len; ++k) {
        // The new product covers factors len-1-k..len-1.
        const int product_scale = e[len] - e[len - 1 - k];
        const int top = std::max(prev_scale[k], product_scale);
        sums[k] = times_pow2_neg(prev_sums[k], top - prev_scale[k], pow2) +
                  times_pow2_neg(last[k], top - product_scale, pow2);
        scale[k] = top;
    }
    sums[len - 1] = 0.0 + last[len - 1];
    scale[len - 1] = e[len] - e[0];
}

void LinkingSolver::compute_log_sums() {
    if (logs_ready_) return;
    const double* sums = sums_;
    if (normal_) {
        for (std::size_t k = 0; k < w_; ++k) log_sums_[k] = std::log(sums[k]);
    } else {
        require(!chain_mantissa_.empty(), "a product underflowed below the rescaling length");
        // The plain sums in full, products below the normal range included,
        // in the order of the plain passes.
        partition_sums(std::span(chain_.data(), w_), exact_products_, exact_sums_);
        sums = exact_sums_.data();
        for (std::size_t len = rescaled_len_ + 1; len <= w_; ++len) {
            int e = 0;
            chain_mantissa_[len - 1] = std::frexp(chain_[len - 1], &e);
            chain_exponents_[len] = chain_exponents_[len - 1] + e;
            extend_rescaled(len);
        }
        rescaled_len_ = std::max(rescaled_len_, w_);
        const double* rescaled = rescaled_sums_.data() + tri(w_);
        const int* scale = rescaled_sum_exponent_.data() + tri(w_);
        for (std::size_t k = 0; k < w_; ++k)
            log_sums_[k] = sums[k] >= DBL_MIN ? std::log(sums[k])
                                              : std::log(rescaled[k]) + static_cast<double>(scale[k]) * LN2;
    }
    logs_ready_ = true;
}

std::span<const double> LinkingSolver::log_sums() {
    compute_log_sums();
    return {log_sums_.data(), w_};
}

double LinkingSolver::ratio(double dl) {
    compute_log_sums();
    const BalanceSums sums = balance_sums(twist_, std::span(log_sums_.data(), w_), exponents_, dl);
    // Only very long windows spread their exponents over more than the
    // double range; then the shift overflows and the ratio is taken
    // relative to the largest weight instead.
    if (!std::isfinite(sums.total_weight) || !std::isfinite(sums.twist_weighted)) return sound_ratio(dl);
    return sums.ratio();
}

double LinkingSolver::sound_ratio(double dl) {
    const double eb = dl * c::SQUARE_COEFFICIENT * dl + c::B_FORM_CONSTANT;
    double m = eb;
    for (std::size_t j = 0; j < w_; ++j) m = std::max(m, exponents_[j]);
    double z = 0.0;
    double t = 0.0;
    for (std::size_t j = 0; j < w_; ++j) {
        const double e = std::exp(exponents_[j] - m);
        z = z + e;
        t = t + e * twist_[j];
    }
    return t / (std::exp(eb - m) + z);
}

// The balance relative to B, from the partition sums without logarithms and
// with two exponentials: exp(c (t_j^2 - 2 x t_j) - K) for t_j = t_0 + j 0.357
// follows a product recurrence whose ratio is itself geometric.
// Weights are kept for the last x and extended to longer lengths on demand.
void LinkingSolver::prepare_weights(long k) {
    if (weights_k_ != k || weights_len_ == 0) {
        weight_start(k, weights_psi_, weights_rho_);
        weights_k_ = k;
        weights_len_ = 0;
    }
    double psi = weights_psi_, rho = weights_rho_;
    for (std::size_t j = weights_len_; j < w_; ++j) {
        weight_[j] = psi;
        weight_t_[j] = psi * twist_[j];
        weight_tt_[j] = weight_t_[j] * twist_[j];
        psi = next_look_weight(psi, rho);
        rho *= GAMMA;
    }
    if (weights_len_ < w_) {
        weights_psi_ = psi;
        weights_rho_ = rho;
        weights_len_ = w_;
    }
}

// At a new x the weights are formed on the way (the first call of a
// length's root search); at the x of the previous call (the bound that every
// length of a position is tested against) they are read back.
LinkingSolver::Approx LinkingSolver::Approx::of_sums(double target, double d, double n, double q) {
    const double r = n / d;
    const double variance = q / d - r * r;
    return Approx{target - r, 2.0 * -c::SQUARE_COEFFICIENT * variance};
}

double LinkingSolver::Approx::root_from(long k) const {
    const double e = grid_value(k) + h / slope;
    return std::isnan(e) ? std::numeric_limits<double>::infinity() : e;
}

LinkingSolver::Approx LinkingSolver::approx(long k) {
    const double* __restrict sums = sums_;
    double d = 1.0, n = 0.0, q = 0.0;  // relative to B = 1
    if (weights_k_ == k && weights_len_ >= w_) {
        const double* __restrict p = weight_.data();
        const double* __restrict pt = weight_t_.data();
        const double* __restrict ptt = weight_tt_.data();
        if (n_ < RESCALED_FROM_STEPS) {
            for (std::size_t j = 0; j < w_; ++j) {
                d += sums[j] * p[j];
                n += sums[j] * pt[j];
                q += sums[j] * ptt[j];
            }
        } else {
            for (std::size_t j = 0; j < w_; ++j) {
                const double sum = negligible_term(sums[j], p[j]) ? 0.0 : sums[j];
                d += sum * p[j];
                n += sum * pt[j];
                q += sum * ptt[j];
            }
        }
    } else {
        double psi = 0.0, rho = 0.0;
        weight_start(k, psi, rho);
        const auto sum_terms = [&](auto long_window) {
            for (std::size_t j = 0; j < w_; ++j) {
                const double a = (long_window && negligible_term(sums[j], psi) ? 0.0 : sums[j]) * psi;
                const double at = a * twist_[j];
                d += a;
                n += at;
                q += at * twist_[j];
                psi = long_window ? next_look_weight(psi, rho) : psi * rho;
                rho *= GAMMA;
            }
        };
        if (n_ < RESCALED_FROM_STEPS) sum_terms(std::false_type{});
        else sum_terms(std::true_type{});
    }
    return Approx::of_sums(target_, d, n, q);
}

void LinkingSolver::note(long k, double h) {
    if (h > margin_) below_ = std::max(below_, k);
    if (h < -margin_) above_ = std::min(above_, k);
}

bool LinkingSolver::known_above(double bound) const {
    return options_.shortcuts && below_ >= 0 && grid_value(below_) >= bound;
}


double LinkingSolver::estimate() const {
    if (!have_seed_) return std::numeric_limits<double>::infinity();
    return seed_.root_from(seed_k_);
}

bool LinkingSolver::certainly_above(double bound) {
    if (!options_.shortcuts) return false;
    const long k = grid_index(bound);
    prepare_weights(k);
    const Approx a = approx(k);
    note(k, a.h);
    have_seed_ = true;
    seed_k_ = k;
    seed_ = a;
    return a.h > margin_;
}

// What certainly_above(bound) does for each kept length, with the sums of
// approx() from the kept weights: the same values, formed for several
// lengths at once.
void LinkingSolver::look_at_kept(std::span<const std::size_t> lengths, double bound, std::span<double> estimates,
                                 std::span<std::uint8_t> above) {
    require(can_keep() && estimates.size() >= lengths.size() && above.size() >= lengths.size(),
            "looking at lengths without room");
    const long k = grid_index(bound);
    if (lengths.empty()) return;
    std::size_t first = n_, last = 0;
    for (const std::size_t w : lengths) {
        first = std::min(first, w);
        last = std::max(last, w);
    }
    // Every length of the range (the first looks of a position): no flags.
    const bool every = lengths.size() == last - first + 1;
    if (!every)
        for (const std::size_t w : lengths) look_wanted_[w] = 1;
    double psi = 0.0, rho = 0.0;
    weight_start(k, psi, rho);
    const KeptLooks io{kept_sums_,    kept_stride_,  first,          last,
                       every ? nullptr : look_wanted_.data(), psi, rho, GAMMA,
                       twist_.data(), grid_value(k), look_h_.data(), look_slope_.data(),
                       look_root_.data()};
    if (look_at_kept_) look_at_kept_(io);
    else look_one_by_one(io);
    if (!every)
        for (const std::size_t w : lengths) look_wanted_[w] = 0;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        const std::size_t w = lengths[i];
        const Approx a{look_h_[w], look_slope_[w]};
        const double margin = margins_[w];
        Known& kept = known_[w];
        if (a.h > margin) kept.below = std::max(kept.below, k);
        if (a.h < -margin) kept.above = std::min(kept.above, k);
        kept.have_seed = true;
        kept.seed_k = k;
        kept_seed_[w] = a;
        estimates[i] = look_root_[w];
        above[i] = a.h > margin;
    }
}

// The looks of look_at_kept one length after another, with the weights of
// prepare_weights (the same values the vector form forms on the way) and
// the arithmetic of approx() from kept weights and of Approx.
void LinkingSolver::look_one_by_one(const KeptLooks& io) {
    const long k = grid_index(io.x);
    const std::size_t current = w_;
    w_ = io.last;
    prepare_weights(k);
    w_ = current;
    const double* p = weight_.data();
    const double* pt = weight_t_.data();
    const double* ptt = weight_tt_.data();
    for (std::size_t w = io.first; w <= io.last; ++w) {
        if (io.wanted && !io.wanted[w]) continue;
        double d = 1.0, n = 0.0, q = 0.0;
        for (std::size_t j = 0; j < w; ++j) {
            const double s = io.sums[j * io.stride + w];
            d += s * p[j];
            n += s * pt[j];
            q += s * ptt[j];
        }
        const Approx a = Approx::of_sums(static_cast<double>(w) * c::HALF_TWIST_PER_STEP, d, n, q);
        io.h[w] = a.h;
        io.slope[w] = a.slope;
        io.root[w] = a.root_from(k);
    }
}

// Safeguarded Newton on the approximate balance, evaluated at grid points
// (every probe of the bisection is one) next to the estimate, until no grid
// point is left between the certainly positive and the certainly negative
// side, or the one left lies inside the uncertain band itself. All in grid
// indices: k stands for 10 + k * 40 / 2^16.
// Newton steps before the bracket is left to the bisection as it stands.
constexpr int MAX_NEWTON_STEPS = 64;

void LinkingSolver::narrow_bracket(long k, Approx ev) {
    long lo = 0, hi = LAST_GRID_INDEX;
    bool tried_lo = false, tried_hi = false;
    long band = -2;  // last grid point found inside the band
    for (int it = 0; it < MAX_NEWTON_STEPS; ++it) {
        note(k, ev.h);
        if (std::fabs(ev.h) <= margin_) band = k;
        tried_lo = tried_lo || k == 0;
        tried_hi = tried_hi || k == LAST_GRID_INDEX;
        if (ev.h > 0.0) lo = std::max(lo, k);
        else hi = std::min(hi, k);
        // Grid points strictly between the two certain sides.
        const long k_first = below_ + 1;
        const long k_last = above_ - 1;
        const long open = k_last - k_first + 1;
        if (open <= 0 || (open == 1 && band == k_first)) break;
        double next = static_cast<double>(k) + ev.h / ev.slope * (1.0 / GRID_STEP);
        const double mid = 0.5 * static_cast<double>(lo + hi);
        if (!(next > static_cast<double>(lo))) next = !tried_lo && lo == 0 ? 0.0 : mid;
        else if (!(next < static_cast<double>(hi))) next = !tried_hi && hi == LAST_GRID_INDEX ? static_cast<double>(hi) : mid;
        long kn = std::clamp(static_cast<long>(next + 0.5), k_first, k_last);
        if (kn == k) {
            // Already evaluated: take the neighbour on the side of the estimate.
            kn = std::clamp(kn + (next > static_cast<double>(k) ? 1L : -1L), k_first, k_last);
            if (kn == k) break;
        }
        k = kn;
        ev = approx(k);
    }
}

double LinkingSolver::bisect_every_probe() {
    return bisect_linking_difference(target_, [this](double dl) { return ratio(dl); });
}

double LinkingSolver::linking_difference() {
    if (!options_.shortcuts) return bisect_every_probe();
    if (!have_seed_) {
        seed_k_ = grid_index(FIRST_LOOK);
        seed_ = approx(seed_k_);
    }
    narrow_bracket(seed_k_, seed_);
    if (!(below_ < above_)) {
        // The approximation contradicts itself: trust only the plain path.
        below_ = -1;
        above_ = LAST_GRID_INDEX + 1;
    }
    // +1: g certainly positive there; -1: certainly not above 0; 0: unknown.
    const auto known = [&](long k) { return k <= below_ ? 1 : k >= above_ ? -1 : 0; };
    const double target = target_;
    int s10 = known(0);
    int s50 = known(LAST_GRID_INDEX);
    double g10 = s10 == 0 ? target - ratio(c::LOWER_PROBE) : 0.0;
    double g50 = s50 == 0 ? target - ratio(c::UPPER_PROBE) : 0.0;
    // A certain sign is at least 1e-10 in size, so its product with a value of
    // at least 1e-280 cannot underflow; below that, compute both.
    if (s10 != 0 && s50 == 0 && std::fabs(g50) < 1e-280) {
        s10 = 0;
        g10 = target - ratio(c::LOWER_PROBE);
    }
    if (s50 != 0 && s10 == 0 && std::fabs(g10) < 1e-280) {
        s50 = 0;
        g50 = target - ratio(c::UPPER_PROBE);
    }
    bool no_change = false;
    bool from_low = false;
    if (s10 != 0 && s50 != 0) {
        no_change = s10 == s50;
        from_low = s10 < 0;
    } else if (s10 != 0) {
        no_change = g50 == 0.0 || (s10 > 0) == (g50 > 0.0);
        from_low = s10 < 0;
    } else if (s50 != 0) {
        no_change = g10 == 0.0 || (s50 > 0) == (g10 > 0.0);
        from_low = g10 < 0.0;
    } else {
        no_change = g10 * g50 >= 0.0;
        from_low = g10 < 0.0;
    }
    if (no_change) return c::UPPER_PROBE;
    // Every probe's sign known, positive up to below_ and not above 0 from
    // above_ on: the halvings from 50 end at the first probe not above 0.
    if (!from_low && below_ + 1 == above_ && above_ >= 1) return grid_value(above_);
    return grid_value(bisect_grid(from_low, [&](long k) {
        const int s = known(k);
        return s != 0 ? s < 0 : target <= ratio(grid_value(k));
    }));
}

}  // namespace keldra
