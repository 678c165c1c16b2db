// The fixed energy model: step indices, context rows, the step energies
// DBZED, their Boltzmann factors EXPDBZED and the constants of the score.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "nucleotide.hpp"

namespace keldra {

// Conformation of one dinucleotide step: anti-syn or syn-anti.
enum class DiNucleotide : std::uint8_t { AS = 0, SA = 1 };

inline constexpr const char* dinucleotide_text(DiNucleotide d) {
    return d == DiNucleotide::AS ? "AS" : "SA";
}

inline constexpr std::size_t STEP_KINDS = 17;  // 16 pairs of ACGT, and any step with N
inline constexpr std::size_t CONTEXT_ROWS = 4;
inline constexpr std::size_t N_STEP = 16;

using EnergyTable = std::array<std::array<double, STEP_KINDS>, CONTEXT_ROWS>;

// Step index of (first, second): blocks of four in the order A, T, G, C.
inline constexpr std::uint8_t STEP_INDEX_ROWS[4][5] = {
    {0, 3, 2, 1, 16},     // A
    {12, 15, 14, 13, 16}, // C
    {8, 11, 10, 9, 16},   // G
    {4, 7, 6, 5, 16},     // T
};

inline constexpr std::size_t step_index(Nucleotide first, Nucleotide second) {
    if (first == Nucleotide::N) return N_STEP;
    return STEP_INDEX_ROWS[static_cast<std::uint8_t>(first)][static_cast<std::uint8_t>(second)];
}

// The energy of a step depends on its conformation and the one before it.
inline constexpr std::size_t ROW_AS_AFTER_AS = 0;  // also a first step in AS
inline constexpr std::size_t ROW_SA_AFTER_SA = 1;  // also a first step in SA
inline constexpr std::size_t ROW_AS_AFTER_SA = 2;
inline constexpr std::size_t ROW_SA_AFTER_AS = 3;

inline constexpr std::size_t context_row_first(DiNucleotide self) {
    return self == DiNucleotide::AS ? ROW_AS_AFTER_AS : ROW_SA_AFTER_SA;
}
inline constexpr std::size_t context_row(DiNucleotide previous, DiNucleotide self) {
    const std::size_t prev = static_cast<std::uint8_t>(previous);
    return self == DiNucleotide::AS ? 2 * prev : 2 * (1 - prev) + 1;
}
// The row of step k of a conformation (conformation[k], after conformation[k - 1]).
inline constexpr std::size_t step_row(const DiNucleotide* conformation, std::size_t k) {
    return k == 0 ? context_row_first(conformation[0]) : context_row(conformation[k - 1], conformation[k]);
}

extern const EnergyTable DBZED;

// Built once per process on first use (thread-safe), then only read.
const EnergyTable& expdbzed();

namespace constants {
inline constexpr double TWIST_START = 0.8;
inline constexpr double TWIST_PER_STEP = 0.357;
inline constexpr double HALF_TWIST_PER_STEP = 0.1785;
inline constexpr double SQUARE_COEFFICIENT = -0.2521201;
inline constexpr double B_FORM_CONSTANT = 16.94800353;
inline constexpr double EXPONENT_FLOOR = -600.0;
inline constexpr double LOWER_PROBE = 10.0;
inline constexpr double UPPER_PROBE = 50.0;
inline constexpr double BISECTION_STEP = 40.0;
inline constexpr double HALF = 0.5;
inline constexpr double BISECTION_TOLERANCE = 0.001;
inline constexpr double SCORE_MEAN = 29.6537135;
inline constexpr double SCORE_DEVIATION = 2.71997;
inline constexpr double INV_SQRT2 = 0.7071067811865476;
inline constexpr double INV_SQRT_PI = 0.564189583546;  // as stored, twelve decimals
inline constexpr double BOLTZMANN_KT = 0.59004;
inline constexpr float ENERGY_CEILING_PER_STEP = 10.0f;
}  // namespace constants

}  // namespace keldra
