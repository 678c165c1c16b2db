/*
 * Turns two settings and a CPU check into one table of kernel functions, which is then cached for
 * the whole process.
 */
#include "lanes.hpp"

#include <cstdlib>
#include <cstring>

namespace keldra {

namespace {

bool is(const char* value, const char* name) { return std::strcmp(value, name) == 0; }

}  // namespace

LaneKernel choose_lane_kernel(const char* lanes, const char* portable) {
    const bool named = lanes && *lanes;
    // Only consulted when no lanes are named: "avx2" with portable "1" still tries AVX2.
    if (!named && portable && *portable && !is(portable, "0")) return {};
    // Widest first: unnamed takes the first the CPU runs.
#if KELDRA_HAVE_AVX2_LANES
    if (!named || is(lanes, "avx2")) {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) return {8, search_lanes_avx2, look_at_kept_avx2, extend_rows_avx2, "avx2"};
    }
#endif
    return {};
}

const LaneKernel& lane_kernel() {
    // Initialised once, even under concurrent first calls; later environment changes have no
    // effect.
    static const LaneKernel kernel = choose_lane_kernel(std::getenv("KELDRA_LANES"), std::getenv("KELDRA_PORTABLE"));
    return kernel;
}

}  // namespace keldra
