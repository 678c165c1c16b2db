/*
 * Writes a bigWig from raw values or ready-made tiles that arrive in record order. add() and
 * append() list blocks in a Job; worker threads compress jobs side by side but commit them in the
 * order submitted, data blocks to the output and zoom blocks to a scratch file. Finished zoom
 * records feed the level above as they appear. finish() closes what is open, waits for the
 * workers, writes the trees, copies the zoom blocks into place and writes the header last, into
 * the room kept at the start. begin_record() must come before a record's values.
 */
#include "bigwig.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bbi_layout.hpp"
#include "deflate.hpp"
#include "file_io.hpp"

namespace keldra::tracks {
namespace {

using bbi::Bytes;
using bbi::Leaf;

// At most this much of the scratch file is copied at once.
constexpr std::uint64_t COPY_CHUNK = 8 << 20;
// Room for the zoom headers is kept after the file header; the total
// summary and the data follow it.
constexpr std::uint64_t SUMMARY_AT = bbi::HEADER_SIZE + MAX_ZOOM_LEVELS * bbi::ZOOM_HEADER_SIZE;
// The 8-byte block count stands here and the first block follows it.
constexpr std::uint64_t DATA_AT = SUMMARY_AT + bbi::SUMMARY_SIZE;

// A block of a job: bytes in one of the job's buffers.
struct JobBlock {
    enum Source : std::uint8_t { Data, Zoom, Extra } source;
    bool zoom = false;        // to the scratch file, else to the output
    bool numbered = false;    // its record number is still to be written in
    bool packed = false;      // compressed where it was scored: written as it is
    unsigned level = 0;
    std::uint32_t chrom = 0;  // the number to write in
    // A place in the source buffer, not in a file; the position and size in the file go into
    // `leaf` when the job is committed.
    std::uint64_t offset = 0, size = 0;
    Leaf leaf{};
};

// The blocks one call gave, compressed on a worker and written in order.
struct Job {
    std::uint64_t number = 0;
    std::string data, zoom, extra;  // a piece's buffers and the writer's own blocks
    std::vector<JobBlock> blocks;
};

// Eight fields of 4 bytes, as emit() puts them.
constexpr std::size_t ZOOM_RECORD = 32;

// Worker threads that compress jobs and write each after the one before.
class Compressors {
public:
    using Commit = std::function<void(Job&, std::string& data, std::string& zoom,
                                      std::vector<std::uint64_t>& sizes, bool ok)>;

    Compressors(unsigned threads, Commit commit) : commit_(std::move(commit)) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { run(); });
        // Four workers allow 10 jobs in flight: queued, being compressed or waiting for their turn
        // to commit.
        limit_ = 2 * workers_.size() + 2;
    }
    ~Compressors() {
        {
            // Set under the mutex, so that a worker between testing the condition and going to
            // sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        // Jobs still queued are finished first: run() returns only once the queue is empty.
        for (std::thread& worker : workers_) worker.join();
    }
    // Waits while too many jobs are in flight: memory stays bounded.
    void submit(std::unique_ptr<Job> job) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return submitted_ - committed_ < limit_; });
        // Numbered and queued under one lock, so the queue's order is the order of the numbers,
        // which the wait in run() depends on.
        job->number = submitted_++;
        queue_.push_back(std::move(job));
        lock.unlock();
        work_.notify_one();
    }
    // Waits for the jobs submitted so far to be committed, whether or not their blocks could be
    // written; the caller asks for the failure afterwards.
    void drain() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return committed_ == submitted_; });
    }

private:
    void run() {
        // Each worker has its own compressor and buffers, reused from job to job so that they need
        // not grow afresh.
        Deflater deflater(BLOCK_LEVEL);
        std::string data, zoom;
        std::vector<std::uint64_t> sizes;
        for (;;) {
            std::unique_ptr<Job> job;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                // The wait ended with nothing queued, so stop_ is set.
                if (queue_.empty()) return;
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            data.clear();
            zoom.clear();
            sizes.clear();
            bool ok = true;
            for (JobBlock& block : job->blocks) {
                std::string& source = block.source == JobBlock::Data   ? job->data
                                      : block.source == JobBlock::Zoom ? job->zoom
                                                                       : job->extra;
                char* raw = source.data() + block.offset;
                // A zoom block repeats the record number at the start of each 32-byte record, a
                // data block has it once at its start. A zoom block of 96 bytes gets it at 0, 32
                // and 64. This must come before compression, which would put the number out of
                // reach.
                if (block.numbered)
                    for (std::uint64_t at = 0; at < block.size; at += block.zoom ? ZOOM_RECORD : block.size)
                        std::memcpy(raw + at, &block.chrom, 4);
                std::string& into = block.zoom ? zoom : data;
                const std::size_t before = into.size();
                if (block.packed)
                    into.append(raw, block.size);
                else
                    ok = ok && deflater.zlib(raw, block.size, into);
                // Pushed even after a failure, so sizes[i] always belongs to blocks[i].
                sizes.push_back(into.size() - before);
            }
            std::unique_lock lock(mutex_);
            // Jobs leave the queue in order, so the ones before this are already with other
            // workers or done; the wait therefore ends even with a single worker.
            done_.wait(lock, [&] { return committed_ == job->number; });
            // Released for the writing, so that other workers can fetch and compress jobs
            // meanwhile. The turn itself keeps a second worker out of commit_.
            lock.unlock();
            commit_(*job, data, zoom, sizes, ok);  // in order: one worker at a time
            lock.lock();
            ++committed_;
            lock.unlock();
            // Wakes all, since workers waiting for their turn, submit() and drain() share this
            // condition.
            done_.notify_all();
        }
    }

    Commit commit_;
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<std::unique_ptr<Job>> queue_;
    std::uint64_t submitted_ = 0, committed_ = 0;
    std::size_t limit_ = 4;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// One zoom level while it is built. Level 0 arrives encoded with the tiles, so only its reduction
// and record count are used; the levels from 1 up are summed and packed here.
struct ZoomLevel {
    std::uint32_t reduction = 0;
    // The record being summed: chrom, bin and its extent.
    bool open = false;
    std::uint32_t chrom = 0, start = 0, end = 0;
    std::uint64_t bin = 0;
    Summary summary;
    // The block being filled.
    Bytes block;
    std::uint32_t in_block = 0;
    Leaf leaf{};
    std::uint64_t records = 0;
};

}  // namespace

struct BigWigFile::State {
    State(int out, int scratch, BigWigOptions options)
        : out(out), scratch(scratch), options(options),
          compressors(options.threads, [this](Job& job, std::string& data, std::string& zoom,
                                              std::vector<std::uint64_t>& sizes, bool ok) {
              commit(job, data, zoom, sizes, ok);
          }) {
        // Each level's reduction is ZOOM_STEP times the one below. Stopping at 2^31 keeps it
        // within the 32-bit field. The workers are already running at this point, but they touch
        // level_blocks only once a job has been submitted.
        std::uint64_t reduction = std::uint64_t{FIRST_REDUCTION} * std::max(1u, options.bin);
        for (unsigned i = 0; i < MAX_ZOOM_LEVELS && reduction <= (1u << 31); ++i) {
            levels.emplace_back();
            levels.back().reduction = static_cast<std::uint32_t>(reduction);
            reduction *= ZOOM_STEP;
        }
        level_blocks.resize(levels.size());
        job = std::make_unique<Job>();
    }

    int out, scratch;
    BigWigOptions options;
    std::vector<bbi::Chrom> chroms;
    // The record the values are of (an index into chroms), -1 before any.
    std::int64_t current = -1;
    bool any_start = false;
    std::uint64_t last_start = 0;
    // The tile being gathered from raw values, and its index.
    std::vector<RawValue> open_tile;
    std::uint64_t open_index = 0;

    Summary total;
    // Size before compression, which the header gives to readers as the buffer they need.
    std::uint64_t largest_block = 0;
    std::vector<ZoomLevel> levels;
    std::unique_ptr<Job> job;  // the blocks of the call in progress

    // Written by the workers in turn, read once they are drained.
    std::mutex written;
    // The first failure stays: commit() writes nothing more after it, and the public calls return
    // it.
    std::optional<Error> failure;
    std::vector<Leaf> data_blocks;
    std::vector<std::vector<Leaf>> level_blocks;  // offsets in the scratch file
    std::uint64_t data_end = DATA_AT + 8;  // after the block count
    std::uint64_t scratch_end = 0;

    Compressors compressors;  // last: its workers stop before the rest goes

    // Compression and writing happen later on a worker, so a failure shows up in a later call than
    // the one that gave the blocks.
    std::optional<Error> failed() {
        std::lock_guard lock(written);
        return failure;
    }

    std::uint32_t chrom() const { return static_cast<std::uint32_t>(current); }

    void commit(Job& done, std::string& data, std::string& zoom, std::vector<std::uint64_t>& sizes, bool ok) {
        std::lock_guard lock(written);
        // Later jobs are dropped but still count as committed, so submit() and drain() do not
        // hang.
        if (failure) return;
        if (!ok) {
            failure = Error::io(IoFailure{0, "cannot compress a bigWig block"});
            return;
        }
        if ((failure = write_at(out, data.data(), data.size(), data_end))) return;
        if ((failure = write_at(scratch, zoom.data(), zoom.size(), scratch_end))) return;
        // The buffers hold the blocks back to back in this order, so running sums give the
        // positions: with data_end at 1000 and sizes 300 and 200, the blocks lie at 1000 and 1300
        // and data_end becomes 1500.
        for (std::size_t i = 0; i < done.blocks.size(); ++i) {
            JobBlock& block = done.blocks[i];
            std::uint64_t& end = block.zoom ? scratch_end : data_end;
            block.leaf.offset = end;
            block.leaf.size = sizes[i];
            end += sizes[i];
            (block.zoom ? level_blocks[block.level] : data_blocks).push_back(block.leaf);
        }
    }

    void submit() {
        if (job->blocks.empty()) return;
        // Each level's zoom blocks together: long runs to copy at the end.
        std::stable_sort(job->blocks.begin(), job->blocks.end(), [](const JobBlock& a, const JobBlock& b) {
            return a.zoom && b.zoom && a.level < b.level;
        });
        compressors.submit(std::move(job));
        job = std::make_unique<Job>();
    }

    // The blocks of tile `tile` of `piece`, whose buffers are the job's
    // (`data`, `zoom`) or were appended to its extra buffer at `base`.
    void take_tile(const BigWigPiece& piece, const Tile& tile, bool extra, std::uint64_t data_base,
                   std::uint64_t zoom_base) {
        const auto data_source = extra ? JobBlock::Extra : JobBlock::Data;
        const auto zoom_source = extra ? JobBlock::Extra : JobBlock::Zoom;
        // A block packed earlier must already hold its record number, as nothing can be written
        // into it now; a raw one is numbered and compressed by the worker.
        const bool raw = !tile.packed;
        for (std::uint64_t b = tile.blocks_begin; b < tile.blocks_end; ++b) {
            const BlockRef& ref = piece.blocks[b];
            job->blocks.push_back(JobBlock{data_source, false, raw, !raw, 0, chrom(), data_base + ref.offset,
                                           ref.size, Leaf{chrom(), ref.start, chrom(), ref.end, 0, 0}});
        }
        if (tile.zoom_records > 0) {
            job->blocks.push_back(JobBlock{zoom_source, true, raw, !raw, 0, chrom(),
                                           zoom_base + tile.zoom.offset, tile.zoom.size,
                                           Leaf{chrom(), tile.zoom.start, chrom(), tile.zoom.end, 0, 0}});
            levels[0].records += tile.zoom_records;
        }
        total.add(tile.total);
        if (levels.size() > 1)
            for (std::uint64_t u = tile.upper_begin; u < tile.upper_end; ++u) {
                // These are complete records of level 1, so they go straight to emit(), which
                // passes them on to level 2.
                const UpperRecord& r = piece.upper[u];
                emit(1, chrom(), r.start, r.end, r.summary);
            }
    }

    // The gathered tile, complete: encoded here.
    void close_tile() {
        if (open_tile.empty()) return;
        BigWigPiece own;
        const std::uint64_t index =
            encode_tile(own, open_tile, chroms[current].length, options.bin, options.stat);
        open_tile.clear();
        // Taken just before each append. With 500 bytes in the extra buffer and 300 of data, the
        // data starts at 500 and the zoom at 800. The extra buffer is used because the job's own
        // data and zoom may be those of a piece.
        const std::uint64_t data_base = job->extra.size();
        job->extra += own.data;
        const std::uint64_t zoom_base = job->extra.size();
        job->extra += own.zoom;
        largest_block = std::max(largest_block, own.largest_block);
        take_tile(own, own.tiles[index], true, data_base, zoom_base);
    }

    // Starts must rise strictly within a record, so a repeated start is refused as well as a
    // smaller one.
    std::optional<Error> raw(std::uint64_t start, double value) {
        if (current < 0 || start >= chroms[current].length || (any_start && start <= last_start))
            return Error::io(IoFailure{0, "bigWig values out of order"});
        any_start = true;
        last_start = start;
        const std::uint64_t index = start / (TILE_BINS * options.bin);
        // A tile is encoded when the first value beyond it arrives; the last tile of a record
        // waits for next_record(), a closing part or finish().
        if (!open_tile.empty() && index != open_index) close_tile();
        open_index = index;
        open_tile.push_back(RawValue{start, value});
        return std::nullopt;
    }

    void next_record(std::int64_t record) {
        // Must come before `current` changes: close_tile() takes the record's length and number
        // from it.
        close_tile();
        current = record;
        any_start = false;
    }

    // A record of zoom level `level` (1 and up), summed from the level below.
    void add_zoom(std::size_t level, std::uint32_t chrom_id, std::uint32_t start, std::uint32_t end,
                  const Summary& s) {
        ZoomLevel& zoom = levels[level];
        // The start alone decides the bin: with a reduction of 40, a record starting at 75 goes
        // whole into bin 1, even if it ends past 80.
        const std::uint64_t bin = start / zoom.reduction;
        // Closing passes the sum upwards through emit(), so one value can close a record on
        // several levels in turn. Input in order is what lets a bin be closed for good.
        if (zoom.open && (zoom.chrom != chrom_id || zoom.bin != bin)) close_zoom(level);
        if (!zoom.open) {
            zoom.open = true;
            zoom.chrom = chrom_id;
            zoom.bin = bin;
            zoom.start = start;
            zoom.summary = Summary{};
        }
        zoom.end = end;
        zoom.summary.add(s);
    }

    void close_zoom(std::size_t level) {
        ZoomLevel& zoom = levels[level];
        if (!zoom.open) return;
        zoom.open = false;
        emit(level, zoom.chrom, zoom.start, zoom.end, zoom.summary);
    }

    // A finished record of zoom level `level`, into its block and the level above.
    void emit(std::size_t level, std::uint32_t chrom_id, std::uint32_t start, std::uint32_t end,
              const Summary& s) {
        ZoomLevel& zoom = levels[level];
        // The block's extent starts with its first record; the end is moved on with each one, and
        // position and size come from commit(). A block may run over several chromosomes, hence
        // two numbers.
        if (zoom.in_block == 0) zoom.leaf = Leaf{chrom_id, start, 0, 0, 0, 0};
        zoom.block.put(chrom_id);
        zoom.block.put(start);
        zoom.block.put(end);
        zoom.block.put(static_cast<std::uint32_t>(s.bases));
        zoom.block.put(static_cast<float>(s.min));
        zoom.block.put(static_cast<float>(s.max));
        zoom.block.put(static_cast<float>(s.sum));
        zoom.block.put(static_cast<float>(s.squares));
        zoom.leaf.end_chrom = chrom_id;
        zoom.leaf.end = end;
        ++zoom.records;
        // The block is sealed before the level above is fed, and the sums passed on are the
        // doubles of `s`, not the floats just stored.
        if (++zoom.in_block == ITEMS_PER_BLOCK) seal_zoom(level);
        if (level + 1 < levels.size()) add_zoom(level + 1, chrom_id, start, end, s);
    }

    void seal_zoom(std::size_t level) {
        ZoomLevel& zoom = levels[level];
        if (zoom.in_block == 0) return;
        largest_block = std::max<std::uint64_t>(largest_block, zoom.block.data.size());
        // Not marked as numbered, since emit() has put the number into each record. The offset is
        // the extra buffer's size before the append below, which must therefore follow.
        job->blocks.push_back(JobBlock{JobBlock::Extra, true, false, false, static_cast<unsigned>(level), 0,
                                       job->extra.size(), zoom.block.data.size(), zoom.leaf});
        job->extra += zoom.block.data;
        zoom.block.data.clear();
        zoom.in_block = 0;
    }
};

// The two descriptors are only used, never closed here; they have to stay open until the workers
// have stopped.
BigWigFile::BigWigFile(int out, int scratch, BigWigOptions options)
    : state_(std::make_unique<State>(out, scratch, options)) {}

// Defaulted where State is complete, as unique_ptr needs. The workers finish queued jobs first,
// but without finish() no header or index is written.
BigWigFile::~BigWigFile() = default;

std::optional<Error> BigWigFile::begin_record(std::span<const std::uint8_t> name, std::uint32_t length) {
    State& s = *state_;
    if (auto failure = s.failed()) return failure;
    // The id is the record's index in `chroms`. `current` does not move yet: add() goes to the
    // record begun last, append() one record on for each part that opens one.
    s.chroms.push_back(bbi::Chrom{std::string(reinterpret_cast<const char*>(name.data()), name.size()),
                                  static_cast<std::uint32_t>(s.chroms.size()), length});
    return std::nullopt;
}

std::optional<Error> BigWigFile::add(std::span<const std::int64_t> starts, std::span<const double> values) {
    State& s = *state_;
    if (auto failure = s.failed()) return failure;
    if (s.chroms.empty() || starts.size() != values.size())
        return Error::io(IoFailure{0, "bigWig values without their record"});
    const auto last = static_cast<std::int64_t>(s.chroms.size()) - 1;
    if (s.current != last) s.next_record(last);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        if (starts[i] < 0) return Error::io(IoFailure{0, "bigWig values out of order"});
        if (auto error = s.raw(static_cast<std::uint64_t>(starts[i]), values[i])) return error;
    }
    // Sends off the blocks completed so far; the open tile stays behind for the next call.
    s.submit();
    return std::nullopt;
}

std::optional<Error> BigWigFile::append(BigWigPiece piece) {
    State& s = *state_;
    if (auto failure = s.failed()) return failure;
    // The piece's buffers become the job's: its blocks are compressed in place.
    s.job->data = std::move(piece.data);
    s.job->zoom = std::move(piece.zoom);
    s.largest_block = std::max(s.largest_block, piece.largest_block);
    for (const PiecePart& part : piece.parts) {
        if (part.opens) {
            if (s.current + 1 >= static_cast<std::int64_t>(s.chroms.size()))
                return Error::io(IoFailure{0, "bigWig values without their record"});
            s.next_record(s.current + 1);
        }
        // The length tells a part encoded for a different record from one that belongs here.
        if (s.current < 0 || part.length != s.chroms[s.current].length)
            return Error::io(IoFailure{0, "bigWig values without their record"});
        // Head, tiles, tail is the order of their positions. The head values may complete a tile
        // left open by an earlier call.
        for (std::uint64_t i = part.head_begin; i < part.head_end; ++i)
            if (auto error = s.raw(piece.raw[i].start, piece.raw[i].value)) return error;
        if (part.tiles_begin < part.tiles_end) {
            // Blocks compressed elsewhere carry the number the planner gave.
            for (std::uint64_t t = part.tiles_begin; t < part.tiles_end; ++t)
                if (piece.tiles[t].packed && part.chrom != s.current)
                    return Error::io(IoFailure{0, "bigWig blocks numbered for another record"});
            // The gathered tile lies before these, and its blocks must be listed first to keep the
            // index in file order.
            s.close_tile();
            for (std::uint64_t t = part.tiles_begin; t < part.tiles_end; ++t)
                s.take_tile(piece, piece.tiles[t], false, 0, 0);
            // Raw values after these tiles come later in the record.
            s.any_start = true;
            // A block's end is exclusive: after one ending at 4000, last_start is 3999 and the
            // next raw value may start at 4000.
            s.last_start = piece.blocks[piece.tiles[part.tiles_end - 1].blocks_end - 1].end - 1;
        }
        for (std::uint64_t i = part.tail_begin; i < part.tail_end; ++i)
            if (auto error = s.raw(piece.raw[i].start, piece.raw[i].value)) return error;
        if (part.closes) s.close_tile();
    }
    s.submit();
    return std::nullopt;
}

Result<BigWigDone> BigWigFile::finish() {
    State& s = *state_;
    s.close_tile();
    // Upwards from level 1, because closing a level can add a last record to the one above. Only
    // after that is a level complete and its block ready to seal.
    for (std::size_t level = 1; level < s.levels.size(); ++level) {
        s.close_zoom(level);  // also feeds the levels above
        s.seal_zoom(level);
    }
    s.submit();
    // Only now may the block lists and end positions be read without the lock, and only now is the
    // failure final.
    s.compressors.drain();
    if (auto failure = s.failed()) return *failure;

    // Levels kept: each one smaller than the one before, up to the first
    // with one record per record that has values.
    std::uint64_t with_values = 0;
    {
        std::vector<bool> seen(s.chroms.size(), false);
        for (const Leaf& leaf : s.data_blocks)
            for (std::uint32_t c = leaf.start_chrom; c <= leaf.end_chrom; ++c)
                if (!seen[c]) seen[c] = true, ++with_values;
    }
    // With 1000, 250, 60 and 60 records on the levels and 5 chromosomes with values, three are
    // kept: the fourth is no smaller than the third. With 60 such chromosomes the third would
    // already be the last.
    unsigned kept = 0;
    for (std::size_t level = 0; level < s.levels.size(); ++level) {
        const ZoomLevel& zoom = s.levels[level];
        if (zoom.records == 0 || (level > 0 && zoom.records >= s.levels[level - 1].records)) break;
        ++kept;
        if (zoom.records <= with_values) break;
    }

    std::uint64_t at = s.data_end;
    const std::uint64_t chrom_tree_at = at;
    std::string part = bbi::chrom_tree(s.chroms, at);
    if (auto error = write_at(s.out, part.data(), part.size(), at)) return *error;
    at += part.size();
    const std::uint64_t index_at = at;
    part = bbi::index_tree(s.data_blocks, at, s.data_end, ITEMS_PER_BLOCK);
    if (auto error = write_at(s.out, part.data(), part.size(), at)) return *error;
    at += part.size();

    Bytes zoom_headers;
    std::string copy;
    for (unsigned level = 0; level < kept; ++level) {
        const ZoomLevel& zoom = s.levels[level];
        const std::uint64_t data_at = at;
        Bytes count;
        // A level's data opens with its record count; data_at points to the count, not to the
        // first block.
        count.put(static_cast<std::uint32_t>(zoom.records));
        if (auto error = write_at(s.out, count.data.data(), count.data.size(), at)) return *error;
        at += count.data.size();
        // The level's blocks, from the scratch file into place, a run of
        // blocks that lie one after another there at a time.
        std::vector<Leaf>& blocks = s.level_blocks[level];
        for (std::size_t first = 0; first < blocks.size();) {
            // A run has at least one block, so a block larger than COPY_CHUNK is still copied, by
            // itself.
            std::size_t last = first + 1;
            while (last < blocks.size() && blocks[last].offset == blocks[last - 1].offset + blocks[last - 1].size &&
                   blocks[last].offset + blocks[last].size - blocks[first].offset <= COPY_CHUNK)
                ++last;
            const std::uint64_t from = blocks[first].offset;
            const std::uint64_t size = blocks[last - 1].offset + blocks[last - 1].size - from;
            if (auto error = read_at(s.scratch, copy, size, from)) return *error;
            if (auto error = write_at(s.out, copy.data(), copy.size(), at)) return *error;
            // From scratch position to output position: a block at 5000, in a run from 4800 that
            // is written at 90000, ends up at 90200. The index below needs the new positions.
            for (std::size_t b = first; b < last; ++b) blocks[b].offset = blocks[b].offset - from + at;
            at += size;
            first = last;
        }
        const std::uint64_t zoom_index_at = at;
        part = bbi::index_tree(blocks, at, at, ITEMS_PER_BLOCK);
        if (auto error = write_at(s.out, part.data(), part.size(), at)) return *error;
        at += part.size();
        // Each header takes 24 bytes, with the index position at byte 16, where the check below
        // reads it.
        zoom_headers.put(zoom.reduction);
        zoom_headers.put(0u);
        zoom_headers.put(data_at);
        zoom_headers.put(zoom_index_at);
    }
    const std::uint64_t file_end = at;

    Bytes head;
    // The fields up to the zoom headers add up to the 64 bytes of HEADER_SIZE.
    head.put(bbi::BIGWIG_MAGIC);
    head.put(bbi::VERSION);
    head.put(static_cast<std::uint16_t>(kept));
    head.put(chrom_tree_at);
    head.put(DATA_AT);
    head.put(index_at);
    head.put(std::uint16_t{0});  // field count
    head.put(std::uint16_t{0});  // defined field count
    head.put(std::uint64_t{0});  // autoSql
    head.put(SUMMARY_AT);
    head.put(static_cast<std::uint32_t>(s.largest_block));
    head.put(std::uint64_t{0});  // extension
    head.data += zoom_headers.data;
    // Zeros fill the room of levels not kept, so the summary lands at SUMMARY_AT. `kept` is at
    // most MAX_ZOOM_LEVELS, so the subtraction cannot wrap.
    head.zeros(SUMMARY_AT - head.data.size());
    // Without bases there is no smallest or largest value, so zeros are written.
    const bool empty = s.total.bases == 0;
    head.put(s.total.bases);
    head.put(empty ? 0.0 : s.total.min);
    head.put(empty ? 0.0 : s.total.max);
    head.put(s.total.sum);
    head.put(s.total.squares);
    head.put(static_cast<std::uint64_t>(s.data_blocks.size()));
    if (auto error = write_at(s.out, head.data.data(), head.data.size(), 0)) return *error;

    // Read back what readers start from: a write that was lost shows here.
    std::string back;
    if (auto error = read_at(s.out, back, DATA_AT, 0)) return *error;
    // `back` ends before the block count, the last 8 bytes of `head`, so those are left out of the
    // comparison.
    bool good = back.compare(0, head.data.size() - 8, head.data, 0, head.data.size() - 8) == 0;
    std::string magic;
    auto magic_at = [&](std::uint64_t offset, std::uint32_t wanted) {
        return !read_at(s.out, magic, 4, offset) && bbi::get<std::uint32_t>(magic, 0) == wanted;
    };
    good = good && bbi::get<std::uint16_t>(back, 6) == kept &&
           magic_at(chrom_tree_at, bbi::CHROM_TREE_MAGIC) && magic_at(index_at, bbi::INDEX_MAGIC);
    // The index position of level 1, for instance, is read at 64 + 24 + 16 = 104.
    for (unsigned level = 0; good && level < kept; ++level)
        good = magic_at(bbi::get<std::uint64_t>(back, bbi::HEADER_SIZE + level * 24 + 16), bbi::INDEX_MAGIC);
    // The size must match exactly: a lost tail shows up here, and so do bytes beyond the last
    // index.
    const off_t size = ::lseek(s.out, 0, SEEK_END);
    good = good && size >= 0 && static_cast<std::uint64_t>(size) == file_end;
    if (!good) return Error::io(IoFailure{0, "the finished bigWig does not read back as written"});
    return BigWigDone{kept, s.data_blocks.size(), s.total.bases, file_end};
}

}  // namespace keldra::tracks
