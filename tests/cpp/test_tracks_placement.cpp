// Values placed on bases, against cases worked out by hand: overlapping
// windows of a line, a ring with a window longer than itself and one across
// its origin, a part of the bases, and windows of no length.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tracks/placement.hpp"

namespace {

using keldra::tracks::ValueAt;
using keldra::tracks::Window;

using Placed = std::vector<std::pair<std::int64_t, double>>;

Placed place(ValueAt at, const std::vector<Window>& windows, std::uint64_t length, bool circular,
             std::uint64_t from, std::uint64_t to) {
    std::vector<std::int64_t> bases;
    std::vector<double> values;
    keldra::tracks::place_values(at, windows, length, circular, from, to, bases, values);
    EXPECT_EQ(bases.size(), values.size());
    Placed out;
    for (std::size_t i = 0; i < bases.size(); ++i) out.emplace_back(bases[i], values[i]);
    return out;
}

TEST(Placement, LineCoverAndCentres) {
    // [0, 4) 1.0, [2, 8) 3.0, [3, 5) 2.0, and [9, 9) of no length.
    const std::vector<Window> windows{{0, 4, 1.0}, {2, 8, 3.0}, {3, 5, 2.0}, {9, 9, 7.0}};
    EXPECT_EQ(place(ValueAt::Cover, windows, 10, false, 0, 10),
              (Placed{{0, 1.0}, {1, 1.0}, {2, 3.0}, {3, 3.0}, {4, 3.0}, {5, 3.0}, {6, 3.0},
                      {7, 3.0}}));
    // Centres 2, 5 and 4: in order of base, not of window.
    EXPECT_EQ(place(ValueAt::Center, windows, 10, false, 0, 10),
              (Placed{{2, 1.0}, {4, 2.0}, {5, 3.0}}));
    EXPECT_EQ(place(ValueAt::Cover, windows, 10, false, 1, 3), (Placed{{1, 1.0}, {2, 3.0}}));
    // Two centres on one base: the higher.
    EXPECT_EQ(place(ValueAt::Center, {{0, 4, 1.0}, {1, 3, 5.0}, {0, 4, 0.5}}, 10, false, 0, 10),
              (Placed{{2, 5.0}}));
}

TEST(Placement, RingRunsOnPastItsEnd) {
    // A ring of 5: [3, 9) is longer than it, [4, 6) covers bases 4 and 0.
    const std::vector<Window> windows{{3, 9, 2.0}, {4, 6, 5.0}};
    EXPECT_EQ(place(ValueAt::Cover, windows, 5, true, 0, 5),
              (Placed{{0, 5.0}, {1, 2.0}, {2, 2.0}, {3, 2.0}, {4, 5.0}}));
    // Centres 6 and 5: bases 1 and 0.
    EXPECT_EQ(place(ValueAt::Center, windows, 5, true, 0, 5), (Placed{{0, 5.0}, {1, 2.0}}));
    EXPECT_EQ(place(ValueAt::Cover, windows, 5, true, 1, 4),
              (Placed{{1, 2.0}, {2, 2.0}, {3, 2.0}}));
}

}  // namespace
