// keldra_cli._tracks' calls functions, for the writers of merged calls:
//
//   join_calls(format, name, length, circular, parts, final)
//       parts: packed calls (bytes, as run_batch returns them per slice) of
//       one record, in order; format: "bed" or "gff3". Joins them, closes
//       the ring of a circular record when `final`, and returns
//       (text: bytes, open: bytes): the rows of every finished call, and the
//       last call, packed, when it may still grow (not `final`).
//   gff3_record(name, length, circular) -> bytes: a record's GFF3 lines
//       before its features.
#pragma once

#include "py/ref.hpp"

namespace keldra::py {

PyObject* join_calls(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* gff3_record(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace keldra::py
