// Python class Engine(mindn, maxdn, threshold=0.0, wrap=False): validated,
// immutable parameters with predict(sequence), stream(sequence, chunk=1024),
// repr, equality (unhashable) and pickling through its constructor.
#pragma once

#include "ref.hpp"

#include "keldra/engine.hpp"

namespace keldra::py {

struct PyEngine {
    PyObject_HEAD
    Engine engine;  // written once at creation, read without locking
};

PyTypeObject* engine_type();

}  // namespace keldra::py
