/*
 * Lays out a double as text by taking its shortest digits in scientific form and placing the point
 * again by hand. NaN, infinities and zeros are answered first, so the digit code sees only finite
 * non-zero values.
 */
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
    std::string digits(1, text[0]);
    // Skips the point at index 1: "1.25e+02" has e = 4 and gives "125", while "5e-01" has e = 1
    // and stays "5".
    if (e > 1) digits.append(text, 2, e - 2);
    const int exponent = std::atoi(text.c_str() + e + 1);

    std::string out;
    if (value < 0) out += '-';
    const double magnitude = std::fabs(value);
    if (magnitude < 1e-4 || magnitude >= 1e16) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1, std::string::npos);
        }
        out += 'e';
        out += std::to_string(exponent);
    } else if (exponent < 0) {
        out += "0.";
        // 0.00125 is 1.25e-03, so two zeros go before "125".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    } else {
        // Digits before the point: 1.5e+03 gives 4, so "15" is padded to "1500.0"; 1.25e+01 gives
        // 2 and splits into "12.5".
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= whole) {
            out += digits;
            out.append(whole - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, whole);
            out += '.';
            out.append(digits, whole, std::string::npos);
        }
    }
    return out;
}

}  // namespace keldra::py
