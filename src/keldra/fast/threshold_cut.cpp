#include "threshold_cut.hpp"

#include <algorithm>
#include <vector>

#include "../model/bisection.hpp"
#include "../model/score.hpp"
#include "score_table.hpp"

namespace keldra {

namespace c = constants;

double linking_cut(double threshold) {
    if (threshold <= score(c::UPPER_PROBE)) return c::UPPER_PROBE;
    // The score of the series is not monotone in the far tails, so the cut is
    // taken from suffix maxima over every value the bisection can return.
    const std::vector<double>& suffix_max = score_suffix_maxima();
    // Largest k whose suffix reaches the threshold; its own score does.
    const auto it = std::partition_point(suffix_max.begin(), suffix_max.end(),
                                         [&](double s) { return s >= threshold; });
    if (it == suffix_max.begin()) return -1.0;
    const std::size_t k = static_cast<std::size_t>(it - suffix_max.begin()) - 1;
    return grid_value(static_cast<long>(k));
}

}  // namespace keldra
