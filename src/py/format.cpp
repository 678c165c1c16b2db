#include "format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace keldra::py {

std::string format_repr_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    // Shortest digits in scientific form: d[.ddd]e[+-]XX.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(value),
                                      std::chars_format::scientific);
    const std::string text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    std::string digits = text.substr(0, 1);
    if (e > 1) digits += text.substr(2, e - 2);
    const int exponent = std::atoi(text.c_str() + e + 1);

    std::string out = value < 0 ? "-" : "";
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        out += digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += "e" + std::to_string(exponent);
        return out;
    }
    if (exponent < 0) {
        out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        return out;
    }
    const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
        out += digits + std::string(whole - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, whole) + "." + digits.substr(whole);
    }
    return out;
}

}  // namespace keldra::py
