/*
 * Exposes a threaded text writer to Python as an object with write, flush and finish. Each call
 * does its output with the interpreter lock released and the writer's mutex held. Back under the
 * interpreter lock, it drops the references to bytes objects already written, and only then raises
 * an error that came back. Long plain bytes objects are lent to the writer, other data goes
 * through a buffer view. Once finished, write and finish raise ValueError while flush does
 * nothing.
 */
#include "py_tracks/text_output.hpp"

#include <cstdint>
#include <mutex>
#include <optional>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/types.hpp"
#include "tracks/text_output.hpp"

namespace keldra::py {
namespace {

// Kept on the heap behind a pointer because tp_alloc only zeroes an instance's memory and runs no
// C++ constructor. `bgzf` is remembered so that write can choose its path.
struct Writer {
    explicit Writer(int fd, tracks::TextOutputOptions options) : output(fd, options), bgzf(options.bgzf) {}
    tracks::TextOutput output;
    bool bgzf;
    std::mutex busy;
    bool finished = false;
};

// `writer` is null from tp_alloc until make stores it. dealloc accepts null, so an instance whose
// Writer could not be built is still freed.
struct PyTextOutput {
    PyObject_HEAD
    Writer* writer;
};

// Plain text this long is written from its bytes object, held until written.
constexpr Py_ssize_t HELD_FROM = 1 << 16;

// The references to bytes objects whose text was written, dropped (with the lock).
void release_written(Writer& writer) {
    // Each token is the address write passed to write_held and stands for the one reference taken
    // there.
    for (const std::uint64_t token : writer.output.take_released())
        Py_DECREF(reinterpret_cast<PyObject*>(static_cast<std::uintptr_t>(token)));
}

Writer& writer_of(PyObject* self) {
    Writer* writer = reinterpret_cast<PyTextOutput*>(self)->writer;
    if (writer == nullptr || writer->finished) raise(PyExc_ValueError, "the text output is finished");
    return *writer;
}

const char* const NEW_PARAMS[] = {"fd", "threads", "bgzf"};
const Signature NEW_SIGNATURE{"TextOutput", NEW_PARAMS, 3, 3};

// The arguments are converted before the instance is allocated, so a bad one leaves nothing to
// undo.
PyObject* make(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        const auto bound = bind_tuple<3>(NEW_SIGNATURE, args, kwargs);
        const auto fd = static_cast<int>(to_size(bound[0], "fd"));
        tracks::TextOutputOptions options;
        options.threads = static_cast<unsigned>(to_nonzero_size(bound[1], "threads"));
        options.bgzf = to_bool(bound[2], "bgzf");
        Ref self = require(type->tp_alloc(type, 0));
        reinterpret_cast<PyTextOutput*>(self.get())->writer = new Writer(fd, options);
        return self.relinquish_ownership();
    });
}

// The flush comes first so that lent texts are written and their tokens can be collected while the
// writer still exists. Its error is dropped, as a deallocator has no caller to raise to; whoever
// needs it must call flush or finish.
void dealloc(PyObject* self) {
    Writer* writer = reinterpret_cast<PyTextOutput*>(self)->writer;
    if (writer != nullptr) {
        // Its threads write what they hold and are joined: without the lock.
        Py_BEGIN_ALLOW_THREADS
        (void)writer->output.flush();
        Py_END_ALLOW_THREADS
        release_written(*writer);
        Py_BEGIN_ALLOW_THREADS
        delete writer;
        Py_END_ALLOW_THREADS
    }
    free_instance(self);
}

// A held contiguous buffer of bytes.
class Held {
public:
    // While the view is held, a bytearray cannot be resized, so the pointer stays valid with the
    // interpreter lock released. Copying is deleted because two copies would release one view
    // twice.
    explicit Held(PyObject* value) {
        if (PyObject_GetBuffer(value, &view_, PyBUF_C_CONTIGUOUS) != 0) throw PythonErrorSet{};
    }
    ~Held() { PyBuffer_Release(&view_); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    std::span<const char> bytes() const {
        return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

PyObject* write(PyObject* self, PyObject* data) {
    return guard([&] {
        Writer& writer = writer_of(self);
        std::optional<Error> error;
        // Only exact bytes objects are lent, since their content cannot change while a thread
        // reads it later. On plain output 65536 bytes are lent, and 65535 go through the view.
        if (!writer.bgzf && PyBytes_CheckExact(data) && PyBytes_GET_SIZE(data) >= HELD_FROM) {
            const std::span<const char> text(PyBytes_AS_STRING(data), static_cast<std::size_t>(PyBytes_GET_SIZE(data)));
            Py_INCREF(data);  // until written: take_released() gives it back
            // The interpreter lock is let go before the mutex is awaited. Waiting with it held
            // could deadlock with a call that owns the mutex. On leaving, the mutex is freed
            // first, then the interpreter lock is taken back.
            Detached detached;
            std::lock_guard lock(writer.busy);
            error = writer.output.write_held(text, reinterpret_cast<std::uintptr_t>(data));
        } else {
            // Declared before Detached and so destroyed after it: releasing the buffer needs the
            // interpreter lock.
            const Held held(data);
            Detached detached;
            std::lock_guard lock(writer.busy);
            error = writer.output.write(held.bytes());
        }
        release_written(writer);
        if (error) raise_error(*error);
        Py_RETURN_NONE;
    });
}

PyObject* flush(PyObject* self, PyObject*) {
    return guard([&] {
        Writer* writer = reinterpret_cast<PyTextOutput*>(self)->writer;
        if (writer == nullptr || writer->finished) Py_RETURN_NONE;
        std::optional<Error> error;
        {
            Detached detached;
            std::lock_guard lock(writer->busy);
            error = writer->output.flush();
        }
        release_written(*writer);
        if (error) raise_error(*error);
        Py_RETURN_NONE;
    });
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] {
        Writer& writer = writer_of(self);
        std::optional<Error> error;
        {
            Detached detached;
            std::lock_guard lock(writer.busy);
            error = writer.output.finish();
            // Set even when an error came back, so a second finish() raises ValueError and does
            // not run the output's finish again.
            writer.finished = true;
        }
        release_written(writer);
        if (error) raise_error(*error);
        Py_RETURN_NONE;
    });
}

PyMethodDef METHODS[] = {
    {"write", write, METH_O, "Text to write (any bytes-like object); copied."},
    {"flush", flush, METH_NOARGS, "Write everything so far (a BGZF member ends here); after finish() nothing."},
    {"finish", finish, METH_NOARGS, "Write the rest (and BGZF's end marker)."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(make)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
    {Py_tp_methods, METHODS},
    {Py_tp_doc, const_cast<char*>("A text track written by threads, plain or BGZF (see the module doc).")},
    {0, nullptr},
};

// Without the base type flag, Python code cannot subclass it.
PyType_Spec TEXT_OUTPUT_TYPE = {"keldra_cli._tracks.TextOutput", sizeof(PyTextOutput), 0, Py_TPFLAGS_DEFAULT,
                                SLOTS};

}  // namespace

bool add_text_output_type(PyObject* module) {
    // The module takes its own reference, so this one is dropped whether or not adding worked.
    PyObject* type = PyType_FromSpec(&TEXT_OUTPUT_TYPE);
    if (type == nullptr) return false;
    const int status = PyModule_AddObjectRef(module, "TextOutput", type);
    Py_DECREF(type);
    return status == 0;
}

}  // namespace keldra::py
