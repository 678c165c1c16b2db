// Exact dynamic-program replacement for the exhaustive conformation walk:
// for every prefix length it finds the same best conformation, with the same
// 32-bit energy, as the depth-first walk of ReferenceScan::find_optimal_conformation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../model/dbzed.hpp"
#include "options.hpp"

namespace keldra {

// The step energies rounded to 32 bits, as both frontier searches add them
// to an AS prefix.
struct SingleStepEnergies {
    float energy[CONTEXT_ROWS][STEP_KINDS];
};
const SingleStepEnergies& single_step_energies();

class FrontierSearch {
public:
    struct Node {
        float energy;              // the walk's computed 32-bit energy of this prefix
        DiNucleotide conformation; // of the prefix's last step
        std::uint32_t parent;      // node of the prefix one step shorter
    };

    // Searches the prefixes of the first `depth` steps (indices 0..16).
    void run(std::span<const std::uint8_t> steps, std::size_t depth);

    // Node of the best prefix of length k (k = 0: the empty prefix).
    std::uint32_t winner(std::size_t k) const { return winners_[k]; }
    const Node& node(std::uint32_t i) const { return nodes_[i]; }
    float energy(std::size_t k) const { return nodes_[winners_[k]].energy; }
    // The best conformation of length k, step 0 first, into out[0..k).
    void conformation(std::size_t k, std::span<DiNucleotide> out) const;

    explicit FrontierSearch(FastOptions options = {}) : options_(options) {}

    // The gap prune's slack[0..n] for a search of n steps, or null when the
    // search keeps dominance alone (what the lane search must then do too).
    const double* prune_slack(std::size_t n);

private:
    void prepare_slack(std::size_t depth);

    FastOptions options_;
    std::vector<Node> nodes_;  // every kept prefix, depth by depth, in walk order
    std::vector<std::uint32_t> winners_;
    std::vector<double> slack_;  // slack_[d]: how much rounding can close a gap in steps d..n-1
    std::size_t slack_depth_ = static_cast<std::size_t>(-1);
};

}  // namespace keldra
