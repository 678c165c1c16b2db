// The partition sums of every length of four start positions at once, one
// position per 64-bit lane: LinkingSolver::extend's rows, each lane with the
// factors of its own conformations, then each lane's sums laid out as the
// solver keeps them (LinkingSolver::use_kept).
#pragma once

#include <cstddef>
#include <vector>

#include "../../error/fault.hpp"
#include "lanes.hpp"

namespace keldra {

class LaneSums {
public:
    static constexpr std::size_t LANES = SUM_LANES;

    // For lengths up to n steps, with the solver's kept stride.
    void prepare(std::size_t n, std::size_t stride) {
        n_ = 0;
        rows_sums_.assign(cells(n) * LANES, 0.0);
        rows_last_.assign(cells(n) * LANES, 0.0);
        chain_.assign(n * LANES, 0.0);
        for (auto& lane : by_step_) lane.assign(n * stride, 0.0);
        n_ = n;
        stride_ = stride;
    }
    std::size_t depth() const { return n_; }
    std::size_t stride() const { return stride_; }

    // The factor of step k of each lane's current conformation.
    double* chain(std::size_t k) { return chain_.data() + k * LANES; }

    // Rows of lengths from..to of every lane from the chain; the rows before
    // `from` must be those of the same chain prefix. A lane whose factors
    // before `to` did not change gets the same values again.
    void extend_rows(const LaneKernel& kernel, std::size_t from, std::size_t to) {
        require(from >= 1 && to <= n_, "lane rows out of range");
        kernel.extend_rows(rows_sums_.data(), rows_last_.data(), chain_.data(), from, to);
    }
    // The sums of length w of lanes 0..lanes-1 into their kept layout.
    void keep(std::size_t w, std::size_t lanes) {
        const double* row = rows_sums_.data() + tri(w) * LANES;
        const std::size_t offset = w;
        if (lanes == LANES) {
            // The usual case, one element of each lane a step, unrolled (a
            // loop over the lanes inside cost 125 instructions a position).
            double* c0 = by_step_[0].data() + offset;
            double* c1 = by_step_[1].data() + offset;
            double* c2 = by_step_[2].data() + offset;
            double* c3 = by_step_[3].data() + offset;
            static_assert(LANES == 4);
            for (std::size_t j = 0; j < w; ++j, row += LANES) {
                const std::size_t at = j * stride_;
                c0[at] = row[0];
                c1[at] = row[1];
                c2[at] = row[2];
                c3[at] = row[3];
            }
            return;
        }
        for (std::size_t q = 0; q < lanes; ++q) {
            double* column = by_step_[q].data() + offset;
            for (std::size_t j = 0; j < w; ++j) column[j * stride_] = row[j * LANES + q];
        }
    }
    const double* kept(std::size_t lane) const { return by_step_[lane].data(); }

private:
    static std::size_t tri(std::size_t len) { return len * (len - 1) / 2; }
    static std::size_t cells(std::size_t n) { return tri(n + 1) + 1; }
    std::size_t n_ = 0, stride_ = 0;
    std::vector<double> rows_sums_, rows_last_;  // [(tri(len) + k) * LANES + lane]
    std::vector<double> chain_;                  // [k * LANES + lane]
    std::vector<double> by_step_[LANES];
};

}  // namespace keldra
