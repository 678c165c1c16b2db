/*
 * Turns the result of a batch run into Python struct sequences, and binds a function that reads
 * scores at given ranks. batch_output converts each member to an owned reference, nesting Columns
 * and SliceSummary records inside the outer one, and record_of then moves the references into
 * place by position. The three types live in process-wide slots that type_of fills on first use,
 * so module setup and later conversions share them. Python errors travel as C++ exceptions up to
 * guard in scores_at, or to the catch in add_record_types.
 */
#include "py_tracks/records.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py_tracks/bytes.hpp"

namespace keldra::py {
namespace {

// Values are matched to these names by position alone. A field added or moved here must move in
// the parts array of batch_output too, and the count in OUTPUT_DESC must follow.
PyStructSequence_Field OUTPUT_FIELDS[] = {
    {"text", "the rows of every slice, in order (bytes; empty for the values kind)"},
    {"rows", "reported windows per slice (tuple of int)"},
    {"columns", "a Columns for the values kind or values=True, else None"},
    {"seconds", "how long scoring and formatting took"},
    {"calls", "the calls kind: each slice's merged calls, packed (tuple of bytes), else ()"},
    {"summaries", "summary=True: a SliceSummary per slice, else ()"},
    {"texts", "per `also` kind, in order, its text (tuple of bytes; b'' for calls)"},
    {"placed", "values placed on bases for the values kind (value_at): (bases int64, values "
               "float64, rows per slice), else None"},
    {nullptr, nullptr},
};

// The columns are raw memory in the machine's own byte order: row i of start begins at byte 8 * i,
// and row i of length at byte 4 * i.
PyStructSequence_Field COLUMN_FIELDS[] = {
    {"start", "int64 per row, record coordinates (bytearray)"},
    {"end", "int64 per row; may pass the length of a circular record"},
    {"score", "float64 per row, log10 for the values kind when asked"},
    {"length", "int32 per row: the window's length in dinucleotides"},
    {"sequence", "the windows' bases one after the other, 2 * length per row (sequences=True)"},
    {"conformation", "the windows' conformations likewise"},
    {nullptr, nullptr},
};

// Without a row only best_score becomes None. best_start and best_end are still ints then, so a
// reader has to test best_score first.
PyStructSequence_Field SUMMARY_FIELDS[] = {
    {"covered", "bases under the union of the slice's windows"},
    {"max_end", "the furthest window end (0: no window)"},
    {"best_score", "the highest kdscore, of equal ones the first; None without a row"},
    {"best_start", "the best window's start"},
    {"best_end", "the best window's end"},
    {"seconds", "spent scoring the slice"},
    {"head", "flat (start, end) pairs of the union's intervals that may meet an earlier slice's"},
    {"ring", "flat (start, end) pairs that fold past a circular record's origin"},
    {"intervals", "intervals of the union: the slice's merged calls"},
    {"score_values", "each distinct kdscore of the rows, increasing (float64, bytes)"},
    {"score_counts", "the rows of each of those (uint64, bytes)"},
    {nullptr, nullptr},
};

// The number at the end of each description is how many fields unpacking shows, here all those
// before the null entry. The dotted name matters as well: pickle looks the type up by it, and
// add_record_types takes the attribute name from its last part.
PyStructSequence_Desc OUTPUT_DESC = {
    "keldra_cli._tracks.BatchOutput", "What run_batch returns for a batch of slices.",
    OUTPUT_FIELDS, 8};
PyStructSequence_Desc COLUMN_DESC = {
    "keldra_cli._tracks.Columns", "The rows of every slice of a batch, one column each.",
    COLUMN_FIELDS, 6};
PyStructSequence_Desc SUMMARY_DESC = {
    "keldra_cli._tracks.SliceSummary",
    "What a record's line of the summary table needs from one slice (tracks/summary.hpp).",
    SUMMARY_FIELDS, 11};

// A description with the type made from it on demand. Once set, the pointer holds a reference that
// is not dropped again, so a type pointer handed out stays valid.
struct RecordType {
    PyStructSequence_Desc* desc;
    std::atomic<PyObject*> type{nullptr};
};

RecordType OUTPUT_TYPE{&OUTPUT_DESC};
RecordType COLUMN_TYPE{&COLUMN_DESC};
RecordType SUMMARY_TYPE{&SUMMARY_DESC};

// Made once per process and shared, as keldra's classes are (py/types.hpp).
PyTypeObject* type_of(RecordType& record) {
    // The acquire pairs with the release of the exchange below, so a thread that sees the pointer
    // also sees the finished type behind it.
    PyObject* existing = record.type.load(std::memory_order_acquire);
    if (existing != nullptr) return reinterpret_cast<PyTypeObject*>(existing);
    PyObject* created = reinterpret_cast<PyObject*>(PyStructSequence_NewType(record.desc));
    if (created == nullptr) throw PythonErrorSet{};
    // Two threads can both find the slot empty and make a type. The exchange lets one win; for the
    // other it loads the winner's pointer into `existing`, so the loser drops its own type and
    // both return the same one.
    if (!record.type.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return reinterpret_cast<PyTypeObject*>(existing);
    }
    return reinterpret_cast<PyTypeObject*>(created);
}

// N must equal the field count of the record's description. PyStructSequence_SetItem steals the
// reference, so each part gives up its own and is empty afterwards. The record is made first: if
// that throws, the parts still own their objects and free them.
template <std::size_t N>
Ref record_of(RecordType& record, std::array<Ref, N>& parts) {
    Ref out = require(PyStructSequence_New(type_of(record)));
    for (std::size_t i = 0; i < N; ++i)
        PyStructSequence_SetItem(out.get(), static_cast<Py_ssize_t>(i), parts[i].relinquish_ownership());
    return out;
}

Ref int_of(std::uint64_t value) { return require(PyLong_FromUnsignedLongLong(value)); }

// If int_of throws partway, the later slots are still null. Deallocating a tuple accepts that, so
// dropping `out` cleans up.
Ref ints_of(const std::vector<std::uint64_t>& values) {
    Ref out = require(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
    for (std::size_t i = 0; i < values.size(); ++i)
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), int_of(values[i]).relinquish_ownership());
    return out;
}

// Copies the vector's memory as it lies, so the bytearray does not depend on the column
// afterwards. The size is in bytes: three doubles give 24, and an empty column gives an empty
// bytearray.
template <class T>
Ref bytearray_of(const std::vector<T>& column) {
    return require(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(column.data()),
                                                 static_cast<Py_ssize_t>(column.size() * sizeof(T))));
}

Ref bytearray_of(const std::string& text) {
    return require(PyByteArray_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

Ref columns_of(const tracks::Columns& c) {
    std::array<Ref, 6> parts{bytearray_of(c.start), bytearray_of(c.end), bytearray_of(c.score),
                             bytearray_of(c.length), bytearray_of(c.sequence),
                             bytearray_of(c.conformation)};
    return record_of(COLUMN_TYPE, parts);
}

// The same copy as bytearray_of, but immutable. The score values and counts made here have the
// layout scores_at reads back: 8 bytes an item, no header.
template <class T>
Ref bytes_from(const std::vector<T>& column) {
    return require(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(column.data()),
                                             static_cast<Py_ssize_t>(column.size() * sizeof(T))));
}

// The parts stand in the order of SUMMARY_FIELDS. If one conversion throws, the references made
// before it are released by their Ref.
Ref summary_of(const tracks::SliceSummary& s) {
    std::array<Ref, 11> parts{
        int_of(s.covered), int_of(s.max_end),
        s.has_best ? require(PyFloat_FromDouble(s.best_score)) : Ref::owning(Py_None),
        int_of(s.best_start), int_of(s.best_end), require(PyFloat_FromDouble(s.seconds)),
        ints_of(s.head), ints_of(s.ring), int_of(s.intervals),
        bytes_from(s.score_values), bytes_from(s.score_counts)};
    return record_of(SUMMARY_TYPE, parts);
}

// A plain tuple, not a named record. `rows` divides the two columns among the slices: with rows
// (2, 3), entries 0 and 1 belong to the first slice and 2 to 4 to the second.
Ref placed_of(const tracks::BatchOutput::Placed& p) {
    std::array<Ref, 3> parts{bytearray_of(p.base), bytearray_of(p.value), ints_of(p.rows)};
    Ref out = require(PyTuple_New(3));
    for (std::size_t i = 0; i < parts.size(); ++i)
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), parts[i].relinquish_ownership());
    return out;
}

// `convert` must return a new reference for each item, because the tuple takes it over. Order is
// kept, and an empty vector gives ().
template <class T, class Convert>
Ref tuple_of(const std::vector<T>& items, Convert convert) {
    Ref out = require(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    for (std::size_t i = 0; i < items.size(); ++i)
        PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), convert(items[i]).relinquish_ownership());
    return out;
}

const char* const SCORES_PARAMS[] = {"parts", "ranks"};
// 262144, compared with the distinct score values summed over the parts, not with the rows those
// values stand for.
constexpr std::size_t DETACH_AT = std::size_t{1} << 18;  // values
const Signature SCORES_SIGNATURE{"scores_at", SCORES_PARAMS, 2, 2};

// The SliceSummary score counts of a record, an input or a scan, read at
// the ranks its percentiles need (tracks::scores_at).
PyObject* scores_at(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(SCORES_SIGNATURE, args, nargs, kwnames);
        // A list or tuple comes back as itself, anything else iterable as a new list. The items
        // read in the loop are borrowed from it, so `parts` has to stay alive until the loop ends.
        Ref parts = require(PySequence_Fast(bound[0], "parts must be a sequence of (values, counts)"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(parts.get());
        // The input is copied into C++ vectors so that the search below touches no Python object
        // and can run without the interpreter lock.
        std::vector<std::vector<double>> values(static_cast<std::size_t>(count));
        std::vector<std::vector<std::uint64_t>> counts(values.size());
        std::uint64_t total = 0;
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* part = PySequence_Fast_GET_ITEM(parts.get(), i);
            if (!PyTuple_Check(part) || PyTuple_GET_SIZE(part) != 2)
                raise(PyExc_TypeError, "parts must hold (values, counts) pairs of bytes");
            const auto v = to_bytes(PyTuple_GET_ITEM(part, 0), "parts");
            const auto c = to_bytes(PyTuple_GET_ITEM(part, 1), "parts");
            // One remainder test covers both buffers, since their sizes must be equal. Buffers of
            // 24 and 24 bytes are three scores with their counts; 24 and 16 are refused.
            if (v.size() % 8 != 0 || v.size() != c.size())
                raise(PyExc_ValueError, "parts must hold float64 values and as many uint64 counts");
            auto& vs = values[static_cast<std::size_t>(i)];
            auto& cs = counts[static_cast<std::size_t>(i)];
            vs.resize(v.size() / 8);
            cs.resize(c.size() / 8);
            std::memcpy(vs.data(), v.data(), v.size());  // bytes need not be aligned
            std::memcpy(cs.data(), c.data(), c.size());
            for (const std::uint64_t n : cs) total += n;
        }
        const std::vector<std::uint64_t> ranks = to_size_list(bound[1], "ranks");
        // Ranks count from 0 over all parts together. Counts of 2, 3 and 1 give a total of 6, so
        // ranks 0 to 5 pass and 6 raises. With no parts the total is 0 and any rank raises.
        for (const std::uint64_t rank : ranks)
            if (rank >= total) raise(PyExc_ValueError, "a rank is past the scores counted");
        std::vector<tracks::ScoreRun> runs;
        std::size_t held = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            runs.push_back({values[i], counts[i]});
            held += values[i].size();
        }
        std::vector<double> out;
        if (held < DETACH_AT) {
            // Short: taking the lock back can wait out another thread's turn (ms).
            out = tracks::scores_at(runs, ranks);
        } else {
            // Lives only to the end of this block: the interpreter lock must be held again before
            // the result tuple is made.
            Detached detached;
            out = tracks::scores_at(runs, ranks);
        }
        Ref result = require(PyTuple_New(static_cast<Py_ssize_t>(out.size())));
        for (std::size_t i = 0; i < out.size(); ++i)
            PyTuple_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i),
                             require(PyFloat_FromDouble(out[i])).relinquish_ownership());
        return result.relinquish_ownership();
    });
}

// The function takes more arguments than a PyCFunction, so its pointer is cast by way of a neutral
// function type. The flags tell the interpreter the real signature and must agree with it.
PyMethodDef FUNCTIONS[] = {
    {"scores_at", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(scores_at)),
     METH_FASTCALL | METH_KEYWORDS,
     "The scores at ranks (from the lowest) of SliceSummary score counts: parts is a sequence "
     "of (score_values, score_counts), increasing."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool add_record_types(PyObject* module) {
    try {
        // type_of lends the slot's reference and PyModule_AddObjectRef takes one of its own, so
        // nothing is dropped here. The name is cut after the last dot,
        // "keldra_cli._tracks.Columns" giving "Columns", so each description's name must hold a
        // dot.
        for (RecordType* record : {&OUTPUT_TYPE, &COLUMN_TYPE, &SUMMARY_TYPE}) {
            PyObject* type = reinterpret_cast<PyObject*>(type_of(*record));
            if (PyModule_AddObjectRef(module, std::strrchr(record->desc->name, '.') + 1, type) < 0)
                return false;
        }
        return PyModule_AddFunctions(module, FUNCTIONS) == 0;
    } catch (const PythonErrorSet&) {
        return false;
    }
}

// The flags decide what is shown, not whether `out` holds data: calls that were filled in still
// come back as () when `calls` is false. `texts` has no flag and is converted in any case.
Ref batch_output(const tracks::BatchOutput& out, bool columns, bool calls, bool summaries,
                 bool placed) {
    static const std::vector<std::string> no_calls;
    static const std::vector<tracks::SliceSummary> no_summaries;
    std::array<Ref, 8> parts{
        bytes_of(out.text), ints_of(out.rows),
        columns ? columns_of(out.columns) : Ref::owning(Py_None),
        require(PyFloat_FromDouble(out.seconds)),
        tuple_of(calls ? out.calls : no_calls, bytes_of),
        tuple_of(summaries ? out.summaries : no_summaries, summary_of),
        tuple_of(out.texts, bytes_of),
        placed ? placed_of(out.placed) : Ref::owning(Py_None)};
    return record_of(OUTPUT_TYPE, parts);
}

}  // namespace keldra::py
