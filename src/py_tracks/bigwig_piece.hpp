// keldra_cli._tracks.BigWigPiece: a batch's share of a bigWig
// (tracks/bigwig_piece.hpp), made where the batch was scored.
//
//   bigwig_piece(slices, rows, starts, values, bin, stat) -> BigWigPiece
//       slices: objects with length, first, last, opens and closes (a
//       keldra_cli.batch.Slice); rows: the values of each slice; starts,
//       values: int64 and float64 arrays of every slice's values one after
//       the other. OSError when values are out of order.
//   BigWigPiece(data: bytes): a piece from pickle's bytes (ValueError when
//       they are not one); pieces pickle.
//   .taken: True once a BigWigFile took its blocks (append).
#pragma once

#include <memory>

#include "py/ref.hpp"
#include "tracks/bigwig_piece.hpp"

namespace keldra::py {

bool add_bigwig_piece_type(PyObject* module);

PyObject* bigwig_piece(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The piece of a BigWigPiece, which is left taken (its buffers become the
// caller's); a TypeError for another object, a ValueError when it was taken.
tracks::BigWigPiece take_piece(PyObject* value);

}  // namespace keldra::py
