// The validated, immutable parameter set, and the one-shot prediction.
#pragma once

#include <cstdint>

#include "../error/result.hpp"
#include "input.hpp"
#include "model/prediction.hpp"
#include "model/request.hpp"

namespace keldra {

inline constexpr std::uint64_t MAX_WINDOW_DINUCLEOTIDES = 9223372036854775807ULL;  // 2^63 - 1

struct Engine {
    std::uint64_t mindn = 0;
    std::uint64_t maxdn = 0;
    std::uint64_t maxnt = 0;  // always 2 * maxdn
    double threshold = 0.0;
    bool wrap = false;

    // Checks, in order: 1 <= mindn <= maxdn, threshold >= 0 (not NaN),
    // maxdn < 2^63. Only the first failing rule is reported.
    static Result<Engine> create(std::uint64_t mindn, std::uint64_t maxdn, double threshold,
                                 bool wrap);

    // What the window scan reads.
    ScanLimits limits() const { return ScanLimits{mindn, maxdn, maxnt, threshold}; }

    // Reads the whole source and scans every start position. Touches no
    // shared state besides the read-only energy table.
    Result<Prediction> predict(ByteSource& source) const;

    // threshold compared as numbers, so 0.0 == -0.0.
    bool operator==(const Engine&) const = default;
};

}  // namespace keldra
