// Merged calls: maximal stretches of overlapping or touching windows (as
// `bedtools merge` joins a sorted BED), each with its best window. Windows
// arrive in increasing start, slice after slice, so calls are built per
// slice where the slice is scored and joined in order where it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../keldra/model/prediction.hpp"

namespace keldra::tracks {

struct Call {
    // Record coordinates, end exclusive; on a circular record a call (and
    // its best window) may end past the record's length, never start there.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    double score = 0.0;  // the best window's
    std::uint64_t best_start = 0;
    std::uint64_t best_end = 0;
    std::string conformation;  // the best window's, "AS" or "SA" per step

    bool operator==(const Call&) const = default;
};

// Appends `call` to `calls`, joining it to the last one when it starts at or
// before that one's end. The best window is the highest score; of equal
// scores the one met first along the call.
void add_call(std::vector<Call>& calls, Call call);

// add_call() of every window of `rows` (coordinates relative to `offset`);
// windows of no length are left out.
void add_windows(std::vector<Call>& calls, std::uint64_t offset, const Prediction& rows);

// The calls of a whole circular record of `length` bases: the last call,
// when it runs past the end onto the first calls, takes them in; a call that
// covers the record becomes [0, length).
void close_ring(std::vector<Call>& calls, std::uint64_t length);

// Calls as bytes, to travel between a batch and the writer (and pickle).
void pack_calls(std::string& out, std::span<const Call> calls);
// The calls of pack_calls(), appended; false when `packed` is not such text.
bool unpack_calls(std::vector<Call>& calls, std::string_view packed);

}  // namespace keldra::tracks
