// Where a core Error, a C++ allocation failure or an internal fault becomes a
// Python exception. Every Python entry point runs its body through guard().
#pragma once

#include "ref.hpp"
#include "unwind_ready.hpp"

#include "error/error.hpp"

namespace keldra::py {

// Sets the exception of a core Error and throws PythonErrorSet.
[[noreturn]] void raise_error(const Error& error);

// The internal-fault exception class (a direct BaseException subclass, not
// bound in keldra's namespace but as keldra_cli.InternalFault), one per
// process, created on first need; a borrowed reference.
PyObject* internal_fault_type();

// Turns the C++ exception being handled into a Python exception: a Python
// error already set stays, std::bad_alloc and std::length_error become
// MemoryError, anything else the internal-fault exception.
void set_current_exception() noexcept;

// Adds the note "while processing '<parameter>'" to the exception that is set.
void add_processing_note(const char* parameter) noexcept;

// Runs an entry point body; any C++ exception becomes a Python exception and
// the failure value (NULL or -1) is returned. A thread that cannot yet afford
// to throw gets MemoryError before the body runs (see unwind_ready.hpp).
template <class Result, class Body>
Result guard(Result failure, Body&& body) noexcept {
    if (!ready_to_unwind()) {
        PyErr_NoMemory();
        return failure;
    }
    try {
        return body();
    } catch (...) {
        set_current_exception();
        return failure;
    }
}

template <class Body>
PyObject* guard(Body&& body) noexcept {
    return guard<PyObject*>(nullptr, static_cast<Body&&>(body));
}

}  // namespace keldra::py
