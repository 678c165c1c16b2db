/*
 * Scores each start position by brute force. A depth-first walk tries both conformations at every
 * step and keeps, for each prefix length, the lowest-energy path in states. The factors of each
 * kept prefix then give log partition sums, from which bisection finds a linking difference, and
 * the smallest one over the allowed lengths is scored. The steps share member buffers, so prepare
 * must size them first, and load_window and reset_states must run before the walk at every
 * position.
 */
#include "walk.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "../../error/fault.hpp"
#include "../model/balance.hpp"
#include "../model/bisection.hpp"
#include "../model/partition.hpp"
#include "../model/score.hpp"
#include "../model/twist.hpp"

namespace keldra {

namespace c = constants;

// 32-bit energies must be rounded to 32 bits at every operation.
static_assert(FLT_EVAL_METHOD == 0, "float arithmetic must not use excess precision");

ReferenceScan::ReferenceScan() : table(&expdbzed()) {}

float ReferenceScan::energy_ceiling(std::uint64_t maxdn) {
    return static_cast<float>(maxdn) * c::ENERGY_CEILING_PER_STEP;
}

// Entry k of states gets room for exactly k steps, so the walk can copy a prefix into it without
// allocating. Index 0 is the empty prefix, hence n + 1 entries.
void ReferenceScan::prepare(std::uint64_t maxdn) {
    const std::size_t n = static_cast<std::size_t>(maxdn);
    twist_changes(n, twist);
    log_sums.resize(n, 0.0);
    exponents.resize(n, 0.0);
    factors.resize(n, 0.0);
    energy = 0.0f;
    conformation.resize(n, DiNucleotide::AS);
    step_indices.clear();
    step_indices.reserve(n);
    states.resize(n + 1);
    for (std::size_t k = 0; k <= n; ++k) {
        State& state = states[k];
        state.energy = 0.0f;
        state.conformation.resize(k, DiNucleotide::AS);
        state.factors.resize(k, 0.0);
    }
}

void ReferenceScan::load_window(std::span<const Nucleotide> window, std::size_t steps) {
    require(window.size() >= 2 * steps, "window shorter than its steps");
    step_indices.clear();
    for (std::size_t k = 0; k < steps; ++k) step_indices.push_back(step_index(window[2 * k], window[2 * k + 1]));
}

// Only the energies are reset. The stored conformations and factors stay from the previous
// position until a path strictly below the ceiling replaces them.
void ReferenceScan::reset_states(float ceiling) {
    for (State& state : states) state.energy = ceiling;
    energy = 0.0f;
}

// Each call tests the prefix of length d, then branches on step d. With n = 3 that makes 1 + 2 + 4
// + 8 = 15 calls, so the cost doubles with each added step.
void ReferenceScan::find_optimal_conformation(std::size_t d, std::size_t n) {
    const float saved = energy;
    State& state = states[d];
    if (state.energy > saved) {  // strict: the first conformation met keeps a tie
        state.energy = saved;
        std::copy_n(conformation.begin(), d, state.conformation.begin());
        std::copy_n(factors.begin(), d, state.factors.begin());
    }
    if (d == n) return;
    const std::size_t i = step_indices[d];

    // AS: the step energy is rounded to 32 bits, added, and subtracted again.
    conformation[d] = DiNucleotide::AS;
    std::size_t row = step_row(conformation.data(), d);
    const float e = static_cast<float>(DBZED[row][i]);
    energy = saved + e;
    factors[d] = (*table)[row][i];
    find_optimal_conformation(d + 1, n);
    // Rounding can leave this value different from saved, and the SA branch below starts from it.
    // Assigning saved here instead could change later energies.
    energy = energy - e;

    // SA: the 64-bit step energy is added to the widened path energy and the
    // sum rounded; the path energy is restored from `saved` afterwards.
    conformation[d] = DiNucleotide::SA;
    row = step_row(conformation.data(), d);
    energy = static_cast<float>(static_cast<double>(energy) + DBZED[row][i]);
    factors[d] = (*table)[row][i];
    find_optimal_conformation(d + 1, n);
    energy = saved;
}

// This overwrites factors, which the walk used as its path. The next walk is unaffected because it
// writes factors[0] to factors[d - 1] before copying them at depth d.
void ReferenceScan::compute_log_sums(std::size_t w) {
    partition_sums(std::span(states[w].factors.data(), w), factors, log_sums);
    for (std::size_t k = 0; k < w; ++k) log_sums[k] = std::log(log_sums[k]);
}

double ReferenceScan::balance_ratio(std::size_t w, double dl) {
    return balance_sums(twist, std::span(log_sums.data(), w), exponents, dl).ratio();
}

double ReferenceScan::linking_difference(std::size_t w) {
    compute_log_sums(w);
    const double target = static_cast<double>(w) * c::HALF_TWIST_PER_STEP;
    return bisect_linking_difference(target, [&](double dl) { return balance_ratio(w, dl); });
}

Prediction ReferenceScan::predict(const ScanLimits& limits, const ScanRequest& request) {
    prepare(limits.maxdn);
    const float ceiling = energy_ceiling(limits.maxdn);
    Prediction out;
    if (request.end <= request.start) return out;
    const std::size_t maxdn = static_cast<std::size_t>(limits.maxdn);
    const std::size_t maxnt = static_cast<std::size_t>(limits.maxnt);
    const std::uint64_t count = request.end - request.start;
    for (std::uint64_t i = 0; i < count; ++i) {
        // The first test keeps the unsigned subtraction in the second from wrapping.
        require(i < request.view.size() && request.view.size() - i >= maxnt, "window leaves the scan view");
        const std::span<const Nucleotide> window = request.view.subspan(static_cast<std::size_t>(i), maxnt);
        load_window(window, maxdn);
        reset_states(ceiling);
        find_optimal_conformation(0, maxdn);

        double best_dl = c::UPPER_PROBE;
        // If no length gets below UPPER_PROBE, best_len stays 0 and the row is offered with the
        // empty conformation of states[0].
        std::size_t best_len = 0;
        for (std::size_t w = static_cast<std::size_t>(limits.mindn); w <= maxdn; ++w) {
            const double dl = linking_difference(w);
            if (best_dl > dl) {  // strict: of equal values the shorter length wins
                best_dl = dl;
                best_len = w;
            }
        }
        out.append_if_reaches(limits.threshold, request.start + i, score(best_dl), window.data(),
                              states[best_len].conformation);
    }
    return out;
}

}  // namespace keldra
