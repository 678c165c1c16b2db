// The one argument binder: Python's own binding rules for a plain signature
// `name(p0, p1, ..., pk=default, ...)`, with the interpreter's messages.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace keldra::py {

struct Signature {
    const char* name;          // full callable name, e.g. "Engine.predict"
    const char* const* params; // parameter names in order
    std::size_t count;         // number of parameters
    std::size_t required;      // the first `required` parameters have no default
    std::size_t positional_only = 0;
};

// Borrowed values of the bound parameters; nullptr where a default applies.
// The caller's argument references keep them alive.
template <std::size_t N>
using Bound = std::array<PyObject*, N>;

namespace detail {
void bind(const Signature& signature, PyObject* const* positional, std::size_t npositional,
          PyObject* const* keyword_names, PyObject* const* keyword_values, std::size_t nkeywords,
          PyObject** slots);
void bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots);
}  // namespace detail

// Vectorcall convention (METH_FASTCALL | METH_KEYWORDS).
template <std::size_t N>
Bound<N> bind_fast(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    Bound<N> slots{};
    const std::size_t npositional = static_cast<std::size_t>(PyVectorcall_NARGS(nargs));
    const std::size_t nkeywords =
        kwnames == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames));
    detail::bind(signature, args, npositional,
                 nkeywords ? &PyTuple_GET_ITEM(kwnames, 0) : nullptr, args + npositional,
                 nkeywords, slots.data());
    return slots;
}

// Tuple-and-dict convention (tp_new).
template <std::size_t N>
Bound<N> bind_tuple(const Signature& signature, PyObject* args, PyObject* kwargs) {
    Bound<N> slots{};
    detail::bind_tuple(signature, args, kwargs, slots.data());
    return slots;
}

}  // namespace keldra::py
