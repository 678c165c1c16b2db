// GFF3 text: one feature per window, or per merged call, with 1-based
// inclusive coordinates. A feature of a circular record that crosses the
// origin ends past the record's length, as GFF3 has it for a landmark
// marked Is_circular (record_header writes that mark).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "calls.hpp"
#include "rows.hpp"

namespace keldra::tracks {

// The feature type of every row: Z-DNA is a folded form of the sequence.
inline constexpr const char* GFF3_TYPE = "sequence_secondary_structure";
inline constexpr const char* GFF3_SOURCE = "keldra";

// The ##sequence-region line of a record, and for a circular one a region
// feature with Is_circular=true.
void append_gff3_record(std::string& out, std::span<const std::uint8_t> name, std::uint64_t length,
                        bool circular);

// Columns 1 to 8: the escaped name, source, type, start + 1, end, the %.6g
// score, strand "." and phase "."; column 9: kdscore (repr()),
// dinucleotides and conformation of the window.
void append_gff3(std::string& out, const RowContext& where, const Prediction& rows);

// The same for calls, column 9 being about the best window, with its
// best_start and best_end (1-based, inclusive) before the rest.
void append_gff3_calls(std::string& out, std::span<const std::uint8_t> name,
                       std::span<const Call> calls);

// A name as a GFF3 seqid: bytes outside [a-zA-Z0-9.:^*$@!+_?|-] as %XX.
void append_gff3_seqid(std::string& out, std::span<const std::uint8_t> name);

}  // namespace keldra::tracks
