// A bigWig's share of one batch, cut and summed where the batch was scored.
//
// A record is cut into tiles of TILE_BINS bins from its start. A tile's
// data blocks (ITEMS_PER_BLOCK items each, counted from the tile's start),
// its first zoom level's block and the records of the second zoom level
// depend on the tile's values alone, so a tile that lies wholly inside a
// slice (its record's first slice reaches back to 0, its last to the end)
// is encoded with the slice, on any thread or machine. The values of a tile
// that a slice shares with its neighbours travel raw; the writer joins them
// and encodes that tile when it is complete (BigWigFile). Either way a tile
// gives the same blocks: the bytes depend on the values alone.
//
// A slice that is given its record's number in the output (the planner
// knows it) has its whole tiles compressed here too, so the writer only
// appends them; otherwise their blocks are kept raw, the number left 0,
// for the writer to number and compress.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "error/error.hpp"
#include "error/result.hpp"
#include "tracks/bins.hpp"

namespace keldra::tracks {

inline constexpr std::uint32_t ITEMS_PER_BLOCK = 1024;
inline constexpr std::uint32_t FIRST_REDUCTION = 16;  // bins per record of the first zoom level
inline constexpr std::uint32_t ZOOM_STEP = 4;
inline constexpr std::uint64_t TILE_BINS = std::uint64_t{ITEMS_PER_BLOCK} * FIRST_REDUCTION;
inline constexpr std::size_t ZOOM_RECORD_SIZE = 32;
// libdeflate's level for every block, wherever it is compressed.
inline constexpr int BLOCK_LEVEL = 1;
// A slice's record number when the planner did not give one.
inline constexpr std::int64_t UNNUMBERED = -1;

// Bases covered, min, max, sum and sum of squares, summed in arrival order
// (double, as the total summary holds them).
struct Summary {
    std::uint64_t bases = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    double squares = 0.0;

    void add(std::uint64_t count, double low, double high, double total, double total_squares) {
        bases += count;
        min = low < min ? low : min;
        max = high > max ? high : max;
        sum += total;
        squares += total_squares;
    }
    void add(const Summary& other) { add(other.bases, other.min, other.max, other.sum, other.squares); }
};

// A zoom record of the second level, kept in double for the levels above.
struct UpperRecord {
    std::uint32_t start = 0, end = 0;
    Summary summary;
};

// A block in a piece's buffer.
struct BlockRef {
    std::uint32_t start = 0, end = 0;  // bases the block covers
    std::uint64_t offset = 0, size = 0;
};

struct RawValue {
    std::uint64_t start = 0;
    double value = 0.0;
};

struct Tile {
    std::uint64_t blocks_begin = 0, blocks_end = 0;  // into BigWigPiece::blocks
    BlockRef zoom;                                    // into BigWigPiece::zoom
    std::uint64_t zoom_records = 0;
    std::uint64_t upper_begin = 0, upper_end = 0;     // into BigWigPiece::upper
    Summary total;
    // Its blocks numbered and compressed: appended as they are. (Not a
    // bool: a piece's bytes come from another machine.)
    std::uint64_t packed = 0;
};

// One slice: its raw values before its first whole tile (head) and after
// its last (tail), and its whole tiles.
struct PiecePart {
    bool opens = false, closes = false;
    std::int64_t chrom = UNNUMBERED;  // the number its packed tiles carry
    std::uint64_t length = 0;
    std::uint64_t head_begin = 0, head_end = 0, tail_begin = 0, tail_end = 0;  // into raw
    std::uint64_t tiles_begin = 0, tiles_end = 0;                              // into tiles
};

struct BigWigPiece {
    std::vector<PiecePart> parts;
    std::vector<RawValue> raw;
    std::vector<Tile> tiles;
    std::vector<BlockRef> blocks;
    std::vector<UpperRecord> upper;
    std::string data;  // data blocks, one after the other
    std::string zoom;  // first-level zoom blocks
    std::uint64_t largest_block = 0;  // uncompressed
};

struct PieceSlice {
    std::uint64_t length = 0, first = 0, last = 0;
    bool opens = false, closes = false;
    std::int64_t chrom = UNNUMBERED;  // the record's number in the output, if known
    std::span<const std::int64_t> starts;  // the slice's values, in order
    std::span<const double> values;
};

// The piece of a batch's slices; an Io error when values are out of order
// or outside their slice.
Result<BigWigPiece> encode_piece(std::span<const PieceSlice> slices, std::uint32_t bin, BinStat stat);

// Appends to `piece` the tile of `values` (all in one tile of one record of
// `length` bases, in order) and returns its index in piece.tiles.
std::uint64_t encode_tile(BigWigPiece& piece, std::span<const RawValue> values, std::uint64_t length,
                          std::uint32_t bin, BinStat stat);

// The piece as bytes and back (for a batch scored on another machine);
// nullopt when the bytes are not a piece.
std::string serialize(const BigWigPiece& piece);
std::optional<BigWigPiece> deserialize(std::span<const std::uint8_t> bytes);

}  // namespace keldra::tracks
