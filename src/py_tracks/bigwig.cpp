/*
 * Exposes to Python a bigWig writer object and a function that turns values into binned bedGraph
 * text. The writer's methods convert arguments with the thread attached, release the interpreter
 * lock, take the writer's own mutex for the native call, and raise a returned error only once
 * attached again. A writer is fed by begin_record and add, or by append with pieces, and closed by
 * finish. binned_bedgraph keeps no state between calls: a bin left open goes back to the caller as
 * a tuple.
 */
#include "py_tracks/bigwig.hpp"

#include <mutex>
#include <new>
#include <optional>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/types.hpp"
#include "py_tracks/bigwig_piece.hpp"
#include "py_tracks/buffers.hpp"
#include "py_tracks/bytes.hpp"
#include "tracks/bigwig.hpp"
#include "tracks/rows.hpp"

namespace keldra::py {
namespace {

// Lives on the heap behind the Python object, whose zero-filled memory runs no C++ constructors.
// `busy` serialises calls into `file`, which the interpreter lock no longer does once a method has
// released it.
struct Writer {
    tracks::BigWigFile file;
    std::mutex busy;
    bool finished = false;
};

struct PyBigWigFile {
    PyObject_HEAD
    Writer* writer;
};

Writer& writer_of(PyObject* self) {
    Writer* writer = reinterpret_cast<PyBigWigFile*>(self)->writer;
    if (writer == nullptr || writer->finished) raise(PyExc_ValueError, "the bigWig is finished");
    return *writer;
}

// Throws through raise_error, so call it only with the interpreter lock held, after the Detached
// scope has closed.
void check(const std::optional<Error>& error) {
    if (error) raise_error(*error);
}

const char* const NEW_PARAMS[] = {"out_fd", "scratch_fd", "threads", "bin", "stat"};
const Signature NEW_SIGNATURE{"BigWigFile", NEW_PARAMS, 5, 5};

PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind_tuple<5>(NEW_SIGNATURE, args, kwargs);
        const auto out = static_cast<int>(to_size(bound[0], "out_fd"));
        const auto scratch = static_cast<int>(to_size(bound[1], "scratch_fd"));
        tracks::BigWigOptions options;
        options.threads = static_cast<unsigned>(to_nonzero_size(bound[2], "threads"));
        options.bin = to_bin(bound[3]);
        options.stat = to_stat(bound[4]);
        // tp_alloc zero-fills the object, so if building the Writer throws, dealloc finds a null
        // pointer and skips the delete. Arguments are converted first, so a bad one fails before
        // the object is allocated.
        Ref self = require(type->tp_alloc(type, 0));
        reinterpret_cast<PyBigWigFile*>(self.get())->writer = new Writer{
            tracks::BigWigFile(out, scratch, options), {}, false};
        return self.relinquish_ownership();
    });
}

void dealloc(PyObject* self) {
    Writer* writer = reinterpret_cast<PyBigWigFile*>(self)->writer;
    if (writer != nullptr) {
        // Its worker threads are joined here: without the lock.
        Py_BEGIN_ALLOW_THREADS
        delete writer;
        Py_END_ALLOW_THREADS
    }
    free_instance(self);
}

const char* const BEGIN_PARAMS[] = {"name", "length"};
const Signature BEGIN_SIGNATURE{"BigWigFile.begin_record", BEGIN_PARAMS, 2, 2};

PyObject* begin_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(BEGIN_SIGNATURE, args, nargs, kwnames);
        const auto name = to_bytes(bound[0], "name");
        const std::uint64_t length = to_size(bound[1], "length");
        // Checked before the cast to 32 bits: 4294967295 passes, while 4294967296 would wrap to 0.
        if (length > UINT32_MAX) raise(PyExc_ValueError, "a bigWig record holds at most 2**32 - 1 bases");
        Writer& writer = writer_of(self);
        std::optional<Error> error;
        {
            // The order matters: waiting for `busy` happens without the interpreter lock, and on
            // leaving the scope `busy` is released before that lock is taken back. Holding one
            // while waiting for the other could deadlock two threads.
            Detached detached;
            std::lock_guard lock(writer.busy);
            error = writer.file.begin_record(name, static_cast<std::uint32_t>(length));
        }
        check(error);
        Py_RETURN_NONE;
    });
}

const char* const ADD_PARAMS[] = {"starts", "values"};
const Signature ADD_SIGNATURE{"BigWigFile.add", ADD_PARAMS, 2, 2};

PyObject* add(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<2>(ADD_SIGNATURE, args, nargs, kwnames);
        // The flag goes with the casts below: false for int64, true for float64. Both Items
        // outlive the Detached scope, so they are destroyed with the interpreter lock held.
        const Items starts(bound[0], false, "starts");
        const Items values(bound[1], true, "values");
        if (starts.size() != values.size()) raise(PyExc_ValueError, "starts and values differ in length");
        Writer& writer = writer_of(self);
        std::optional<Error> error;
        {
            Detached detached;
            std::lock_guard lock(writer.busy);
            error = writer.file.add({static_cast<const std::int64_t*>(starts.data()), starts.size()},
                                    {static_cast<const double*>(values.data()), values.size()});
        }
        check(error);
        Py_RETURN_NONE;
    });
}

PyObject* append(PyObject* self, PyObject* piece) {
    return guard([&] {
        // Checked before take_piece, so a file already finished refuses the call without taking
        // the piece.
        Writer& writer = writer_of(self);
        tracks::BigWigPiece taken = take_piece(piece);
        std::optional<Error> error;
        {
            Detached detached;
            std::lock_guard lock(writer.busy);
            error = writer.file.append(std::move(taken));
        }
        check(error);
        Py_RETURN_NONE;
    });
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] {
        Writer& writer = writer_of(self);
        std::optional<Result<tracks::BigWigDone>> done;
        {
            Detached detached;
            std::lock_guard lock(writer.busy);
            done.emplace(writer.file.finish());
            // Set whether finish succeeded or returned an error, so after a failed finish later
            // calls get ValueError too.
            writer.finished = true;
        }
        if (!*done) raise_error(done->error());
        const tracks::BigWigDone& d = done->value();
        return require(Py_BuildValue("(IKKK)", d.zoom_levels, static_cast<unsigned long long>(d.data_blocks),
                                     static_cast<unsigned long long>(d.bases_covered),
                                     static_cast<unsigned long long>(d.size)))
            .relinquish_ownership();
    });
}

// The flags tell the interpreter each function's real signature, which the casts hide, so the two
// must agree. The type keeps pointers into this table, so it needs static storage.
PyMethodDef METHODS[] = {
    {"begin_record", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(begin_record)),
     METH_FASTCALL | METH_KEYWORDS, "Start the next record (name: bytes, length)."},
    {"add", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(add)),
     METH_FASTCALL | METH_KEYWORDS, "Values of the current record (int64 starts, float64 values)."},
    {"append", append, METH_O, "A batch's BigWigPiece (made with this file's bin and stat)."},
    {"finish", finish, METH_NOARGS, "Write the trees, zoom levels and header; check them."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>("A bigWig written as its values arrive (see the module doc).")},
    {0, nullptr},
};

// There is no garbage-collector flag, since an instance holds no Python reference beyond its type,
// and no base-type flag, so Python code cannot subclass it.
PyType_Spec BIGWIG_TYPE = {"keldra_cli._tracks.BigWigFile", sizeof(PyBigWigFile), 0, Py_TPFLAGS_DEFAULT, SLOTS};

}  // namespace

const char* const BINNED_PARAMS[] = {"name", "length", "starts", "values", "bin", "stat", "carry", "final"};
const Signature BINNED_SIGNATURE{"binned_bedgraph", BINNED_PARAMS, 8, 8};

// Returns the batch's text and the bin still open at its end, or None. Passing that tuple as the
// next call's carry resumes the bin: (7, 3, 4.5, 2.0) restores index 7, count 3, sum 4.5 and
// maximum 2.0.
PyObject* binned_bedgraph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<8>(BINNED_SIGNATURE, args, nargs, kwnames);
        const auto name = to_bytes(bound[0], "name");
        const std::uint64_t length = to_size(bound[1], "length");
        const Items starts(bound[2], false, "starts");
        const Items values(bound[3], true, "values");
        if (starts.size() != values.size()) raise(PyExc_ValueError, "starts and values differ in length");
        const tracks::Binner binner(to_bin(bound[4]), to_stat(bound[5]));
        tracks::OpenBin bin;
        if (bound[6] != Py_None) {
            unsigned long long index = 0, count = 0;
            double sum = 0.0, max = 0.0;
            if (!PyArg_ParseTuple(bound[6], "KKdd", &index, &count, &sum, &max)) throw PythonErrorSet{};
            bin = tracks::OpenBin{true, index, count, sum, max};
        }
        const bool final = to_bool(bound[7], "final");
        std::string text;
        {
            Detached detached;
            tracks::append_binned_bedgraph(
                text, name, length, {static_cast<const std::int64_t*>(starts.data()), starts.size()},
                {static_cast<const double*>(values.data()), values.size()}, binner, bin, final);
        }
        Ref out = bytes_of(text);
        Ref carry = bin.open ? require(Py_BuildValue("(KKdd)", static_cast<unsigned long long>(bin.index),
                                                     static_cast<unsigned long long>(bin.count), bin.sum,
                                                     bin.max))
                             : Ref::owning(Py_None);
        return require(PyTuple_Pack(2, out.get(), carry.get())).relinquish_ownership();
    });
}

// Makes a new type at each call. PyModule_AddObject takes over the reference only on success, so a
// failure must drop it here; false is returned with the Python exception set.
bool add_bigwig_type(PyObject* module) {
    PyObject* type = PyType_FromSpec(&BIGWIG_TYPE);
    if (type == nullptr) return false;
    const int status = PyModule_AddObject(module, "BigWigFile", type);
    if (status != 0) Py_DECREF(type);
    return status == 0;
}

}  // namespace keldra::py
