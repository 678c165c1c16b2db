// The three classes' type objects: heap types made from specs, each created
// once per process on first need and shared by every module object.
#pragma once

#include "ref.hpp"

#include <atomic>

namespace keldra::py {

// The published type of `registry`, creating it from `spec` if none is yet.
// Throws PythonErrorSet if the interpreter refuses the spec.
PyTypeObject* shared_type(std::atomic<PyObject*>& registry, PyType_Spec& spec);

// Garbage-collector slots common to the three classes: the instance fields
// hold no reference that could take part in a cycle, so only the type is
// reported and clearing has nothing to release.
int traverse_type_only(PyObject* self, visitproc visit, void* arg);
int clear_nothing(PyObject* self);

// Type flags of every class; `instantiable` is false only for a class
// without a constructor.
constexpr unsigned int class_flags(bool instantiable) {
    return Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
           (instantiable ? 0u : static_cast<unsigned int>(Py_TPFLAGS_DISALLOW_INSTANTIATION));
}

// Ends a deallocation: frees the memory through the type's allocator and
// drops the instance's reference to its heap type.
inline void free_instance(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace keldra::py
