// keldra_cli._tracks: the scanner's native batch call. It lives in the
// keldra extension file beside PyInit_keldra (python/keldra_cli/_tracks.py
// loads it from there), so the scanner and the module share one core and one
// internal-fault class.
//
//   run_batch(engine, kind, log10, values, sequences, slices, mask_n=False, summary=False)
//       engine: a keldra.Engine, whose parameters are valid by construction;
//       slices: a sequence of (name: bytes, length, first, last, bases: bytes,
//       circular, opens), opens: the record's first slice; bases of another
//       size than slice_bases(...) gives are an internal fault;
//       kind: one of ROW_KINDS ("bed", "bedgraph", "tsv", "gff3", "calls",
//       "values");
//       mask_n: rows whose window holds N are left out.
//       Returns (text: bytes, rows: list[int], columns, seconds, calls, summaries),
//       columns None unless asked for, else a tuple of bytearrays (start
//       int64, end int64, score float64, length int32, sequence text,
//       conformation text); seconds: how long scoring and formatting took;
//       calls: for the calls kind a list of packed calls (bytes) per slice,
//       else None; summaries: with summary=True a list per slice of
//       (covered, max_end, best_score or None, best_start, best_end, seconds,
//       head, ring), head and ring flat tuples of (start, end) pairs (see
//       tracks/summary.hpp), else None.
//   join_calls(...), gff3_record(...): see calls.hpp.
//   BigWigFile, binned_bedgraph(...): see bigwig.hpp.
//   reach(mindn, maxdn) -> int: bases a slice's context holds beyond its
//       start positions.
//   start_positions(length, maxdn, circular) -> int: start positions of a record.
//   slice_bases(sequence, circular, first, last, extra) -> bytes: the context
//       of start positions [first, last), `extra` = reach(mindn, maxdn).
//   ROW_KINDS: the kinds' names (tracks::KIND_NAMES), a tuple of str.
//   internal_fault() -> type: the internal-fault class every native call of
//       the process raises (keldra_cli.InternalFault).
//
// Scoring and formatting run with the interpreter lock released.
#include "py/ref.hpp"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "error/fault.hpp"
#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "keldra/engine.hpp"
#include "keldra/model/reach.hpp"
#include "py/PyEngine.hpp"
#include "py/errors.hpp"
#include "tracks/batch.hpp"
#include "py_tracks/bigwig.hpp"
#include "py_tracks/bytes.hpp"
#include "py_tracks/calls.hpp"

namespace keldra::py {
namespace {

tracks::Kind to_kind(PyObject* value, const char* parameter) {
    if (PyUnicode_Check(value)) {
        for (std::size_t i = 0; i < std::size(tracks::KIND_NAMES); ++i)
            if (PyUnicode_CompareWithASCIIString(value, tracks::KIND_NAMES[i]) == 0)
                return static_cast<tracks::Kind>(i);
    }
    std::string names;
    for (std::size_t i = 0; i < std::size(tracks::KIND_NAMES); ++i) {
        names += i == 0 ? "" : i + 1 == std::size(tracks::KIND_NAMES) ? " or " : ", ";
        names += '\'';
        names += tracks::KIND_NAMES[i];
        names += '\'';
    }
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", parameter, names.c_str(), value);
    throw PythonErrorSet{};
}

// ROW_KINDS: the kinds' names, in the enum's order.
Ref kind_names() {
    Ref out = require(PyTuple_New(static_cast<Py_ssize_t>(std::size(tracks::KIND_NAMES))));
    for (std::size_t i = 0; i < std::size(tracks::KIND_NAMES); ++i)
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                         require(PyUnicode_FromString(tracks::KIND_NAMES[i])).relinquish_ownership());
    return out;
}

// The slices, borrowing the bytes of objects this holds references to, so
// that they outlive the call even if the caller's list changes meanwhile.
struct SliceList {
    std::vector<Ref> keep;
    std::vector<tracks::Slice> slices;
};

SliceList to_slices(PyObject* value, const char* parameter) {
    Ref items = require(PySequence_Fast(value, "slices must be a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    SliceList out;
    out.keep.reserve(static_cast<std::size_t>(count));
    out.slices.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);  // borrowed
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 7) {
            PyErr_Format(PyExc_TypeError,
                         "%s[%zd] must be a tuple (name, length, first, last, bases, circular, opens)",
                         parameter, i);
            throw PythonErrorSet{};
        }
        out.keep.push_back(Ref::owning(item));
        tracks::Slice slice;
        slice.name = to_bytes(PyTuple_GET_ITEM(item, 0), "name");
        slice.length = to_size(PyTuple_GET_ITEM(item, 1), "length");
        slice.first = to_size(PyTuple_GET_ITEM(item, 2), "first");
        slice.last = to_size(PyTuple_GET_ITEM(item, 3), "last");
        slice.bases = to_bytes(PyTuple_GET_ITEM(item, 4), "bases");
        slice.circular = to_bool(PyTuple_GET_ITEM(item, 5), "circular");
        slice.opens = to_bool(PyTuple_GET_ITEM(item, 6), "opens");
        if (slice.last < slice.first) raise(PyExc_ValueError, "a slice's last is before its first");
        out.slices.push_back(slice);
    }
    return out;
}

template <class T>
Ref bytearray_of(const std::vector<T>& column) {
    return require(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(column.data()),
                                                 static_cast<Py_ssize_t>(column.size() * sizeof(T))));
}

Ref bytearray_of(const std::string& text) {
    return require(PyByteArray_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

// The core Engine of a keldra.Engine: the class is this file's own and not
// subclassable, and its instances are validated when made and never change,
// so nothing here checks them again.
Engine engine_of(PyObject* value) {
    if (!Py_IS_TYPE(value, engine_type())) {
        PyErr_Format(PyExc_TypeError, "engine must be a keldra.Engine, not %.200s",
                     Py_TYPE(value)->tp_name);
        throw PythonErrorSet{};
    }
    return reinterpret_cast<PyEngine*>(value)->engine;
}

const char* const RUN_PARAMS[] = {"engine", "kind", "log10", "values", "sequences", "slices",
                                  "mask_n", "summary"};
const Signature RUN_SIGNATURE{"run_batch", RUN_PARAMS, 8, 6};

Ref int_of(std::uint64_t value) { return require(PyLong_FromUnsignedLongLong(value)); }

Ref pairs_of(const std::vector<std::uint64_t>& flat) {
    Ref out = require(PyTuple_New(static_cast<Py_ssize_t>(flat.size())));
    for (std::size_t i = 0; i < flat.size(); ++i)
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), int_of(flat[i]).relinquish_ownership());
    return out;
}

Ref summary_of(const tracks::SliceSummary& s) {
    Ref best = s.has_best ? require(PyFloat_FromDouble(s.best_score)) : Ref::owning(Py_None);
    Ref parts[] = {int_of(s.covered), int_of(s.max_end), std::move(best), int_of(s.best_start),
                   int_of(s.best_end), require(PyFloat_FromDouble(s.seconds)), pairs_of(s.head),
                   pairs_of(s.ring)};
    return require(PyTuple_Pack(8, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get(),
                                parts[4].get(), parts[5].get(), parts[6].get(), parts[7].get()));
}

PyObject* run_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<8>(RUN_SIGNATURE, args, nargs, kwnames);
        const Engine engine = engine_of(bound[0]);
        tracks::BatchOptions params;
        params.kind = to_kind(bound[1], "kind");
        params.log10 = to_bool(bound[2], "log10");
        params.values = to_bool(bound[3], "values");
        params.sequences = to_bool(bound[4], "sequences");
        params.mask_n = bound[6] != nullptr && to_bool(bound[6], "mask_n");
        params.summary = bound[7] != nullptr && to_bool(bound[7], "summary");
        const SliceList slices = to_slices(bound[5], "slices");
        std::optional<Result<tracks::BatchOutput>> outcome;
        {
            Detached detached;
            outcome.emplace(tracks::run_batch(engine, params, slices.slices));
        }
        if (!*outcome) raise_error(outcome->error());
        const tracks::BatchOutput& out = outcome->value();

        Ref text = bytes_of(out.text);
        Ref rows = require(PyList_New(static_cast<Py_ssize_t>(out.rows.size())));
        for (std::size_t i = 0; i < out.rows.size(); ++i)
            PyList_SET_ITEM(rows.get(), static_cast<Py_ssize_t>(i),
                            require(PyLong_FromUnsignedLongLong(out.rows[i])).relinquish_ownership());
        Ref columns = Ref::owning(Py_None);
        if (params.kind == tracks::Kind::Values || params.values) {
            const tracks::Columns& c = out.columns;
            Ref parts[] = {bytearray_of(c.start), bytearray_of(c.end), bytearray_of(c.score),
                           bytearray_of(c.length), bytearray_of(c.sequence),
                           bytearray_of(c.conformation)};
            columns = require(PyTuple_Pack(6, parts[0].get(), parts[1].get(), parts[2].get(),
                                           parts[3].get(), parts[4].get(), parts[5].get()));
        }
        Ref seconds = require(PyFloat_FromDouble(out.seconds));
        Ref calls = Ref::owning(Py_None);
        if (params.kind == tracks::Kind::Calls) {
            calls = require(PyList_New(static_cast<Py_ssize_t>(out.calls.size())));
            for (std::size_t i = 0; i < out.calls.size(); ++i)
                PyList_SET_ITEM(calls.get(), static_cast<Py_ssize_t>(i),
                                bytes_of(out.calls[i]).relinquish_ownership());
        }
        Ref summaries = Ref::owning(Py_None);
        if (params.summary) {
            summaries = require(PyList_New(static_cast<Py_ssize_t>(out.summaries.size())));
            for (std::size_t i = 0; i < out.summaries.size(); ++i)
                PyList_SET_ITEM(summaries.get(), static_cast<Py_ssize_t>(i),
                                summary_of(out.summaries[i]).relinquish_ownership());
        }
        return require(PyTuple_Pack(6, text.get(), rows.get(), columns.get(), seconds.get(),
                                    calls.get(), summaries.get()))
            .relinquish_ownership();
    });
}

const char* const REACH_PARAMS[] = {"mindn", "maxdn"};
const Signature REACH_SIGNATURE{"reach", REACH_PARAMS, 2, 2};

PyObject* reach(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(REACH_SIGNATURE, args, nargs, kwnames);
        const std::uint64_t bases =
            context_bases(to_nonzero_size(bound[0], "mindn"), to_nonzero_size(bound[1], "maxdn"));
        return require(PyLong_FromUnsignedLongLong(bases)).relinquish_ownership();
    });
}

const char* const POSITIONS_PARAMS[] = {"length", "maxdn", "circular"};
const Signature POSITIONS_SIGNATURE{"start_positions", POSITIONS_PARAMS, 3, 3};

PyObject* positions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<3>(POSITIONS_SIGNATURE, args, nargs, kwnames);
        const std::uint64_t length = to_size(bound[0], "length");
        const std::uint64_t maxdn = to_nonzero_size(bound[1], "maxdn");
        // A window longer than any sequence: no linear start position.
        const std::uint64_t maxnt = maxdn > MAX_WINDOW_DINUCLEOTIDES ? UINT64_MAX : 2 * maxdn;
        const std::uint64_t count = start_positions(length, maxnt, to_bool(bound[2], "circular"));
        return require(PyLong_FromUnsignedLongLong(count)).relinquish_ownership();
    });
}

const char* const BASES_PARAMS[] = {"sequence", "circular", "first", "last", "extra"};
const Signature BASES_SIGNATURE{"slice_bases", BASES_PARAMS, 5, 5};

PyObject* bases(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<5>(BASES_SIGNATURE, args, nargs, kwnames);
        const auto sequence = to_bytes(bound[0], "sequence");
        const bool circular = to_bool(bound[1], "circular");
        const std::uint64_t first = to_size(bound[2], "first");
        const std::uint64_t last = to_size(bound[3], "last");
        const std::uint64_t extra = to_size(bound[4], "extra");
        if (last < first) raise(PyExc_ValueError, "a slice's last is before its first");
        if (extra > MAX_SEQUENCE_LENGTH || last - first > MAX_SEQUENCE_LENGTH - extra)
            raise(PyExc_OverflowError, "a slice's context exceeds the supported length");
        const auto out = tracks::slice_bases(sequence, circular, first, last, extra);
        if (!out) raise(PyExc_ValueError, "a linear slice must lie inside its record");
        return bytes_of(*out).relinquish_ownership();
    });
}

PyObject* internal_fault(PyObject*, PyObject*) {
    PyObject* type = internal_fault_type();
    return type == nullptr ? nullptr : Py_NewRef(type);
}

PyMethodDef METHODS[] = {
    {"run_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(run_batch)),
     METH_FASTCALL | METH_KEYWORDS, "Score and format a batch of slices (see the module doc)."},
    {"reach", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(reach)),
     METH_FASTCALL | METH_KEYWORDS, "Bases a slice's context holds beyond its start positions."},
    {"start_positions", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(positions)),
     METH_FASTCALL | METH_KEYWORDS, "Start positions of a record (see the module doc)."},
    {"slice_bases", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bases)),
     METH_FASTCALL | METH_KEYWORDS, "The bases the windows of a slice read (see the module doc)."},
    {"join_calls", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(join_calls)),
     METH_FASTCALL | METH_KEYWORDS, "Join and format the packed calls of a record (see the module doc)."},
    {"binned_bedgraph", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(binned_bedgraph)),
     METH_FASTCALL | METH_KEYWORDS, "Binned bedGraph rows of a record's values (see the module doc)."},
    {"gff3_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gff3_record)),
     METH_FASTCALL | METH_KEYWORDS, "A record's GFF3 lines before its features."},
    {"internal_fault", internal_fault, METH_NOARGS,
     "The internal-fault class of keldra's native code (a BaseException)."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    if (!add_bigwig_type(module)) return -1;
    return guard<int>(-1, [&] {
        return require_status(PyModule_AddObjectRef(module, "ROW_KINDS", kind_names().get()));
    });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if defined(Py_mod_gil)
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef DEFINITION = {
    PyModuleDef_HEAD_INIT, "keldra_cli._tracks",
    "The scanner's native batch call: scoring and row text off the interpreter lock.",
    0, METHODS, SLOTS, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace keldra::py

extern "C" PyMODINIT_FUNC PyInit__tracks(void) { return PyModuleDef_Init(&keldra::py::DEFINITION); }
