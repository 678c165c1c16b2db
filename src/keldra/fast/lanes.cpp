/*
 * Picks the lane kernel on the first call; later changes to the environment have no effect.
 */
#include "lanes.hpp"

#include <cstdlib>
#include <cstring>

namespace keldra {

namespace {

LaneKernel choose() {
    const char* portable = std::getenv("KELDRA_PORTABLE");
    // Unset, empty or exactly "0" leaves AVX2 allowed; even "no" forces the portable path.
    if (portable && *portable && std::strcmp(portable, "0") != 0) return {};
#if KELDRA_LANES_AVX2
    __builtin_cpu_init();
    // The 8 must equal Avx2::WIDTH.
    if (__builtin_cpu_supports("avx2")) return {8, search_lanes_avx2, look_at_kept_avx2, extend_rows_avx2, "avx2"};
#endif
    return {};
}

}  // namespace

const LaneKernel& lane_kernel() {
    static const LaneKernel kernel = choose();
    return kernel;
}

}  // namespace keldra
