/*
 * Scans start positions with one frontier search per distinct window in place of a full walk.
 * predict turns each window into step codes and reuses the result of either of the two preceding
 * positions when the codes match; otherwise evaluate searches the window and finds its best
 * length. evaluate rules out lengths by a cheap bound before it solves for their linking
 * difference. The working buffers are members, sized in predict before evaluate uses them.
 */
#include "scan_fast.hpp"

#include <algorithm>
#include <cstring>

#include "../error/fault.hpp"
#include "engine.hpp"
#include "predictor.hpp"

namespace keldra {

namespace c = constants;

void FastScan::evaluate(std::size_t mindn, double cut, const EnergyTable& table, Result& out) {
    const std::size_t n = n_;
    search.run(steps_, n);
    double best_dl = c::UPPER_PROBE;
    std::size_t best_len = 0;
    for (std::size_t w = mindn; w <= n; ++w) {
        const FrontierSearch::Node& node = search.node(search.winner(w));
        // Here conformation_ and factors_ already hold the winner of length w - 1, so one new
        // entry is enough. This update must stay ahead of the skip below, because the next length
        // builds on it even when this one is ruled out.
        if (w > mindn && node.parent == search.winner(w - 1)) {
            // The best of length w extends the best of length w - 1.
            conformation_[w - 1] = node.conformation;
            const std::size_t row = w == 1 ? context_row_first(node.conformation)
                                           : context_row(conformation_[w - 2], node.conformation);
            factors_[w - 1] = table[row][steps_[w - 1]];
        } else {
            search.conformation(w, conformation_);
            conformation_factors(std::span(conformation_.data(), w), steps_, table, factors_);
        }
        linking.load(std::span<const double>(factors_.data(), w));
        // A length certainly above the best so far cannot replace it, and one
        // certainly above the cut cannot give a reported row: either way the
        // reported row (or its absence) does not depend on it.
        if (linking.certainly_above(std::min(best_dl, cut))) continue;
        const double dl = linking.linking_difference();
        // Lengths rise and the test is strict, so a tie keeps the shorter length.
        if (best_dl > dl) {
            best_dl = dl;
            best_len = w;
        }
    }
    out.best_dl = best_dl;
    out.best_len = best_len;
    out.conformation.resize(best_len);
    search.conformation(best_len, out.conformation);
    out.steps.assign(steps_.begin(), steps_.end());
    out.valid = true;
}

Prediction FastScan::predict(const Engine& engine, const ScanRequest& request, const EnergyTable& table) {
    Prediction out;
    if (request.end <= request.start) return out;
    // Lengths beyond CONTRIBUTING_LENGTHS give 50.0 and never replace the best,
    // so neither they nor the search beyond them can change a row.
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(engine.maxdn, CONTRIBUTING_LENGTHS));
    // A minimum length beyond n becomes n + 1, which makes the mindn <= n test below fail and
    // sends every position to the empty result.
    const std::size_t mindn = engine.mindn <= n ? static_cast<std::size_t>(engine.mindn) : n + 1;
    const std::uint64_t maxnt = engine.maxnt;
    const double cut = linking_cut(engine.threshold);
    if (n != n_ || steps_.size() != n) {
        n_ = n;
        steps_.assign(n, 0);
        conformation_.assign(n, DiNucleotide::AS);
        factors_.assign(n, 0.0);
        linking.prepare(n);
    }
    // Cached results are matched by step codes alone, yet they also depend on mindn, the cut and
    // the table, so none may survive into another call.
    for (Result& r : recent_) r.valid = false;

    const std::uint64_t count = request.end - request.start;
    for (std::uint64_t i = 0; i < count; ++i) {
        require(i < request.view.size() && request.view.size() - i >= maxnt, "window leaves the scan view");
        if (cut < 0.0) continue;  // no value the scan can produce scores that high
        const Nucleotide* window = request.view.data() + i;
        // Before this position is handled, slot holds position i - 2 and the other entry holds i -
        // 1. In a run such as AAAA the window equals the one at i - 1; in CGCGCG it equals the one
        // at i - 2.
        Result& slot = recent_[i % 2];
        const Result* result = nullptr;
        Result empty;
        if (mindn <= n) {
            for (std::size_t k = 0; k < n; ++k)
                steps_[k] = static_cast<std::uint8_t>(step_index(window[2 * k], window[2 * k + 1]));
            const Result& previous = recent_[(i + 1) % 2];
            if (slot.valid && std::memcmp(slot.steps.data(), steps_.data(), n) == 0) {
                result = &slot;
                ++reused_positions;
            } else if (previous.valid && std::memcmp(previous.steps.data(), steps_.data(), n) == 0) {
                // The copy keeps the two entries on the two latest positions, which the next
                // iteration relies on.
                slot = previous;
                result = &slot;
                ++reused_positions;
            } else {
                evaluate(mindn, cut, table, slot);
                result = &slot;
            }
        } else {
            empty.best_dl = c::UPPER_PROBE;
            result = &empty;
        }
        const double kdscore = Predictor::score(result->best_dl);
        // A score equal to the threshold is reported.
        if (engine.threshold > kdscore) continue;
        const std::uint64_t p = request.start + i;
        const std::size_t len = result->best_len;
        out.start.push_back(p);
        out.end.push_back(p + 2 * len);
        out.kdscore.push_back(kdscore);
        // The text comes from the current window, not from the cached result. A best length of 0
        // gives an empty text and an end equal to the start.
        out.sequence.emplace_back(window, window + 2 * len);
        out.conformation.emplace_back(result->conformation.begin(), result->conformation.end());
    }
    return out;
}

}  // namespace keldra
