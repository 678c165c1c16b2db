// The result of one scan or one stream chunk: five parallel columns, one
// entry per reported window, in increasing start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../../error/fault.hpp"
#include "dbzed.hpp"
#include "nucleotide.hpp"

namespace keldra {

struct Prediction {
    std::vector<std::uint64_t> start;
    std::vector<std::uint64_t> end;  // exclusive, in nucleotides
    std::vector<double> kdscore;

    std::size_t size() const { return start.size(); }
    // Row i's window (end - start nucleotides) and its conformation (one
    // per step). Readers go through these: the text columns are stored flat.
    std::span<const Nucleotide> sequence_at(std::size_t i) const {
        return {bases_.data() + 2 * steps_before_[i], static_cast<std::size_t>(end[i] - start[i])};
    }
    std::span<const DiNucleotide> conformation_at(std::size_t i) const {
        return {steps_.data() + steps_before_[i], static_cast<std::size_t>(end[i] - start[i]) / 2};
    }

    // One row: its window's nucleotides and one conformation per step.
    void append(std::uint64_t row_start, double score, std::span<const Nucleotide> sequence,
                std::span<const DiNucleotide> conformation) {
        require(sequence.size() == 2 * conformation.size(), "a row's window and conformation differ in length");
        steps_before_.push_back(steps_.size());
        start.push_back(row_start);
        end.push_back(row_start + sequence.size());
        kdscore.push_back(score);
        bases_.insert(bases_.end(), sequence.begin(), sequence.end());
        steps_.insert(steps_.end(), conformation.begin(), conformation.end());
    }
    // The row of a start position whose best length has `conformation`, read
    // from the window at `window`, unless its score is below the threshold.
    void append_if_reaches(double threshold, std::uint64_t row_start, double score, const Nucleotide* window,
                           std::span<const DiNucleotide> conformation) {
        if (threshold > score) return;
        append(row_start, score, std::span(window, 2 * conformation.size()), conformation);
    }
    // The rows of `other` after these.
    void append(const Prediction& other) {
        for (std::size_t i = 0; i < other.size(); ++i)
            append(other.start[i], other.kdscore[i], other.sequence_at(i), other.conformation_at(i));
    }

    bool operator==(const Prediction&) const = default;

private:
    std::vector<std::uint64_t> steps_before_;  // per row: steps of the rows before it
    std::vector<Nucleotide> bases_;            // every row's window, in row order
    std::vector<DiNucleotide> steps_;          // every row's conformation, in row order
};

}  // namespace keldra
