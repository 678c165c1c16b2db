#include "dbzed.hpp"

#include <cmath>

namespace keldra {

// Columns by step index: AA AT AG AC TA TT TG TC GA GT GG GC CA CT CG CC, N.
const EnergyTable DBZED = {{
    {4.4, 6.2, 3.4, 5.2, 2.5, 4.4, 1.4, 3.3, 3.3, 5.2, 2.4, 4.2, 1.4, 3.4, 0.66, 2.4, 4.26},  // AS after AS
    {4.4, 2.5, 3.3, 1.4, 6.2, 4.4, 5.2, 3.4, 3.4, 1.4, 2.4, 0.66, 5.2, 3.3, 4.2, 2.4, 4.26},  // SA after SA
    {6.2, 6.2, 5.2, 5.2, 6.2, 6.2, 5.2, 5.2, 5.2, 5.2, 4.0, 4.0, 5.2, 5.2, 4.0, 4.0, 4.26},   // AS after SA
    {6.2, 6.2, 5.2, 5.2, 6.2, 6.2, 5.2, 5.2, 5.2, 5.2, 4.0, 4.0, 5.2, 5.2, 4.0, 4.0, 4.26},   // SA after AS
}};

const EnergyTable& expdbzed() {
    // A function-local static is initialised exactly once; concurrent first
    // callers wait for that one construction.
    static const EnergyTable table = [] {
        EnergyTable t{};
        for (std::size_t r = 0; r < CONTEXT_ROWS; ++r)
            for (std::size_t i = 0; i < STEP_KINDS; ++i) {
                const double exponent = -DBZED[r][i] / constants::BOLTZMANN_KT;
                t[r][i] = std::exp(exponent);
            }
        return t;
    }();
    return table;
}

}  // namespace keldra
