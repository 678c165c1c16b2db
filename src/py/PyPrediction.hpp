// Python class Prediction: five read-only tuple columns (start, end, kdscore,
// sequence, conformation), len(), repr "Prediction(windows=N)", column
// equality, unhashable, pickled through its constructor.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "keldra/model/prediction.hpp"

namespace keldra::py {

struct PyPrediction {
    PyObject_HEAD
    PyObject* start;
    PyObject* end;
    PyObject* kdscore;
    PyObject* sequence;
    PyObject* conformation;
};

// The five tuples of one prediction, before they are moved into an object.
struct PredictionColumns {
    Ref start;
    Ref end;
    Ref kdscore;
    Ref sequence;
    Ref conformation;

    // From native lists; ValueError unless all have the length of `start`.
    static PredictionColumns from_lists(const std::vector<std::uint64_t>& start,
                                        const std::vector<std::uint64_t>& end,
                                        const std::vector<double>& kdscore,
                                        const std::vector<std::string>& sequence,
                                        const std::vector<std::string>& conformation);
};

// Turns a core record into columns (consuming it); the thread must be attached.
PredictionColumns from_prediction(Prediction&& record);

// A new Prediction object owning the columns.
Ref make_prediction(PredictionColumns&& columns);

PyTypeObject* prediction_type();

}  // namespace keldra::py
