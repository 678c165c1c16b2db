/*
 * Exposes the engine to Python as an immutable type. Construction converts and validates the
 * arguments, then stores an Engine inside the object, and the other methods only read it. predict
 * and stream share one pattern: bind the arguments, do the heavy work with the interpreter lock
 * released, then take the lock back to raise errors or build Python objects. The tables at the end
 * tie these functions to the type, which engine_type returns.
 */
#include "PyEngine.hpp"

#include <string>

#include "PyPrediction.hpp"
#include "PyPredictionIterator.hpp"
#include "arguments.hpp"
#include "convert.hpp"
#include "error/float_text.hpp"
#include "errors.hpp"
#include "keldra/input.hpp"
#include "types.hpp"

namespace keldra::py {
namespace {

// Starts as null and is passed with SPEC to shared_type, through which engine_type gets the type
// object.
std::atomic<PyObject*> registry{nullptr};

constexpr std::uint64_t DEFAULT_CHUNK = 1024;

// The cast is unchecked, so self must already be known to be an Engine. The reference points into
// the object and is valid only while the object lives.
const Engine& engine_of(PyObject* self) { return reinterpret_cast<PyEngine*>(self)->engine; }

// The value of read(source) over the bytes of a sequence, read with the
// interpreter lock released (the caller's reference keeps the bytes alive and
// bytes never change); its error raised.
template <class Read>
auto read_or_raise(std::span<const std::uint8_t> bytes, Read&& read) {
    // The inner function ends the lifetime of detached before the result is looked at. Raising an
    // error touches interpreter state, so it must wait until the lock is held again.
    auto result = [&] {
        Detached detached;
        MemorySource source(bytes);
        return read(source);
    }();
    if (!result) raise_error(result.error());
    return std::move(result).value();
}

const char* const STREAM_PARAMS[] = {"sequence", "chunk"};
// The 2 and the 1 are the number of parameters and how many of them are required. A missing chunk
// leaves bound[1] null.
const Signature STREAM_SIGNATURE{"Engine.stream", STREAM_PARAMS, 2, 1};

PyObject* engine_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    // The body runs inside guard because a C++ exception must not unwind into the interpreter's C
    // code.
    return guard([&] {
        const auto bound = bind_fast<2>(STREAM_SIGNATURE, args, nargs, kwnames);
        const auto bytes = to_bytes(bound[0], "sequence");
        const std::uint64_t chunk = bound[1] ? to_size(bound[1], "chunk") : DEFAULT_CHUNK;
        // Zero is refused before the sequence is read, because Stream::next_output requires a
        // chunk of at least 1.
        if (chunk == 0) raise_error(Error::zero_stream_size());
        // The input is read here and not at the first iteration, so an error in the sequence comes
        // out of the call to stream itself.
        std::unique_ptr<Stream> stream = read_or_raise(
            bytes, [&](ByteSource& source) { return Stream::create(engine_of(self), source); });
        // The engine reference points inside self and must not outlive it, so self is passed along
        // with it.
        return make_prediction_iterator(self, engine_of(self), chunk, std::move(stream))
            .relinquish_ownership();
    });
}

const char* const NEW_PARAMS[] = {"mindn", "maxdn", "threshold", "wrap"};
const Signature NEW_SIGNATURE{"Engine.__new__", NEW_PARAMS, 4, 2};

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind_tuple<4>(NEW_SIGNATURE, args, kwargs);
        const std::uint64_t mindn = to_nonzero_size(bound[0], "mindn");
        const std::uint64_t maxdn = to_nonzero_size(bound[1], "maxdn");
        // An omitted optional argument arrives as null and takes its default: 0.0 for threshold,
        // False for wrap.
        const double threshold = bound[2] ? to_double(bound[2], "threshold") : 0.0;
        const bool wrap = bound[3] ? to_bool(bound[3], "wrap") : false;
        // The parameters are checked before anything is allocated, so no Python object ever holds
        // a rejected set.
        Result<Engine> engine = Engine::create(mindn, maxdn, threshold, wrap);
        if (!engine) raise_error(engine.error());
        Ref object = require(type->tp_alloc(type, 0));
        // tp_alloc returns zeroed memory and runs no C++ constructor, and engine_dealloc calls no
        // destructor for the member. Engine must therefore stay a plain value that needs neither.
        reinterpret_cast<PyEngine*>(object.get())->engine = engine.value();
        return object.relinquish_ownership();
    });
}

void engine_dealloc(PyObject* self) {
    // The object leaves the garbage collector first, so a collection cannot visit it while it is
    // being torn down.
    PyObject_GC_UnTrack(self);
    free_instance(self);
}

PyObject* engine_repr(PyObject* self) {
    return guard([&] {
        const Engine& e = engine_of(self);
        // The text takes the form of a constructor call, with the same keyword names and Python's
        // spelling of the boolean.
        const std::string text = "Engine(mindn=" + std::to_string(e.mindn) +
                                 ", maxdn=" + std::to_string(e.maxdn) +
                                 ", threshold=" + format_repr_float(e.threshold) +
                                 ", wrap=" + (e.wrap ? "True" : "False") + ")";
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    });
}

PyObject* engine_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        // For an ordering operator or a foreign type, NotImplemented lets the interpreter try the
        // other operand before it settles the result. The type check also has to come before
        // engine_of(other), which casts blindly.
        if ((op != Py_EQ && op != Py_NE) || !PyObject_TypeCheck(other, engine_type()))
            return Py_NewRef(Py_NotImplemented);
        const bool equal = engine_of(self) == engine_of(other);
        // One expression serves both operators: for equal engines under !=, true == false gives
        // False.
        return Py_NewRef(equal == (op == Py_EQ) ? Py_True : Py_False);
    });
}

const char* const PREDICT_PARAMS[] = {"sequence"};
const Signature PREDICT_SIGNATURE{"Engine.predict", PREDICT_PARAMS, 1, 1};

PyObject* engine_predict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<1>(PREDICT_SIGNATURE, args, nargs, kwnames);
        const auto bytes = to_bytes(bound[0], "sequence");
        const Engine& engine = engine_of(self);
        // The whole scan runs inside this callback, so other Python threads can proceed meanwhile.
        // The tuples are built on the next line, after the lock is back.
        Prediction rows = read_or_raise(bytes, [&](ByteSource& source) { return engine.predict(source); });
        return make_prediction(from_prediction(std::move(rows))).relinquish_ownership();
    });
}

PyObject* engine_reduce(PyObject* self, PyObject*) {
    const Engine& e = engine_of(self);
    // Unpickling calls the type with these four values, so a restored engine passes through the
    // same validation as a new one. The casts matter because K reads an unsigned long long from a
    // variadic call, where no conversion takes place.
    return Py_BuildValue("O(KKdO)", reinterpret_cast<PyObject*>(Py_TYPE(self)),
                         static_cast<unsigned long long>(e.mindn),
                         static_cast<unsigned long long>(e.maxdn), e.threshold,
                         e.wrap ? Py_True : Py_False);
}

PyObject* get_mindn(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(engine_of(self).mindn);
}
PyObject* get_maxdn(PyObject* self, void*) {
    return PyLong_FromUnsignedLongLong(engine_of(self).maxdn);
}
PyObject* get_threshold(PyObject* self, void*) {
    return PyFloat_FromDouble(engine_of(self).threshold);
}
PyObject* get_wrap(PyObject* self, void*) { return PyBool_FromLong(engine_of(self).wrap); }

// The null setters make the attributes read-only, which keeps the engine immutable from Python.
PyGetSetDef GETSET[] = {
    {"mindn", get_mindn, nullptr, nullptr, nullptr},
    {"maxdn", get_maxdn, nullptr, nullptr, nullptr},
    {"threshold", get_threshold, nullptr, nullptr, nullptr},
    {"wrap", get_wrap, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// METH_FASTCALL functions take more arguments than PyCFunction declares, and the cast through void
// (*)() avoids a function-type warning. The flags must match the real signature, since the
// interpreter picks the calling convention from them.
PyMethodDef METHODS[] = {
    {"predict", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_predict)),
     METH_FASTCALL | METH_KEYWORDS,
     "predict($self, sequence)\n--\n\n"
     "Return a Prediction with starts, ends, scores, sequences, and conformations.\n"
     "\n"
     "Input must be bytes containing ASCII A, C, G, T, or N (case insensitive).\n"
     "Coordinates are zero based, with exclusive ends. Empty input yields an\n"
     "empty Prediction. Computation runs detached from the Python interpreter."},
    {"stream", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(engine_stream)),
     METH_FASTCALL | METH_KEYWORDS,
     "stream($self, sequence, chunk=1024)\n--\n\n"
     "Stream predictions for up to `chunk` start positions per chunk."},
    {"__reduce__", engine_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Defining rich comparison without a hash slot makes the interpreter set __hash__ to None, so
// engines cannot be dictionary keys.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Engine(mindn, maxdn, threshold=0.0, wrap=False)\n--\n\n"
                    "Validated, immutable Keldra parameters.\n"
                    "\n"
                    "Window lengths are in dinucleotides. Only scores at least `threshold` are\n"
                    "returned. `wrap` enables circular sequences. Instances can be shared across\n"
                    "threads and pickled; each prediction call or iterator uses separate buffers.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_repr, reinterpret_cast<void*>(engine_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(engine_richcompare)},
    {Py_tp_getset, GETSET},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

// The part of the name before the dot becomes the type's module, which pickle uses to find the
// class again.
PyType_Spec SPEC = {"keldra.Engine", sizeof(PyEngine), 0, class_flags(true), SLOTS};

}  // namespace

PyTypeObject* engine_type() { return shared_type(registry, SPEC); }

}  // namespace keldra::py
