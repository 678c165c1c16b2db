// What one scan asks of a path: the window lengths and threshold, and the
// range of start positions to score.
#pragma once

#include <cstdint>
#include <span>

#include "nucleotide.hpp"

namespace keldra {

// The parameters a path reads (maxnt is always 2 * maxdn).
struct ScanLimits {
    std::uint64_t mindn = 0;
    std::uint64_t maxdn = 0;
    std::uint64_t maxnt = 0;
    double threshold = 0.0;
};

// A range of start positions [start, end) over `view`, whose element 0 is the
// nucleotide at position `start`. The view must hold the longest window of
// every position: (end - start - 1) + maxnt nucleotides.
struct ScanRequest {
    std::span<const Nucleotide> view;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

}  // namespace keldra
