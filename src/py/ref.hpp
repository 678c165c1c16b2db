// Owning references to Python objects, and the one exception type that means
// "a Python error is already set". Every C-API call that can fail goes through
// require(), so an error path unwinds through Ref destructors and never leaks.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace keldra::py {

// Thrown after a Python exception has been set; entry points return NULL.
struct PythonErrorSet {};

// Owns one strong reference (or none).
class Ref {
public:
    Ref() noexcept = default;
    // Takes over a new reference that the caller owned.
    static Ref consuming(PyObject* object) noexcept { return Ref(object); }
    // Adds a reference to a borrowed object.
    static Ref owning(PyObject* object) noexcept {
        Py_XINCREF(object);
        return Ref(object);
    }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            PyObject* old = std::exchange(object_, std::exchange(other.object_, nullptr));
            Py_XDECREF(old);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller (for example as a return value).
    PyObject* relinquish_ownership() noexcept { return std::exchange(object_, nullptr); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}
    PyObject* object_ = nullptr;
};

// A new reference from a C-API call, or PythonErrorSet when it returned NULL.
inline Ref require(PyObject* new_reference) {
    if (new_reference == nullptr) throw PythonErrorSet{};
    return Ref::consuming(new_reference);
}

// A C-API status (-1 on failure).
inline int require_status(int status) {
    if (status < 0) throw PythonErrorSet{};
    return status;
}

// Sets a Python exception and throws PythonErrorSet.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw PythonErrorSet{};
}

// The interpreter lock is released while this lives; destruction takes it back,
// also when a C++ exception unwinds through it.
class Detached {
public:
    Detached() noexcept : state_(PyEval_SaveThread()) {}
    ~Detached() { PyEval_RestoreThread(state_); }
    Detached(const Detached&) = delete;
    Detached& operator=(const Detached&) = delete;

private:
    PyThreadState* state_;
};

}  // namespace keldra::py
