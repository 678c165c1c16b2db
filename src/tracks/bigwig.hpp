// A bigWig written as the values arrive, in bounded memory.
//
// Records come one after another (their sizes are not known in advance), so
// the file is laid out with the fixed-size parts first and the trees last:
// header, room for the zoom headers, the total summary, the data blocks as
// they are sealed, then the chromosome tree, the data index, and each zoom
// level's blocks and index. Readers find every part by its offset.
//
// Values are cut into tiles, blocks and zoom records by the threads that
// scored them (bigwig_piece.hpp), or here for the values given one by one
// (add) and for the tiles that slices share; either way a tile gives the
// same blocks. Blocks are compressed (libdeflate's zlib streams, which
// bigWig readers read) where they were cut when the planner gave their
// record's number, else on the writer's threads, and written in order, a
// batch's blocks in one write; the levels above the second zoom level are
// summed here, in arrival order, from the second level's records. So the
// bytes depend on the values alone, never on how they were batched or on
// the number of threads.
//
// Every value is one item on [start, start + bin), cut at the record's end;
// with bin > 1 the item holds the mean (or the maximum) of the values whose
// start falls in the bin. The zoom levels reduce 16 bins to a record and 4
// records of a level to one of the next, as far as that still shrinks the
// level, at most MAX_ZOOM_LEVELS of them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "error/error.hpp"
#include "error/result.hpp"
#include "tracks/bigwig_piece.hpp"
#include "tracks/bins.hpp"

namespace keldra::tracks {

struct BigWigOptions {
    unsigned threads = 1;  // compressing threads
    std::uint32_t bin = 1;
    BinStat stat = BinStat::Mean;
};

inline constexpr unsigned MAX_ZOOM_LEVELS = 10;

// What finish() wrote and checked.
struct BigWigDone {
    unsigned zoom_levels = 0;
    std::uint64_t data_blocks = 0;
    std::uint64_t bases_covered = 0;
    std::uint64_t size = 0;  // bytes of the file
};

class BigWigFile {
public:
    // `out`: the file to write, by position, from offset 0 (it is read back
    // by finish()). `scratch`: a file that holds the zoom blocks until
    // finish() copies them in. Neither descriptor is closed here.
    BigWigFile(int out, int scratch, BigWigOptions options);
    ~BigWigFile();
    BigWigFile(const BigWigFile&) = delete;
    BigWigFile& operator=(const BigWigFile&) = delete;

    // The next record; its values follow. Names must differ (the caller
    // checks); the record is listed in the file even without values.
    std::optional<Error> begin_record(std::span<const std::uint8_t> name, std::uint32_t length);
    // Values at increasing start positions of the current record.
    std::optional<Error> add(std::span<const std::int64_t> starts, std::span<const double> values);
    // A batch's piece (encode_piece with this file's bin and stat): its
    // parts follow the records begun so far, a part that opens at the next
    // of them.
    std::optional<Error> append(BigWigPiece piece);
    // Everything else, then the file read back: header, zoom headers and
    // every index. An Io error on any write or when the check fails.
    Result<BigWigDone> finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace keldra::tracks
