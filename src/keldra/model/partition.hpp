// The partition sums of a window from the factors of its best conformation,
// in the order of the model's passes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>

namespace keldra {

// For w = factors.size(): sums[k] is the sum over the placements l of the
// product of the k + 1 factors from step l on. Pass k multiplies each running
// product by the factor k steps on and adds them up, so a product that falls
// below the normal range is kept as the plain arithmetic rounds it.
// `products` is scratch of at least w entries.
inline void partition_sums(std::span<const double> factors, std::span<double> products, std::span<double> sums) {
    const std::size_t w = factors.size();
    std::fill_n(products.begin(), w, 1.0);
    for (std::size_t k = 0; k < w; ++k) {
        double sum = 0.0;
        for (std::size_t l = 0; l < w - k; ++l) {
            products[l] = factors[k + l] * products[l];
            sum = sum + products[l];
        }
        sums[k] = sum;
    }
}

}  // namespace keldra
