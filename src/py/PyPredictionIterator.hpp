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
    std::uint64_t chunk;
    std::unique_ptr<Stream> state;  // the stream lock and its StreamState
};

PyTypeObject* prediction_iterator_type();

// Engine.stream, a method of Engine registered from PyEngine.cpp.
PyObject* engine_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);

}  // namespace keldra::py
