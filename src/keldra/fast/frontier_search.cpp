#include "frontier_search.hpp"

#include <algorithm>
#include <limits>

#include "../../error/fault.hpp"

namespace keldra {

// How the walk computes the energy of a prefix. At a node whose path energy
// is `saved`, the AS child gets fl32(saved + e) with e = fl32(DBZED[as row]).
// The AS subtree always hands `energy` back at the child's entry value (a
// leaf returns without touching it, an inner node ends by restoring its own
// saved value), so the SA branch starts from back = fl32(fl32(saved + e) - e),
// which need not equal saved, and the SA child gets
// fl32(double(back) + DBZED[sa row]). Both children are therefore functions of
// (parent energy, parent's last conformation, step index) alone, and each is
// a chain of round-to-nearest operations: monotone non-decreasing in the
// parent energy.
//
// Dominance. Prefixes are met by the walk in lexicographic order (AS before
// SA, step 0 slowest). If Q comes before P, both have the same length and last
// conformation and E(Q) <= E(P), then for every continuation s, Q+s comes
// before P+s and E(Q+s) <= E(P+s) (same chain of monotone maps). A best
// prefix of a length is the first one of minimal energy, so no P+s is ever a
// best prefix, and whatever P+s would dominate, Q+s dominates too. Children of
// the kept prefixes, taken parent by parent as (AS, SA), are again in walk
// order, so dominance is a running strict minimum per last conformation.
//
// Gap prune. Let the energy entering step t be at most 6.3 t (exact sums are
// at most 6.2 t; computed ones exceed them by a relative 4t 2^-24 < 0.004 for
// t < 2^14). Every value met in step t is then below 6.3 (t + 1), and a path
// meets at most three 32-bit roundings and one 64-bit rounding in that step,
// each erring by at most 2^-24 of that value. Through one step the same map
// applied to two energies a >= b thus yields f(a) - f(b) >= (a - b) - d_t with
// d_t = 2 * 3.001 * 6.3 (t + 1) 2^-24 < (t + 1) 2^-18.5. With slack[d] =
// sum over t = d..n-1 of (t + 1) 2^-17 (more than twice that), a prefix P at
// depth d whose energy exceeds the minimum energy E(Q) among kept prefixes with
// its last conformation by more than slack[d] stays strictly above Q at every
// later depth along every continuation, so neither P nor any extension of it
// can be a best prefix (Q+s is strictly lower), and it may be dropped. The
// first minimal prefix of each depth survives both rules: its ancestors were
// never dominated or out-gapped, since either would put a prefix before it
// with no higher energy, or one strictly lower.
constexpr std::size_t PRUNE_DEPTH_LIMIT = std::size_t{1} << 14;
constexpr std::uint32_t NO_PARENT = std::numeric_limits<std::uint32_t>::max();

const SingleStepEnergies& single_step_energies() {
    static const SingleStepEnergies table = [] {
        SingleStepEnergies t{};
        for (std::size_t r = 0; r < CONTEXT_ROWS; ++r)
            for (std::size_t i = 0; i < STEP_KINDS; ++i) t.energy[r][i] = static_cast<float>(DBZED[r][i]);
        return t;
    }();
    return table;
}

void FrontierSearch::prepare_slack(std::size_t n) {
    if (slack_depth_ == n) return;
    slack_.assign(n + 1, 0.0);
    for (std::size_t d = n; d-- > 0;)
        slack_[d] = slack_[d + 1] + static_cast<double>(d + 1) * 0x1p-17;
    slack_depth_ = n;
}

const double* FrontierSearch::prune_slack(std::size_t n) {
    if (!(options_.gap_prune && n < PRUNE_DEPTH_LIMIT)) return nullptr;
    prepare_slack(n);
    return slack_.data();
}

// Room for the first depths before the frontier grows its storage.
constexpr std::size_t INITIAL_NODES = 64;

void FrontierSearch::run(std::span<const std::uint8_t> steps, std::size_t n) {
    require(steps.size() >= n, "search deeper than its steps");
    const SingleStepEnergies& single = single_step_energies();
    const bool gap_prune = options_.gap_prune && n < PRUNE_DEPTH_LIMIT;
    if (gap_prune) prepare_slack(n);
    if (nodes_.size() < INITIAL_NODES) nodes_.resize(INITIAL_NODES);
    nodes_[0] = Node{0.0f, DiNucleotide::AS, NO_PARENT};
    winners_.resize(n + 1);
    winners_[0] = 0;
    std::size_t begin = 0;
    std::size_t end = 1;
    for (std::size_t d = 0; d < n; ++d) {
        const std::size_t i = steps[d];
        require(end + 2 * (end - begin) <= NO_PARENT, "search frontier too large");
        // nodes_ only grows, so later runs reuse its storage.
        if (nodes_.size() < end + 2 * (end - begin)) nodes_.resize(2 * (end + 2 * (end - begin)));
        Node* const all = nodes_.data();
        // Children in walk order; a child is kept (the output index advances)
        // only if it is strictly below every earlier child of its conformation.
        float min_as = std::numeric_limits<float>::infinity();
        float min_sa = std::numeric_limits<float>::infinity();
        std::size_t out = end;
        for (std::size_t p = begin; p < end; ++p) {
            const Node parent = all[p];
            const std::size_t row_as =
                d == 0 ? context_row_first(DiNucleotide::AS) : context_row(parent.conformation, DiNucleotide::AS);
            const std::size_t row_sa =
                d == 0 ? context_row_first(DiNucleotide::SA) : context_row(parent.conformation, DiNucleotide::SA);
            const float e = single.energy[row_as][i];
            const float as = parent.energy + e;
            const float back = as - e;
            const float sa = static_cast<float>(static_cast<double>(back) + DBZED[row_sa][i]);
            all[out] = Node{as, DiNucleotide::AS, static_cast<std::uint32_t>(p)};
            const bool keep_as = as < min_as;
            out += keep_as;
            min_as = keep_as ? as : min_as;
            all[out] = Node{sa, DiNucleotide::SA, static_cast<std::uint32_t>(p)};
            const bool keep_sa = sa < min_sa;
            out += keep_sa;
            min_sa = keep_sa ? sa : min_sa;
        }
        begin = end;
        end = out;
        if (gap_prune && end - begin > 2) {
            // Each conformation's kept energies fall strictly, so its minimum
            // is min_as / min_sa; the differences of these nearby 32-bit
            // values are exact in 64 bits.
            const double slack = slack_[d + 1];
            const double floor_as = static_cast<double>(min_as);
            const double floor_sa = static_cast<double>(min_sa);
            std::size_t kept = begin;
            for (std::size_t k = begin; k < end; ++k) {
                const Node node = all[k];
                const double floor = node.conformation == DiNucleotide::AS ? floor_as : floor_sa;
                all[kept] = node;
                kept += !(static_cast<double>(node.energy) - floor > slack);
            }
            end = kept;
        }
        // The best prefix is the first strict minimum in walk order.
        std::size_t best = begin;
        for (std::size_t k = begin + 1; k < end; ++k) best = all[k].energy < all[best].energy ? k : best;
        winners_[d + 1] = static_cast<std::uint32_t>(best);
    }
}

void FrontierSearch::conformation(std::size_t k, std::span<DiNucleotide> out) const {
    require(k < winners_.size() && out.size() >= k, "conformation out of range");
    std::uint32_t at = winners_[k];
    for (std::size_t j = k; j-- > 0;) {
        out[j] = nodes_[at].conformation;
        at = nodes_[at].parent;
    }
}

}  // namespace keldra
