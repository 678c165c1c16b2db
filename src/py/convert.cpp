/*
 * Turns Python arguments into native values. Each conversion runs inside `noted`, directly or
 * through `list_of`, so a Python error leaves with the parameter's name attached. Failure is
 * signalled by throwing PythonErrorSet while the Python exception is already set. The list
 * conversions apply the bare helpers to their items, so a bad item gains a single note, for the
 * whole parameter.
 */
#include "convert.hpp"

#include <algorithm>
#include <cstring>

#include "errors.hpp"

namespace keldra::py {
namespace {

// Runs one conversion; a Python error gains the parameter's note.
template <class Convert>
auto noted(const char* parameter, Convert&& convert) {
    // Only PythonErrorSet is caught. Other C++ exceptions, such as std::bad_alloc, pass through,
    // since there is no Python exception yet to carry a note.
    try {
        return convert();
    } catch (const PythonErrorSet&) {
        add_processing_note(parameter);
        throw;
    }
}

std::uint64_t size_of(PyObject* value) {
    // PyLong_AsUnsignedLongLong accepts only int objects, so __index__ is applied first. This also
    // refuses floats, even 3.0.
    Ref index = require(PyNumber_Index(value));
    const unsigned long long size = PyLong_AsUnsignedLongLong(index.get());
    // The error value equals 2**64 - 1, which is a valid size too, so only a pending exception
    // tells them apart. A Python -1 ends here with OverflowError.
    if (size == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonErrorSet{};
    return size;
}

double double_of(PyObject* value) {
    const double number = PyFloat_AsDouble(value);
    // -1.0 is also an ordinary result, so the pending exception decides.
    if (number == -1.0 && PyErr_Occurred()) throw PythonErrorSet{};
    return number;
}

std::string string_of(PyObject* value) {
    if (!PyUnicode_Check(value)) raise_cast_error(value, "str");
    Py_ssize_t size = 0;
    // The text belongs to the str object and is copied below. Passing the size keeps embedded null
    // characters, where a plain C string would stop at the first.
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) throw PythonErrorSet{};
    return std::string(text, static_cast<std::size_t>(size));
}

bool is_numpy_bool(PyObject* value) {
    // Recognised by name, so that NumPy need not be imported.
    PyTypeObject* type = Py_TYPE(value);
    const char* dotted = type->tp_name;
    if (std::strcmp(dotted, "numpy.bool_") == 0 || std::strcmp(dotted, "numpy.bool") == 0)
        return true;
    // Types whose tp_name lacks the module part are recognised by their attributes. A failed
    // lookup just means "no", so its exception is cleared and must not leak into the caller's cast
    // error.
    Ref module = Ref::consuming(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                                       "__module__"));
    if (!module) {
        PyErr_Clear();
        return false;
    }
    if (!PyUnicode_Check(module.get()) ||
        PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0)
        return false;
    Ref name = Ref::consuming(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type),
                                                     "__name__"));
    if (!name) {
        PyErr_Clear();
        return false;
    }
    return PyUnicode_Check(name.get()) &&
           (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
            PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Caps only the first reservation, at 65536 items; longer lists still grow as they are read.
constexpr std::size_t MAX_RESERVED_ITEMS = std::size_t{1} << 16;

template <class T, class Item>
std::vector<T> list_of(PyObject* value, const char* parameter, Item&& item) {
    return noted(parameter, [&] {
        if (PyUnicode_Check(value)) raise(PyExc_TypeError, "Can't take a str as a list of items");
        // Sets and generators are refused here although they can be iterated, because they offer
        // no item access.
        if (!PySequence_Check(value)) raise_cast_error(value, "Sequence");
        // The length is only a hint, and may lie: reserve no more than a
        // bounded start, so a short list claiming 10**9 items costs nothing.
        std::vector<T> items;
        const Py_ssize_t hint = PySequence_Size(value);
        if (hint < 0) {
            // A failing __len__ is not an error in itself: the iteration below decides.
            PyErr_Clear();
        } else {
            items.reserve(std::min(static_cast<std::size_t>(hint), MAX_RESERVED_ITEMS));
        }
        Ref iterator = require(PyObject_GetIter(value));
        while (Ref next = Ref::consuming(PyIter_Next(iterator.get()))) {
            items.push_back(item(next.get()));
        }
        // PyIter_Next returns null both at the end and on an exception, so the loop's exit alone
        // does not prove success.
        if (PyErr_Occurred()) throw PythonErrorSet{};
        return items;
    });
}

}  // namespace

void raise_cast_error(PyObject* value, const char* target) {
    if (value == Py_None) {
        PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    } else {
        Ref name = require(PyType_GetName(Py_TYPE(value)));
        PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'", name.get(), target);
    }
    throw PythonErrorSet{};
}

std::uint64_t to_size(PyObject* value, const char* parameter) {
    return noted(parameter, [&] { return size_of(value); });
}

std::uint64_t to_nonzero_size(PyObject* value, const char* parameter) {
    return noted(parameter, [&] {
        const std::uint64_t size = size_of(value);
        // Raised inside `noted`, so the zero error carries the parameter's name like any other.
        if (size == 0) raise(PyExc_ValueError, "invalid zero value");
        return size;
    });
}

double to_double(PyObject* value, const char* parameter) {
    return noted(parameter, [&] { return double_of(value); });
}

bool to_bool(PyObject* value, const char* parameter) {
    return noted(parameter, [&] {
        // Compared by identity: the integer 1 equals True but goes on to the cast error instead of
        // being accepted.
        if (value == Py_True) return true;
        if (value == Py_False) return false;
        if (!is_numpy_bool(value)) raise_cast_error(value, "bool");
        return require_status(PyObject_IsTrue(value)) != 0;
    });
}

std::span<const std::uint8_t> to_bytes(PyObject* value, const char* parameter) {
    return noted(parameter, [&] {
        // A bytearray fails this test as well. The span below points into the object's own buffer,
        // so the caller must keep `value` alive while using it.
        if (!PyBytes_Check(value)) raise_cast_error(value, "bytes");
        return std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value)),
            static_cast<std::size_t>(PyBytes_GET_SIZE(value)));
    });
}

std::vector<std::uint64_t> to_size_list(PyObject* value, const char* parameter) {
    return list_of<std::uint64_t>(value, parameter, size_of);
}

std::vector<double> to_double_list(PyObject* value, const char* parameter) {
    return list_of<double>(value, parameter, double_of);
}

std::vector<std::string> to_string_list(PyObject* value, const char* parameter) {
    return list_of<std::string>(value, parameter, string_of);
}

}  // namespace keldra::py
