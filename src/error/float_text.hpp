// Text of a double from its shortest round-trip digits, in the two layouts
// users see: plain (error messages) and the repr of a class. Both layouts of
// one value show the same digits.
#pragma once

#include <string>
#include <string_view>

namespace keldra {

// The shortest round-trip digits of a finite magnitude above zero, without
// allocating: magnitude = 0.d1d2d3... * 10^point. Every layout, here and in
// the scanner's text, starts from these.
struct ShortestDigits {
    char buffer[17];
    unsigned count;
    int point;
    std::string_view digits() const { return {buffer, count}; }
};
ShortestDigits shortest_digits(double magnitude);

// Plain decimal, never in exponent form, no forced fractional digit; digits
// past the shortest ones are zeros up to the point: -1 -> "-1",
// -2^60 -> "-1152921504606847000", NaN -> "NaN", -inf -> "-inf".
std::string format_plain_shortest(double value);

// At least one fractional digit, exponent form below 1e-4 or from 1e16
// ("1e-5", "1.5e20"), unlike the interpreter's "1e-05" and "1.5e+20".
std::string format_repr_float(double value);

}  // namespace keldra
