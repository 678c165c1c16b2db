/*
 * Packs the numeric payload of an error into two 64-bit words and forms the text only when message
 * is called. The constructor is private, so errors start in these factories, and each must place
 * its values where the accessors and message look for them. A read failure instead keeps its
 * record behind a shared pointer, so copies of the error share one.
 */
#include "error.hpp"

#include <bit>
#include <string>

#include "fault.hpp"
#include "float_text.hpp"

namespace keldra {

// For this kind maxdn() reads the second word, while for window_too_large it reads the first, so
// the argument order matters.
Error Error::window_lengths(std::uint64_t mindn, std::uint64_t maxdn) {
    return Error(ErrorKind::WindowLengths, mindn, maxdn);
}
// The bits are stored as they are, so threshold() gives back the same double, including a NaN or
// the sign of -0.0.
Error Error::invalid_threshold(double threshold) {
    return Error(ErrorKind::InvalidThreshold, std::bit_cast<std::uint64_t>(threshold));
}
Error Error::window_too_large(std::uint64_t maxdn) { return Error(ErrorKind::WindowTooLarge, maxdn); }
Error Error::invalid_nucleotide(std::uint8_t byte) { return Error(ErrorKind::InvalidNucleotide, byte); }
Error Error::sequence_too_long() { return Error(ErrorKind::SequenceTooLong); }
Error Error::zero_stream_size() { return Error(ErrorKind::ZeroStreamSize); }
Error Error::exhausted() { return Error(ErrorKind::Exhausted); }
Error Error::stream_poisoned() { return Error(ErrorKind::StreamPoisoned); }
Error Error::io(IoFailure failure) {
    Error error(ErrorKind::Io);
    error.io_ = std::make_shared<const IoFailure>(std::move(failure));
    return error;
}

double Error::threshold() const { return std::bit_cast<double>(first_); }

std::string Error::message() const {
    switch (kind_) {
        case ErrorKind::WindowLengths:
            return "Window lengths must satisfy 1 <= mindn <= maxdn (got mindn=" + std::to_string(first_) +
                   ", maxdn=" + std::to_string(second_) + ")";
        case ErrorKind::InvalidThreshold:
            return "Threshold must be >= 0 and not NaN (got " + format_plain_shortest(threshold()) + ")";
        case ErrorKind::WindowTooLarge:
            return "Maximum window length is too large: " + std::to_string(first_) + " dinucleotides";
        case ErrorKind::InvalidNucleotide:
            return "Invalid nucleotide byte: " + std::to_string(first_);
        case ErrorKind::SequenceTooLong:
            return "Sequence and window context exceed the supported length";
        case ErrorKind::ZeroStreamSize:
            return "Stream size cannot be zero";
        case ErrorKind::Exhausted:
            return "No predictions left";
        case ErrorKind::StreamPoisoned:
            return "The prediction stream cannot continue after an earlier internal fault; "
                   "create a new stream";
        case ErrorKind::Io:
            return "Unable to read sequence: " + (io_ ? io_->text : std::string());
    }
    // Reached only by a kind outside the enum; the call does not return, so the function needs no
    // value here.
    raise_internal_fault("unknown error kind");
}

void raise_internal_fault(const std::string& what) { throw InternalFault(what); }

}  // namespace keldra
