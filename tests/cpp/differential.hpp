// Differential checks of the fast path against the reference, shared by the
// default tests and the long soak runner. Each returns an empty string when
// everything agrees bit for bit, else a description of the first difference.
#pragma once

#include <algorithm>
#include <cstring>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "keldra/engine.hpp"
#include "keldra/scan.hpp"
#include "keldra/fast/frontier_search.hpp"
#include "keldra/fast/lane_batch.hpp"

namespace keldra::testing {

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool same_bits(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The factors of a conformation by the context rule.
inline void conformation_factors(std::span<const DiNucleotide> conformation, std::span<const std::uint8_t> steps,
                                 const EnergyTable& table, std::span<double> out) {
    for (std::size_t j = 0; j < conformation.size(); ++j) out[j] = table[step_row(conformation.data(), j)][steps[j]];
}

// Random codes; `alphabet` holds the codes to draw from (0..4), `runs` makes
// runs of repeated codes more likely.
inline std::vector<Nucleotide> random_codes(std::mt19937_64& rng, std::size_t n, std::string_view alphabet,
                                            bool runs = false) {
    std::vector<Nucleotide> out(n);
    std::size_t i = 0;
    while (i < n) {
        const auto code = static_cast<Nucleotide>(alphabet[rng() % alphabet.size()] - '0');
        const std::size_t len = runs ? 1 + rng() % 8 : 1;
        for (std::size_t k = 0; k < len && i < n; ++k) out[i++] = code;
    }
    return out;
}

// The reference walk against the frontier search (with and without the gap
// prune), State by State: conformation, 32-bit energy and 64-bit factors.
// Leaves `reference` holding the walk's states.
inline std::string compare_search(ReferenceScan& reference, std::span<const Nucleotide> window, std::size_t maxdn) {
    reference.prepare(maxdn);
    reference.load_window(window, maxdn);
    reference.reset_states(ReferenceScan::energy_ceiling(maxdn));
    reference.find_optimal_conformation(0, maxdn);
    std::vector<std::uint8_t> steps(reference.step_indices.begin(), reference.step_indices.end());
    std::vector<DiNucleotide> conformation(maxdn);
    std::vector<double> factors(maxdn);
    for (bool prune : {true, false}) {
        FrontierSearch search(FastOptions{.gap_prune = prune});
        search.run(steps, maxdn);
        for (std::size_t k = 0; k <= maxdn; ++k) {
            const State& state = reference.states[k];
            search.conformation(k, conformation);
            conformation_factors(std::span(conformation.data(), k), steps, *reference.table, factors);
            bool ok = same_bits(search.energy(k), state.energy);
            for (std::size_t j = 0; j < k; ++j)
                ok = ok && conformation[j] == state.conformation[j] && same_bits(factors[j], state.factors[j]);
            if (!ok) {
                std::ostringstream out;
                out << "search differs at length " << k << " of maxdn " << maxdn << (prune ? "" : " (no prune)");
                return out.str();
            }
        }
        // The lane search, where the CPU has lanes, with the window in its
        // last lane and the steps rotated in the others.
        const LaneKernel& kernel = lane_kernel();
        if (kernel.width == 0 || maxdn == 0) continue;
        LaneBatch batch;
        batch.prepare(maxdn, kernel.width);
        std::vector<std::uint8_t> rotated(steps);
        for (std::size_t lane = 0; lane < kernel.width; ++lane) {
            std::rotate(rotated.begin(), rotated.begin() + 1, rotated.end());
            batch.set_lane(lane, lane + 1 == kernel.width ? steps.data() : rotated.data());
        }
        batch.run(kernel, search.prune_slack(maxdn));
        if (batch.overflowed(kernel.width - 1)) continue;
        const LaneBatch::View view = batch.view(kernel.width - 1);
        for (std::size_t k = 0; k <= maxdn; ++k) {
            std::vector<DiNucleotide> from_lanes(k);
            view.conformation(k, from_lanes);
            search.conformation(k, conformation);
            if (!same_bits(view.energy(k), search.energy(k)) ||
                !std::equal(from_lanes.begin(), from_lanes.end(), conformation.begin()))
                return "lane search differs at length " + std::to_string(k) + " of maxdn " + std::to_string(maxdn);
        }
    }
    return {};
}

// After compare_search: every length's linking difference from the fast
// solver (certified and plain) against the reference bisection.
inline std::string compare_linking(ReferenceScan& reference, std::size_t maxdn) {
    LinkingSolver solver;
    solver.prepare(maxdn);
    for (std::size_t w = 1; w <= maxdn; ++w) {
        const double expected = reference.linking_difference(w);
        solver.load(reference.states[w].factors);
        for (std::size_t k = 0; k < w; ++k)
            if (!same_bits(solver.log_sums()[k], reference.log_sums[k])) return "log sums differ";
        const double plain = solver.bisect_every_probe();
        const double fast = solver.linking_difference();
        if (!same_bits(plain, expected) || !same_bits(fast, expected)) {
            std::ostringstream out;
            out.precision(17);
            out << "linking difference of length " << w << ": reference " << expected << ", plain " << plain
                << ", fast " << fast;
            return out.str();
        }
    }
    return {};
}

inline bool same_row_text(const Prediction& a, const Prediction& b, std::size_t i) {
    const auto sa = a.sequence_at(i), sb = b.sequence_at(i);
    const auto ca = a.conformation_at(i), cb = b.conformation_at(i);
    return std::equal(sa.begin(), sa.end(), sb.begin(), sb.end()) && std::equal(ca.begin(), ca.end(), cb.begin(), cb.end());
}

inline std::string compare_rows(const Prediction& fast, const Prediction& reference) {
    if (fast.size() != reference.size()) {
        std::ostringstream out;
        out << "rows: fast " << fast.size() << ", reference " << reference.size();
        return out.str();
    }
    for (std::size_t i = 0; i < fast.size(); ++i) {
        if (fast.start[i] != reference.start[i] || fast.end[i] != reference.end[i] ||
            !same_bits(fast.kdscore[i], reference.kdscore[i]) || !same_row_text(fast, reference, i)) {
            std::ostringstream out;
            out.precision(17);
            out << "row " << i << " (start " << reference.start[i] << "): fast end " << fast.end[i] << " score "
                << fast.kdscore[i] << ", reference end " << reference.end[i] << " score " << reference.kdscore[i];
            return out.str();
        }
    }
    return {};
}

// Both scans over every start position of `view`.
inline std::string compare_scan(std::span<const Nucleotide> view, std::uint64_t mindn, std::uint64_t maxdn,
                                double threshold) {
    const Engine engine = Engine::create(mindn, maxdn, threshold, false).value();
    if (view.size() < engine.maxnt) return {};
    const ScanRequest request{view, 0, view.size() - engine.maxnt + 1};
    Predictor fast;
    Predictor reference(ScanOptions{.method = Method::Reference});
    return compare_rows(fast.predict(engine.limits(), request), reference.predict(engine.limits(), request));
}

}  // namespace keldra::testing
