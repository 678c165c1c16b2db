// One base of a sequence, stored as one byte.
#pragma once

#include <cstdint>

namespace keldra {

enum class Nucleotide : std::uint8_t { A = 0, C = 1, G = 2, T = 3, N = 4 };

inline constexpr char nucleotide_letter(Nucleotide n) {
    return "ACGTN"[static_cast<std::uint8_t>(n)];
}

}  // namespace keldra
