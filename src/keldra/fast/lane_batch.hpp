// A group of start positions searched together by the lane search, and a
// view of one lane's result that reads like FrontierSearch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../../error/fault.hpp"
#include "../model/dbzed.hpp"
#include "frontier_search.hpp"
#include "lanes.hpp"

namespace keldra {

class LaneBatch {
public:
    // Sizes the batch for windows of n steps in groups of `width` lanes.
    void prepare(std::size_t n, std::size_t width) {
        n_ = 0;
        width_ = 0;
        as_after_as_.assign(n * width, 0.0f);
        as_after_sa_.assign(n * width, 0.0f);
        sa_after_as_.assign(n * width, 0.0);
        sa_after_sa_.assign(n * width, 0.0);
        lane_steps_.assign(n * width, 0);
        source_.assign(n * LANE_SLOTS * width, 0);
        winner_.assign(n * width, 0);
        energy_.assign(n * width, 0.0f);
        n_ = n;
        width_ = width;
    }
    std::size_t width() const { return width_; }
    std::size_t depth() const { return n_; }

    // The steps of lane `lane` (lanes without a position keep their last steps).
    void set_lane(std::size_t lane, const std::uint8_t* steps) {
        const SingleStepEnergies& single = single_step_energies();
        std::uint8_t* kept = lane_steps_.data() + lane * n_;
        float* as_as = as_after_as_.data() + lane;
        float* as_sa = as_after_sa_.data() + lane;
        double* sa_as = sa_after_as_.data() + lane;
        double* sa_sa = sa_after_sa_.data() + lane;
        for (std::size_t d = 0, at = 0; d < n_; ++d, at += width_) {
            const std::uint8_t i = steps[d];
            kept[d] = i;
            as_as[at] = single.energy[ROW_AS_AFTER_AS][i];
            as_sa[at] = single.energy[ROW_AS_AFTER_SA][i];
            sa_as[at] = DBZED[ROW_SA_AFTER_AS][i];
            sa_sa[at] = DBZED[ROW_SA_AFTER_SA][i];
        }
    }
    const std::uint8_t* lane_steps(std::size_t lane) const { return lane_steps_.data() + lane * n_; }

    // Searches every lane; `slack` as FrontierSearch::prune_slack gives it.
    void run(const LaneKernel& kernel, const double* slack) {
        require(kernel.width == width_ && n_ >= 1, "lane batch not prepared for this kernel");
        LaneSearchData io;
        io.depth = n_;
        io.as_after_as = as_after_as_.data();
        io.as_after_sa = as_after_sa_.data();
        io.sa_after_as = sa_after_as_.data();
        io.sa_after_sa = sa_after_sa_.data();
        io.slack = slack;
        io.source = source_.data();
        io.winner = winner_.data();
        io.energy = energy_.data();
        kernel.search(io);
        overflow_ = io.overflow;
    }
    // True when the lane kept more prefixes than it has room for: its result
    // is not the search's, and the scalar search must run instead.
    bool overflowed(std::size_t lane) const { return (overflow_ >> lane) & 1u; }

    // One lane's result, read with the interface of FrontierSearch. Node 0 is
    // the empty prefix; slot j of length d + 1 is node 1 + d * LANE_SLOTS + j.
    class View {
    public:
        struct Node {
            DiNucleotide conformation;
            std::uint32_t parent;
        };
        View() = default;
        View(const LaneBatch& batch, std::size_t lane)
            : source_(batch.source_.data() + lane), winner_(batch.winner_.data() + lane),
              energy_(batch.energy_.data() + lane), width_(batch.width_), n_(batch.n_) {}
        std::uint32_t winner(std::size_t k) const {
            return k == 0 ? 0u : id(k - 1, static_cast<std::size_t>(winner_[(k - 1) * width_]));
        }
        Node node(std::uint32_t at) const {
            const std::size_t slot = at - 1;  // d * LANE_SLOTS + j
            const auto s = static_cast<std::size_t>(source_[slot * width_]);
            const std::size_t d = slot / LANE_SLOTS;
            return Node{static_cast<DiNucleotide>(s & 1u), d == 0 ? 0u : id(d - 1, s >> 1)};
        }
        float energy(std::size_t k) const { return k == 0 ? 0.0f : energy_[(k - 1) * width_]; }
        void conformation(std::size_t k, std::span<DiNucleotide> out) const {
            require(k <= n_ && out.size() >= k, "conformation out of range");
            std::uint32_t at = winner(k);
            for (std::size_t j = k; j-- > 0;) {
                const Node nd = node(at);
                out[j] = nd.conformation;
                at = nd.parent;
            }
        }

    private:
        static std::uint32_t id(std::size_t d, std::size_t slot) {
            return static_cast<std::uint32_t>(1 + d * LANE_SLOTS + slot);
        }
        // One lane's column of each list: element [i * width_].
        const std::int32_t* source_ = nullptr;
        const std::int32_t* winner_ = nullptr;
        const float* energy_ = nullptr;
        std::size_t width_ = 0, n_ = 0;
    };
    View view(std::size_t lane) const { return View(*this, lane); }

private:
    std::size_t n_ = 0, width_ = 0;
    std::vector<float> as_after_as_, as_after_sa_;    // [d * width + lane]
    std::vector<double> sa_after_as_, sa_after_sa_;
    std::vector<std::uint8_t> lane_steps_;   // [lane * n + d]
    std::vector<std::int32_t> source_, winner_;
    std::vector<float> energy_;
    std::uint32_t overflow_ = 0;
};

}  // namespace keldra
