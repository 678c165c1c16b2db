// keldra_cli._tracks.BigWigFile: the native bigWig writer (tracks/bigwig.hpp).
//
//   BigWigFile(out_fd, scratch_fd, threads, bin, stat)
//       stat: "mean" or "max"; the descriptors stay the caller's.
//   .begin_record(name: bytes, length)
//   .add(starts, values): C-contiguous int64 and float64 buffers (NumPy
//       arrays) of equal length, the current record's, in order.
//   .append(piece): a batch's BigWigPiece (bigwig_piece.hpp, made with this
//       file's bin and stat), which is left taken; its parts follow the
//       records begun so far, one that opens at the next of them.
//   .finish() -> (zoom_levels, data_blocks, bases_covered, size)
//
// Failures are OSError (with errno when the system gave one). Calls run
// with the interpreter lock released; one object takes one call at a time.
//
//   binned_bedgraph(name, length, starts, values, bin, stat, carry, final)
//       -> (text: bytes, carry): bedGraph rows of the bins that close, the
//       open bin as `carry` (None, or a tuple to pass to the next call of
//       the record); `final`: the record ends, its last bin closes.
#pragma once

#include "py/ref.hpp"

namespace keldra::py {

// Adds the type to the module; false with an exception set on failure.
bool add_bigwig_type(PyObject* module);

PyObject* binned_bedgraph(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace keldra::py
