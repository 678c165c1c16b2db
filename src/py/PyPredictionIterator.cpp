/*
 * Steps one native stream on behalf of Python. Both `next()` and `consume()` go through `step`,
 * which waits for a record with the interpreter lock released, and then build the Prediction
 * object once the lock is held again. They differ in the chunk they ask for and in how they report
 * the end of the stream. `make_prediction_iterator` sets up the C++ members inside memory that
 * Python allocated, and `iterator_dealloc` undoes that by hand.
 */
#include "PyPredictionIterator.hpp"

#include <new>
#include <type_traits>
#include <utility>

#include "PyPrediction.hpp"
#include "arguments.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "keldra/input.hpp"
#include "types.hpp"

namespace keldra::py {
namespace {

std::atomic<PyObject*> registry{nullptr};

PyPredictionIterator* as_iterator(PyObject* self) {
    return reinterpret_cast<PyPredictionIterator*>(self);
}

// One step of the stream with the interpreter lock released; the stream lock
// is taken inside next_output, after the interpreter lock was given up.
Stream::Step step(PyObject* self, std::uint64_t chunk) {
    // `detached` lives until the result has been built, so no Python object may be touched while
    // next_output runs.
    PyPredictionIterator* iterator = as_iterator(self);
    Detached detached;
    return iterator->state->next_output(iterator->parameters, chunk);
}

PyObject* iterator_next(PyObject* self) {
    return guard([&]() -> PyObject* {
        Stream::Step result = step(self, as_iterator(self)->chunk);
        if (!result) raise_error(result.error());
        std::optional<Prediction>& record = result.value();
        if (!record) return nullptr;  // exhausted: end of iteration, no exception
        return make_prediction(from_prediction(std::move(*record))).relinquish_ownership();
    });
}

// Exhaustion must raise here: the interpreter accepts a bare nullptr as the end of iteration from
// tp_iternext only, and would report it from an ordinary method as a SystemError.
PyObject* iterator_consume(PyObject* self, PyObject*) {
    return guard([&] {
        Stream::Step result = step(self, ALL_REMAINING);
        if (!result) raise_error(result.error());
        std::optional<Prediction>& record = result.value();
        if (!record) raise_error(Error::exhausted());
        return make_prediction(from_prediction(std::move(*record))).relinquish_ownership();
    });
}

// Untracking comes first, so the garbage collector cannot visit a half-destroyed object. Python
// frees memory without running C++ destructors, hence the explicit call for `state`.
void iterator_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyPredictionIterator* iterator = as_iterator(self);
    static_assert(std::is_nothrow_destructible_v<Stream>, "dealloc cannot report an exception");
    iterator->state.~unique_ptr<Stream>();
    Py_CLEAR(iterator->engine);
    free_instance(self);
}

PyMethodDef METHODS[] = {
    {"consume", iterator_consume, METH_NOARGS,
     "consume($self)\n--\n\n"
     "Return all remaining predictions, or raise StopIteration if exhausted."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("An iterator of prediction chunks, safe for concurrent consumers.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(iterator_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
    {Py_tp_iternext, reinterpret_cast<void*>(iterator_next)},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

PyType_Spec SPEC = {"keldra.PredictionIterator", sizeof(PyPredictionIterator), 0,
                    class_flags(false), SLOTS};

}  // namespace

PyTypeObject* prediction_iterator_type() { return shared_type(registry, SPEC); }

Ref make_prediction_iterator(PyObject* engine_object, const Engine& engine, std::uint64_t chunk,
                             std::unique_ptr<Stream> stream) {
    PyTypeObject* type = prediction_iterator_type();
    Ref object = require(type->tp_alloc(type, 0));
    PyPredictionIterator* iterator = as_iterator(object.get());
    iterator->chunk = chunk;
    iterator->parameters = engine;
    // tp_alloc returns zeroed bytes, not a constructed unique_ptr, so the member is constructed in
    // place rather than assigned to.
    new (&iterator->state) std::unique_ptr<Stream>(std::move(stream));
    // The field keeps this reference until Py_CLEAR in `iterator_dealloc` drops it.
    iterator->engine = Ref::owning(engine_object).relinquish_ownership();
    return object;
}

}  // namespace keldra::py
