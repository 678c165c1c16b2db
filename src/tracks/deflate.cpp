/*
 * Compresses a buffer onto the end of a string, as a zlib stream or as raw deflate, with one
 * compressor held for the object's lifetime.
 */
#include "deflate.hpp"

#include <libdeflate.h>

namespace keldra::tracks {

Deflater::Deflater(int level) : compressor_(libdeflate_alloc_compressor(level)) {}

Deflater::~Deflater() {
    if (compressor_ != nullptr) libdeflate_free_compressor(compressor_);
}

bool Deflater::zlib(const char* data, std::size_t size, std::string& out) {
    if (compressor_ == nullptr) return false;
    const std::size_t at = out.size();
    // Room for the worst case, since libdeflate returns 0 rather than a partial stream when the
    // output does not fit.
    out.resize(at + libdeflate_zlib_compress_bound(compressor_, size));
    const std::size_t done = libdeflate_zlib_compress(compressor_, data, size, out.data() + at, out.size() - at);
    // When `done` is 0 this cuts `out` back to its old length, so a failed call adds nothing.
    out.resize(at + done);
    return done != 0;
}

bool Deflater::raw(const char* data, std::size_t size, std::string& out) {
    if (compressor_ == nullptr) return false;
    const std::size_t at = out.size();
    out.resize(at + libdeflate_deflate_compress_bound(compressor_, size));
    const std::size_t done =
        libdeflate_deflate_compress(compressor_, data, size, out.data() + at, out.size() - at);
    out.resize(at + done);
    return done != 0;
}

}  // namespace keldra::tracks
