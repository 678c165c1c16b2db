/*
 * Builds merged calls from scored windows and moves them around as bytes. Windows come in by
 * rising start and either extend the last call or begin a new one, so only the end of the list is
 * ever compared. Once a circular record is complete, close_ring() joins its last call to the first
 * ones. Packing and unpacking mirror each other field by field in native byte order.
 */
#include "calls.hpp"

#include <algorithm>
#include <cstring>

namespace keldra::tracks {
namespace {

// start, end, score, best_start, best_end, then the conformation (as many
// characters as the best window has bases).
constexpr std::size_t PACKED_FIELDS = 5;
constexpr std::size_t PACKED_HEAD = PACKED_FIELDS * 8;

// Leaves the extent of `into` alone; callers set it themselves.
void take_best(Call& into, Call&& from) {
    into.score = from.score;
    into.best_start = from.best_start;
    into.best_end = from.best_end;
    into.conformation = std::move(from.conformation);
}

}  // namespace

void add_call(std::vector<Call>& calls, Call call) {
    // Ends are exclusive, so [0,10) and [10,20) touch and join, while [11,20) starts a new call.
    if (calls.empty() || call.start > calls.back().end) {
        calls.push_back(std::move(call));
        return;
    }
    Call& last = calls.back();
    // A window may lie wholly inside the call, so the end must not move back.
    last.end = std::max(last.end, call.end);
    if (call.score > last.score) take_best(last, std::move(call));
}

void add_windows(std::vector<Call>& calls, std::uint64_t offset, const Prediction& rows) {
    std::string conformation;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows.end[i] == rows.start[i]) continue;
        const std::uint64_t start = rows.start[i] + offset;
        const std::uint64_t end = rows.end[i] + offset;
        const bool joins = !calls.empty() && start <= calls.back().end;
        // The negated test also catches equal and NaN scores, which add_call() would not take as
        // best either.
        if (joins && !(rows.kdscore[i] > calls.back().score)) {
            calls.back().end = std::max(calls.back().end, end);
            continue;  // not the best: its conformation is not needed
        }
        conformation.clear();
        for (const DiNucleotide step : rows.conformation_at(i)) conformation += dinucleotide_text(step);
        add_call(calls, Call{start, end, rows.kdscore[i], start, end, conformation});
    }
}

// With length 100, [0,10), [40,50), [90,103) become [40,50), [90,110): 103 reaches 0 + 100, but
// 110 does not reach 140. Best windows taken over keep their own coordinates.
void close_ring(std::vector<Call>& calls, std::uint64_t length) {
    if (calls.empty()) return;
    std::vector<Call> taken;  // the first calls, as the last one takes them in
    while (calls.size() > 1 && calls.back().end >= calls.front().start + length) {
        calls.back().end = std::max(calls.back().end, calls.front().end + length);
        taken.push_back(std::move(calls.front()));
        calls.erase(calls.begin());
    }
    Call& last = calls.back();
    if (last.end >= last.start + length) {
        // The whole record: its best window is met first from position 0.
        last.start = 0;
        last.end = length;
        // On equal scores the smaller best_start wins, since the call now begins at 0.
        for (Call& call : taken)
            if (call.score > last.score || (call.score == last.score && call.best_start < last.best_start))
                take_best(last, std::move(call));
        return;
    }
    // The taken calls come after the last one along the joined call.
    for (Call& call : taken)
        if (call.score > last.score) take_best(last, std::move(call));
}

void pack_calls(std::string& out, std::span<const Call> calls) {
    for (const Call& call : calls) {
        // The 0 holds the place of the score, whose bits are copied in unchanged.
        std::uint64_t fields[PACKED_FIELDS] = {call.start, call.end, 0, call.best_start, call.best_end};
        std::memcpy(&fields[2], &call.score, sizeof(double));
        out.append(reinterpret_cast<const char*>(fields), sizeof fields);
        out += call.conformation;
    }
}

// On false, calls decoded before the bad one stay appended.
bool unpack_calls(std::vector<Call>& calls, std::string_view packed) {
    while (!packed.empty()) {
        if (packed.size() < PACKED_HEAD) return false;
        std::uint64_t fields[PACKED_FIELDS];
        std::memcpy(fields, packed.data(), PACKED_HEAD);
        packed.remove_prefix(PACKED_HEAD);
        Call call;
        call.start = fields[0];
        call.end = fields[1];
        std::memcpy(&call.score, &fields[2], sizeof(double));
        call.best_start = fields[3];
        call.best_end = fields[4];
        // Checked before subtracting, as an unsigned width would wrap round.
        if (call.end < call.start || call.best_end < call.best_start) return false;
        const std::uint64_t width = call.best_end - call.best_start;
        if (width > packed.size()) return false;
        call.conformation.assign(packed.substr(0, width));
        packed.remove_prefix(width);
        calls.push_back(std::move(call));
    }
    return true;
}

}  // namespace keldra::tracks
