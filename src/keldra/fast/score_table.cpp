#include "score_table.hpp"

#include <algorithm>
#include <cmath>

#include "../model/bisection.hpp"
#include "../model/score.hpp"

namespace keldra {

namespace c = constants;

namespace {

// Scores of every grid value and their suffix maxima.
struct ScoreGrid {
    std::vector<double> score;
    std::vector<double> suffix_max;
};

const ScoreGrid& score_grid() {
    static const ScoreGrid grid = [] {
        ScoreGrid g;
        g.score.resize(GRID_POINTS);
        g.suffix_max.resize(GRID_POINTS);
        double running = 0.0;
        for (std::size_t k = GRID_POINTS; k-- > 0;) {
            g.score[k] = score(grid_value(static_cast<long>(k)));
            running = std::max(running, g.score[k]);
            g.suffix_max[k] = running;
        }
        return g;
    }();
    return grid;
}

}  // namespace

double grid_score(double dl) {
    // dl - 10 is exact for grid values and the quotient an exact integer.
    const double k = (dl - c::LOWER_PROBE) / GRID_STEP;
    if (k >= 0.0 && k < static_cast<double>(GRID_POINTS) && k == std::floor(k) &&
        c::LOWER_PROBE + k * GRID_STEP == dl)
        return score_grid().score[static_cast<std::size_t>(k)];
    return score(dl);
}

const std::vector<double>& score_suffix_maxima() { return score_grid().suffix_max; }

}  // namespace keldra
