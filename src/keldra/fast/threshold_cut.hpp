// The threshold as a bound on the linking difference: a value above the cut
// cannot score high enough, so the scan need not find it exactly.
#pragma once

namespace keldra {

// The largest linking difference that the bisection can return whose score
// reaches `threshold`, or a negative value when none does. Every result the
// bisection can give lies on the grid 10 + k * 40 / 2^16, k = 0..2^16.
double linking_cut(double threshold);

}  // namespace keldra
