// The frontier search of FrontierSearch::run for several start positions at
// once, one per vector lane, with room for LANE_SLOTS kept prefixes per depth.
// Every lane makes the float and double operations of the scalar search in
// the same order, so its winners are the scalar search's bit for bit; a lane
// that ever keeps more prefixes than there is room for is marked, and its
// position is searched by the scalar search instead.
//
// The algorithm is written once over a lane type L (see lanes_avx2.cpp for
// what L provides); each instruction set supplies its own L and width.
#pragma once

#include <cstddef>
#include <cstdint>

namespace keldra {

// Kept prefixes per depth a lane has room for: at 95.9 % of depths of real
// sequence the search keeps one AS and one SA prefix.
inline constexpr std::size_t LANE_SLOTS = 4;

// Where a lane search reads and writes, laid out depth by depth, lane within.
struct LaneSearchData {
    std::size_t depth = 0;              // steps searched (n >= 1)
    // [d * lanes + lane]: the energies of each lane's step d that the search
    // reads, by the conformation before it: of an AS child (32-bit) and
    // of an SA child (64-bit; after AS, and after SA or as the first step).
    const float* as_after_as = nullptr;
    const float* as_after_sa = nullptr;
    const double* sa_after_as = nullptr;
    const double* sa_after_sa = nullptr;
    const double* slack = nullptr;      // the gap prune's slack[0..n], or null: dominance alone
    // [(d * LANE_SLOTS + j) * lanes + lane]: kept prefix j of length d + 1 as
    // 2 * (its parent's slot at length d) + its last conformation (1: SA).
    std::int32_t* source = nullptr;
    std::int32_t* winner = nullptr;     // [d * lanes + lane]: slot of the best prefix of length d + 1
    float* energy = nullptr;            // [d * lanes + lane]: its 32-bit energy
    std::uint32_t overflow = 0;         // out: bit per lane that kept more than LANE_SLOTS prefixes
};

namespace lanes {

// The state of a group of lanes between depths: the kept prefixes of the
// last length, in walk order, as energies (infinite in an empty slot) and
// conformations (a set mask: SA).
template <class L>
struct Frontier {
    typename L::F energy[LANE_SLOTS];
    typename L::F is_sa[LANE_SLOTS];
};

// One depth d >= 1 from the first S slots of `f` (the others are empty in
// every lane); returns whether any lane now keeps more than two prefixes.
template <class L, int S>
bool step(LaneSearchData& io, std::size_t d, Frontier<L>& f, std::uint32_t& overflow) {
    using F = typename L::F;
    using I = typename L::I;
    constexpr std::size_t W = L::WIDTH;
    constexpr int C = 2 * S;  // children of the slots, in walk order
    constexpr int SLOTS = static_cast<int>(LANE_SLOTS);
    const F inf = L::splat(__builtin_inff());
    const F e_after_as = L::load(io.as_after_as + d * W);
    const F e_after_sa = L::load(io.as_after_sa + d * W);
    const auto z_after_as = L::load_d(io.sa_after_as + d * W);
    const auto z_after_sa = L::load_d(io.sa_after_sa + d * W);
    // Children of each slot (an empty slot has infinite energy, and so have
    // its children: never kept).
    F child[C];
    for (int j = 0; j < S; ++j) {
        const F e = L::blend(f.is_sa[j], e_after_sa, e_after_as);
        const F a = L::add(f.energy[j], e);
        child[2 * j] = a;
        child[2 * j + 1] = L::add_in_double(L::sub(a, e), L::blend_d(f.is_sa[j], z_after_sa, z_after_as));
    }
    // Dominance: a child is kept when strictly below every earlier child of
    // its conformation.
    F keep[C];
    F min_as = inf, min_sa = inf;
    I count = L::splat_i(0);
    for (int c = 0; c < C; c += 2) {
        keep[c] = L::less(child[c], min_as);
        min_as = L::min(min_as, child[c]);
        keep[c + 1] = L::less(child[c + 1], min_sa);
        min_sa = L::min(min_sa, child[c + 1]);
        count = L::add_mask(L::add_mask(count, keep[c]), keep[c + 1]);
    }
    F many = L::cmp_gt_i(count, L::splat_i(2));
    if (io.slack && L::any(many)) {
        const double slack = io.slack[d + 1];
        count = L::splat_i(0);
        for (int c = 0; c < C; ++c) {
            const F far = L::gap_exceeds(child[c], c % 2 ? min_sa : min_as, slack);
            keep[c] = L::and_not(L::and_(many, far), keep[c]);
            count = L::add_mask(count, keep[c]);
        }
        many = L::cmp_gt_i(count, L::splat_i(2));
    }
    overflow |= L::bits(L::cmp_gt_i(count, L::splat_i(SLOTS)));
    // The kept children, packed in walk order; the best is the first strict
    // minimum among them.
    F packed[LANE_SLOTS];
    I from[LANE_SLOTS];
    for (int j = 0; j < SLOTS; ++j) {
        packed[j] = inf;
        from[j] = L::splat_i(0);
    }
    F best = inf;
    I best_slot = L::splat_i(0);
    I at = L::splat_i(0);
    for (int c = 0; c < C; ++c) {
        const F better = L::and_(keep[c], L::less(child[c], best));
        best = L::blend(better, child[c], best);
        best_slot = L::blend_i(better, at, best_slot);
        const I code = L::splat_i(c);
        for (int j = 0; j < SLOTS && j <= c; ++j) {
            const F here = L::and_(keep[c], L::cmp_eq_i(at, L::splat_i(j)));
            packed[j] = L::blend(here, child[c], packed[j]);
            from[j] = L::blend_i(here, code, from[j]);
        }
        at = L::add_mask(at, keep[c]);
    }
    L::store_i(io.winner + d * W, best_slot);
    L::store(io.energy + d * W, best);
    for (int j = 0; j < SLOTS; ++j) {
        L::store_i(io.source + (d * LANE_SLOTS + static_cast<std::size_t>(j)) * W, from[j]);
        f.energy[j] = packed[j];
        f.is_sa[j] = L::cmp_eq_i(L::and_i(from[j], L::splat_i(1)), L::splat_i(1));
    }
    return L::any(many);
}

template <class L>
void search(LaneSearchData& io) {
    using F = typename L::F;
    constexpr std::size_t W = L::WIDTH;
    const F inf = L::splat(__builtin_inff());
    const F none = L::splat(0.0f);
    const F all = L::cmp_eq_i(L::splat_i(0), L::splat_i(0));

    // Length 1: the first step's AS and SA children of the empty prefix.
    const F e0 = L::load(io.as_after_as);
    const F as = L::add(L::splat(0.0f), e0);
    const F sa = L::add_in_double(L::sub(as, e0), L::load_d(io.sa_after_sa));
    Frontier<L> f{{as, sa, inf, inf}, {none, all, none, none}};
    const F sa_first = L::less(sa, as);
    L::store_i(io.winner, L::blend_i(sa_first, L::splat_i(1), L::splat_i(0)));
    L::store(io.energy, L::blend(sa_first, sa, as));
    for (std::size_t j = 0; j < LANE_SLOTS; ++j) L::store_i(io.source + j * W, L::splat_i(j == 1 ? 1 : 0));
    std::uint32_t overflow = 0;
    // Mostly no lane keeps more than two prefixes: then only two slots can
    // be occupied and the step reads those alone.
    bool wide = false;
    for (std::size_t d = 1; d < io.depth; ++d)
        wide = wide ? step<L, 4>(io, d, f, overflow) : step<L, 2>(io, d, f, overflow);
    io.overflow = overflow;
}

}  // namespace lanes
}  // namespace keldra
