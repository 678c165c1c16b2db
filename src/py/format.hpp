// Text of a float in the Engine repr: shortest round-trip digits, at least
// one fractional digit, exponent form below 1e-4 or from 1e16 ("1e-5",
// "1.5e20"), unlike the interpreter's "1e-05" and "1.5e+20".
#pragma once

#include <string>

namespace keldra::py {

std::string format_repr_float(double value);

}  // namespace keldra::py
