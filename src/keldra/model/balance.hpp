// The balance of a window at one linking difference, operation for operation
// as the model defines it; shared by the reference and the fast path so that
// both evaluate the same arithmetic.
#pragma once

#include <span>

#include "dbzed.hpp"

namespace keldra {

struct BalanceSums {
    double twist_weighted;  // T: the weights times their twist changes
    double total_weight;    // B + Z: the B form and every Z segment length
    double ratio() const { return twist_weighted / total_weight; }
};

// For w = log_sums.size() segment lengths at dl; `twist` holds at least w
// entries and `exponents` is scratch of at least w entries.
BalanceSums balance_sums(std::span<const double> twist, std::span<const double> log_sums,
                         std::span<double> exponents, double dl);

}  // namespace keldra
