// keldra_cli._tracks: the scanner's native batch call. It lives in the
// keldra extension file beside PyInit_keldra (python/keldra_cli/_tracks.py
// loads it from there), so the scanner and the module share one core and one
// internal-fault class.
//
//   run_batch(engine, slices, *, kind, also=(), log10=False, values=False,
//             sequences=False, mask_n=False, summary=False,
//             value_at="start") -> BatchOutput
//       engine: a keldra.Engine, whose parameters are valid by construction;
//       slices: a sequence of objects with the attributes name (bytes),
//       length, first, last, bases (bytes), circular and opens (the record's
//       first slice), as keldra_cli.batch.Slice has; bases of another size
//       than slice_bases(...) gives are an internal fault;
//       kind: one of ROW_KINDS ("bed", "bedgraph", "tsv", "gff3", "calls",
//       "values");
//       also: a sequence of more kind names, formatted from the same rows
//       (scored once): distinct, neither `kind` nor "values" (the columns
//       come with values=True), else ValueError;
//       mask_n: rows whose window holds N are left out.
//       value_at: one of VALUE_AT: where bedGraph rows and the values
//       kind's track values sit (tracks/placement.hpp); other than "start",
//       with bedgraph or values asked for, each slice also needs until (int)
//       and lead (a sequence of slices): see tracks::Slice.
//       Returns a BatchOutput (records.hpp): text, rows per slice, columns
//       (None unless asked for), seconds (how long scoring and formatting
//       took), calls (the calls kind, as kind or in also: per slice its
//       packed calls), summaries (summary=True: a SliceSummary per slice)
//       texts (per `also` kind, in order, its text; b"" for calls) and
//       placed (the values kind's placed values, else None).
//   join_calls(...), gff3_record(...): see calls.hpp.
//   BigWigFile, binned_bedgraph(...): see bigwig.hpp.
//   bigwig_piece(...), BigWigPiece: see bigwig_piece.hpp.
//   TextOutput: see text_output.hpp.
//   FastaParser: see fasta_parser.hpp.
//   reach(mindn, maxdn) -> int: bases a slice's context holds beyond its
//       start positions.
//   start_positions(length, maxdn, circular) -> int: start positions of a record.
//   slice_bases(sequence, circular, first, last, extra) -> bytes: the context
//       of start positions [first, last), `extra` = reach(mindn, maxdn).
//   ROW_KINDS: the kinds' names (tracks::KIND_NAMES), a tuple of str.
//   VALUE_AT: the placements' names (tracks::VALUE_AT_NAMES), likewise.
//   BatchOutput, Columns, SliceSummary: the record types (records.hpp).
//   internal_fault() -> type: the internal-fault class every native call of
//       the process raises (keldra_cli.InternalFault).
//
// Scoring and formatting run with the interpreter lock released.
#include "py/ref.hpp"

#include <algorithm>
#include <deque>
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
#include "py_tracks/bigwig_piece.hpp"
#include "py_tracks/bytes.hpp"
#include "py_tracks/calls.hpp"
#include "py_tracks/fasta_parser.hpp"
#include "py_tracks/records.hpp"
#include "py_tracks/text_output.hpp"

namespace keldra::py {
namespace {

// The enum value named by the str `value`, one of `names` (in the enum's
// order), else ValueError.
template <class Enum, std::size_t N>
Enum named(PyObject* value, const char* parameter, const char* const (&names)[N]) {
    if (PyUnicode_Check(value)) {
        for (std::size_t i = 0; i < N; ++i)
            if (PyUnicode_CompareWithASCIIString(value, names[i]) == 0) return static_cast<Enum>(i);
    }
    std::string listed;
    for (std::size_t i = 0; i < N; ++i) {
        listed += i == 0 ? "" : i + 1 == N ? " or " : ", ";
        listed += '\'';
        listed += names[i];
        listed += '\'';
    }
    PyErr_Format(PyExc_ValueError, "%s must be %s, not %R", parameter, listed.c_str(), value);
    throw PythonErrorSet{};
}

tracks::Kind to_kind(PyObject* value, const char* parameter) {
    return named<tracks::Kind>(value, parameter, tracks::KIND_NAMES);
}

// The `also` kinds; refused here, so the batch layer trusts them.
std::vector<tracks::Kind> to_also(PyObject* value, tracks::Kind kind) {
    std::vector<tracks::Kind> out;
    if (value == nullptr) return out;
    if (PyUnicode_Check(value) || PyBytes_Check(value)) {
        PyErr_Format(PyExc_TypeError, "also must be a sequence of kind names, not %.200s",
                     Py_TYPE(value)->tp_name);
        throw PythonErrorSet{};
    }
    Ref items = require(PySequence_Fast(value, "also must be a sequence of kind names"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);  // borrowed
        const tracks::Kind each = to_kind(item, "also");
        const char* const name = tracks::KIND_NAMES[static_cast<std::size_t>(each)];
        if (each == tracks::Kind::Values)
            raise(PyExc_ValueError, "also must not hold 'values': columns come with values=True");
        if (each == kind) {
            PyErr_Format(PyExc_ValueError, "also must not hold the main kind '%s'", name);
            throw PythonErrorSet{};
        }
        if (std::find(out.begin(), out.end(), each) != out.end()) {
            PyErr_Format(PyExc_ValueError, "also must not repeat '%s'", name);
            throw PythonErrorSet{};
        }
        out.push_back(each);
    }
    return out;
}

// ROW_KINDS and VALUE_AT: names in their enum's order.
template <std::size_t N>
Ref names_of(const char* const (&names)[N]) {
    Ref out = require(PyTuple_New(static_cast<Py_ssize_t>(N)));
    for (std::size_t i = 0; i < N; ++i)
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i),
                         require(PyUnicode_FromString(names[i])).relinquish_ownership());
    return out;
}

tracks::ValueAt to_value_at(PyObject* value) {
    if (value == nullptr) return tracks::ValueAt::Start;
    return named<tracks::ValueAt>(value, "value_at", tracks::VALUE_AT_NAMES);
}

// The slices, borrowing the bytes of objects this holds references to, so
// that they outlive the call even if the caller's list changes meanwhile;
// `leads` holds the slices' lead slices (a deque: the spans stay put).
struct SliceList {
    std::vector<Ref> keep;
    std::vector<tracks::Slice> slices;
    std::deque<std::vector<tracks::Slice>> leads;
};

// The attributes a slice is read by, interned once.
struct SliceNames {
    PyObject* name;
    PyObject* length;
    PyObject* first;
    PyObject* last;
    PyObject* bases;
    PyObject* circular;
    PyObject* opens;
    PyObject* until;
    PyObject* lead;
};

const SliceNames& slice_names() {
    static const SliceNames names{
        PyUnicode_InternFromString("name"),  PyUnicode_InternFromString("length"),
        PyUnicode_InternFromString("first"), PyUnicode_InternFromString("last"),
        PyUnicode_InternFromString("bases"), PyUnicode_InternFromString("circular"),
        PyUnicode_InternFromString("opens"), PyUnicode_InternFromString("until"),
        PyUnicode_InternFromString("lead")};
    return names;
}

Ref attribute(PyObject* item, PyObject* name, const char* parameter, Py_ssize_t index) {
    PyObject* value = PyObject_GetAttr(item, name);
    if (value != nullptr) return Ref::consuming(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw PythonErrorSet{};
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError,
                 "%s[%zd] must have name, length, first, last, bases, circular and opens "
                 "(a keldra_cli.batch.Slice), not %.200s",
                 parameter, index, Py_TYPE(item)->tp_name);
    throw PythonErrorSet{};
}

// Reads the slices of `value` into `out.slices`, or with `placed` (values
// placed on bases) each with its until and its lead slices too.
void read_slices(PyObject* value, const char* parameter, bool placed, SliceList& out,
                 std::vector<tracks::Slice>& slices) {
    const SliceNames& names = slice_names();
    if (!names.name || !names.length || !names.first || !names.last || !names.bases ||
        !names.circular || !names.opens || !names.until || !names.lead)
        raise(PyExc_MemoryError, "could not make the slice attribute names");
    Ref items = require(PySequence_Fast(value, "slices must be a sequence"));
    const Py_ssize_t count = PySequence_Fast_GET_SIZE(items.get());
    out.keep.reserve(out.keep.size() + static_cast<std::size_t>(2 * count));
    slices.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);  // borrowed
        // The bytes are held here: the slice's attributes may change meanwhile.
        Ref name = attribute(item, names.name, parameter, i);
        Ref bases = attribute(item, names.bases, parameter, i);
        tracks::Slice slice;
        slice.name = to_bytes(name.get(), "name");
        slice.length = to_size(attribute(item, names.length, parameter, i).get(), "length");
        slice.first = to_size(attribute(item, names.first, parameter, i).get(), "first");
        slice.last = to_size(attribute(item, names.last, parameter, i).get(), "last");
        slice.bases = to_bytes(bases.get(), "bases");
        slice.circular = to_bool(attribute(item, names.circular, parameter, i).get(), "circular");
        slice.opens = to_bool(attribute(item, names.opens, parameter, i).get(), "opens");
        if (slice.last < slice.first) raise(PyExc_ValueError, "a slice's last is before its first");
        if (placed) {
            slice.until = to_size(attribute(item, names.until, parameter, i).get(), "until");
            if (slice.until > slice.length || slice.until < slice.last)
                raise(PyExc_ValueError, "a slice's until must lie inside its record");
            std::vector<tracks::Slice>& lead = out.leads.emplace_back();
            read_slices(attribute(item, names.lead, parameter, i).get(), "lead", false, out, lead);
            slice.lead = lead;
        }
        out.keep.push_back(std::move(name));
        out.keep.push_back(std::move(bases));
        slices.push_back(slice);
    }
}

SliceList to_slices(PyObject* value, const char* parameter, bool placed) {
    SliceList out;
    read_slices(value, parameter, placed, out, out.slices);
    return out;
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

const char* const RUN_PARAMS[] = {"engine", "slices", "kind", "also", "log10", "values",
                                  "sequences", "mask_n", "summary", "value_at"};
const Signature RUN_SIGNATURE{"run_batch", RUN_PARAMS, 10, 3};
// The options after the slices are keywords only: six flags in a row read wrong.
constexpr Py_ssize_t RUN_POSITIONAL = 2;

bool flag(PyObject* value, const char* parameter) {
    return value != nullptr && to_bool(value, parameter);
}

PyObject* run_batch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        if (PyVectorcall_NARGS(nargs) > RUN_POSITIONAL) {
            PyErr_Format(PyExc_TypeError,
                         "run_batch() takes %zd positional arguments but %zd were given",
                         RUN_POSITIONAL, PyVectorcall_NARGS(nargs));
            throw PythonErrorSet{};
        }
        const auto bound = bind_fast<10>(RUN_SIGNATURE, args, nargs, kwnames);
        const Engine engine = engine_of(bound[0]);
        tracks::BatchOptions params;
        params.kind = to_kind(bound[2], "kind");
        params.also = to_also(bound[3], params.kind);
        params.log10 = flag(bound[4], "log10");
        params.values = flag(bound[5], "values");
        params.sequences = flag(bound[6], "sequences");
        params.mask_n = flag(bound[7], "mask_n");
        params.summary = flag(bound[8], "summary");
        params.value_at = to_value_at(bound[9]);
        const bool placed = tracks::places_values(params);
        const SliceList slices = to_slices(bound[1], "slices", placed);
        std::optional<Result<tracks::BatchOutput>> outcome;
        {
            Detached detached;
            outcome.emplace(tracks::run_batch(engine, params, slices.slices));
        }
        if (!*outcome) raise_error(outcome->error());
        const bool calls = params.kind == tracks::Kind::Calls ||
                           std::find(params.also.begin(), params.also.end(), tracks::Kind::Calls) !=
                               params.also.end();
        const bool values = params.kind == tracks::Kind::Values;
        return batch_output(outcome->value(), values || params.values, calls, params.summary,
                            values && placed)
            .relinquish_ownership();
    });
}

const char* const REACH_PARAMS[] = {"mindn", "maxdn"};
const Signature REACH_SIGNATURE{"reach", REACH_PARAMS, 2, 2};

// Gives callers the value that run_batch() checks slices against, so that slice_bases() can be
// asked for exactly that much context.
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

// Python sees this as start_positions; under that name here it would hide the start_positions() it
// calls.
PyObject* positions(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<3>(POSITIONS_SIGNATURE, args, nargs, kwnames);
        const std::uint64_t length = to_size(bound[0], "length");
        // The doubling below is done only up to MAX_WINDOW_DINUCLEOTIDES, as 2 * maxdn could
        // otherwise wrap round to a small window and yield start positions that do not exist.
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
        // A record scanned in one slice is its own context (most contigs): no copy.
        if (first == 0 && last > 0 && last + extra == sequence.size() && PyBytes_CheckExact(bound[0]))
            return Py_NewRef(bound[0]);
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
    {"bigwig_piece", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bigwig_piece)),
     METH_FASTCALL | METH_KEYWORDS, "A batch's share of a bigWig (see bigwig_piece.hpp)."},
    {"gff3_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gff3_record)),
     METH_FASTCALL | METH_KEYWORDS, "A record's GFF3 lines before its features."},
    {"internal_fault", internal_fault, METH_NOARGS,
     "The internal-fault class of keldra's native code (a BaseException)."},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
    if (!add_bigwig_type(module) || !add_bigwig_piece_type(module) || !add_text_output_type(module) ||
        !add_record_types(module) || !add_fasta_parser_type(module))
        return -1;
    return guard<int>(-1, [&] {
        require_status(PyModule_AddObjectRef(module, "ROW_KINDS", names_of(tracks::KIND_NAMES).get()));
        return require_status(
            PyModule_AddObjectRef(module, "VALUE_AT", names_of(tracks::VALUE_AT_NAMES).get()));
    });
}

// Py_mod_gil exists only in newer CPython headers, hence the #if. Its value tells a free-threaded
// interpreter not to turn the lock back on for this module, so shared mutable state added here
// would need its own locking.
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

// Returns the definition rather than a finished module; the interpreter then creates the module
// and runs the Py_mod_exec slot. The function's name has to be PyInit_ followed by the last part
// of the module's name, _tracks.
extern "C" PyMODINIT_FUNC PyInit__tracks(void) { return PyModuleDef_Init(&keldra::py::DEFINITION); }
