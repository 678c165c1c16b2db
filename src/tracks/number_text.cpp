#include "number_text.hpp"

#include <charconv>
#include <cmath>

#include "../error/fault.hpp"
#include "../error/float_text.hpp"

namespace keldra::tracks {

void append_integer(std::string& out, std::uint64_t value) {
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void append_repr(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::signbit(value)) out += '-';
    const double magnitude = std::fabs(value);
    if (std::isinf(magnitude)) {
        out += "inf";
        return;
    }
    if (magnitude == 0.0) {
        out += "0.0";
        return;
    }
    const ShortestDigits shortest = shortest_digits(magnitude);
    const char* const digits = shortest.buffer;
    const std::size_t count = shortest.count;
    const int exponent = shortest.point - 1;

    if (exponent < -4 || exponent >= 16) {
        out += digits[0];
        if (count > 1) {
            out += '.';
            out.append(digits + 1, count - 1);
        }
        out += exponent < 0 ? "e-" : "e+";
        const int shown = exponent < 0 ? -exponent : exponent;
        if (shown < 10) out += '0';
        append_integer(out, static_cast<std::uint64_t>(shown));
    } else if (exponent < 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits, count);
    } else {
        const std::size_t whole = static_cast<std::size_t>(exponent) + 1;
        if (count <= whole) {
            out.append(digits, count);
            out.append(whole - count, '0');
            out += ".0";
        } else {
            out.append(digits, whole);
            out += '.';
            out.append(digits + whole, count - whole);
        }
    }
}

void append_g6(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::general, 6);
    require(result.ec == std::errc(), "float text does not fit its buffer");
    out.append(buffer, result.ptr);
}

}  // namespace keldra::tracks
