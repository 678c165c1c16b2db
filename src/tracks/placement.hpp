// Where a track of values puts each window's score: at its start (a value
// per reported start position, the rows as they come), at its centre base,
// or on every base it covers. Centre and cover give a base the highest score
// of the windows placed on it, so two windows never give one base two rows.
#pragma once

#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

namespace keldra::tracks {

enum class ValueAt : std::uint8_t { Start, Center, Cover };

// The names in the enum's order: the only list of them (VALUE_AT in the
// scanner reads it through its native module).
inline constexpr const char* VALUE_AT_NAMES[] = {"start", "center", "cover"};
static_assert(std::size(VALUE_AT_NAMES) == static_cast<std::size_t>(ValueAt::Cover) + 1);

// A reported window in record coordinates; `end` may pass the length of a
// circular record.
struct Window {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    double score = 0.0;
};

// A window's centre base. Windows hold whole dinucleotides, so an even
// number of bases: the centre is the first base of the second half,
// start + length / 2, where (start + end) / 2 rounds down to.
constexpr std::uint64_t centre_base(const Window& window) {
    return window.start + (window.end - window.start) / 2;
}

// Per base of [from, to) of a record of `length` bases, the highest score of
// the windows centred on it (Center) or covering it (Cover); on a circular
// record windows run on past the end from base 0. Bases no window reaches
// get none. Appended to `bases` and `values` in increasing base. Windows of
// no length place nothing. Start is no placement: the caller writes rows.
void place_values(ValueAt at, std::span<const Window> windows, std::uint64_t length,
                  bool circular, std::uint64_t from, std::uint64_t to,
                  std::vector<std::int64_t>& bases, std::vector<double>& values);

}  // namespace keldra::tracks
