/*
 * Joins the packed calls of a record into BED or GFF3 text, and separately produces the GFF3 text
 * for a record itself. The parts are unpacked in sequence into one list with the interpreter lock
 * released. Until the final call for a record, the last entry is held back and returned packed
 * beside the text, in the form that parts takes.
 */
#include "calls.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/arguments.hpp"
#include "py/convert.hpp"
#include "py/errors.hpp"
#include "py/ref.hpp"
#include "py_tracks/bytes.hpp"
#include "tracks/calls.hpp"
#include "tracks/gff3.hpp"
#include "tracks/rows.hpp"

namespace keldra::py {
namespace {

// True for GFF3, false for BED. Values of other types get the same ValueError as an unknown name,
// with their repr in the message.
bool gff3_format(PyObject* value) {
    if (PyUnicode_Check(value)) {
        if (PyUnicode_CompareWithASCIIString(value, "bed") == 0) return false;
        if (PyUnicode_CompareWithASCIIString(value, "gff3") == 0) return true;
    }
    PyErr_Format(PyExc_ValueError, "format must be 'bed' or 'gff3', not %R", value);
    throw PythonErrorSet{};
}

const char* const JOIN_PARAMS[] = {"format", "name", "length", "circular", "parts", "final"};
const Signature JOIN_SIGNATURE{"join_calls", JOIN_PARAMS, 6, 6};

const char* const RECORD_PARAMS[] = {"name", "length", "circular"};
const Signature RECORD_SIGNATURE{"gff3_record", RECORD_PARAMS, 3, 3};

}  // namespace

PyObject* join_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<6>(JOIN_SIGNATURE, args, nargs, kwnames);
        const bool gff3 = gff3_format(bound[0]);
        const std::span<const std::uint8_t> name = to_bytes(bound[1], "name");
        const std::uint64_t length = to_size(bound[2], "length");
        const bool circular = to_bool(bound[3], "circular");
        const bool final = to_bool(bound[5], "final");
        Ref parts = require(PySequence_Fast(bound[4], "parts must be a sequence of bytes"));
        const Py_ssize_t count = PySequence_Fast_GET_SIZE(parts.get());
        std::vector<std::span<const std::uint8_t>> packed;
        for (Py_ssize_t i = 0; i < count; ++i)
            packed.push_back(to_bytes(PySequence_Fast_GET_ITEM(parts.get(), i), "parts"));

        std::string text, open;
        // A Python error cannot be set while detached, so a part that does not unpack only clears
        // this flag, and the exception is raised once the interpreter lock is back.
        bool valid = true;
        {
            Detached detached;
            std::vector<tracks::Call> calls, part;
            for (const auto bytes : packed) {
                part.clear();
                const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
                if (!tracks::unpack_calls(part, view)) {
                    valid = false;
                    break;
                }
                for (tracks::Call& call : part) tracks::add_call(calls, std::move(call));
            }
            if (valid) {
                // Must come before the span below is taken: close_ring() may change the vector,
                // which could leave an earlier span dangling.
                if (final && circular) tracks::close_ring(calls, length);
                std::span<const tracks::Call> done(calls);
                // With five calls and final false, done covers the first four and the fifth goes
                // into open. With final true, or with no calls, nothing is held back and open
                // stays empty.
                if (!final && !calls.empty()) {
                    done = done.first(calls.size() - 1);
                    tracks::pack_calls(open, std::span(&calls.back(), 1));
                }
                if (gff3)
                    tracks::append_gff3_calls(text, name, done);
                else
                    tracks::append_calls_bed(text, name, length, done);
            }
        }
        if (!valid) raise(PyExc_ValueError, "parts must hold calls packed by run_batch");
        Ref out_text = bytes_of(text);
        Ref out_open = bytes_of(open);
        return require(PyTuple_Pack(2, out_text.get(), out_open.get())).relinquish_ownership();
    });
}

PyObject* gff3_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        const auto bound = bind_fast<3>(RECORD_SIGNATURE, args, nargs, kwnames);
        std::string text;
        // C++ does not fix the order in which these three conversions run, so with several bad
        // arguments it is unspecified which one is reported.
        tracks::append_gff3_record(text, to_bytes(bound[0], "name"), to_size(bound[1], "length"),
                                   to_bool(bound[2], "circular"));
        return bytes_of(text).relinquish_ownership();
    });
}

}  // namespace keldra::py
