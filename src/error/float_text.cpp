/*
 * Writes a double as text by first reducing it to its shortest digits and the place of the decimal
 * point, then laying those out. Both formatters deal with NaN, infinities, the sign and zero
 * themselves, because shortest_digits expects a finite magnitude above zero. They share fixed for
 * plain decimals, and only the repr form can turn to an exponent.
 */
#include "float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "fault.hpp"

namespace keldra {

ShortestDigits shortest_digits(double magnitude) {
    // Scientific form d[.ddd]e[+-]XX holds the shortest round-trip digits.
    char text[32];
    // 1250 becomes "1.25e+03", so the digits are 125, the exponent is 3 and point is 4: 0.125 *
    // 10^4.
    const auto [end, ec] =
        std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
    require(ec == std::errc(), "could not format a float");
    const char* e = static_cast<const char*>(std::memchr(text, 'e', end - text));
    require(e != nullptr, "scientific float text without an exponent");
    ShortestDigits out{};
    for (const char* p = text; p < e; ++p)
        if (*p != '.') out.buffer[out.count++] = *p;
    int exponent = 0;
    // from_chars takes a minus sign but no plus, so the plus is stepped over.
    std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
    out.point = exponent + 1;
    return out;
}

namespace {

// Fixed layout: zeros fill up to the point, and "0." plus zeros lead a
// fraction; `min_fraction` forces ".0" on whole numbers.
std::string fixed(const ShortestDigits& shortest, bool min_fraction) {
    const std::string_view digits = shortest.digits();
    const int point = shortest.point;
    std::string out;
    // With digits 125, point -1 gives 0.0125, point 5 gives 12500 and point 2 gives 12.5.
    if (point <= 0) {
        out = "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (digits.size() <= static_cast<std::size_t>(point)) {
        out = digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
        if (min_fraction) out += ".0";
    } else {
        out.assign(digits.substr(0, static_cast<std::size_t>(point)));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

}  // namespace

std::string format_plain_shortest(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // signbit also sees the sign of -0.0, which comes out as "-0".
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
    const std::string_view digits = d.digits();
    std::string out = sign + digits[0];
    if (digits.size() > 1) {
        out += '.';
        out += digits.substr(1);
    }
    // This form has one digit before the point where ShortestDigits has none, hence the exponent
    // is one less: 1.5e20 has point 21.
    return out + 'e' + std::to_string(d.point - 1);
}

}  // namespace keldra
