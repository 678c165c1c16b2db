// A text track written by threads: the text in chunks, each compressed as
// BGZF members (or kept as it is) on a worker and written after the chunk
// before it, so the caller only copies text into a chunk (or, plain text,
// hands over text it keeps until written). Into a regular file the chunks
// are written at their offsets, several at once; into a pipe or a device
// one after another. Chunk buffers are reused.
//
// BGZF members hold BGZF_BLOCK bytes of the text each, counted from its
// start wherever the calls cut it, so the same text gives the same file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/error.hpp"

namespace keldra::tracks {

struct TextOutputOptions {
    unsigned threads = 1;
    bool bgzf = false;
};

class TextOutput {
public:
    // `fd` is written from its current offset and is not closed here.
    TextOutput(int fd, TextOutputOptions options);
    ~TextOutput();
    TextOutput(const TextOutput&) = delete;
    TextOutput& operator=(const TextOutput&) = delete;

    // The first write error (an Io error with the system's number), from
    // this call or an earlier chunk's.
    std::optional<Error> write(std::span<const char> text);
    // Plain text that the caller keeps alive until take_released() returns
    // its token: written from where it lies (no copy; large batches' text).
    std::optional<Error> write_held(std::span<const char> text, std::uint64_t token);
    // The tokens of held text written (or dropped after a failure) since the last call.
    std::vector<std::uint64_t> take_released();
    // Every chunk so far written, the one being filled too (a scan that
    // stops leaves what it wrote on a pipe); a BGZF member is cut here.
    std::optional<Error> flush();
    // The rest and, for BGZF, the empty member that ends the file; every
    // chunk written.
    std::optional<Error> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace keldra::tracks
