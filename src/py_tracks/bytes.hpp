// Native text handed to the interpreter as a bytes object.
#pragma once

#include <string>

#include "py/ref.hpp"

namespace keldra::py {

inline Ref bytes_of(const std::string& text) {
    return require(PyBytes_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

}  // namespace keldra::py
