/*
 * Builds GFF3 lines by appending to a caller's string, turning 0-based, end-exclusive coordinates
 * into 1-based inclusive ones. Windows and merged calls go through the same two helpers, one for
 * the columns up to Name and one for the score attributes. Each helper stops in the middle of
 * column 9, so the caller has to finish the line.
 */
#include "gff3.hpp"

#include <charconv>
#include <cstring>

#include "number_text.hpp"

namespace keldra::tracks {
namespace {

bool plain_seqid_byte(std::uint8_t byte) {
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9'))
        return true;
    // strchr also finds the string's closing NUL, so a zero byte is ruled out first and gets
    // escaped.
    return byte != 0 && std::strchr(".:^*$@!+_?|-", byte) != nullptr;
}

// Columns 1 to 9 up to the feature's own attributes: its ID and its Name.
void append_columns(std::string& out, std::span<const std::uint8_t> name, std::uint64_t start,
                    std::uint64_t end, double score) {
    append_gff3_seqid(out, name);
    out += '\t';
    out += GFF3_SOURCE;
    out += '\t';
    out += GFF3_TYPE;
    out += '\t';
    // Only the start moves: bases [9, 21) are written as 10 and 21, because an exclusive end
    // equals the inclusive 1-based one.
    append_integer(out, start + 1);
    out += '\t';
    append_integer(out, end);
    out += '\t';
    append_g6(out, score);
    out += "\t.\t.\tID=";
    append_gff3_seqid(out, name);
    out += ':';
    append_integer(out, start + 1);
    out += "..";
    append_integer(out, end);
    out += ";Name=";
    char label[32];
    const auto written =
        std::to_chars(label, label + sizeof label, score, std::chars_format::general, 4);
    // Four significant digits with sign and exponent stay far below 32 characters, so the
    // conversion cannot run out of room.
    out.append(label, written.ptr);
    out += ';';
}

// Ends on an open "conformation=", so the caller must append the steps next and nothing in
// between. A window of 24 bases counts 12 dinucleotides.
void append_window_attributes(std::string& out, double score, std::uint64_t bases) {
    out += "kdscore=";
    append_repr(out, score);
    out += ";dinucleotides=";
    append_integer(out, bases / 2);
    out += ";conformation=";
}

}  // namespace

void append_gff3_seqid(std::string& out, std::span<const std::uint8_t> name) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (const std::uint8_t byte : name) {
        if (plain_seqid_byte(byte)) {
            out += static_cast<char>(byte);
        } else {
            out += '%';
            // High four bits first, then the low four: ';' (0x3B) becomes %3B and cannot end an
            // attribute early.
            out += HEX[byte >> 4];
            out += HEX[byte & 15];
        }
    }
}

void append_gff3_record(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                        bool circular) {
    if (!circular) return;
    append_gff3_seqid(out, name);
    out += '\t';
    out += GFF3_SOURCE;
    out += '\t';
    out += GFF3_LANDMARK_TYPE;
    out += "\t1\t";
    append_integer(out, length);
    out += "\t.\t.\t.\tID=";
    append_gff3_seqid(out, name);
    out += ":circular;Name=";
    append_gff3_seqid(out, name);
    out += ";Is_circular=true\n";
}

void append_gff3(std::string& out, const RowContext& where, const Prediction& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows.end[i] == rows.start[i]) continue;  // no length qualified: no feature
        // Row coordinates are relative to the slice; the offset makes them the record's. The
        // length passed below is a difference and needs no offset.
        append_columns(out, where.name, rows.start[i] + where.offset, rows.end[i] + where.offset,
                       rows.kdscore[i]);
        append_window_attributes(out, rows.kdscore[i], rows.end[i] - rows.start[i]);
        for (const DiNucleotide step : rows.conformation_at(i)) out += dinucleotide_text(step);
        out += '\n';
    }
}

void append_gff3_calls(std::string& out, std::span<const std::uint8_t> name,
                       std::span<const Call> calls) {
    for (const Call& call : calls) {
        // The columns and the ID take the whole call's extent, while the attributes after them
        // describe its best window, which may be shorter.
        append_columns(out, name, call.start, call.end, call.score);
        out += "best_start=";
        append_integer(out, call.best_start + 1);
        out += ";best_end=";
        append_integer(out, call.best_end);
        out += ';';
        append_window_attributes(out, call.score, call.best_end - call.best_start);
        out += call.conformation;
        out += '\n';
    }
}

}  // namespace keldra::tracks
