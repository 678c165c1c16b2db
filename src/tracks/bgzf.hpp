// BGZF (blocked gzip, which tabix indexes): gzip members of at most 64 KiB,
// each with the BC extra field that holds the member's size less one, the
// file ended by an empty member.
#pragma once

#include <cstddef>
#include <string>

#include "tracks/deflate.hpp"

namespace keldra::tracks {

// Text per member, as bgzip has it: its deflate stream stays within a member.
inline constexpr std::size_t BGZF_BLOCK = 0xFF00;

// The member of `size` (at most BGZF_BLOCK) bytes of text, appended to `out`;
// false when it cannot be compressed.
bool append_bgzf_member(Deflater& deflater, const char* text, std::size_t size, std::string& out);

// The empty member that ends a BGZF file.
extern const std::string BGZF_EOF;

}  // namespace keldra::tracks
