/*
 * Cuts runs of positions and values into tiles of bigWig blocks and zoom records, and turns the
 * resulting piece into bytes and back. encode_piece checks each slice, keeps the values near its
 * edges raw and feeds the rest to a TileEncoder per tile. Encoders append to the piece's shared
 * buffers, where tiles name their blocks by index and blocks their bytes by offset. So one encoder
 * must finish before the next begins, and a tile can be compressed only while its bytes end those
 * buffers. encode_tile runs the same encoder but leaves its tile uncompressed.
 */
#include "bigwig_piece.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "deflate.hpp"

namespace keldra::tracks {
namespace {

// The type of the argument sets how many bytes are written, in the machine's own byte order, so
// callers cast or name T wherever the field's width matters.
template <class T>
void put(std::string& out, T value) {
    char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    out.append(raw, sizeof(T));
}

// Covers [start, end); the value is already narrowed to the float that goes into the file.
struct Item {
    std::uint32_t start, end;
    float value;
};

// A zoom record being summed: its bin and extent.
struct OpenRecord {
    bool open = false;
    std::uint64_t bin = 0;
    std::uint32_t start = 0, end = 0;
    Summary summary;
};

// The tile encoder: values in, blocks and zoom records out, in the order
// and with the arithmetic of a writer that sees the values one by one.
class TileEncoder {
public:
    TileEncoder(BigWigPiece& piece, std::uint64_t length, std::uint32_t bin, BinStat stat,
                std::uint32_t chrom = 0)
        : piece_(piece), length_(length), chrom_(chrom), bin_(bin), binner_(bin, stat),
          first_(std::uint64_t{FIRST_REDUCTION} * bin), second_(first_ * ZOOM_STEP) {
        // The tile's ranges open at the current ends of the shared buffers and are closed in
        // finish(), so nothing else may append to the piece in between.
        tile_.blocks_begin = piece.blocks.size();
        tile_.upper_begin = piece.upper.size();
        tile_.zoom.offset = piece.zoom.size();
        items_.reserve(ITEMS_PER_BLOCK);
    }

    void value(std::uint64_t start, double value) {
        if (bin_ == 1) {
            // Positions are narrowed to 32 bits here and below, so the record's length has to fit
            // in them.
            item(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + 1), value);
            return;
        }
        binner_.add(open_bin_, length_, start, value, [&](std::uint64_t from, std::uint64_t to, double v) {
            item(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), v);
        });
    }

    // The order matters: closing the bin can still emit an item, which belongs in the last block
    // and the open first-level record; closing that record feeds the second level, which therefore
    // closes last. Returns the index of the new tile.
    std::uint64_t finish() {
        binner_.close(open_bin_, length_, [&](std::uint64_t from, std::uint64_t to, double v) {
            item(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), v);
        });
        seal_items();
        close_first();
        close_second();
        tile_.blocks_end = piece_.blocks.size();
        tile_.upper_end = piece_.upper.size();
        tile_.zoom.size = piece_.zoom.size() - tile_.zoom.offset;
        // Taken before any compression, so largest_block is the largest uncompressed size, and
        // packing the tile later does not change it.
        piece_.largest_block = std::max(piece_.largest_block, tile_.zoom.size);
        piece_.tiles.push_back(tile_);
        return piece_.tiles.size() - 1;
    }

private:
    void item(std::uint32_t start, std::uint32_t end, double value) {
        const float stored = static_cast<float>(value);
        items_.push_back(Item{start, end, stored});
        if (items_.size() == ITEMS_PER_BLOCK) seal_items();
        const double v = stored;  // the zoom levels summarise what readers read
        const std::uint64_t bases = end - start;
        // Sums are weighted by bases: a value of 2 on a 10-base item adds 20 to the sum and 40 to
        // the squares.
        const double sum = v * static_cast<double>(bases);
        const double squares = v * v * static_cast<double>(bases);
        tile_.total.add(bases, v, v, sum, squares);
        // An item lies in one first-level bin (bins are whole numbers of
        // items), except the last of a record, which ends at the record's end.
        add(first_record_, first_, start, end, Summary{bases, v, v, sum, squares},
            [&] { close_first(); });
    }

    template <class Close>
    static void add(OpenRecord& record, std::uint64_t reduction, std::uint32_t start, std::uint32_t end,
                    const Summary& s, Close&& close) {
        // The item's start alone picks the bin. With a reduction of 16, items [3, 4) and [9, 10)
        // share bin 0 and give a record from 3 to 10 with 2 bases; an item at 17 falls in bin 1
        // and closes that record first.
        const std::uint64_t bin = start / reduction;
        if (record.open && record.bin != bin) close();
        // close() clears the open flag, so this one test starts a record both for the very first
        // item and after a change of bin.
        if (!record.open) record = OpenRecord{true, bin, start, start, Summary{}};
        record.end = end;
        record.summary.add(s);
    }

    void close_first() {
        if (!first_record_.open) return;
        // Only the flag is cleared; the extent and summary stay readable through r and s until the
        // next item overwrites them.
        first_record_.open = false;
        const OpenRecord& r = first_record_;
        const Summary& s = r.summary;
        // The first record written sets the start of the tile's zoom block, and every record moves
        // its end.
        if (tile_.zoom_records++ == 0) tile_.zoom.start = r.start;
        tile_.zoom.end = r.end;
        put(piece_.zoom, chrom_);
        put(piece_.zoom, r.start);
        put(piece_.zoom, r.end);
        put(piece_.zoom, static_cast<std::uint32_t>(s.bases));
        put(piece_.zoom, static_cast<float>(s.min));
        put(piece_.zoom, static_cast<float>(s.max));
        put(piece_.zoom, static_cast<float>(s.sum));
        put(piece_.zoom, static_cast<float>(s.squares));
        // The second level gets the summary in double precision, not the floats just written, so
        // their rounding does not add up from level to level.
        add(second_record_, second_, r.start, r.end, s, [&] { close_second(); });
    }

    void close_second() {
        if (!second_record_.open) return;
        second_record_.open = false;
        // Kept as plain records, not file bytes, because the writer sums the higher levels from
        // them.
        piece_.upper.push_back(UpperRecord{second_record_.start, second_record_.end, second_record_.summary});
    }

    // A data block: one section of fixed-step items when they follow one
    // another with the same span, else of bedGraph items.
    void seal_items() {
        if (items_.empty()) return;
        const std::uint32_t span = items_.front().end - items_.front().start;
        bool fixed = true;
        // One gap or one odd span makes the whole block bedGraph. With bin 10 and a record of 25
        // bases, items [0, 10), [10, 20) and [20, 25) differ in span, so the block takes 24 + 3 *
        // 12 = 60 bytes instead of 36.
        for (std::size_t i = 0; i < items_.size() && fixed; ++i)
            fixed = items_[i].end - items_[i].start == span && (i == 0 || items_[i].start == items_[i - 1].end);
        std::string& out = piece_.data;
        BlockRef block{items_.front().start, items_.back().end, out.size(), 0};
        out.reserve(out.size() + 24 + items_.size() * (fixed ? 4 : 12));
        put(out, chrom_);
        put(out, items_.front().start);
        put(out, items_.back().end);
        put(out, fixed ? span : 0u);
        put(out, fixed ? span : 0u);
        // Section types of the bigWig format: 3 is fixed step, whose items are bare values, and 1
        // is bedGraph, whose items carry their own start and end.
        put<std::uint8_t>(out, fixed ? 3 : 1);
        put<std::uint8_t>(out, 0);
        // The count field has 16 bits, so ITEMS_PER_BLOCK must not exceed 65535.
        put(out, static_cast<std::uint16_t>(items_.size()));
        for (const Item& item : items_) {
            if (!fixed) {
                put(out, item.start);
                put(out, item.end);
            }
            put(out, item.value);
        }
        block.size = out.size() - block.offset;
        piece_.largest_block = std::max(piece_.largest_block, block.size);
        piece_.blocks.push_back(block);
        items_.clear();
    }

    BigWigPiece& piece_;
    std::uint64_t length_;
    std::uint32_t chrom_;
    std::uint32_t bin_;
    Binner binner_;
    OpenBin open_bin_;
    std::uint64_t first_, second_;  // bases per zoom record of the first two levels
    Tile tile_;
    // Items of the block being filled; item() seals at ITEMS_PER_BLOCK, so between calls it holds
    // fewer than that.
    std::vector<Item> items_;
    OpenRecord first_record_, second_record_;
};

// The one error for each kind of rejected slice: arrays of different lengths, positions outside
// the slice or record, and positions that repeat or go back.
Error out_of_order() { return Error::io(IoFailure{0, "bigWig values out of order"}); }

// Blocks `blocks` (the last ones of `buffer`, one after another), numbered
// already, replaced by their zlib streams; false without memory.
bool compress_tail(std::string& buffer, std::span<BlockRef> blocks, std::string& raw) {
    // One per thread that encodes: a compressor holds state and is not shared.
    thread_local Deflater deflater(BLOCK_LEVEL);
    if (blocks.empty()) return true;
    const std::uint64_t base = blocks.front().offset;
    // The uncompressed bytes move to `raw` so that the streams can take their place in `buffer`.
    // For blocks at 100 and 150, base is 100 and they are read at 0 and 50 of the copy; if the
    // first shrinks to 20 bytes, the second's stream starts at 120.
    raw.assign(buffer, base);
    buffer.resize(base);
    for (BlockRef& block : blocks) {
        const std::uint64_t before = buffer.size();
        if (!deflater.zlib(raw.data() + (block.offset - base), block.size, buffer)) return false;
        block.offset = before;
        block.size = buffer.size() - before;
    }
    return true;
}

// The piece's last tile, compressed: the writer appends it as it is.
bool pack_last_tile(BigWigPiece& piece, std::string& raw) {
    // Must run right after the tile's encoder finishes, since compress_tail cuts both buffers from
    // the tile's first byte to their end.
    Tile& tile = piece.tiles.back();
    tile.packed = 1;
    return compress_tail(piece.data,
                         std::span(piece.blocks).subspan(tile.blocks_begin, tile.blocks_end - tile.blocks_begin),
                         raw) &&
           (tile.zoom_records == 0 || compress_tail(piece.zoom, std::span(&tile.zoom, 1), raw));
}

}  // namespace

std::uint64_t encode_tile(BigWigPiece& piece, std::span<const RawValue> values, std::uint64_t length,
                          std::uint32_t bin, BinStat stat) {
    // The encoder gets chromosome number 0 as a placeholder, and the tile stays uncompressed so
    // that the number can still be written into its blocks. The values are not checked here and
    // must come in increasing order.
    TileEncoder encoder(piece, length, bin, stat);
    for (const RawValue& v : values) encoder.value(v.start, v.value);
    return encoder.finish();
}

Result<BigWigPiece> encode_piece(std::span<const PieceSlice> slices, std::uint32_t bin, BinStat stat) {
    BigWigPiece piece;
    std::string scratch;
    const std::uint64_t tile = TILE_BINS * bin;
    for (const PieceSlice& slice : slices) {
        const std::size_t n = slice.starts.size();
        if (n != slice.values.size()) return out_of_order();
        for (std::size_t i = 0; i < n; ++i) {
            const std::int64_t start = slice.starts[i];
            // `last` is exclusive, and starts must rise strictly. The tile loop below relies on
            // this to visit each value once.
            if (start < 0 || static_cast<std::uint64_t>(start) < slice.first ||
                static_cast<std::uint64_t>(start) >= std::min(slice.last, slice.length) ||
                (i > 0 && start <= slice.starts[i - 1]))
                return out_of_order();
        }
        // Whole tiles: those no other slice of the record can reach.
        const std::uint64_t low = slice.opens ? 0 : slice.first;
        // Rounds the slice's beginning up and its end down to tile borders, unless the record
        // itself begins or ends there. With a tile of 100, a middle slice from 250 to 780 owns
        // tiles 3 to 6; if it closes a record of length 780, the short tile 7 is its own too.
        const std::uint64_t first_tile = (low + tile - 1) / tile;
        const std::uint64_t end_tile = slice.closes ? (slice.length + tile - 1) / tile : slice.last / tile;
        // A record without a usable number gets tiles with number 0, which stay uncompressed for
        // the writer to number.
        const bool numbered = slice.chrom >= 0 && slice.chrom <= std::numeric_limits<std::uint32_t>::max();
        PiecePart part{slice.opens, slice.closes, numbered ? slice.chrom : UNNUMBERED, slice.length};
        auto at = [&](std::size_t i) { return static_cast<std::uint64_t>(slice.starts[i]); };
        auto raw = [&](std::size_t from, std::size_t to) {
            for (std::size_t i = from; i < to; ++i) piece.raw.push_back(RawValue{at(i), slice.values[i]});
        };
        std::size_t i = 0;
        part.head_begin = piece.raw.size();
        // No whole tile fits, as for 250 to 290 with a tile of 100, so all values go raw into the
        // head and the tail stays empty.
        if (first_tile >= end_tile) {
            raw(0, n);
            i = n;
        } else {
            while (i < n && at(i) < first_tile * tile) ++i;
            raw(0, i);
        }
        part.head_end = piece.raw.size();
        part.tiles_begin = piece.tiles.size();
        for (std::uint64_t k = first_tile; k < end_tile && i < n; ++k) {
            if (at(i) >= (k + 1) * tile) {
                // The loop's ++k then lands on the tile that holds the value, or at or past
                // end_tile, which ends the loop. Empty tiles are thus never made, which
                // consistent() requires.
                k = at(i) / tile - 1;  // no value in the tiles before
                continue;
            }
            TileEncoder encoder(piece, slice.length, bin, stat,
                                numbered ? static_cast<std::uint32_t>(slice.chrom) : 0);
            for (; i < n && at(i) < (k + 1) * tile; ++i) encoder.value(at(i), slice.values[i]);
            encoder.finish();
            if (numbered && !pack_last_tile(piece, scratch))
                return Error::io(IoFailure{0, "cannot compress a bigWig block"});
        }
        part.tiles_end = piece.tiles.size();
        part.tail_begin = piece.raw.size();
        // Values at or past the last whole tile stay raw, as another slice may add to the same
        // tile.
        raw(i, n);
        part.tail_end = piece.raw.size();
        piece.parts.push_back(part);
    }
    return piece;
}

namespace {

constexpr std::uint32_t PIECE_MAGIC = 0x5057424B;  // "KBWP"

// Elements are copied as they lie in memory, so both sides need the same struct layout and byte
// order.
template <class T>
void put_vector(std::string& out, const std::vector<T>& items) {
    static_assert(std::is_trivially_copyable_v<T>);
    put<std::uint64_t>(out, items.size());
    out.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(T));
}

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    template <class T>
    bool get(T& value) {
        // Written as a subtraction because at_ never passes the size, whereas adding to at_ could
        // wrap.
        if (bytes_.size() - at_ < sizeof(T)) return false;
        std::memcpy(&value, bytes_.data() + at_, sizeof(T));
        at_ += sizeof(T);
        return true;
    }
    template <class T>
    bool get_vector(std::vector<T>& items) {
        std::uint64_t count = 0;
        // The count is checked by division before resize, so a damaged count can neither overflow
        // the product nor ask for memory beyond what the input could fill.
        if (!get(count) || count > (bytes_.size() - at_) / sizeof(T)) return false;
        items.resize(count);
        std::memcpy(items.data(), bytes_.data() + at_, count * sizeof(T));
        at_ += count * sizeof(T);
        return true;
    }
    bool get_string(std::string& text) {
        std::uint64_t count = 0;
        if (!get(count) || count > bytes_.size() - at_) return false;
        text.assign(reinterpret_cast<const char*>(bytes_.data() + at_), count);
        at_ += count;
        return true;
    }
    bool done() const { return at_ == bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

bool within(std::uint64_t begin, std::uint64_t end, std::uint64_t size) { return begin <= end && end <= size; }

// Every index of the piece points inside it, so a writer can trust it.
bool consistent(const BigWigPiece& piece) {
    for (const PiecePart& part : piece.parts)
        if (!within(part.head_begin, part.head_end, piece.raw.size()) ||
            !within(part.tail_begin, part.tail_end, piece.raw.size()) ||
            !within(part.tiles_begin, part.tiles_end, piece.tiles.size()))
            return false;
    // Subtracting after the offset is checked avoids offset + size, which could wrap and look
    // small.
    auto fits = [](const BlockRef& block, const std::string& data) {
        return block.offset <= data.size() && block.size <= data.size() - block.offset;
    };
    // A raw block is numbered in place by the writer: it must hold its header.
    for (const Tile& tile : piece.tiles) {
        // An uncompressed zoom block must match its record count exactly; a compressed one has no
        // size to predict. The block range is checked here before the loop below indexes with it.
        if (!within(tile.blocks_begin, tile.blocks_end, piece.blocks.size()) ||
            !within(tile.upper_begin, tile.upper_end, piece.upper.size()) || !fits(tile.zoom, piece.zoom) ||
            (!tile.packed && tile.zoom.size != tile.zoom_records * ZOOM_RECORD_SIZE) ||
            tile.blocks_begin == tile.blocks_end)
            return false;
        // 24 bytes is the section header that seal_items writes before the items.
        for (std::uint64_t b = tile.blocks_begin; b < tile.blocks_end; ++b)
            if (!fits(piece.blocks[b], piece.data) || (!tile.packed && piece.blocks[b].size < 24)) return false;
    }
    return true;
}

}  // namespace

// The field order here is the format: deserialize reads in the same order, so change both
// together.
std::string serialize(const BigWigPiece& piece) {
    std::string out;
    out.reserve(piece.data.size() + piece.zoom.size() + piece.raw.size() * sizeof(RawValue) + 4096);
    put(out, PIECE_MAGIC);
    put_vector(out, piece.parts);
    put_vector(out, piece.raw);
    put_vector(out, piece.tiles);
    put_vector(out, piece.blocks);
    put_vector(out, piece.upper);
    put<std::uint64_t>(out, piece.data.size());
    out += piece.data;
    put<std::uint64_t>(out, piece.zoom.size());
    out += piece.zoom;
    put(out, piece.largest_block);
    return out;
}

std::optional<BigWigPiece> deserialize(std::span<const std::uint8_t> bytes) {
    BigWigPiece piece;
    Reader in(bytes);
    std::uint32_t magic = 0;
    // The first failed read stops the chain, so consistent() sees only a fully read piece; done()
    // refuses leftover bytes.
    if (!in.get(magic) || magic != PIECE_MAGIC || !in.get_vector(piece.parts) || !in.get_vector(piece.raw) ||
        !in.get_vector(piece.tiles) || !in.get_vector(piece.blocks) || !in.get_vector(piece.upper) ||
        !in.get_string(piece.data) || !in.get_string(piece.zoom) || !in.get(piece.largest_block) ||
        !in.done() || !consistent(piece))
        return std::nullopt;
    return piece;
}

}  // namespace keldra::tracks
