// The twist change of a Z segment, by its number of steps.
#pragma once

#include <cstddef>
#include <vector>

#include "dbzed.hpp"

namespace keldra {

// twist[j]: the twist change of a segment of j + 1 steps, for j < n. A
// running sum, not 0.8 + 0.357 * (j + 1): the two round differently.
inline void twist_changes(std::size_t n, std::vector<double>& twist) {
    twist.resize(n);
    double x = constants::TWIST_START;
    for (std::size_t j = 0; j < n; ++j) {
        x = x + constants::TWIST_PER_STEP;
        twist[j] = x;
    }
}

}  // namespace keldra
