// The one error type of the scoring core. Every failure the core detects is
// returned as an Error value; nothing in the core raises, prints or logs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace keldra {

enum class ErrorKind : std::uint8_t {
    WindowLengths = 0,
    InvalidThreshold = 1,
    WindowTooLarge = 2,
    InvalidNucleotide = 3,
    SequenceTooLong = 4,
    ZeroStreamSize = 5,
    Exhausted = 6,
    StreamPoisoned = 7,
    Io = 8,
};

// A read failure of a byte source: its own text and, when the operating
// system gave one, its error number (0 when there is none).
struct IoFailure {
    int os_error = 0;
    std::string text;
};

class Error {
public:
    static Error window_lengths(std::uint64_t mindn, std::uint64_t maxdn);
    static Error invalid_threshold(double threshold);
    static Error window_too_large(std::uint64_t maxdn);
    static Error invalid_nucleotide(std::uint8_t byte);
    static Error sequence_too_long();
    static Error zero_stream_size();
    static Error exhausted();
    static Error stream_poisoned();
    static Error io(IoFailure failure);

    ErrorKind kind() const { return kind_; }

    // Payloads; meaningful only for the kinds that carry them.
    std::uint64_t mindn() const { return first_; }
    std::uint64_t maxdn() const { return kind_ == ErrorKind::WindowLengths ? second_ : first_; }
    double threshold() const;
    std::uint8_t byte() const { return static_cast<std::uint8_t>(first_); }
    // Non-null exactly for ErrorKind::Io.
    const IoFailure* io_failure() const { return io_.get(); }

    // The text form: the fixed message with the payload filled in.
    std::string message() const;

private:
    explicit Error(ErrorKind kind, std::uint64_t first = 0, std::uint64_t second = 0)
        : kind_(kind), first_(first), second_(second) {}

    ErrorKind kind_;
    std::uint64_t first_;
    std::uint64_t second_;
    std::shared_ptr<const IoFailure> io_;
};

}  // namespace keldra
