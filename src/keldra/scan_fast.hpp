// The fast window scan: the frontier search, certified cut-offs and the exact
// fast linking difference, giving the rows of the plain scan bit for bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dbzed.hpp"
#include "linking_fast.hpp"
#include "prediction.hpp"
#include "search_frontier.hpp"

namespace keldra {

struct Engine;
struct ScanRequest;

class FastScan {
public:
    Prediction predict(const Engine& engine, const ScanRequest& request, const EnergyTable& table);

    FrontierSearch search;
    LinkingSolver linking;
    // Test hook: off, every length is bisected plainly and no position or
    // length is skipped (the frontier search stays).
    bool shortcuts = true;
    std::uint64_t reused_positions = 0;
    std::uint64_t prechecked_positions = 0;

private:
    struct Result {
        std::vector<std::uint8_t> steps;
        std::vector<DiNucleotide> conformation;  // of the best length
        std::size_t best_len = 0;
        double best_dl = 0.0;
        bool valid = false;
    };
    void evaluate(std::size_t mindn, double cut, const EnergyTable& table, Result& out);
    void prepare_precheck(std::size_t mindn, double cut);
    bool every_length_above_cut(std::size_t mindn, const EnergyTable& table);

    std::size_t n_ = 0;
    bool prepared_ = false;
    std::vector<std::uint8_t> steps_;
    std::vector<DiNucleotide> conformation_;
    std::vector<double> factors_;
    // Search-free test that no length of a position can reach the cut.
    bool precheck_ = false;
    std::vector<double> psi_;      // weight of a segment of j + 1 steps at the cut, relative to B
    std::vector<double> tau_;      // per length: target less the certainty margin
    std::vector<std::size_t> first_long_;  // per length: first j with twist[j] > tau
    std::vector<double> by_row_[CONTEXT_ROWS];
    std::vector<double> column_as_, column_sa_, excess_, twist_pre_;
    Result recent_[2];  // the two previous positions: windows repeat in runs and tandem repeats
};

}  // namespace keldra
