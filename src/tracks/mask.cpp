/*
 * Copies a prediction row by row, in order, without the rows whose window holds an N; a row with
 * no bases holds none and is kept.
 */
#include "mask.hpp"

#include <algorithm>

namespace keldra::tracks {

bool window_has_n(const Prediction& rows, std::size_t row) {
    const auto bases = rows.sequence_at(row);
    return std::find(bases.begin(), bases.end(), Nucleotide::N) != bases.end();
}

Prediction without_n(const Prediction& rows) {
    Prediction kept;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (!window_has_n(rows, i))
            kept.append(rows.start[i], rows.kdscore[i], rows.sequence_at(i), rows.conformation_at(i));
    return kept;
}

}  // namespace keldra::tracks
