// The result of one scan or one stream chunk: five parallel columns, one
// entry per reported window, in increasing start.
#pragma once

#include <cstdint>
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
    bool operator==(const Prediction&) const = default;
};

}  // namespace keldra
