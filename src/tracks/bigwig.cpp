#include "bigwig.hpp"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bbi_layout.hpp"

namespace keldra::tracks {
namespace {

using bbi::Bytes;
using bbi::Leaf;

constexpr std::uint32_t FIRST_REDUCTION = 16;  // bins per record of the first zoom level
constexpr std::uint32_t ZOOM_STEP = 4;
constexpr int ZLIB_LEVEL = 6;
// Room for the zoom headers is kept after the file header; the total
// summary and the data follow it.
constexpr std::uint64_t SUMMARY_AT = bbi::HEADER_SIZE + MAX_ZOOM_LEVELS * bbi::ZOOM_HEADER_SIZE;
constexpr std::uint64_t DATA_AT = SUMMARY_AT + bbi::SUMMARY_SIZE;

Error io_error(int number, const std::string& what) {
    return Error::io(IoFailure{number, what + ": " + std::strerror(number)});
}

std::optional<Error> write_at(int fd, const char* data, std::size_t size, std::uint64_t at) {
    while (size > 0) {
        const ssize_t done = ::pwrite(fd, data, size, static_cast<off_t>(at));
        if (done < 0) {
            if (errno == EINTR) continue;
            return io_error(errno, "cannot write");
        }
        if (done == 0) return io_error(ENOSPC, "cannot write");
        data += done;
        size -= static_cast<std::size_t>(done);
        at += static_cast<std::uint64_t>(done);
    }
    return std::nullopt;
}

std::optional<Error> read_at(int fd, std::string& into, std::size_t size, std::uint64_t at) {
    into.resize(size);
    std::size_t got = 0;
    while (got < size) {
        const ssize_t done = ::pread(fd, into.data() + got, size - got, static_cast<off_t>(at + got));
        if (done < 0) {
            if (errno == EINTR) continue;
            return io_error(errno, "cannot read back");
        }
        if (done == 0) return Error::io(IoFailure{0, "the finished bigWig is shorter than written"});
        got += static_cast<std::size_t>(done);
    }
    return std::nullopt;
}

// A block to compress on a worker and write in submission order.
struct Job {
    std::string raw;
    std::string packed;
    bool done = false;
    bool failed = false;
    bool zoom = false;  // to the scratch file, else to the output
    unsigned level = 0;
    Leaf leaf{};
};

// Worker threads that compress jobs; the owner waits for them in order.
class Compressors {
public:
    explicit Compressors(unsigned threads) {
        for (unsigned i = 0; i < std::max(1u, threads); ++i) workers_.emplace_back([this] { run(); });
    }
    ~Compressors() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        work_.notify_all();
        for (std::thread& worker : workers_) worker.join();
    }
    void submit(Job* job) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(job);
        }
        work_.notify_one();
    }
    void wait(Job* job) {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return job->done; });
    }

private:
    void run() {
        for (;;) {
            Job* job;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return stop_ || !queue_.empty(); });
                if (queue_.empty()) return;
                job = queue_.front();
                queue_.pop_front();
            }
            uLongf size = compressBound(static_cast<uLong>(job->raw.size()));
            job->packed.resize(size);
            const int status = compress2(reinterpret_cast<Bytef*>(job->packed.data()), &size,
                                         reinterpret_cast<const Bytef*>(job->raw.data()),
                                         static_cast<uLong>(job->raw.size()), ZLIB_LEVEL);
            job->packed.resize(status == Z_OK ? size : 0);
            {
                std::lock_guard lock(mutex_);
                job->failed = status != Z_OK;
                job->done = true;
            }
            done_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::deque<Job*> queue_;
    bool stop_ = false;
    std::vector<std::thread> workers_;
};

// Bases covered, min, max, sum and sum of squares, summed base by base in
// arrival order (double, as the total summary holds them).
struct Summary {
    std::uint64_t bases = 0;
    double min = std::numeric_limits<double>::infinity();
    double max = -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    double squares = 0.0;

    void add(std::uint64_t count, double low, double high, double total, double total_squares) {
        bases += count;
        min = std::min(min, low);
        max = std::max(max, high);
        sum += total;
        squares += total_squares;
    }
};

struct ZoomLevel {
    std::uint32_t reduction = 0;
    // The record being summed: chrom, bin and its extent.
    bool open = false;
    std::uint32_t chrom = 0, start = 0, end = 0;
    std::uint64_t bin = 0;
    Summary summary;
    // The block being filled, and what was written of this level.
    Bytes block;
    std::uint32_t in_block = 0;
    Leaf leaf{};
    std::uint64_t records = 0;
    std::vector<Leaf> blocks;  // offsets in the scratch file
};

struct Item {
    std::uint32_t start, end;
    float value;
};

}  // namespace

struct BigWigFile::State {
    State(int out, int scratch, BigWigOptions options)
        : out(out), scratch(scratch), options(options), compressors(options.threads) {
        std::uint64_t reduction = std::uint64_t{FIRST_REDUCTION} * std::max(1u, options.bin);
        for (unsigned i = 0; i < MAX_ZOOM_LEVELS && reduction <= (1u << 31); ++i) {
            levels.emplace_back();
            levels.back().reduction = static_cast<std::uint32_t>(reduction);
            reduction *= ZOOM_STEP;
        }
    }

    ~State() {
        for (Job* job : pending) compressors.wait(job), delete job;
    }

    int out, scratch;
    BigWigOptions options;
    Compressors compressors;
    std::optional<Error> failure;

    std::vector<bbi::Chrom> chroms;
    bool in_record = false;
    std::uint32_t length = 0;
    Binner binner{options.bin, options.stat};
    OpenBin bin;
    std::uint64_t last_start = 0;
    bool any_start = false;

    std::vector<Item> items;  // the data block being filled
    std::vector<Leaf> data_blocks;
    std::uint64_t data_end = DATA_AT + 8;  // after the block count
    std::uint64_t scratch_end = 0;
    std::uint64_t largest_block = 0;
    Summary total;
    std::vector<ZoomLevel> levels;
    std::deque<Job*> pending;

    std::uint32_t chrom() const { return static_cast<std::uint32_t>(chroms.size() - 1); }

    void submit(Job* job) {
        largest_block = std::max<std::uint64_t>(largest_block, job->raw.size());
        pending.push_back(job);
        compressors.submit(job);
        while (pending.size() > 4 * std::max(1u, options.threads) + 4) write_front();
    }

    // The oldest block, compressed, appended to its file.
    void write_front() {
        Job* job = pending.front();
        pending.pop_front();
        compressors.wait(job);
        if (!failure && job->failed) failure = Error::io(IoFailure{0, "cannot compress a bigWig block"});
        if (!failure) {
            std::uint64_t& end = job->zoom ? scratch_end : data_end;
            job->leaf.offset = end;
            job->leaf.size = job->packed.size();
            failure = write_at(job->zoom ? scratch : out, job->packed.data(), job->packed.size(), end);
            end += job->packed.size();
            (job->zoom ? levels[job->level].blocks : data_blocks).push_back(job->leaf);
        }
        delete job;
    }

    void drain() {
        while (!pending.empty()) write_front();
    }

    // A data block: one section of fixed-step items when they follow one
    // another with the same span, else of bedGraph items.
    void seal_items() {
        if (items.empty()) return;
        const std::uint32_t span = items.front().end - items.front().start;
        bool fixed = true;
        for (std::size_t i = 0; i < items.size() && fixed; ++i)
            fixed = items[i].end - items[i].start == span &&
                    (i == 0 || items[i].start == items[i - 1].end);
        auto* job = new Job;
        Bytes raw;
        raw.put(chrom());
        raw.put(items.front().start);
        raw.put(items.back().end);
        raw.put(fixed ? span : 0u);
        raw.put(fixed ? span : 0u);
        raw.put<std::uint8_t>(fixed ? 3 : 1);
        raw.put<std::uint8_t>(0);
        raw.put(static_cast<std::uint16_t>(items.size()));
        for (const Item& item : items) {
            if (!fixed) {
                raw.put(item.start);
                raw.put(item.end);
            }
            raw.put(item.value);
        }
        job->raw = std::move(raw.data);
        job->leaf = Leaf{chrom(), items.front().start, chrom(), items.back().end, 0, 0};
        items.clear();
        submit(job);
    }

    void item(std::uint32_t start, std::uint32_t end, double value) {
        const float stored = static_cast<float>(value);
        items.push_back(Item{start, end, stored});
        if (items.size() == ITEMS_PER_BLOCK) seal_items();
        const double v = stored;  // the zoom levels summarise what readers read
        const std::uint64_t bases = end - start;
        const double sum = v * static_cast<double>(bases);
        const double squares = v * v * static_cast<double>(bases);
        total.add(bases, v, v, sum, squares);
        // An item lies in one first-level bin (bins are whole numbers of
        // items), except the last of a record, which ends at the record's end.
        zoom_add(0, chrom(), start, end, bases, v, v, sum, squares);
    }

    void zoom_add(std::size_t level, std::uint32_t chrom_id, std::uint32_t start, std::uint32_t end,
                  std::uint64_t bases, double low, double high, double sum, double squares) {
        ZoomLevel& zoom = levels[level];
        const std::uint64_t bin = start / zoom.reduction;
        if (zoom.open && (zoom.chrom != chrom_id || zoom.bin != bin)) zoom_close(level);
        if (!zoom.open) {
            zoom.open = true;
            zoom.chrom = chrom_id;
            zoom.bin = bin;
            zoom.start = start;
            zoom.summary = Summary{};
        }
        zoom.end = end;
        zoom.summary.add(bases, low, high, sum, squares);
    }

    void zoom_close(std::size_t level) {
        ZoomLevel& zoom = levels[level];
        if (!zoom.open) return;
        zoom.open = false;
        const Summary s = zoom.summary;
        if (zoom.in_block == 0) zoom.leaf = Leaf{zoom.chrom, zoom.start, 0, 0, 0, 0};
        zoom.block.put(zoom.chrom);
        zoom.block.put(zoom.start);
        zoom.block.put(zoom.end);
        zoom.block.put(static_cast<std::uint32_t>(s.bases));
        zoom.block.put(static_cast<float>(s.min));
        zoom.block.put(static_cast<float>(s.max));
        zoom.block.put(static_cast<float>(s.sum));
        zoom.block.put(static_cast<float>(s.squares));
        zoom.leaf.end_chrom = zoom.chrom;
        zoom.leaf.end = zoom.end;
        ++zoom.records;
        if (++zoom.in_block == ITEMS_PER_BLOCK) seal_zoom(level);
        if (level + 1 < levels.size())
            zoom_add(level + 1, zoom.chrom, zoom.start, zoom.end, s.bases, s.min, s.max, s.sum,
                     s.squares);
    }

    void seal_zoom(std::size_t level) {
        ZoomLevel& zoom = levels[level];
        if (zoom.in_block == 0) return;
        auto* job = new Job;
        job->raw = std::move(zoom.block.data);
        job->zoom = true;
        job->level = static_cast<unsigned>(level);
        job->leaf = zoom.leaf;
        zoom.block = Bytes{};
        zoom.in_block = 0;
        submit(job);
    }

    void close_bin() {
        binner.close(bin, length, [&](std::uint64_t start, std::uint64_t end, double value) {
            item(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end), value);
        });
    }

    void end_record() {
        if (!in_record) return;
        close_bin();
        seal_items();
        in_record = false;
    }
};

BigWigFile::BigWigFile(int out, int scratch, BigWigOptions options)
    : state_(std::make_unique<State>(out, scratch, options)) {}

BigWigFile::~BigWigFile() = default;

std::optional<Error> BigWigFile::begin_record(std::span<const std::uint8_t> name, std::uint32_t length) {
    State& s = *state_;
    if (s.failure) return s.failure;
    s.end_record();
    s.chroms.push_back(bbi::Chrom{std::string(reinterpret_cast<const char*>(name.data()), name.size()),
                                  static_cast<std::uint32_t>(s.chroms.size()), length});
    s.in_record = true;
    s.length = length;
    s.any_start = false;
    return s.failure;
}

std::optional<Error> BigWigFile::add(std::span<const std::int64_t> starts, std::span<const double> values) {
    State& s = *state_;
    if (s.failure) return s.failure;
    if (!s.in_record || starts.size() != values.size())
        return Error::io(IoFailure{0, "bigWig values without their record"});
    const std::uint64_t bin = s.options.bin;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::int64_t start = starts[i];
        if (start < 0 || static_cast<std::uint64_t>(start) >= s.length ||
            (s.any_start && static_cast<std::uint64_t>(start) <= s.last_start))
            return Error::io(IoFailure{0, "bigWig values out of order"});
        s.any_start = true;
        s.last_start = static_cast<std::uint64_t>(start);
        if (bin == 1) {
            s.item(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(start + 1), values[i]);
            continue;
        }
        s.binner.add(s.bin, s.length, static_cast<std::uint64_t>(start), values[i],
                     [&](std::uint64_t from, std::uint64_t to, double value) {
                         s.item(static_cast<std::uint32_t>(from), static_cast<std::uint32_t>(to), value);
                     });
    }
    return s.failure;
}

Result<BigWigDone> BigWigFile::finish() {
    State& s = *state_;
    s.end_record();
    for (std::size_t level = 0; level < s.levels.size(); ++level) {
        s.zoom_close(level);  // also feeds the levels above
        s.seal_zoom(level);
    }
    s.drain();
    if (s.failure) return *s.failure;

    // Levels kept: each one smaller than the one before, up to the first
    // with one record per record that has values.
    std::uint64_t with_values = 0;
    {
        std::vector<bool> seen(s.chroms.size(), false);
        for (const Leaf& leaf : s.data_blocks)
            for (std::uint32_t c = leaf.start_chrom; c <= leaf.end_chrom; ++c)
                if (!seen[c]) seen[c] = true, ++with_values;
    }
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
        ZoomLevel& zoom = s.levels[level];
        const std::uint64_t data_at = at;
        Bytes count;
        count.put(static_cast<std::uint32_t>(zoom.records));
        if (auto error = write_at(s.out, count.data.data(), count.data.size(), at)) return *error;
        at += count.data.size();
        // The level's blocks, from the scratch file into place.
        for (Leaf& leaf : zoom.blocks) {
            if (auto error = read_at(s.scratch, copy, leaf.size, leaf.offset)) return *error;
            if (auto error = write_at(s.out, copy.data(), copy.size(), at)) return *error;
            leaf.offset = at;
            at += leaf.size;
        }
        const std::uint64_t zoom_index_at = at;
        part = bbi::index_tree(zoom.blocks, at, at, ITEMS_PER_BLOCK);
        if (auto error = write_at(s.out, part.data(), part.size(), at)) return *error;
        at += part.size();
        zoom_headers.put(zoom.reduction);
        zoom_headers.put(0u);
        zoom_headers.put(data_at);
        zoom_headers.put(zoom_index_at);
    }
    const std::uint64_t file_end = at;

    Bytes head;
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
    head.zeros(SUMMARY_AT - head.data.size());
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
    bool good = back.compare(0, head.data.size() - 8, head.data, 0, head.data.size() - 8) == 0;
    std::string magic;
    auto magic_at = [&](std::uint64_t offset, std::uint32_t wanted) {
        return !read_at(s.out, magic, 4, offset) && bbi::get<std::uint32_t>(magic, 0) == wanted;
    };
    good = good && bbi::get<std::uint16_t>(back, 6) == kept &&
           magic_at(chrom_tree_at, bbi::CHROM_TREE_MAGIC) && magic_at(index_at, bbi::INDEX_MAGIC);
    for (unsigned level = 0; good && level < kept; ++level)
        good = magic_at(bbi::get<std::uint64_t>(back, bbi::HEADER_SIZE + level * 24 + 16), bbi::INDEX_MAGIC);
    const off_t size = ::lseek(s.out, 0, SEEK_END);
    good = good && size >= 0 && static_cast<std::uint64_t>(size) == file_end;
    if (!good) return Error::io(IoFailure{0, "the finished bigWig does not read back as written"});
    return BigWigDone{kept, s.data_blocks.size(), s.total.bases, file_end};
}

}  // namespace keldra::tracks
