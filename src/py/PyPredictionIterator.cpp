#include "PyPredictionIterator.hpp"

#include <new>
#include <type_traits>
#include <utility>

#include "PyEngine.hpp"
#include "PyPrediction.hpp"
#include "arguments.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "keldra/input.hpp"
#include "types.hpp"

namespace keldra::py {
namespace {

std::atomic<PyObject*> registry{nullptr};

constexpr std::uint64_t DEFAULT_CHUNK = 1024;

PyPredictionIterator* as_iterator(PyObject* self) {
    return reinterpret_cast<PyPredictionIterator*>(self);
}

const Engine& engine_of(PyObject* engine) { return reinterpret_cast<PyEngine*>(engine)->engine; }

// One step of the stream with the interpreter lock released; the stream lock
// is taken inside next_output, after the interpreter lock was given up.
Stream::Step step(PyObject* self, std::uint64_t chunk) {
    PyPredictionIterator* iterator = as_iterator(self);
    const Engine& engine = engine_of(iterator->engine);
    Detached detached;
    return iterator->state->next_output(engine, chunk);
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

PyObject* iterator_consume(PyObject* self, PyObject*) {
    return guard([&] {
        Stream::Step result = step(self, ALL_REMAINING);
        if (!result) raise_error(result.error());
        std::optional<Prediction>& record = result.value();
        if (!record) raise_error(Error::exhausted());
        return make_prediction(from_prediction(std::move(*record))).relinquish_ownership();
    });
}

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

const char* const STREAM_PARAMS[] = {"sequence", "chunk"};
const Signature STREAM_SIGNATURE{"Engine.stream", STREAM_PARAMS, 2, 1};

}  // namespace

PyTypeObject* prediction_iterator_type() { return shared_type(registry, SPEC); }

PyObject* engine_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(STREAM_SIGNATURE, args, nargs, kwnames);
        Ref engine = Ref::owning(self);
        const auto bytes = to_bytes(bound[0], "sequence");
        const std::uint64_t chunk = bound[1] ? to_size(bound[1], "chunk") : DEFAULT_CHUNK;
        if (chunk == 0) raise_error(Error::zero_stream_size());
        Result<std::unique_ptr<Stream>> stream = [&] {
            Detached detached;
            MemorySource source(bytes);
            return Stream::create(engine_of(self), source);
        }();
        if (!stream) raise_error(stream.error());

        PyTypeObject* type = prediction_iterator_type();
        Ref object = require(type->tp_alloc(type, 0));
        PyPredictionIterator* iterator = as_iterator(object.get());
        iterator->chunk = chunk;
        new (&iterator->state) std::unique_ptr<Stream>(std::move(stream).value());
        iterator->engine = engine.relinquish_ownership();
        return object.relinquish_ownership();
    });
}

}  // namespace keldra::py
