// keldra_cli._tracks.TextOutput: a text track written by threads
// (tracks/text_output.hpp), plain or BGZF.
//
//   TextOutput(fd, threads, bgzf)  the descriptor stays the caller's
//   .write(data): any bytes-like object; copied, written later
//   .flush(): everything so far written (a BGZF member is cut there); after
//       finish() nothing
//   .finish(): the rest (and BGZF's end marker) written
//
// Failures are OSError with the system's number, from the call or from an
// earlier chunk's write. Calls run with the interpreter lock released; one
// object takes one call at a time.
#pragma once

#include "py/ref.hpp"

namespace keldra::py {

// Adds the type to the module; false with an exception set on failure.
bool add_text_output_type(PyObject* module);

}  // namespace keldra::py
