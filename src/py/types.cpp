#include "types.hpp"

namespace keldra::py {

PyTypeObject* shared_type(std::atomic<PyObject*>& registry, PyType_Spec& spec) {
    PyObject* existing = registry.load(std::memory_order_acquire);
    if (existing != nullptr) return reinterpret_cast<PyTypeObject*>(existing);
    // No lock is held while the type is made (creating it may run arbitrary
    // code through the collector); a thread that loses the race drops its
    // copy, so all threads see one class object.
    PyObject* created = PyType_FromSpec(&spec);
    if (created == nullptr) throw PythonErrorSet{};
    if (!registry.compare_exchange_strong(existing, created, std::memory_order_acq_rel)) {
        Py_DECREF(created);
        return reinterpret_cast<PyTypeObject*>(existing);
    }
    return reinterpret_cast<PyTypeObject*>(created);
}

int traverse_type_only(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    return 0;
}

int clear_nothing(PyObject*) { return 0; }

}  // namespace keldra::py
