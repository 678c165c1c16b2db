/*
 * Exposes the native FASTA parser to Python as an object fed one block at a time. The caller
 * passes each block with an offset to parse, which returns why it stopped and where, so that the
 * same block can be resumed from there; between those calls the other methods set up the record
 * and read out its bases, header and counts. The parser keeps its state across blocks. Because
 * parse gives up the interpreter lock while it works, every method that uses the parser holds the
 * mutex beside it.
 */
#include "py_tracks/fasta_parser.hpp"

#include <mutex>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/types.hpp"
#include "py_tracks/bytes.hpp"
#include "reader/fasta_parser.hpp"

namespace keldra::py {
namespace {

// Allocated on the heap because the Python object's memory is only zero-filled, with no
// constructor run, and a mutex can be neither copied nor moved into it.
struct Parser {
    reader::FastaParser parser;
    std::mutex busy;
};

struct PyFastaParser {
    PyObject_HEAD
    Parser* parser;
};

// The cast needs no type check: Python's method descriptors refuse a self of another type. The
// pointer is set before make returns the object.
Parser& parser_of(PyObject* self) { return *reinterpret_cast<PyFastaParser*>(self)->parser; }

const char* const NEW_PARAMS[] = {"lines_before", "in_record"};
const Signature NEW_SIGNATURE{"FastaParser", NEW_PARAMS, 2, 2};

// Arguments are converted before the allocation, so a bad one leaves no object behind. If new
// throws, self is dropped with a null parser, which dealloc can delete.
PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind_tuple<2>(NEW_SIGNATURE, args, kwargs);
        const std::uint64_t lines = to_size(bound[0], "lines_before");
        const bool in_record = to_bool(bound[1], "in_record");
        Ref self = require(type->tp_alloc(type, 0));
        reinterpret_cast<PyFastaParser*>(self.get())->parser = new Parser{reader::FastaParser(lines, in_record), {}};
        return self.relinquish_ownership();
    });
}

// Takes no lock: a running method's caller holds a reference to self, so none is running by now.
void dealloc(PyObject* self) {
    delete reinterpret_cast<PyFastaParser*>(self)->parser;
    free_instance(self);
}

const char* const PARSE_PARAMS[] = {"block", "at"};
const Signature PARSE_SIGNATURE{"FastaParser.parse", PARSE_PARAMS, 2, 2};

PyObject* parse(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(PARSE_SIGNATURE, args, nargs, kwnames);
        const auto block = to_bytes(bound[0], "block");
        std::size_t at = to_size(bound[1], "at");
        // An offset equal to the size is allowed and means nothing is left: in a block of 10
        // bytes, 10 passes and 11 raises.
        if (at > block.size()) raise(PyExc_ValueError, "at is past the block's end");
        Parser& parser = parser_of(self);
        reader::FastaParser::Stop stop;
        {
            Detached detached;
            // Locked after the interpreter lock is released, and unlocked before it is taken back,
            // as locals are destroyed in reverse order. In the other order this thread could hold
            // busy while waiting for the interpreter lock, held by a thread that waits for busy in
            // another method, and both would hang.
            std::lock_guard lock(parser.busy);
            stop = parser.parser.parse(block, at);
        }
        return require(Py_BuildValue("(in)", static_cast<int>(stop), static_cast<Py_ssize_t>(at)))
            .relinquish_ownership();
    });
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        // Waits with the interpreter lock held, which works because parse lets go of busy without
        // needing that lock.
        std::lock_guard lock(parser.busy);
        return Py_NewRef(parser.parser.finish() ? Py_True : Py_False);
    });
}

const char* const KEEP_PARAMS[] = {"room", "tail"};
const Signature KEEP_SIGNATURE{"FastaParser.keep", KEEP_PARAMS, 2, 2};

PyObject* keep(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(KEEP_SIGNATURE, args, nargs, kwnames);
        const std::uint64_t room = to_size(bound[0], "room");
        const std::uint64_t tail = to_size(bound[1], "tail");
        Parser& parser = parser_of(self);
        std::lock_guard lock(parser.busy);
        parser.parser.keep(room, tail);
        Py_RETURN_NONE;
    });
}

PyObject* take(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        std::string bases;
        {
            std::lock_guard lock(parser.busy);
            // Only the handover happens under the mutex; the bytes object is built from the local
            // string afterwards.
            bases = parser.parser.take();
        }
        return bytes_of(bases).relinquish_ownership();
    });
}

PyObject* tail(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        std::lock_guard lock(parser.busy);
        // The bytes are copied before the mutex is released, so a parse in another thread cannot
        // change the parser halfway.
        return bytes_of(parser.parser.tail()).relinquish_ownership();
    });
}

PyObject* start_record(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        std::lock_guard lock(parser.busy);
        parser.parser.start_record();
        Py_RETURN_NONE;
    });
}

PyObject* header(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        std::lock_guard lock(parser.busy);
        return bytes_of(parser.parser.header()).relinquish_ownership();
    });
}

// Python sees -1 where the parser has no position to report.
long long position(std::uint64_t at) { return at == reader::NO_POSITION ? -1 : static_cast<long long>(at); }

PyObject* counts(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        reader::RecordCounts c;
        {
            std::lock_guard lock(parser.busy);
            // One copy under the mutex, so all the numbers in the tuple belong to the same moment.
            c = parser.parser.counts();
        }
        Ref codes = require(PyTuple_New(static_cast<Py_ssize_t>(reader::AMBIGUITY_KINDS)));
        for (std::size_t i = 0; i < reader::AMBIGUITY_KINDS; ++i)
            PyTuple_SET_ITEM(codes.get(), static_cast<Py_ssize_t>(i),
                             require(PyLong_FromUnsignedLongLong(c.ambiguity[i])).relinquish_ownership());
        // The casts are needed because Py_BuildValue reads its variable arguments by the format
        // alone: K is unsigned long long, L is long long, i is int. O adds a reference, so `codes`
        // still drops its own.
        return require(Py_BuildValue("(KKOLiLi)", static_cast<unsigned long long>(c.bases),
                                     static_cast<unsigned long long>(c.n), codes.get(), position(c.invalid_at),
                                     static_cast<int>(c.invalid), position(c.ambiguous_at),
                                     static_cast<int>(c.ambiguous)))
            .relinquish_ownership();
    });
}

PyObject* text(PyObject* self, PyObject*) {
    return guard([&] {
        Parser& parser = parser_of(self);
        std::lock_guard lock(parser.busy);
        // Line and byte are read under one lock so that they describe the same place.
        return require(Py_BuildValue("(Ki)", static_cast<unsigned long long>(parser.parser.text_line()),
                                     static_cast<int>(parser.parser.text_byte())))
            .relinquish_ownership();
    });
}

// Expands to two fields of a PyMethodDef row, the function and its flags. The flags must match the
// four-parameter signature, since the cast hides the function's real type.
#define FAST(name) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_FASTCALL | METH_KEYWORDS

PyMethodDef METHODS[] = {
    {"parse", FAST(parse), "Parse block[at:]; (why it stopped, where)."},
    {"finish", finish, METH_NOARGS, "The input has ended: True when that ended a header line."},
    {"keep", FAST(keep), "Keep a record's bases while fewer than room, then its last tail."},
    {"take", take, METH_NOARGS, "The bases kept, handed over."},
    {"tail", tail, METH_NOARGS, "The last bases of the record, as keep() asked."},
    {"start_record", start_record, METH_NOARGS, "Start the record whose header was read."},
    {"header", header, METH_NOARGS, "The header line last read, without '>'."},
    {"counts", counts, METH_NOARGS, "What the current record holds (see the module doc)."},
    {"text", text, METH_NOARGS, "(line, byte) of the text before the first record."},
    {nullptr, nullptr, 0, nullptr},
};

#undef FAST

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>("A FASTA stream parsed block by block (see the module doc).")},
    {0, nullptr},
};

PyType_Spec PARSER_TYPE = {"keldra_cli._tracks.FastaParser", sizeof(PyFastaParser), 0, Py_TPFLAGS_DEFAULT,
                           SLOTS};

}  // namespace

bool add_fasta_parser_type(PyObject* module) {
    PyObject* type = PyType_FromSpec(&PARSER_TYPE);
    if (type == nullptr) return false;
    // PyModule_AddObject takes over the reference only when it succeeds, so on failure it has to
    // be dropped here.
    const int status = PyModule_AddObject(module, "FastaParser", type);
    if (status != 0) Py_DECREF(type);
    return status == 0;
}

}  // namespace keldra::py
