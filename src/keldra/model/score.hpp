// The score of a linking difference: the normal-tail series of the model.
#pragma once

namespace keldra {

double score(double dl);

}  // namespace keldra
