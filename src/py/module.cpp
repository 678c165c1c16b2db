// The keldra extension module: no functions, no constants, no state; its
// namespace holds the classes Prediction, Engine and PredictionIterator and
// __all__ naming them. Class objects are per process, so every module object
// (re-import, reload) binds the same three.
#include "ref.hpp"

#include "PyEngine.hpp"
#include "PyPrediction.hpp"
#include "PyPredictionIterator.hpp"
#include "errors.hpp"
#include "error/fault.hpp"

namespace keldra::py {
namespace {

void add_class(PyObject* module, const char* name, PyTypeObject* type) {
    Ref text = require(PyUnicode_FromString(name));
    PyObject* dict = PyModule_GetDict(module);  // borrowed; never fails for a module
    Ref key = require(PyUnicode_FromString("__all__"));
    PyObject* names = PyDict_GetItemWithError(dict, key.get());  // borrowed
    if (names == nullptr && PyErr_Occurred()) throw PythonErrorSet{};
    Ref all_list;
    if (names == nullptr) {
        all_list = require(PyList_New(0));
        require_status(PyDict_SetItem(dict, key.get(), all_list.get()));
    } else {
        all_list = Ref::owning(names);
    }
    if (!PyList_Check(all_list.get()) || PyList_Append(all_list.get(), text.get()) < 0) {
        PyErr_Clear();
        throw InternalFault("could not append __name__ to __all__");
    }
    require_status(PyObject_SetAttr(module, text.get(), reinterpret_cast<PyObject*>(type)));
}

int exec_module(PyObject* module) {
    return guard<int>(-1, [&] {
        add_class(module, "Prediction", prediction_type());
        add_class(module, "Engine", engine_type());
        add_class(module, "PredictionIterator", prediction_iterator_type());
        return 0;
    });
}

}  // namespace
}  // namespace keldra::py

namespace {

// One name and one docstring pointer for both the definition and the slots.
const char MODULE_NAME[] = "keldra";
const char MODULE_DOC[] = "";

#if defined(Py_slot_subslots)
// Unified slot arrays (3.15): the export hook returns the primary slot list,
// and the definition includes the same list.
PyABIInfo_VAR(abi_info);

PySlot primary_slots[] = {
    PySlot_PTR_STATIC(Py_mod_exec, reinterpret_cast<void*>(keldra::py::exec_module)),
    PySlot_PTR_STATIC(Py_mod_abi, &abi_info),
    PySlot_PTR_STATIC(Py_mod_gil, Py_MOD_GIL_NOT_USED),
    PySlot_PTR_STATIC(Py_mod_name, const_cast<char*>(MODULE_NAME)),
    PySlot_PTR_STATIC(Py_mod_doc, const_cast<char*>(MODULE_DOC)),
    PySlot_END,
};

PyModuleDef_Slot definition_slots[] = {
    {Py_slot_subslots, primary_slots},
    {0, nullptr},
};
#elif defined(PyMODEXPORT_FUNC) && defined(Py_mod_abi)
// Early 3.15 interpreters: the export hook returns module-definition slots.
PyABIInfo_VAR(abi_info);

PyModuleDef_Slot primary_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(keldra::py::exec_module)},
    {Py_mod_abi, &abi_info},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {Py_mod_name, const_cast<char*>(MODULE_NAME)},
    {Py_mod_doc, const_cast<char*>(MODULE_DOC)},
    {0, nullptr},
};

PyModuleDef_Slot definition_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(keldra::py::exec_module)},
    {Py_mod_abi, &abi_info},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};
#else
// Interpreters without an export hook: PyInit_keldra alone.
PyModuleDef_Slot definition_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(keldra::py::exec_module)},
#if defined(Py_mod_gil)
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},  // 3.13 and later
#endif
    {0, nullptr},
};
#endif

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    MODULE_NAME,
    MODULE_DOC,
    0,        // no per-module state
    nullptr,  // no module-level functions
    definition_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" {

PyMODINIT_FUNC PyInit_keldra(void) { return PyModuleDef_Init(&module_definition); }

#if defined(PyMODEXPORT_FUNC) && (defined(Py_slot_subslots) || defined(Py_mod_abi))
PyMODEXPORT_FUNC PyModExport_keldra(void) { return primary_slots; }
#endif

}  // extern "C"
