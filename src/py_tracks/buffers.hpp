// The arguments the track writers share: NumPy arrays as held buffers of
// 8-byte items, and the bins.
#pragma once

#include <string>

#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "tracks/bins.hpp"

namespace keldra::py {

// A held buffer of 8-byte items; `floating`: float64, else int64.
class Items {
public:
    // Asks for no writable buffer, so read-only arrays pass too; one with gaps between its items
    // makes PyObject_GetBuffer fail with its own exception.
    Items(PyObject* value, bool floating, const char* parameter) {
        if (PyObject_GetBuffer(value, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0)
            throw PythonErrorSet{};
        held_ = true;
        // The last character names the item type after any byte-order mark: "<d" gives 'd'. A
        // missing format means unsigned bytes, which both kinds refuse.
        const char kind = view_.format ? view_.format[std::char_traits<char>::length(view_.format) - 1] : 'B';
        const bool is_float = kind == 'd';
        const bool is_int = kind == 'q' || kind == 'l';
        // The size test matters for 'l', a C long, which has 4 bytes on some platforms.
        if (view_.itemsize != 8 || (floating ? !is_float : !is_int)) {
            PyErr_Format(PyExc_TypeError, "%s must be a buffer of %s", parameter,
                         floating ? "float64" : "int64");
            throw PythonErrorSet{};
        }
    }
    ~Items() {
        if (held_) PyBuffer_Release(&view_);
    }
    // A copy would release the same view twice.
    Items(const Items&) = delete;
    Items& operator=(const Items&) = delete;
    std::size_t size() const { return static_cast<std::size_t>(view_.len / 8); }
    const void* data() const { return view_.buf; }

private:
    Py_buffer view_{};
    bool held_ = false;
};

inline tracks::BinStat to_stat(PyObject* value) {
    // The str check comes first because the comparison accepts only str objects.
    if (PyUnicode_Check(value) && PyUnicode_CompareWithASCIIString(value, "max") == 0)
        return tracks::BinStat::Max;
    if (!PyUnicode_Check(value) || PyUnicode_CompareWithASCIIString(value, "mean") != 0)
        raise(PyExc_ValueError, "stat must be 'mean' or 'max'");
    return tracks::BinStat::Mean;
}

inline std::uint32_t to_bin(PyObject* value) {
    const std::uint64_t bin = to_nonzero_size(value, "bin");
    // At most 2^26 = 67108864, so the cast to 32 bits loses nothing.
    if (bin > (1u << 26)) raise(PyExc_ValueError, "bin is too large");
    return static_cast<std::uint32_t>(bin);
}

}  // namespace keldra::py
