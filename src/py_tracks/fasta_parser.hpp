// keldra_cli._tracks.FastaParser: the FASTA stream parser (reader/fasta_parser.hpp).
//
//   FastaParser(lines_before, in_record)
//   .parse(block: bytes, at) -> (stop, at): stop 0 the block is used up,
//       1 a header line was read, 2 the record holds its room, 3 text
//       before the first record
//   .finish() -> bool: the input ended a header line
//   .keep(room, tail), .take() -> bytes, .tail() -> bytes, .start_record()
//   .header() -> bytes
//   .counts() -> (bases, n, ambiguity: tuple of 11 counts, invalid_at,
//       invalid, ambiguous_at, ambiguous); positions -1 when there is none
//   .text() -> (line, byte): the text before the first record
//
// parse runs with the interpreter lock released; one object takes one call
// at a time.
#pragma once

#include "py/ref.hpp"

namespace keldra::py {

// Adds the type to the module; false with an exception set on failure.
bool add_fasta_parser_type(PyObject* module);

}  // namespace keldra::py
