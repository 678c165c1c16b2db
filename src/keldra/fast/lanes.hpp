// Which lane search this process runs: chosen once, from what the CPU has.
// KELDRA_PORTABLE=1 in the environment forces the portable path (every
// position searched by the scalar search), so both paths can be tested on
// any machine.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lane_search.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define KELDRA_LANES_AVX2 1
#else
#define KELDRA_LANES_AVX2 0
#endif

namespace keldra {

// The weight of a segment one step longer, as LinkingSolver forms its
// weights: a weight below 2^-960 is followed by 0 (see linking_solver.cpp).
inline double next_look_weight(double psi, double rho) { return psi < 0x1p-960 ? 0.0 : psi * rho; }

// The first look of LinkingSolver::certainly_above at one grid value x for
// several kept lengths at once: every w in first..last with wanted[w] set,
// or every one of them where wanted is null (a
// vector form may compute more of the range). sums[j * stride + w] is the
// partition sum of j + 1 steps of length w, 0 where j >= w. The weights are
// LinkingSolver::prepare_weights's: p_0 = psi, p_{j+1} =
// next_look_weight(p_j, rho_j), rho_{j+1} = rho_j * gamma, pt_j = p_j t_j,
// ptt_j = pt_j t_j with t = twist. Per w: d = 1 + sum s_j p_j,
// n = sum s_j pt_j, q = sum s_j ptt_j over j < w, each a running sum in
// increasing j (a product, then a sum, per term); then, as
// LinkingSolver::Approx forms them, h = w 0.1785 - n / d,
// slope = 2 |c| (q / d - (n / d)^2) and root = x + h / slope (infinite where
// that is NaN), written to h[w], slope[w], root[w]. Columns, flags and
// outputs have room for LOOK_SPARE lengths past last.
inline constexpr std::size_t LOOK_SPARE = 7;
struct KeptLooks {
    const double* sums;
    std::size_t stride;
    std::size_t first, last;
    const std::uint8_t* wanted;
    double psi, rho, gamma;
    const double* twist;
    double x;
    double *h, *slope, *root;
};
using LookAtKept = void (*)(const KeptLooks&);

// Partition sums of SUM_LANES start positions at once: for len = from..to,
// row len (sums and last products) of every lane from row len - 1 and the
// lane's factor chain[(len - 1) * SUM_LANES + lane], with the operations of
// LinkingSolver::extend for a row that cannot underflow. Rows are laid out
// as [(len (len - 1) / 2 + k) * SUM_LANES + lane].
inline constexpr std::size_t SUM_LANES = 4;
using ExtendRows = void (*)(double* sums, double* last, const double* chain, std::size_t from, std::size_t to);

// What an instruction set provides; all empty on the portable path.
struct LaneKernel {
    std::size_t width = 0;  // lanes of the search; 0: none
    void (*search)(LaneSearchData&) = nullptr;
    LookAtKept look_at_kept = nullptr;
    ExtendRows extend_rows = nullptr;
    const char* name = "portable";
};

const LaneKernel& lane_kernel();

#if KELDRA_LANES_AVX2
void search_lanes_avx2(LaneSearchData& io);
void look_at_kept_avx2(const KeptLooks& io);
void extend_rows_avx2(double* sums, double* last, const double* chain, std::size_t from, std::size_t to);
#endif

}  // namespace keldra
