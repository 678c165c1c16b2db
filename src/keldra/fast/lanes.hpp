// Which lane search this process runs: chosen once, from what the CPU has.
// KELDRA_PORTABLE=1 in the environment forces the portable path (every
// position searched by the scalar search), so both paths can be tested on
// any machine.
#pragma once

#include <cstddef>

#include "lane_search.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELDRA_LANES_AVX2 1
#else
#define KELDRA_LANES_AVX2 0
#endif

namespace keldra {

// For each of `count` lengths w = lengths[i] whose partition sums start at
// sums + offsets[i]: d = 1 + sum s_j p_j, n = sum s_j pt_j, q = sum s_j ptt_j
// over j < w, each a running sum in increasing j (a product, then a sum, per
// term), as LinkingSolver::approx forms them from kept weights.
using WeightedSums = void (*)(const double* sums, const std::size_t* offsets, const std::size_t* lengths,
                              std::size_t count, const double* p, const double* pt, const double* ptt, double* d,
                              double* n, double* q);

// What an instruction set provides; all empty on the portable path.
struct LaneKernel {
    std::size_t width = 0;  // lanes of the search; 0: none
    void (*search)(LaneSearchData&) = nullptr;
    WeightedSums weighted_sums = nullptr;
    const char* name = "portable";
};

const LaneKernel& lane_kernel();

#if KELDRA_LANES_AVX2
void search_lanes_avx2(LaneSearchData& io);
void weighted_sums_avx2(const double* sums, const std::size_t* offsets, const std::size_t* lengths,
                        std::size_t count, const double* p, const double* pt, const double* ptt, double* d, double* n,
                        double* q);
#endif

}  // namespace keldra
