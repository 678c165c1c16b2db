// GFF3 text: one feature per window, or per merged call, with 1-based
// inclusive coordinates. A feature of a circular record that crosses the
// origin ends past the record's length, as GFF3 has it for a landmark
// marked Is_circular (append_gff3_record writes that landmark).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "calls.hpp"
#include "rows.hpp"

namespace keldra::tracks {

// The feature type of every row: sequence_secondary_structure (a folded
// form, as Z-DNA is) is not in SOFA, the subset GFF3 checkers accept; its
// parent there, biological_region, is.
inline constexpr const char* GFF3_TYPE = "biological_region";
// A circular record's landmark: a SOFA type that genome browsers leave
// undrawn (igv.js by default; IGV after the header's #hide=chromosome), so
// that it does not cover the windows.
inline constexpr const char* GFF3_LANDMARK_TYPE = "chromosome";
inline constexpr const char* GFF3_SOURCE = "keldra";

// Nothing for a linear record; for a circular one its landmark feature,
// ID=<seqid>:circular with Is_circular=true. No ##sequence-region line: a
// '#' line past the first feature stops tabix's queries there. Window and
// call IDs are <seqid>:<start>..<end>: they end in a digit, the landmark's
// in a letter, and the text after the last ':' is the coordinates, so no
// two features of a file share an ID.
void append_gff3_record(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                        bool circular);

// Columns 1 to 8: the escaped name, source, type, start + 1, end, the %.6g
// score, strand "." and phase "."; column 9: ID, Name (the score to four
// significant digits, %.4g, a browser's label), then kdscore (repr()),
// dinucleotides and conformation of the window.
void append_gff3(std::string& out, const RowContext& where, const Prediction& rows);

// The same for calls, column 9 being about the best window, with its
// best_start and best_end (1-based, inclusive) before the rest.
void append_gff3_calls(std::string& out, std::span<const std::uint8_t> name,
                       std::span<const Call> calls);

// A name as a GFF3 seqid: bytes outside [a-zA-Z0-9.:^*$@!+_?|-] as %XX.
void append_gff3_seqid(std::string& out, std::span<const std::uint8_t> name);

}  // namespace keldra::tracks
