// One conversion per parameter kind. A failed conversion keeps the exception
// of the interpreter (or of the cast) and gains the note
// "while processing '<parameter>'".
#pragma once

#include "ref.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace keldra::py {

// An unsigned 64-bit size from an int or an object with __index__.
std::uint64_t to_size(PyObject* value, const char* parameter);
// The same, with zero refused as ValueError "invalid zero value".
std::uint64_t to_nonzero_size(PyObject* value, const char* parameter);
// A 64-bit float from anything the interpreter converts to float.
double to_double(PyObject* value, const char* parameter);
// Exactly True or False, or a NumPy boolean scalar.
bool to_bool(PyObject* value, const char* parameter);
// The contents of a bytes object, borrowed from it.
std::span<const std::uint8_t> to_bytes(PyObject* value, const char* parameter);

// Lists from any object the interpreter reports as a sequence, str refused.
std::vector<std::uint64_t> to_size_list(PyObject* value, const char* parameter);
std::vector<double> to_double_list(PyObject* value, const char* parameter);
std::vector<std::string> to_string_list(PyObject* value, const char* parameter);

// The cast error "'{type}' object is not an instance of '{target}'".
[[noreturn]] void raise_cast_error(PyObject* value, const char* target);

}  // namespace keldra::py
