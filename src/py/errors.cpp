/*
 * Turns native failures into Python exceptions. raise_error builds the Python exception for a core
 * error and throws PythonErrorSet, so the stack unwinds through Ref destructors;
 * set_current_exception, called from a catch block, leaves that exception in place and translates
 * other C++ exceptions. Both need the thread attached, as does add_processing_note, which amends
 * an exception already set. The only shared state is the internal-fault class, published once
 * through an atomic pointer.
 */
#include "errors.hpp"

#include <atomic>
#include <new>
#include <stdexcept>

#include "error/fault.hpp"

namespace keldra::py {
namespace {

constexpr const char* INTERNAL_FAULT_DOC =
    "Raised when keldra's native code (the keldra module, or the batch calls of\n"
    "keldra scan) fails an internal check.\n"
    "\n"
    "Like SystemExit, it derives from BaseException rather than Exception, so\n"
    "that it is not caught by ordinary handlers: it typically propagates all the\n"
    "way up and ends the interpreter.";

// Holds a strong reference that is never released here, so callers can use the pointer as a
// borrowed one.
std::atomic<PyObject*> internal_fault_class{nullptr};

// Builds the instance first and sets it under its own class, since calling a type may return a
// subclass: OSError called with errno 2 gives FileNotFoundError.
[[noreturn]] void raise_instance(PyObject* type, Ref arguments) {
    Ref exception = require(PyObject_CallObject(type, arguments.get()));
    PyErr_SetObject(PyExceptionInstance_Class(exception.get()), exception.get());
    throw PythonErrorSet{};
}

PyObject* exception_class(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::WindowLengths:
    case ErrorKind::InvalidThreshold:
    case ErrorKind::InvalidNucleotide:
    case ErrorKind::ZeroStreamSize:
        return PyExc_ValueError;
    case ErrorKind::WindowTooLarge:
    case ErrorKind::SequenceTooLong:
        return PyExc_OverflowError;
    case ErrorKind::Exhausted:
        return PyExc_StopIteration;
    case ErrorKind::StreamPoisoned:
        return PyExc_RuntimeError;
    case ErrorKind::Io:
        return PyExc_OSError;
    }
    return PyExc_SystemError;
}

}  // namespace

void raise_error(const Error& error) {
    if (const IoFailure* failure = error.io_failure()) {
        // The arguments are errno, text, file name and winerror; the last is ignored outside
        // Windows. The text goes in with its length, so it needs no terminating NUL.
        if (failure->os_error != 0) {
            // OSError picks the subclass from the number (FileNotFoundError, ...).
            raise_instance(PyExc_OSError,
                           require(Py_BuildValue("(is#Oi)", failure->os_error, failure->text.data(),
                                                 static_cast<Py_ssize_t>(failure->text.size()),
                                                 Py_None, failure->os_error)));
        }
        // Without an error number, the single argument gives a plain OSError whose errno is None.
        raise_instance(PyExc_OSError,
                       require(Py_BuildValue("(s#)", failure->text.data(),
                                             static_cast<Py_ssize_t>(failure->text.size()))));
    }
    const std::string message = error.message();
    raise_instance(exception_class(error.kind()),
                   require(Py_BuildValue("(s#)", message.data(),
                                         static_cast<Py_ssize_t>(message.size()))));
}

PyObject* internal_fault_type() {
    PyObject* existing = internal_fault_class.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    // Created with the thread attached; a thread that loses the race drops its
    // copy, so every caller sees the one published class.
    // Named where it is bound, so that its instances pickle (a cluster worker's
    // fault reaches the client).
    PyObject* created = PyErr_NewExceptionWithDoc("keldra_cli.InternalFault", INTERNAL_FAULT_DOC,
                                                  PyExc_BaseException, nullptr);
    if (created == nullptr) return nullptr;
    if (!internal_fault_class.compare_exchange_strong(existing, created,
                                                      std::memory_order_acq_rel)) {
        // The failed exchange has loaded the winner's pointer into `existing`.
        Py_DECREF(created);
        return existing;
    }
    return created;
}

void set_current_exception() noexcept {
    try {
        // Rethrowing lets the handlers below sort by type; with no exception being handled it
        // would end the process. The two memory cases must stay ahead of std::exception, their
        // base.
        throw;
    } catch (const PythonErrorSet&) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "keldra: error path without an exception");
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (const std::exception& fault) {
        // InternalFault, or any other C++ failure the core did not foresee.
        PyObject* type = internal_fault_type();
        // If the class could not be made, the error from making it stays set instead.
        if (type != nullptr) PyErr_SetString(type, fault.what());
    } catch (...) {
        PyObject* type = internal_fault_type();
        if (type != nullptr) PyErr_SetString(type, "unknown native exception");
    }
}

void add_processing_note(const char* parameter) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    // Takes the exception out of the thread state, so the add_note call below starts with no error
    // set.
    PyObject* exception = PyErr_GetRaisedException();
    if (exception == nullptr) return;
#else
    PyObject* type = nullptr;
    PyObject* exception = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &exception, &traceback);
    if (type == nullptr) return;
    // A fetched value may still be a bare message or null; add_note needs a real instance.
    PyErr_NormalizeException(&type, &exception, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(exception, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    // 3.11 has no C function for notes; the method is the same on every version.
    PyObject* result = PyObject_CallMethod(exception, "add_note", "N",
                                           PyUnicode_FromFormat("while processing '%s'", parameter));
    if (result != nullptr) {
        Py_DECREF(result);
    } else {
        PyErr_Clear();  // a failed note must not replace the conversion's own error
    }
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    // PyErr_Restore takes over all three references, so type and traceback are obtained anew; the
    // fetched ones were dropped above.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

}  // namespace keldra::py
