// Numbers as the scanner's text formats have always written them (they were
// written by the interpreter): integers in decimal, TSV scores as Python's
// repr() of a float, display values as C's %.6g.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace keldra::tracks {

void append_integer(std::string& out, std::uint64_t value);

// Shortest round-trip digits in Python's layout: exponent form when the
// decimal exponent is below -4 or at least 16 ("1e-05", "1.5e+16"), ".0"
// after integral values, "inf", "-inf", "nan".
void append_repr(std::string& out, double value);

// printf's %.6g, with "nan" for every NaN as Python writes it.
void append_g6(std::string& out, double value);
// The same text written at `at`, which has room for G6_ROOM characters;
// returns its end.
inline constexpr std::size_t G6_ROOM = 40;
char* write_g6(char* at, double value);

}  // namespace keldra::tracks
