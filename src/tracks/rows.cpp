#include "rows.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "number_text.hpp"

namespace keldra::tracks {
namespace {

void append_name(std::string& out, const RowContext& where) {
    out.append(reinterpret_cast<const char*>(where.name.data()), where.name.size());
    out += '\t';
}

void append_interval(std::string& out, const RowContext& where, std::uint64_t start,
                     std::uint64_t end) {
    append_name(out, where);
    append_integer(out, start);
    out += '\t';
    append_integer(out, end);
}

}  // namespace

// A score of 500 has log10 2.69897, so its shade is 270; scores of 1 or less give 0, and 1000 is
// reached at 1e10.
int bed_shade(double kdscore) {
    // Half to even, as the interpreter's round() has always made it.
    const double shade = std::nearbyint(100.0 * std::log10(kdscore));
    // Written as a negated test so that NaN, which fails every comparison, also gives 0, as does
    // the minus infinity of a zero score.
    if (!(shade > 0.0)) return 0;
    // The cap is applied before the cast, since converting an infinite or too large double to int
    // is undefined.
    return shade > 1000.0 ? 1000 : static_cast<int>(shade);
}

void append_bed(std::string& out, const RowContext& where, const Prediction& rows) {
    // Sorted by start, as tabix needs: the pieces after the origin start at 0,
    // so they go after the rows that start there and before all others.
    const std::uint64_t n = where.length;
    std::string label;
    auto row = [&](std::size_t i, std::uint64_t from, std::uint64_t to) {
        label.clear();
        label += '\t';
        append_g6(label, rows.kdscore[i]);
        label += '\t';
        append_integer(label, static_cast<std::uint64_t>(bed_shade(rows.kdscore[i])));
        label += "\t.\n";
        append_interval(out, where, from, to);
        out += label;
    };
    std::size_t first = 0;  // the first row that starts past 0
    for (; first < rows.size() && rows.start[first] + where.offset == 0; ++first)
        if (rows.end[first] != rows.start[first]) row(first, 0, std::min(rows.end[first], n));
    for (std::size_t i = first; i < rows.size(); ++i) {
        const std::uint64_t start = rows.start[i] + where.offset;
        const std::uint64_t end = rows.end[i] + where.offset;
        if (end > n && end != start) row(i, 0, std::min(end - n, start));
    }
    for (std::size_t i = first; i < rows.size(); ++i) {
        if (rows.end[i] == rows.start[i]) continue;
        row(i, rows.start[i] + where.offset, std::min(rows.end[i] + where.offset, n));
    }
}

namespace {

// One row [from, to) of `call`; positions past `length` are the head of a
// call that crosses the origin, written less `length`.
void append_call_row(std::string& out, const RowContext& where, const Call& call,
                     std::uint64_t from, std::uint64_t to) {
    // The row must lie wholly on one side of the origin, since a single shift, chosen from its
    // start, serves both ends and the best window.
    const std::uint64_t shift = from >= where.length ? where.length : 0;
    append_interval(out, where, from - shift, to - shift);
    out += '\t';
    append_g6(out, call.score);
    out += '\t';
    append_integer(out, static_cast<std::uint64_t>(bed_shade(call.score)));
    out += "\t.\t";
    // The best window along the call: one that starts before the call does
    // lies in its head, past the origin.
    const std::uint64_t lift = call.best_start < call.start ? where.length : 0;
    // Take length 100, a call [90, 112) and a best window stored as [2, 10), lifted to [102, 110).
    // The row from 100 to 112 is written as 0 to 12 with 2 to 10 thick; the row from 90 to 100
    // shares nothing with it and gets 90 and 90.
    const std::uint64_t best_from = std::max(from, call.best_start + lift);
    const std::uint64_t best_to = std::min(to, call.best_end + lift);
    if (best_from < best_to) {
        append_integer(out, best_from - shift);
        out += '\t';
        append_integer(out, best_to - shift);
    } else {
        append_integer(out, from - shift);
        out += '\t';
        append_integer(out, from - shift);
    }
    out += '\n';
}

}  // namespace

void append_calls_bed(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                      std::span<const Call> calls) {
    const RowContext where{name, 0, length};
    const bool crosses = !calls.empty() && calls.back().end > length;
    // The part past the origin goes first because it is written from 0, which keeps the rows in
    // order of start. The loop below writes the same call again, cut at the record's length.
    if (crosses) append_call_row(out, where, calls.back(), length, calls.back().end);
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call& call = calls[i];
        append_call_row(out, where, call, call.start, std::min(call.end, length));
    }
}

namespace {

// bedGraph rows [start_of(i), + 1) with value_of(i), i < count. Written in
// place into room for the longest rows, some thousands at a time, then cut
// to size: a row a base, so this text is most of a scan's work past scoring.
template <class Start, class Value>
void append_unit_rows(std::string& out, std::span<const std::uint8_t> name, std::size_t count,
                      Start start_of, Value value_of) {
    constexpr std::size_t DIGITS = 20;  // of the largest 64-bit integer
    constexpr std::size_t ROWS_AT_ONCE = 4096;
    const std::size_t longest = name.size() + 1 + DIGITS + 1 + DIGITS + 1 + G6_ROOM + 1;
    for (std::size_t first = 0; first < count; first += ROWS_AT_ONCE) {
        const std::size_t last = std::min(count, first + ROWS_AT_ONCE);
        const std::size_t begin = out.size();
        out.resize(begin + (last - first) * longest);
        char* at = out.data() + begin;
        for (std::size_t i = first; i < last; ++i) {
            const std::uint64_t start = start_of(i);
            std::memcpy(at, name.data(), name.size());
            at += name.size();
            *at++ = '\t';
            at = std::to_chars(at, at + DIGITS, start).ptr;
            *at++ = '\t';
            at = std::to_chars(at, at + DIGITS, start + 1).ptr;
            *at++ = '\t';
            at = write_g6(at, value_of(i));
            *at++ = '\n';
        }
        out.resize(static_cast<std::size_t>(at - out.data()));
    }
}

}  // namespace

void append_bedgraph(std::string& out, const RowContext& where, const Prediction& rows, bool log10) {
    append_unit_rows(
        out, where.name, rows.size(), [&](std::size_t i) { return rows.start[i] + where.offset; },
        [&](std::size_t i) { return log10 ? std::log10(rows.kdscore[i]) : rows.kdscore[i]; });
}

void append_placed_bedgraph(std::string& out, std::span<const std::uint8_t> name,
                            std::span<const std::int64_t> bases, std::span<const double> values,
                            bool log10) {
    append_unit_rows(
        out, name, bases.size(), [&](std::size_t i) { return static_cast<std::uint64_t>(bases[i]); },
        [&](std::size_t i) { return log10 ? std::log10(values[i]) : values[i]; });
}

void append_tsv(std::string& out, const RowContext& where, const Prediction& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        append_interval(out, where, rows.start[i] + where.offset, rows.end[i] + where.offset);
        out += '\t';
        append_repr(out, rows.kdscore[i]);
        out += '\t';
        for (const Nucleotide base : rows.sequence_at(i)) out += nucleotide_letter(base);
        out += '\t';
        for (const DiNucleotide step : rows.conformation_at(i)) out += dinucleotide_text(step);
        out += '\n';
    }
}

void append_binned_bedgraph(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                            std::span<const std::int64_t> starts, std::span<const double> values,
                            const Binner& binner, OpenBin& bin, bool final) {
    const RowContext where{name, 0, length};
    auto row = [&](std::uint64_t start, std::uint64_t end, double value) {
        append_interval(out, where, start, end);
        out += '\t';
        append_g6(out, value);
        out += '\n';
    };
    // `values` is read by the index of `starts`, so it must be at least as long. The binner calls
    // `row` to write text; what is still open stays in `bin` for the next call.
    for (std::size_t i = 0; i < starts.size(); ++i)
        binner.add(bin, length, static_cast<std::uint64_t>(starts[i]), values[i], row);
    if (final) binner.close(bin, length, row);
}

}  // namespace keldra::tracks
