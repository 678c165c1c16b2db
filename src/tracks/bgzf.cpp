/*
 * Builds one gzip member at the end of a string: a fixed header, the deflate stream, then the
 * checksum and text length, with the member's size filled in once it is known.
 */
#include "bgzf.hpp"

#include <libdeflate.h>

#include <cstdint>
#include <cstring>

namespace keldra::tracks {
namespace {

// A member's header up to its size: gzip, FEXTRA, the BC field of 2 bytes.
constexpr unsigned char HEADER[] = {0x1f, 0x8b, 0x08, 0x04, 0, 0, 0, 0, 0, 0xff, 0x06, 0, 0x42, 0x43, 0x02, 0};

void put32(std::string& out, std::size_t at, std::uint32_t value) {
    const unsigned char bytes[] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                                   static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
    std::memcpy(out.data() + at, bytes, 4);
}

}  // namespace

const std::string BGZF_EOF("\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0\x42\x43\x02\0\x1b\0\x03\0\0\0\0\0\0\0\0\0", 28);

bool append_bgzf_member(Deflater& deflater, const char* text, std::size_t size, std::string& out) {
    const std::size_t at = out.size();
    out.append(reinterpret_cast<const char*>(HEADER), sizeof HEADER);
    out.append(2, '\0');
    if (!deflater.raw(text, size, out)) return false;
    // The 8 are the checksum and text length, still to be appended. The size field has two bytes
    // and holds the size less one, so 0x10000 is the largest member that fits: it is stored as
    // 0xffff, low byte first.
    const std::size_t member = out.size() - at + 8;
    if (member > 0x10000) return false;
    out[at + sizeof HEADER] = static_cast<char>((member - 1) & 0xff);
    out[at + sizeof HEADER + 1] = static_cast<char>((member - 1) >> 8);
    out.append(8, '\0');
    put32(out, out.size() - 8, libdeflate_crc32(0, text, size));
    put32(out, out.size() - 4, static_cast<std::uint32_t>(size));
    return true;
}

}  // namespace keldra::tracks
