#include "number_text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

#include <pthread.h>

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

namespace {

// The text of values met before, by their bits: a scan's scores are values
// of the linking-difference grid, a few thousand of them recur in a
// genome's rows, and formatting one costs far more than finding it here.
// Each thread has its own (the formats run on worker threads), on the heap
// behind a pthread key rather than in thread-local storage: a module's
// thread-local block is allocated on a thread's first use, and where that
// fails (a memory limit) the C library ends the process. Without the memory
// for one, texts are formatted afresh.
struct G6Text {
    static constexpr int BITS = 14;
    static constexpr std::size_t SLOTS = std::size_t{1} << BITS;
    static constexpr std::size_t LONGEST = 15;  // "-2.22507e-308" and the like: 13
    std::uint64_t key[SLOTS];
    char text[SLOTS][LONGEST];
    std::uint8_t length[SLOTS];  // 0: empty
};

struct G6Key {
    pthread_key_t key{};
    bool usable = pthread_key_create(&key, [](void* texts) { delete static_cast<G6Text*>(texts); }) == 0;
};

G6Text* g6_texts_of_this_thread() {
    static G6Key texts;
    if (!texts.usable) return nullptr;
    auto* known = static_cast<G6Text*>(pthread_getspecific(texts.key));
    if (known != nullptr) return known;
    known = new (std::nothrow) G6Text{};
    if (known != nullptr && pthread_setspecific(texts.key, known) != 0) {
        delete known;
        known = nullptr;
    }
    return known;
}

}  // namespace

char* write_g6(char* at, double value) {
    if (std::isnan(value)) {
        std::memcpy(at, "nan", 3);
        return at + 3;
    }
    const std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    const std::size_t slot = static_cast<std::size_t>((bits * 0x9E3779B97F4A7C15ull) >> (64 - G6Text::BITS));
    G6Text* known = g6_texts_of_this_thread();
    if (known != nullptr && known->length[slot] != 0 && known->key[slot] == bits) {
        std::memcpy(at, known->text[slot], G6Text::LONGEST);
        return at + known->length[slot];
    }
    const auto result = std::to_chars(at, at + G6_ROOM, value, std::chars_format::general, 6);
    require(result.ec == std::errc(), "float text does not fit its buffer");
    const auto length = static_cast<std::size_t>(result.ptr - at);
    if (known != nullptr && length <= G6Text::LONGEST) {
        known->key[slot] = bits;
        std::memcpy(known->text[slot], at, length);
        known->length[slot] = static_cast<std::uint8_t>(length);
    }
    return result.ptr;
}

void append_g6(std::string& out, double value) {
    char buffer[G6_ROOM];
    out.append(buffer, write_g6(buffer, value));
}

}  // namespace keldra::tracks
