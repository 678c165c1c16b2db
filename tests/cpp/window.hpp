// Test helpers: windows from letters, and running the pieces of one position.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/fault.hpp"
#include "keldra/engine.hpp"
#include "keldra/scan.hpp"

namespace keldra::testing {

// Only the four capital letters get their own code; any other character, lower case included,
// becomes N. Nothing is skipped, so positions match the text: "ACgT" gives A, C, N, T.
inline std::vector<Nucleotide> nucleotides(std::string_view letters) {
    std::vector<Nucleotide> out;
    for (char c : letters) {
        switch (c) {
            case 'A': out.push_back(Nucleotide::A); break;
            case 'C': out.push_back(Nucleotide::C); break;
            case 'G': out.push_back(Nucleotide::G); break;
            case 'T': out.push_back(Nucleotide::T); break;
            default: out.push_back(Nucleotide::N); break;
        }
    }
    return out;
}

// The step texts are joined in order with no separator; an empty span gives an empty string.
inline std::string conformation_text(std::span<const DiNucleotide> conformation) {
    std::string out;
    for (DiNucleotide d : conformation) out += dinucleotide_text(d);
    return out;
}

inline std::string letters(std::span<const Nucleotide> sequence) {
    std::string out;
    for (Nucleotide n : sequence) out += nucleotide_letter(n);
    return out;
}

// Prepares `predictor` for maxdn steps and runs the search on `window`.
inline void search(ReferenceScan& predictor, std::string_view window, std::size_t maxdn) {
    // maxdn counts steps of two bases, so 4 steps span 8 letters. The lengths are not compared
    // here; the caller picks a matching window.
    const auto codes = nucleotides(window);
    predictor.prepare(maxdn);
    predictor.load_window(codes, maxdn);
    // The starting energies depend on maxdn, so the ceiling is taken for the same step count that
    // the search then covers from 0.
    predictor.reset_states(ReferenceScan::energy_ceiling(maxdn));
    predictor.find_optimal_conformation(0, maxdn);
}

}  // namespace keldra::testing
