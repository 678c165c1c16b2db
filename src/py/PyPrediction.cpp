/*
 * Exposes scan results to Python as an object that holds five tuples of equal length. Columns come
 * either from Python lists, through from_lists, or from a finished scan, through from_prediction,
 * and make_prediction then moves them into a new object. While they are being built, each tuple
 * and string is owned by a Ref or by its tuple, so a failure part way releases what exists.
 * Repeated conformation strings are shared between rows to save memory.
 */
#include "PyPrediction.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>
#include <vector>

#include "arguments.hpp"
#include "convert.hpp"
#include "errors.hpp"
#include "error/fault.hpp"
#include "keldra/model/dbzed.hpp"
#include "keldra/model/nucleotide.hpp"
#include "types.hpp"

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
// Before Python 3.12 these constants exist only without the Py_ prefix, in structmember.h.
#define Py_T_OBJECT_EX T_OBJECT_EX
#define Py_READONLY READONLY
#endif

namespace keldra::py {
namespace {

std::atomic<PyObject*> registry{nullptr};

PyPrediction* as_prediction(PyObject* self) { return reinterpret_cast<PyPrediction*>(self); }

// Tuple sizes are signed, so a count above the maximum would turn negative in the cast.
Py_ssize_t tuple_size(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<Py_ssize_t>::max()))
        raise(PyExc_OverflowError, "too many windows for a tuple");
    return static_cast<Py_ssize_t>(size);
}

// Builds a tuple item by item; `item(i)` returns a new reference or NULL.
template <class Item>
Ref tuple_of(std::size_t size, Item&& item) {
    // The Ref owns the tuple while it is filled. If an item fails, releasing the tuple also
    // releases the items already stored, and the slots still empty are null, which tuple
    // deallocation accepts.
    Ref tuple = require(PyTuple_New(tuple_size(size)));
    for (std::size_t i = 0; i < size; ++i) {
        PyObject* value = item(i);
        // A null item means the interpreter's error is already set, so the exception carries no
        // message of its own.
        if (value == nullptr) throw PythonErrorSet{};
        // The macro takes over the reference and does not release an old entry, which is right
        // only for a new tuple that no other code has seen.
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), value);
    }
    return tuple;
}

// The conformations of a result's windows: a few hundred patterns recur
// over a genome's rows, so each distinct one (of up to 64 steps) becomes one
// string that every window with it holds.
class ConformationTexts {
public:
    // Room for the texts of `windows` windows, at most 2^MOST_BITS slots.
    explicit ConformationTexts(std::size_t windows) {
        while (bits_ < MOST_BITS && (std::size_t{1} << bits_) < 2 * windows) ++bits_;
        // For 100 windows the loop stops at 8 bits, since 256 is the first power of two to reach
        // 200. The count is at least 16 slots and at most 4096.
        slots_.resize(std::size_t{1} << bits_);
    }
    // A new reference to the text of `steps`, or NULL with the interpreter's error.
    PyObject* text(std::span<const DiNucleotide> steps) {
        // One bit per step fits a 64-bit key only up to 64 steps, so longer texts are made afresh
        // each time.
        if (steps.size() > 64) return make(steps);
        std::uint64_t bits = 0;
        // The first step ends up in the highest bit used: SA AS SA gives binary 101, or 5. Leading
        // AS steps leave no trace, so AS SA and a lone SA both give 1, and the step count has to
        // be compared as well.
        for (const DiNucleotide step : steps) bits = bits << 1 | (step == DiNucleotide::SA ? 1u : 0u);
        const std::uint64_t key = (bits ^ steps.size()) * 0x9E3779B97F4A7C15ull;
        // The slot count is a power of two, so this mask wraps an index at the end of the table.
        const std::size_t mask = slots_.size() - 1;
        // The top bits_ bits of the product choose the first slot, and a collision moves on to the
        // next one. As bits_ runs from 4 to 12, the shift stays between 52 and 60 and never
        // reaches the undefined 64.
        for (std::size_t at = static_cast<std::size_t>(key >> (64 - bits_));; at = (at + 1) & mask) {
            Slot& slot = slots_[at];
            if (!slot.text) {
                // At most half the slots are ever filled, 8 of 16 in the smallest table. The loop
                // has no other bound, so it depends on always finding an empty slot or a match.
                if (filled_ * 2 >= slots_.size()) return make(steps);  // full enough: no more kept
                // If making the string fails, the slot's text stays null and the slot still counts
                // as empty.
                slot.text = Ref::consuming(make(steps));
                if (!slot.text) return nullptr;
                slot.bits = bits;
                slot.steps = steps.size();
                ++filled_;
                // The table keeps its own reference and the caller gets a second one, so the
                // string outlives the table for as long as a tuple holds it.
                return Py_NewRef(slot.text.get());
            }
            if (slot.bits == bits && slot.steps == steps.size()) return Py_NewRef(slot.text.get());
        }
    }

private:
    static constexpr int MOST_BITS = 12;
    // A null text marks an empty slot. The bits cannot do so, because a window made only of AS
    // steps has bits of 0 too.
    struct Slot {
        std::uint64_t bits = 0;
        std::size_t steps = 0;
        Ref text;
    };
    // ASCII written straight into a new one-byte string.
    static PyObject* make(std::span<const DiNucleotide> steps) {
        // The maximum character 127 asks for a compact ASCII string of one byte per character, two
        // for each step. It may be written only here, before any other code can see it.
        PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(2 * steps.size()), 127);
        if (!text) return nullptr;
        Py_UCS1* out = PyUnicode_1BYTE_DATA(text);
        for (DiNucleotide step : steps) {
            const char* pair = dinucleotide_text(step);
            *out++ = static_cast<Py_UCS1>(pair[0]);
            *out++ = static_cast<Py_UCS1>(pair[1]);
        }
        return text;
    }
    int bits_ = 4;
    std::vector<Slot> slots_;
    std::size_t filled_ = 0;
};

// The bytes are decoded as UTF-8; invalid text gives null with the interpreter's error set.
PyObject* str_of(const std::string& text) {
    return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// --- Python entry points ---

const char* const PARAMS[] = {"start", "end", "kdscore", "sequence", "conformation"};
const Signature NEW_SIGNATURE{"Prediction.__new__", PARAMS, 5, 5};

PyObject* prediction_new(PyTypeObject*, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind_tuple<5>(NEW_SIGNATURE, args, kwargs);
        // The arguments are converted to C++ vectors first, so the object gets tuples of its own
        // and later changes to the caller's lists do not reach it.
        auto start = to_size_list(bound[0], "start");
        auto end = to_size_list(bound[1], "end");
        auto kdscore = to_double_list(bound[2], "kdscore");
        auto sequence = to_string_list(bound[3], "sequence");
        auto conformation = to_string_list(bound[4], "conformation");
        return make_prediction(
                   PredictionColumns::from_lists(start, end, kdscore, sequence, conformation))
            .relinquish_ownership();
    });
}

// The object is untracked before its columns are dropped, so the collector cannot meet it half
// cleared.
void prediction_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    PyPrediction* prediction = as_prediction(self);
    Py_CLEAR(prediction->start);
    Py_CLEAR(prediction->end);
    Py_CLEAR(prediction->kdscore);
    Py_CLEAR(prediction->sequence);
    Py_CLEAR(prediction->conformation);
    free_instance(self);
}

// The five columns have equal lengths, so the length of start stands for them all.
Py_ssize_t prediction_length(PyObject* self) {
    return PyTuple_GET_SIZE(as_prediction(self)->start);
}

PyObject* prediction_repr(PyObject* self) {
    return PyUnicode_FromFormat("Prediction(windows=%zd)", prediction_length(self));
}

PyObject* prediction_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        if (op == Py_NE) {
            // The full protocol, with its reflected operation and identity fallback.
            Ref equal = require(PyObject_RichCompare(self, other, Py_EQ));
            // PyObject_IsTrue returns -1 on failure, which would count as true if require_status
            // did not intercept it.
            return Py_NewRef(require_status(PyObject_IsTrue(equal.get())) ? Py_False : Py_True);
        }
        if (op != Py_EQ || !PyObject_TypeCheck(other, prediction_type()))
            return Py_NewRef(Py_NotImplemented);
        PyPrediction* a = as_prediction(self);
        PyPrediction* b = as_prediction(other);
        const std::pair<PyObject*, PyObject*> columns[] = {
            {a->start, b->start},       {a->end, b->end},
            {a->kdscore, b->kdscore},   {a->sequence, b->sequence},
            {a->conformation, b->conformation},
        };
        // The comparison stops at the first column that differs. Tuples compare items by identity
        // before value, so a NaN score equals itself only when both sides hold the same float
        // object.
        for (const auto& [left, right] : columns) {
            Ref result = require(PyObject_RichCompare(left, right, Py_EQ));
            if (!require_status(PyObject_IsTrue(result.get()))) return Py_NewRef(Py_False);
        }
        return Py_NewRef(Py_True);
    });
}

// Unpickling passes the five tuples back to the constructor, which converts them and checks their
// lengths again. Py_BuildValue takes references of its own, so the object keeps its columns.
PyObject* prediction_reduce(PyObject* self, PyObject*) {
    PyPrediction* p = as_prediction(self);
    return Py_BuildValue("O(OOOOO)", reinterpret_cast<PyObject*>(Py_TYPE(self)), p->start, p->end,
                         p->kdscore, p->sequence, p->conformation);
}

// Read-only members holding tuples leave no way to change a result from Python. With
// Py_T_OBJECT_EX a null field would raise AttributeError, not read as None.
PyMemberDef MEMBERS[] = {
    {"start", Py_T_OBJECT_EX, offsetof(PyPrediction, start), Py_READONLY,
     "Zero-based start coordinates."},
    {"end", Py_T_OBJECT_EX, offsetof(PyPrediction, end), Py_READONLY,
     "Exclusive end coordinates."},
    {"kdscore", Py_T_OBJECT_EX, offsetof(PyPrediction, kdscore), Py_READONLY, "Keldra scores."},
    {"sequence", Py_T_OBJECT_EX, offsetof(PyPrediction, sequence), Py_READONLY,
     "Window sequences in uppercase ASCII."},
    {"conformation", Py_T_OBJECT_EX, offsetof(PyPrediction, conformation), Py_READONLY,
     "Anti/syn conformations for each window."},
    {nullptr, 0, 0, 0, nullptr},
};

PyMethodDef METHODS[] = {
    {"__reduce__", prediction_reduce, METH_NOARGS, "__reduce__($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// The columns hold only integers, floats and strings, so they cannot be part of a reference cycle.
PyType_Slot SLOTS[] = {
    {Py_tp_doc, const_cast<char*>("Prediction(start, end, kdscore, sequence, conformation)\n--\n\n"
                                  "Locally optimal Z-DNA subsequences.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(prediction_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse_type_only)},
    {Py_tp_clear, reinterpret_cast<void*>(clear_nothing)},
    {Py_tp_new, reinterpret_cast<void*>(prediction_new)},
    {Py_tp_repr, reinterpret_cast<void*>(prediction_repr)},
    {Py_tp_richcompare, reinterpret_cast<void*>(prediction_richcompare)},
    {Py_sq_length, reinterpret_cast<void*>(prediction_length)},
    {Py_tp_members, MEMBERS},
    {Py_tp_methods, METHODS},
    {0, nullptr},
};

PyType_Spec SPEC = {"keldra.Prediction", sizeof(PyPrediction), 0, class_flags(true), SLOTS};

}  // namespace

PredictionColumns PredictionColumns::from_lists(const std::vector<std::uint64_t>& start,
                                                const std::vector<std::uint64_t>& end,
                                                const std::vector<double>& kdscore,
                                                const std::vector<std::string>& sequence,
                                                const std::vector<std::string>& conformation) {
    // The lengths are compared before any tuple is built, because the loops below index each
    // vector up to n: three starts with two ends would read end[2]. Nothing here checks the values
    // against each other.
    const std::size_t n = start.size();
    if (end.size() != n || kdscore.size() != n || sequence.size() != n ||
        conformation.size() != n)
        raise(PyExc_ValueError, "Prediction columns must have equal lengths");
    PredictionColumns columns;
    columns.start = tuple_of(n, [&](std::size_t i) { return PyLong_FromUnsignedLongLong(start[i]); });
    columns.end = tuple_of(n, [&](std::size_t i) { return PyLong_FromUnsignedLongLong(end[i]); });
    columns.kdscore = tuple_of(n, [&](std::size_t i) { return PyFloat_FromDouble(kdscore[i]); });
    columns.sequence = tuple_of(n, [&](std::size_t i) { return str_of(sequence[i]); });
    columns.conformation = tuple_of(n, [&](std::size_t i) { return str_of(conformation[i]); });
    return columns;
}

PredictionColumns from_prediction(Prediction&& record) {
    // Moving the record into a local frees the C++ columns when this function returns or throws,
    // even if the caller's variable lives on.
    const Prediction columns_in = std::move(record);
    const std::size_t n = columns_in.size();
    PredictionColumns columns;
    try {
        columns.start = tuple_of(n, [&](std::size_t i) {
            return PyLong_FromUnsignedLongLong(columns_in.start[i]);
        });
        columns.end = tuple_of(n, [&](std::size_t i) {
            return PyLong_FromUnsignedLongLong(columns_in.end[i]);
        });
        columns.kdscore =
            tuple_of(n, [&](std::size_t i) { return PyFloat_FromDouble(columns_in.kdscore[i]); });
        // ASCII text written straight into new one-byte strings.
        columns.sequence = tuple_of(n, [&](std::size_t i) -> PyObject* {
            // The string has one character for each base, and an empty window leaves nothing to
            // write.
            const auto bases = columns_in.sequence_at(i);
            PyObject* text = PyUnicode_New(static_cast<Py_ssize_t>(bases.size()), 127);
            if (!text) return nullptr;
            Py_UCS1* out = PyUnicode_1BYTE_DATA(text);
            for (Nucleotide base : bases) *out++ = static_cast<Py_UCS1>(nucleotide_letter(base));
            return text;
        });
        // The table lives only while this column is built. When it goes, each shared string is
        // held just by the tuple entries that use it.
        ConformationTexts texts(n);
        columns.conformation =
            tuple_of(n, [&](std::size_t i) { return texts.text(columns_in.conformation_at(i)); });
    } catch (const PythonErrorSet&) {
        // No error is foreseen here: the interpreter refused an allocation.
        PyErr_Clear();
        // The interpreter's error is cleared before the throw, so that it is not left pending
        // beside the C++ exception. A C++ allocation failure, such as one from the text table, is
        // not caught here and passes through unchanged.
        throw InternalFault("could not allocate the Prediction columns");
    }
    return columns;
}

Ref make_prediction(PredictionColumns&& columns) {
    PyTypeObject* type = prediction_type();
    // Allocation is the one step that can fail and comes first, while the Refs in columns still
    // own the tuples. After it, each assignment hands one reference to the object, and
    // prediction_dealloc later releases it.
    Ref object = require(type->tp_alloc(type, 0));
    PyPrediction* prediction = as_prediction(object.get());
    prediction->start = columns.start.relinquish_ownership();
    prediction->end = columns.end.relinquish_ownership();
    prediction->kdscore = columns.kdscore.relinquish_ownership();
    prediction->sequence = columns.sequence.relinquish_ownership();
    prediction->conformation = columns.conformation.relinquish_ownership();
    return object;
}

PyTypeObject* prediction_type() { return shared_type(registry, SPEC); }

}  // namespace keldra::py
