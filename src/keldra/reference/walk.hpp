// The reference path: the exhaustive walk over every conformation and the
// plain bisection at every length, the definition the fast path is tested
// against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../model/dbzed.hpp"
#include "../model/nucleotide.hpp"
#include "../model/prediction.hpp"
#include "../model/request.hpp"

namespace keldra {

// Best conformation found for one prefix length k.
struct State {
    std::vector<double> factors;             // EXPDBZED factor of each of the k steps
    std::vector<DiNucleotide> conformation;  // step 0 first
    float energy = 0.0f;                     // as computed by the walk, in 32 bits
};

// Used by one thread at a time; keeps its list storage from call to call.
struct ReferenceScan {
    std::vector<State> states;               // maxdn + 1 during a call
    std::vector<double> factors;             // search path factors, then partition products
    std::vector<DiNucleotide> conformation;  // search path
    float energy = 0.0f;                     // search path energy
    std::vector<double> log_sums;
    std::vector<double> exponents;
    std::vector<std::size_t> step_indices;
    std::vector<double> twist;               // twist[j]: twist change of a segment of j + 1 steps
    const EnergyTable* table;                // the EXPDBZED factors

    ReferenceScan();

    Prediction predict(const ScanLimits& limits, const ScanRequest& request);

    // The pieces of one position, public so that tests can drive them.
    void prepare(std::uint64_t maxdn);
    void load_window(std::span<const Nucleotide> window, std::size_t steps);
    void reset_states(float ceiling);
    // Exhaustive depth-first walk over every AS/SA prefix (the reference).
    void find_optimal_conformation(std::size_t depth, std::size_t limit);
    // Partition sums of length w from the factors of states[w], then bisection.
    double linking_difference(std::size_t w);
    // Balance ratio T / (B + Z) of length w at dl; needs log_sums of length w.
    double balance_ratio(std::size_t w, double dl);
    void compute_log_sums(std::size_t w);

    static float energy_ceiling(std::uint64_t maxdn);
};

}  // namespace keldra
