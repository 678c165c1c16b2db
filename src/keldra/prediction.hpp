// The result of one scan or one stream chunk: five parallel columns, one
// entry per reported window, in increasing start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dbzed.hpp"
#include "nucleotide.hpp"

namespace keldra {

struct Prediction {
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> end;  // exclusive, in nucleotides
    std::vector<double> kdscore;
    std::vector<std::vector<Nucleotide>> sequence;
    std::vector<std::vector<DiNucleotide>> conformation;

    std::size_t size() const { return start.size(); }
    // Readers go through these, so the storage of the text columns can change.
    std::span<const Nucleotide> sequence_at(std::size_t i) const { return sequence[i]; }
    std::span<const DiNucleotide> conformation_at(std::size_t i) const { return conformation[i]; }
    bool operator==(const Prediction&) const = default;
};

}  // namespace keldra
