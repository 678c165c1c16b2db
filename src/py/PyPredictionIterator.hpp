// Python class PredictionIterator, made only by Engine.stream(sequence,
// chunk=1024): hands out the predictions chunk by chunk of start positions,
// each chunk to exactly one of any number of concurrent consumers.
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <memory>

#include "keldra/stream.hpp"

namespace keldra::py {

struct PyPredictionIterator {
    PyObject_HEAD
    PyObject* engine;  // strong reference to the Engine object that made it
    Engine parameters;  // that Engine's parameters, copied: read without locking
    std::uint64_t chunk;
    std::unique_ptr<Stream> state;  // the stream lock and its StreamState
};

PyTypeObject* prediction_iterator_type();

// A new iterator over `stream`, holding a reference to `engine_object`, the
// Engine whose parameters `engine` are.
Ref make_prediction_iterator(PyObject* engine_object, const Engine& engine, std::uint64_t chunk,
                             std::unique_ptr<Stream> stream);

}  // namespace keldra::py
