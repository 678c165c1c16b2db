// The fast window scan: the frontier search, certified cut-offs and the exact
// fast linking difference. Its rows are those of the plain scan bit for bit
// wherever the plain arithmetic is defined: every length whose partition
// sums are all at least DBL_MIN and whose balance does not overflow (every
// window below 68 steps, and longer ones until a sum underflows). Past that
// (from about 95 steps in poly-A runs) it evaluates the same mathematics
// soundly instead (rescaled sums, a balance shifted by its largest exponent),
// where the plain arithmetic would give -inf logarithms or an undefined ratio.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "../model/dbzed.hpp"
#include "../model/prediction.hpp"
#include "../model/request.hpp"
#include "frontier_search.hpp"
#include "lane_batch.hpp"
#include "lane_sums.hpp"
#include "linking_solver.hpp"
#include "options.hpp"

namespace keldra {

class FastScan {
public:
    explicit FastScan(FastOptions options = {}) : search(options), linking(options), options_(options) {}

    Prediction predict(const ScanLimits& limits, const ScanRequest& request, const EnergyTable& table);

private:
    FrontierSearch search;
    LinkingSolver linking;

    // What a position gave: its steps (to recognise a repeat) and its best length.
    struct PositionResult {
        std::vector<std::uint8_t> steps;  // kept by the scan one by one (the lane path plans on its own)
        std::vector<DiNucleotide> conformation;  // of the best length
        std::size_t best_len = 0;
        double best_dl = 0.0;
        bool valid = false;
    };
    void evaluate(std::size_t mindn, double cut, const EnergyTable& table, PositionResult& out);
    // The rest of evaluate, from a search already run on steps_.
    template <class Search>
    void evaluate_from(const Search& search, std::size_t mindn, double cut, const EnergyTable& table,
                       PositionResult& out);
    // Whether a position's lengths are kept and their roots found in the
    // order of their estimates (best_of_kept), rather than one by one.
    bool keeps_lengths() const { return options_.shortcuts && linking.can_keep(); }
    // The roots of the kept lengths mindn..n: the best of them. `before`
    // is what the slot of this position holds (the position two before).
    void best_of_kept(std::size_t mindn, double cut, const PositionResult& before, double& best_dl,
                      std::size_t& best_len);
    // Records a position's best length and its conformation.
    template <class Search>
    void finish(const Search& search, double best_dl, std::size_t best_len, PositionResult& out);
    // The partition sums of every length of up to four searched lanes of the
    // batch at once, kept in sums_ for LinkingSolver::use_kept.
    void sum_in_lanes(const LaneKernel& kernel, const std::uint8_t* lanes, std::size_t count, std::size_t mindn,
                      const EnergyTable& table);
    // steps_ of the window starting at `window`.
    void load_steps(const Nucleotide* window);
    void scan_one_by_one(const ScanLimits& limits, const ScanRequest& request, const EnergyTable& table,
                         std::size_t mindn, double cut, Prediction& out);
    void scan_in_lanes(const LaneKernel& kernel, const ScanLimits& limits, const ScanRequest& request,
                       const EnergyTable& table, std::size_t mindn, double cut, Prediction& out);
    void prepare_precheck(std::size_t mindn, double cut, const EnergyTable& table);
    bool every_length_above_cut(std::size_t mindn, const EnergyTable& table);
    void slide_add_segments_ending_at(std::size_t e, double* sums) const;
    bool slid_bound_below_cut(std::uint64_t i);

    FastOptions options_;
    std::size_t n_ = 0;
    bool prepared_ = false;
    std::vector<std::uint8_t> steps_;
    std::vector<DiNucleotide> conformation_;
    std::vector<double> factors_;
    std::vector<std::uint32_t> path_;  // search node of each step of conformation_
    struct Candidate {
        double estimate = 0.0;
        std::size_t length = 0;
        bool operator<(const Candidate& o) const {
            return estimate < o.estimate || (estimate == o.estimate && length < o.length);
        }
    };
    std::vector<Candidate> candidates_;  // lengths of a position in the order their roots are found
    std::vector<std::size_t> looked_;    // lengths whose first looks are taken together
    std::vector<double> look_estimates_;
    std::vector<std::uint8_t> look_above_;
    // The best linking difference of the last position that had one: where
    // the lengths of a position are first looked at (or the cut, when lower)
    // if the position two before had none.
    double look_ = FIRST_LOOK;
    // Search-free test that no length of a position can reach the cut.
    bool precheck_ = false;
    // Per j: exp(c (t_j^2 - 2 x t_j) - K) at the cut x, the weight of a
    // segment of j + 1 steps relative to B, per unit of its partition sum.
    std::vector<double> psi_;
    // Per length w: target less the certainty margin; a ratio below it at the
    // cut puts the linking difference certainly above the cut.
    std::vector<double> tau_;
    std::vector<std::size_t> first_long_;  // per length: first j with twist[j] > tau
    std::vector<double> by_row_[CONTEXT_ROWS];
    std::vector<double> column_as_, column_sa_, excess_, twist_pre_;
    // A coarser bound, one for every length at once, slid from position i to
    // i + 2 (whose steps are those of i shifted by one) in O(maxdn).
    struct StepFactors {
        double f[CONTEXT_ROWS];
        double first_as, first_sa;  // with either conformation before
    };
    std::array<StepFactors, STEP_KINDS> step_factors_{};
    std::vector<double> slide_weight_;   // per j: psi_j (twist_j - tau_min), 0 where not positive
    std::vector<double> slide_weight_suffix_;  // per j: the sum of slide_weight_ from j on
    double underflow_slack_ = 0.0;       // bounds what products below the normal range lose
    double slide_tau_ = 0.0;             // the smallest tau over the lengths
    std::vector<double> slide_sums_[2];  // per parity of the position, per first step
    std::uint64_t slide_next_[2] = {0, 0};
    bool slide_valid_[2] = {false, false};
    // The lane path plans a group of positions ahead (which are skipped,
    // which repeat a recent one, which are searched in lanes), then scores
    // them in order. `planned_steps_` mirror the steps recent_ will hold.
    LaneBatch batch_;
    enum class Plan : std::uint8_t { Search, SameAsSlot, SameAsPrevious };
    struct Planned {
        std::uint64_t i;
        Plan plan;
        std::uint8_t lane;
    };
    std::vector<Planned> planned_;
    std::vector<std::uint8_t> planned_steps_[2];
    bool planned_valid_[2] = {false, false};
    // Partition sums of up to four searched lanes at once, and each lane's
    // walk through its conformations.
    LaneSums sums_;
    std::uint8_t sum_group_[LaneSums::LANES] = {};
    std::vector<std::uint32_t> lane_path_[LaneSums::LANES];
    std::vector<DiNucleotide> lane_conformation_[LaneSums::LANES];
    PositionResult recent_[2];  // the two previous positions: windows repeat in runs and tandem repeats
};

}  // namespace keldra
