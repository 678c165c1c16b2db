#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "fault.hpp"

namespace keldra {
namespace {

// value = 0.d1d2d3... * 10^(point), digits without the sign.
struct ShortestDigits {
    std::string digits;
    int point;
};

ShortestDigits shortest_digits(double magnitude) {
    // Scientific form d[.ddd]e[+-]XX holds the shortest round-trip digits.
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    require(ec == std::errc(), "could not format a float");
    const std::string text(buffer, end);
    const std::size_t e = text.find('e');
    std::string digits(1, text[0]);
    if (e > 1) digits.append(text, 2, e - 2);
    return {digits, std::atoi(text.c_str() + e + 1) + 1};
}

// Fixed layout: zeros fill up to the point, and "0." plus zeros lead a
// fraction; `min_fraction` forces ".0" on whole numbers.
std::string fixed(const ShortestDigits& d, bool min_fraction) {
    std::string out;
    if (d.point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-d.point), '0');
        out += d.digits;
    } else if (d.digits.size() <= static_cast<std::size_t>(d.point)) {
        out = d.digits;
        out.append(static_cast<std::size_t>(d.point) - d.digits.size(), '0');
        if (min_fraction) out += ".0";
    } else {
        out.assign(d.digits, 0, static_cast<std::size_t>(d.point));
        out += '.';
        out.append(d.digits, static_cast<std::size_t>(d.point), std::string::npos);
    }
    return out;
}

}  // namespace

std::string format_plain_shortest(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0";
    return sign + fixed(shortest_digits(std::fabs(value)), false);
}

std::string format_repr_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    const std::string sign = std::signbit(value) ? "-" : "";
    if (value == 0.0) return sign + "0.0";
    const double magnitude = std::fabs(value);
    const ShortestDigits d = shortest_digits(magnitude);
    if (magnitude >= 1e-4 && magnitude < 1e16) return sign + fixed(d, true);
    std::string out = sign + d.digits[0];
    if (d.digits.size() > 1) out += '.' + d.digits.substr(1);
    return out + 'e' + std::to_string(d.point - 1);
}

}  // namespace keldra
