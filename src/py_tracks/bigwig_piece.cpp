/*
 * Wraps a native bigWig piece in a Python object that owns it through one pointer. A piece is
 * either encoded from slices and NumPy columns by bigwig_piece or rebuilt from pickled bytes by
 * make, and both end in wrap. It leaves through take_piece, which moves the contents out and nulls
 * the pointer; after that piece_of refuses the object, so it can be neither pickled nor taken
 * again. The type must be added to the module first, as piece_type is null until then.
 */
#include "py_tracks/bigwig_piece.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/types.hpp"
#include "py_tracks/buffers.hpp"
#include "py_tracks/bytes.hpp"

namespace keldra::py {
namespace {

struct PyPiece {
    PyObject_HEAD
    tracks::BigWigPiece* piece;  // null once taken
};

PyTypeObject* piece_type = nullptr;

// tp_alloc zero-fills the object, so if new throws, self is dropped with a null piece and dealloc
// has nothing to delete.
Ref wrap(tracks::BigWigPiece piece) {
    Ref self = require(piece_type->tp_alloc(piece_type, 0));
    reinterpret_cast<PyPiece*>(self.get())->piece = new tracks::BigWigPiece(std::move(piece));
    return self;
}

// An exact type test is enough because PIECE_TYPE lacks Py_TPFLAGS_BASETYPE and so has no
// subclasses. It must come before the cast, which would read another object's memory as a pointer.
const tracks::BigWigPiece& piece_of(PyObject* value) {
    if (!Py_IS_TYPE(value, piece_type)) {
        PyErr_Format(PyExc_TypeError, "piece must be a BigWigPiece, not %.200s", Py_TYPE(value)->tp_name);
        throw PythonErrorSet{};
    }
    tracks::BigWigPiece* piece = reinterpret_cast<PyPiece*>(value)->piece;
    if (piece == nullptr) raise(PyExc_ValueError, "the bigWig piece was taken");
    return *piece;
}

const char* const NEW_PARAMS[] = {"data"};
const Signature NEW_SIGNATURE{"BigWigPiece", NEW_PARAMS, 1, 1};

// The type argument is ignored: without subclasses it can only be piece_type, which wrap
// allocates.
PyObject* make(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind_tuple<1>(NEW_SIGNATURE, args, kwargs);
        const auto data = to_bytes(bound[0], "data");
        std::optional<tracks::BigWigPiece> piece;
        {
            Detached detached;
            piece = tracks::deserialize(data);
        }
        // Raised after the Detached block has ended, since setting a Python exception needs the
        // interpreter lock.
        if (!piece) raise(PyExc_ValueError, "not the bytes of a bigWig piece");
        return wrap(std::move(*piece)).relinquish_ownership();
    });
}

// A taken piece is null here, and deleting null does nothing.
void dealloc(PyObject* self) {
    delete reinterpret_cast<PyPiece*>(self)->piece;
    free_instance(self);
}

PyObject* reduce(PyObject* self, PyObject*) {
    return guard([&] {
        const tracks::BigWigPiece& piece = piece_of(self);
        std::string data;
        {
            Detached detached;
            data = tracks::serialize(piece);
        }
        Ref bytes = bytes_of(data);
        // The pair (type, (bytes,)) tells pickle to call BigWigPiece(bytes), which lands in make.
        // The O codes add references of their own, so `bytes` may drop its one on return.
        return require(Py_BuildValue("(O(O))", reinterpret_cast<PyObject*>(Py_TYPE(self)), bytes.get()))
            .relinquish_ownership();
    });
}

PyObject* taken(PyObject* self, void*) {
    return PyBool_FromLong(reinterpret_cast<PyPiece*>(self)->piece == nullptr);
}

PyMethodDef METHODS[] = {
    {"__reduce__", reduce, METH_NOARGS, "Pickles as the piece's bytes."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef GETSET[] = {
    {"taken", taken, nullptr, "True once a BigWigFile took the piece's blocks.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_getset, GETSET},
    {Py_tp_doc, const_cast<char*>("A batch's share of a bigWig (see the module doc).")},
    {0, nullptr},
};

PyType_Spec PIECE_TYPE = {"keldra_cli._tracks.BigWigPiece", sizeof(PyPiece), 0, Py_TPFLAGS_DEFAULT, SLOTS};

// The attributes a slice is read by here, interned once.
struct Names {
    PyObject* length;
    PyObject* first;
    PyObject* last;
    PyObject* opens;
    PyObject* closes;
    PyObject* chrom;
};

const Names& names() {
    static const Names names{PyUnicode_InternFromString("length"), PyUnicode_InternFromString("first"),
                             PyUnicode_InternFromString("last"), PyUnicode_InternFromString("opens"),
                             PyUnicode_InternFromString("closes"), PyUnicode_InternFromString("chrom")};
    return names;
}

std::uint64_t size_attribute(PyObject* item, PyObject* name, const char* what) {
    return to_size(require(PyObject_GetAttr(item, name)).get(), what);
}

bool bool_attribute(PyObject* item, PyObject* name, const char* what) {
    return to_bool(require(PyObject_GetAttr(item, name)).get(), what);
}

const char* const PIECE_PARAMS[] = {"slices", "rows", "starts", "values", "bin", "stat"};
const Signature PIECE_SIGNATURE{"bigwig_piece", PIECE_PARAMS, 6, 6};

}  // namespace

tracks::BigWigPiece take_piece(PyObject* value) {
    piece_of(value);  // checks it
    auto*& slot = reinterpret_cast<PyPiece*>(value)->piece;
    tracks::BigWigPiece piece = std::move(*slot);
    // The move leaves an emptied piece on the heap, which still has to be deleted. The null slot
    // then marks the object as taken and keeps dealloc from deleting it a second time.
    delete slot;
    slot = nullptr;
    return piece;
}

PyObject* bigwig_piece(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<6>(PIECE_SIGNATURE, args, nargs, kwnames);
        const Names& n = names();
        // names() runs its initializer once, so a name that could not be interned stays null and
        // must be caught before PyObject_GetAttr gets it.
        if (!n.length || !n.first || !n.last || !n.opens || !n.closes || !n.chrom)
            raise(PyExc_MemoryError, "could not make the slice attribute names");
        const Items starts(bound[2], false, "starts");
        const Items values(bound[3], true, "values");
        if (starts.size() != values.size()) raise(PyExc_ValueError, "starts and values differ in length");
        const std::uint32_t bin = to_bin(bound[4]);
        const tracks::BinStat stat = to_stat(bound[5]);
        Ref slices = require(PySequence_Fast(bound[0], "slices must be a sequence"));
        Ref rows = require(PySequence_Fast(bound[1], "rows must be a sequence"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(slices.get());
        if (PySequence_Fast_GET_SIZE(rows.get()) != count) raise(PyExc_ValueError, "one rows entry per slice");
        std::vector<tracks::PieceSlice> pieces(static_cast<std::size_t>(count));
        const auto* start = static_cast<const std::int64_t*>(starts.data());
        const auto* value = static_cast<const double*>(values.data());
        // Values handed out so far, never more than starts.size(), so the subtraction below cannot
        // wrap. With 5 values, rows of 2 and 3 give the ranges 0 to 2 and 2 to 5; rows of 2 and 4
        // fail because 4 exceeds 5 - 2; rows of 2 and 2 fail after the loop, where at is 4.
        std::size_t at = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* item = PySequence_Fast_GET_ITEM(slices.get(), i);  // borrowed
            tracks::PieceSlice& slice = pieces[static_cast<std::size_t>(i)];
            slice.length = size_attribute(item, n.length, "length");
            slice.first = size_attribute(item, n.first, "first");
            slice.last = size_attribute(item, n.last, "last");
            slice.opens = bool_attribute(item, n.opens, "opens");
            slice.closes = bool_attribute(item, n.closes, "closes");
            // None: the writer numbers and compresses the slice's blocks.
            const Ref chrom = require(PyObject_GetAttr(item, n.chrom));
            // The cap of 2^40 keeps the cast to a signed number from turning a huge value
            // negative: 2^63 becomes 2^40.
            if (chrom.get() != Py_None) slice.chrom = static_cast<std::int64_t>(
                std::min<std::uint64_t>(to_size(chrom.get(), "chrom"), std::uint64_t{1} << 40));
            const std::uint64_t rows_here = to_size(PySequence_Fast_GET_ITEM(rows.get(), i), "rows");
            if (rows_here > starts.size() - at) raise(PyExc_ValueError, "more rows than values");
            // Both spans point into the callers' arrays without a copy. `starts` and `values` hold
            // those buffers until the function returns, which covers the encoding below.
            slice.starts = {start + at, rows_here};
            slice.values = {value + at, rows_here};
            at += rows_here;
        }
        if (at != starts.size()) raise(PyExc_ValueError, "fewer rows than values");
        std::optional<Result<tracks::BigWigPiece>> piece;
        {
            Detached detached;
            piece.emplace(tracks::encode_piece(pieces, bin, stat));
        }
        if (!*piece) raise_error(piece->error());
        return wrap(std::move(piece->value())).relinquish_ownership();
    });
}

bool add_bigwig_piece_type(PyObject* module) {
    PyObject* type = PyType_FromSpec(&PIECE_TYPE);
    if (type == nullptr) return false;
    if (PyModule_AddObjectRef(module, "BigWigPiece", type) != 0) {
        Py_DECREF(type);
        return false;
    }
    piece_type = reinterpret_cast<PyTypeObject*>(type);  // the module's reference keeps it
    return true;
}

}  // namespace keldra::py
