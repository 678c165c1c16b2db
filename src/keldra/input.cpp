/*
 * Turns a byte stream of base letters into nucleotide codes and, for a circular sequence, repeats
 * its beginning after its end so that windows can be read straight on. Input::create drains the
 * source through read_codes, which maps each byte by a table built at compile time, and then sets
 * the number of start positions. The extension is written by copy_circular over the raw bytes of
 * the codes.
 */
#include "input.hpp"

#include <array>
#include <cstring>
#include <optional>

#include "../error/fault.hpp"
#include "memory_budget.hpp"
#include "model/reach.hpp"

namespace keldra {

ByteSource::ReadOutcome MemorySource::read(std::span<std::uint8_t> buffer) {
    // offset_ never passes the size, so the subtraction cannot wrap; once all bytes are handed out
    // n is 0, which read_codes takes as the end.
    const std::size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    if (n != 0) std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
}

void copy_circular(const std::uint8_t* ring, std::uint64_t n, std::uint64_t from, std::uint8_t* out,
                   std::uint64_t count) {
    // Blocks of at most n from the ring: source and target stay apart even
    // when `out` continues the ring itself.
    std::uint64_t at = from % n;
    // With n = 4, from = 6 and count = 7, `at` starts at 2 and the blocks are 2, 4 and 1 codes
    // long; only the first can start inside the ring.
    for (std::uint64_t copied = 0; copied < count;) {
        const std::uint64_t take = std::min(n - at, count - copied);
        std::memcpy(out + copied, ring + at, static_cast<std::size_t>(take));
        copied += take;
        at = 0;
    }
}

namespace {

constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_code_table() {
    std::array<std::uint8_t, 256> table{};
    for (auto& code : table) code = INVALID;
    const char* letters = "ACGTN";
    for (std::uint8_t code = 0; code < 5; ++code) {
        table[static_cast<unsigned char>(letters[code])] = code;
        table[static_cast<unsigned char>(letters[code] + ('a' - 'A'))] = code;
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> CODE_OF_BYTE = make_code_table();
constexpr std::size_t READ_BUFFER_SIZE = 8192;

// Appends the codes of the whole source; the first byte outside the alphabet
// ends the read with its error.
std::optional<Error> read_codes(ByteSource& source, std::vector<Nucleotide>& out) {
    std::array<std::uint8_t, READ_BUFFER_SIZE> buffer;
    if (const std::size_t hint = source.size_hint(); hint != 0) out.reserve(hint);
    for (;;) {
        const auto outcome = source.read(buffer);
        if (std::holds_alternative<ByteSource::Interrupted>(outcome)) continue;
        if (const auto* failure = std::get_if<IoFailure>(&outcome)) return Error::io(*failure);
        const std::size_t n = std::get<std::size_t>(outcome);
        if (n == 0) return std::nullopt;
        require(n <= buffer.size(), "byte source overfilled its buffer");
        const std::size_t old = out.size();
        out.resize(old + n);
        Nucleotide* dest = out.data() + old;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint8_t code = CODE_OF_BYTE[buffer[i]];
            if (code == INVALID) return Error::invalid_nucleotide(buffer[i]);
            dest[i] = static_cast<Nucleotide>(code);
        }
    }
}

}  // namespace

Result<Input> Input::create(ByteSource& source, std::uint64_t maxnt, bool wrap) {
    require(maxnt >= 1, "window length in nucleotides must be positive");
    Input input;
    input.maxnt = maxnt;
    if (auto error = read_codes(source, input.nucleotides)) return std::move(*error);

    const std::uint64_t n = input.nucleotides.size();
    const std::uint64_t k = maxnt - 1;
    if (!wrap) {
        input.positions = start_positions(n, maxnt, false);
        return input;
    }
    // An empty ring has nothing to repeat, and copy_circular would take a remainder by zero.
    if (n == 0) return input;
    // k is checked first, so that neither the subtraction nor the later n + k can wrap.
    if (k > MAX_SEQUENCE_LENGTH || n > MAX_SEQUENCE_LENGTH - k) return Error::sequence_too_long();
    check_memory_budget(n + k);
    // Resizing may move the buffer, so the data pointer is taken only afterwards.
    input.nucleotides.resize(static_cast<std::size_t>(n + k));
    auto* data = reinterpret_cast<std::uint8_t*>(input.nucleotides.data());
    copy_circular(data, n, 0, data + n, k);
    input.positions = start_positions(n, maxnt, true);
    return input;
}

}  // namespace keldra
