// Which lane kernel this process runs: chosen once, at first use, from
// KELDRA_LANES and what the CPU has (see choose_lane_kernel), so that every
// kernel compiled in can be tested on a machine that has a wider one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lane_search.hpp"

// CMake alone decides which kernels are compiled; this only reads it, so a
// kernel is never declared and called without being built.
#ifndef KELDRA_HAVE_AVX2_LANES
#error "KELDRA_HAVE_AVX2_LANES is set by the keldra_core target"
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

// The kernel for KELDRA_LANES = `lanes` ("portable", "avx2") and
// KELDRA_PORTABLE = `portable` (null: unset). Unset or empty lanes: the
// widest kernel the CPU runs, or portable where portable is set and not "0"
// (its older name). A name that is not compiled in, that the CPU cannot run,
// or that no kernel has gives portable, which runs everywhere with the same
// rows.
LaneKernel choose_lane_kernel(const char* lanes, const char* portable);

// choose_lane_kernel of the environment, read at the first call.
const LaneKernel& lane_kernel();

#if KELDRA_HAVE_AVX2_LANES
void search_lanes_avx2(LaneSearchData& io);
void look_at_kept_avx2(const KeptLooks& io);
void extend_rows_avx2(double* sums, double* last, const double* chain, std::size_t from, std::size_t to);
#endif

}  // namespace keldra
