// How far a window can reach: which start positions a sequence has, and how
// many bases after a start position scoring can read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace keldra {

// Window lengths of at least this many steps have linking difference 50.0
// (proof in fast/linking_solver.cpp), so no longer length can change a result.
inline constexpr std::size_t CONTRIBUTING_LENGTHS = 299;

// Start positions of a sequence of n codes with windows of up to maxnt
// nucleotides: a linear one needs room for a full window after each, every
// position of a circular one starts a window.
constexpr std::uint64_t start_positions(std::uint64_t n, std::uint64_t maxnt, bool wrap) {
    if (wrap) return n;
    const std::uint64_t k = maxnt - 1;
    return n > k ? n - k : 0;
}

// The longest window length, in dinucleotides, that scoring reads for these
// lengths: windows of more than CONTRIBUTING_LENGTHS steps never give a
// reported row (their linking difference is the no-transition value and the
// tie rule keeps the shorter length), so the context a range of start
// positions needs never grows beyond it, whatever maxdn is.
constexpr std::uint64_t context_steps(std::uint64_t mindn, std::uint64_t maxdn) {
    // With mindn beyond the contributing lengths no length qualifies at all:
    // the shortest such length stands for all of them.
    if (mindn > CONTRIBUTING_LENGTHS) return CONTRIBUTING_LENGTHS + 1;
    return std::min<std::uint64_t>(maxdn, CONTRIBUTING_LENGTHS);
}

// Bases after the last start position of a range that its windows read.
constexpr std::uint64_t context_bases(std::uint64_t mindn, std::uint64_t maxdn) {
    return 2 * context_steps(mindn, maxdn) - 1;
}

}  // namespace keldra
