// Binned tracks: one value per `bin` bases of a record, the mean (or the
// maximum) of the values whose start position falls in the bin, summed in
// the order the positions come. The bigWig writer and the binned bedGraph
// rows share it, so both hold the same numbers.
#pragma once

#include <algorithm>
#include <cstdint>

namespace keldra::tracks {

enum class BinStat : std::uint8_t { Mean, Max };

// The bin being summed; it goes from one batch to the next with its record.
struct OpenBin {
    bool open = false;
    std::uint64_t index = 0;
    std::uint64_t count = 0;
    double sum = 0.0;
    double max = 0.0;
};

class Binner {
public:
    Binner(std::uint64_t bin, BinStat stat) : bin_(bin), stat_(stat) {}

    // emit(start, end, value) for each bin that closes; `length` cuts the
    // last bin of the record.
    template <class Emit>
    void add(OpenBin& state, std::uint64_t length, std::uint64_t start, double value, Emit&& emit) const {
        const std::uint64_t index = start / bin_;
        if (state.open && state.index != index) close(state, length, emit);
        if (!state.open) state = OpenBin{true, index, 0, 0.0, value};
        state.sum += value;
        state.max = std::max(state.max, value);
        ++state.count;
    }

    template <class Emit>
    void close(OpenBin& state, std::uint64_t length, Emit&& emit) const {
        if (!state.open) return;
        state.open = false;
        const std::uint64_t start = state.index * bin_;
        emit(start, std::min(start + bin_, length),
             stat_ == BinStat::Max ? state.max : state.sum / static_cast<double>(state.count));
    }

private:
    std::uint64_t bin_;
    BinStat stat_;
};

}  // namespace keldra::tracks
