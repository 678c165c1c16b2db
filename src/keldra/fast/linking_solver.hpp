// Exact fast linking difference: the plain bisection's result, bit for bit
// wherever the plain arithmetic is defined (its partition sums at least
// DBL_MIN, its balance finite), that of a sound rescaled evaluation of the
// same mathematics elsewhere; from few evaluations of the balance, plus
// certified cut-offs that decide with one cheap evaluation that a length
// cannot matter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../model/bisection.hpp"
#include "../model/reach.hpp"
#include "lanes.hpp"
#include "options.hpp"

namespace keldra {

// Where the root of a length is first looked for when nothing is known of
// it: next to the score's mean, 29.65, where reported rows lie.
inline constexpr double FIRST_LOOK = 30.0;

// Half-width of the band around 0 in which the sign of the balance of a
// length of w steps is left to the plain arithmetic (see linking_solver.cpp).
double certainty_margin(std::size_t w);

class LinkingSolver {
public:
    // Without shortcuts no approximate evaluation is trusted: every length is
    // bisected plainly.
    explicit LinkingSolver(FastOptions options = {}) : options_(options) {}

    // Sizes everything for lengths up to n steps.
    void prepare(std::size_t n);

    // Loads the factors of one length's best conformation (its length is
    // factors.size()). Partition products of the prefix it shares with the
    // previously loaded factors are reused: they do not depend on the rest.
    // `known_common` may name a prefix length the caller knows is shared.
    void load(std::span<const double> factors, std::size_t known_common = 0);

    // True when the linking difference of the loaded length is certainly
    // above `bound` (a grid value; 10 <= bound < 50), or, for bound = 50,
    // certainly 50.0.
    bool certainly_above(double bound);
    // After certainly_above: a Newton estimate of the linking difference
    // (only to order lengths by; infinite when there is none).
    double estimate() const;
    // True when what is already known puts the linking difference above
    // `bound`, without evaluating anything.
    bool known_above(double bound) const;

    // Lengths kept aside (their sums, what is known of their root) to be
    // taken up again in another order, while shorter than KEEP_STEPS, or
    // PORTABLE_KEEP_STEPS without the vector looks: there, from 64 steps on,
    // the looks cost more than the order saves (maxdn 64, threshold 0:
    // 92 thousand instructions per position kept, 69 thousand in turn).
    static constexpr std::size_t KEEP_STEPS = 68;
    static constexpr std::size_t PORTABLE_KEEP_STEPS = 64;
    bool can_keep() const { return n_ < (look_at_kept_ ? KEEP_STEPS : PORTABLE_KEEP_STEPS); }
    void keep();
    // What certainly_above(bound) computes and records for each kept length
    // of `lengths`, all at once; out: each one's estimate() and whether it is
    // certainly above.
    void look_at_kept(std::span<const std::size_t> lengths, double bound, std::span<double> estimates,
                      std::span<std::uint8_t> above);
    // Takes the partition sums of lengths first..last, formed elsewhere,
    // as kept lengths of which nothing is known yet: sums[j * kept_stride()
    // + w] is the sum of j + 1 steps of length w, 0 where j >= w, with room
    // for LOOK_SPARE lengths past n. They must stay in place while in use.
    std::size_t kept_stride() const { return kept_stride_; }
    void use_kept(const double* sums, std::size_t first, std::size_t last);
    // known_above(bound) of a kept length, without selecting it.
    bool kept_known_above(std::size_t w, double bound) const {
        const long below = known_[w].below;
        return options_.shortcuts && below >= 0 && grid_value(below) >= bound;
    }
    // Makes a kept length the current one (what load() builds on, the chain
    // of the last loaded length, is left as it is).
    void select(std::size_t w);

    // The result of bisecting every probe with ratio() below, from few
    // evaluations: bit for bit the plain bisection's wherever the plain
    // arithmetic is defined (no partition sum below DBL_MIN, no overflow in
    // the balance), else that of its sound replacement.
    double linking_difference();
    // The bisection evaluating every probe with ratio(): no shortcut.
    double bisect_every_probe();

    // Log partition sums of the loaded length: the plain ones wherever the
    // plain sum is at least DBL_MIN, else (where the plain sum underflows)
    // the logarithm of a sum of rescaled products, finite and accurate.
    std::span<const double> log_sums();
    // The balance ratio T / (B + Z) at dl from log_sums(): the plain
    // arithmetic, unless that overflows, where a sound rescaled form is used.
    double ratio(double dl);

private:
    struct Approx {
        double h;      // target minus ratio
        double slope;  // derivative of the ratio, > 0

        // From the weighted sums d, n, q of a length whose target is `target`.
        static Approx of_sums(double target, double d, double n, double q);
        // Where the approximation from grid point k puts the root (never NaN).
        double root_from(long k) const;
    };
    std::vector<Approx> kept_seed_;
    // Where length len starts in the per-length lists that hold len - 1
    // entries of each shorter length: 0 + 1 + ... + (len - 1).
    static std::size_t tri(std::size_t len) { return len * (len - 1) / 2; }
    void extend(std::size_t len, double f);
    void extend_rescaled(std::size_t len);
    // Grid indices k stand for 10 + k * 40 / 2^16.
    Approx approx(long k);
    void prepare_weights(long k);
    void note(long k, double h);
    // Narrows [below_, above_], the grid indices whose sign is known, by
    // Newton steps on the approximation from grid index k.
    void narrow_bracket(long k, Approx seed);
    double sound_ratio(double dl);
    void compute_log_sums();

    FastOptions options_;
    void look_one_by_one(const KeptLooks& io);
    LookAtKept look_at_kept_ = nullptr;  // the vector form, where the CPU has one
    std::vector<double> look_h_, look_slope_, look_root_;  // per length, LOOK_SPARE more
    std::vector<std::uint8_t> look_wanted_;  // flags of the lengths looked at, when not all of a range
    std::size_t n_ = 0;
    std::size_t w_ = 0;
    double target_ = 0.0;
    double margin_ = 0.0;
    std::vector<double> twist_;
    // The factors of the last loaded length: the snapshots hold the sums of
    // each of its prefixes, so a length sharing a prefix starts from there.
    std::vector<double> chain_;
    std::size_t chain_len_ = 0;
    const double* sums_ = nullptr;    // partition sums of the loaded length
    struct Known {  // of a kept length's root
        long below, above;
        bool have_seed;
        long seed_k;
    };
    // Partition sums of the kept lengths by step: [j * kept_stride_ + w],
    // 0 where j >= w (keep()'s own, or those given to use_kept); the
    // selected length's copied out in step order.
    std::size_t kept_stride_ = 0;
    std::vector<double> kept_by_step_;
    const double* kept_sums_ = nullptr;
    std::vector<double> selected_;
    std::vector<Known> known_;
    std::vector<double> snap_sums_;   // per length len: partition sums k = 0..len-1
    std::vector<double> snap_last_;   // per length len: products of the last k+1 factors
    // per length len: the columns k before the first product kept as 0
    // (len when every product of the length is normal)
    std::vector<std::size_t> snap_plain_columns_;
    std::vector<double> exact_products_, exact_sums_;  // the plain passes, where needed in full
    // The same sums in a wider range, for lengths whose plain sums can
    // underflow: chain factor = mantissa * 2^exponent (mantissa in [0.5, 1)),
    // product = rescaled product * 2^(exponents of its factors), sum =
    // rescaled sum * 2^sum exponent. Kept for lengths 1..rescaled_len_ of the
    // chain and brought up to date only when a length needs them.
    std::vector<double> chain_mantissa_;
    std::vector<int> chain_exponents_;  // prefix sums: [i] = exponents of factors 0..i-1
    std::vector<double> rescaled_last_;
    std::vector<double> rescaled_sums_;
    std::vector<int> rescaled_sum_exponent_;
    std::size_t rescaled_len_ = 0;
    std::vector<double> margins_;     // certainty_margin of each length, scaled as the options ask
    // exp(c (t_j^2 - 2 x t_j) - K) at weights_x_, also times t_j and t_j^2:
    // the weight of a segment of j + 1 steps relative to B, per unit sum.
    long weights_k_ = -1;
    std::size_t weights_len_ = 0;      // weights kept for j < weights_len_
    double weights_psi_ = 0.0, weights_rho_ = 0.0;  // the recurrence at j = weights_len_
    std::vector<double> weight_, weight_t_, weight_tt_;
    std::vector<double> log_sums_;
    std::vector<double> exponents_;
    bool normal_ = true;
    bool logs_ready_ = false;
    long below_ = -1;  // every grid index <= below_ certainly has g > 0
    long above_ = 0;   // every grid index >= above_ certainly has g <= 0
    bool have_seed_ = false;
    long seed_k_ = 0;
    Approx seed_{};
};

}  // namespace keldra
