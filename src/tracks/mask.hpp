// Leaving out the rows whose window reads N (assembly gaps, and ambiguity
// codes scored as N). A row whose window holds no N keeps its score: the
// windows of its start position that were passed over hold N or score
// lower, so it is also the best window without N.
#pragma once

#include "../keldra/model/prediction.hpp"

namespace keldra::tracks {

bool window_has_n(const Prediction& rows, std::size_t row);

// `rows` less every row whose window holds N.
Prediction without_n(const Prediction& rows);

}  // namespace keldra::tracks
