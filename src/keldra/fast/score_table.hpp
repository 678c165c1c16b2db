// The score of every value the bisection can return, tabulated once per
// process, and the threshold cut taken from it.
#pragma once

#include <vector>

namespace keldra {

// score(dl), bit for bit, from the table for grid values; other values are
// computed.
double grid_score(double dl);

// Per grid index k: the largest score of the grid values from k on (the
// score is not monotone in the far tails).
const std::vector<double>& score_suffix_maxima();

}  // namespace keldra
