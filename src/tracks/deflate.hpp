// libdeflate's compressors, one per thread that compresses (a compressor
// holds state and is not shared).
#pragma once

#include <cstddef>
#include <string>

struct libdeflate_compressor;

namespace keldra::tracks {

class Deflater {
public:
    explicit Deflater(int level);
    ~Deflater();
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // `size` bytes at `data` appended to `out` as a zlib stream (a bigWig
    // block) or as raw deflate (a BGZF member's body); false when they
    // cannot be (no memory for the compressor).
    bool zlib(const char* data, std::size_t size, std::string& out);
    bool raw(const char* data, std::size_t size, std::string& out);

private:
    libdeflate_compressor* compressor_;
};

}  // namespace keldra::tracks
