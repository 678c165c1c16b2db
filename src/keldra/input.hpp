// Reading and checking a nucleotide byte string, with the circular extension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "../error/result.hpp"
#include "model/nucleotide.hpp"

namespace keldra {

// A byte reader. read() fills up to buffer.size() bytes and returns how many
// (0 at the end), or reports interruption (retried) or a failure.
class ByteSource {
public:
    struct Interrupted {};
    using ReadOutcome = std::variant<std::size_t, Interrupted, IoFailure>;

    virtual ~ByteSource() = default;
    virtual ReadOutcome read(std::span<std::uint8_t> buffer) = 0;
    // How many bytes remain, when known; only a capacity hint.
    virtual std::size_t size_hint() const { return 0; }
};

// Bytes in memory, read in place; never fails.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    MemorySource(const void* data, std::size_t size)
        : bytes_(static_cast<const std::uint8_t*>(data), size) {}
    ReadOutcome read(std::span<std::uint8_t> buffer) override;
    std::size_t size_hint() const override { return bytes_.size() - offset_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t offset_ = 0;
};

inline constexpr std::uint64_t MAX_SEQUENCE_LENGTH = 9223372036854775807ULL;  // 2^63 - 1

// Writes `count` codes of a circular sequence of n > 0 codes, from position
// `from` on, repeating it as often as needed: out[j] = ring[(from + j) mod n].
// `out` may continue the ring's own buffer past its end.
void copy_circular(const std::uint8_t* ring, std::uint64_t n, std::uint64_t from, std::uint8_t* out,
                   std::uint64_t count);

struct Input {
    std::vector<Nucleotide> nucleotides;
    std::uint64_t maxnt = 0;
    std::uint64_t positions = 0;

    // Reads `source` to its end. A circular sequence is extended by maxnt - 1
    // codes from its beginning, so every position can start a full window.
    static Result<Input> create(ByteSource& source, std::uint64_t maxnt, bool wrap);
};

}  // namespace keldra
