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

struct LaneKernel {
    std::size_t width = 0;  // 0: none, the portable path
    void (*search)(LaneSearchData&, const lanes::StepTables&) = nullptr;
    const char* name = "portable";
};

const LaneKernel& lane_kernel();
const lanes::StepTables& lane_step_tables();

#if KELDRA_LANES_AVX2
void search_lanes_avx2(LaneSearchData& io, const lanes::StepTables& tables);
#endif

}  // namespace keldra
