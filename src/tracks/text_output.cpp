/*
 * Moves text from the calling thread to a pool of workers through a bounded queue, and keeps the
 * output in the order of submission. The caller fills a chunk and queues it when full; a worker
 * takes it, compresses it for BGZF, waits for its number to come up and then writes it. One mutex
 * guards the queue, the counters and the first failure, after which workers still empty the queue
 * but start no new writes. Text in a part-filled chunk goes out through flush() or finish(), so
 * one of them must come before destruction.
 */
#include "text_output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bgzf.hpp"
#include "deflate.hpp"
#include "file_io.hpp"

namespace keldra::tracks {
namespace {

// Text per chunk: whole members for BGZF (about 1 MiB, as many members as
// keep a worker busy for a while), larger writes for plain text.
constexpr std::size_t BGZF_CHUNK = 16 * BGZF_BLOCK;
constexpr std::size_t PLAIN_CHUNK = 4 << 20;
constexpr int BGZF_LEVEL = 1;  // libdeflate's: bgzip's size in a seventh of zlib 6's time

struct Chunk {
    std::uint64_t number = 0;
    std::string text;
    std::string packed;
    // Held text, written from the caller's memory, and its token.
    std::span<const char> held;
    std::uint64_t token = 0;
};

// Where writes go: at offsets in a regular file (several at once), else
// one after another. O_APPEND moves every pwrite to the end: in order then.
std::optional<std::uint64_t> positional_offset(int fd) {
    struct stat info {};
    const int flags = ::fcntl(fd, F_GETFL);
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 || (flags & O_APPEND)) return std::nullopt;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    if (at < 0) return std::nullopt;
    return static_cast<std::uint64_t>(at);
}

}  // namespace

struct TextOutput::State {
    State(int fd, TextOutputOptions options)
        : fd(fd), options(options), chunk_size(options.bgzf ? BGZF_CHUNK : PLAIN_CHUNK) {
        if (auto at = positional_offset(fd)) positional = true, offset = *at;
        const unsigned threads = std::max(1u, options.threads);
        // With 4 threads, 10 chunks may be in flight, so the caller can queue some ahead while
        // every worker is busy.
        limit = 2 * threads + 2;
        // Started last, because run() reads fields such as positional and offset that are set
        // above without the lock.
        for (unsigned i = 0; i < threads; ++i) workers.emplace_back([this] { run(); });
    }

    ~State() {
        drain();
        {
            // Set under the lock, so a worker that has just found nothing to do cannot miss the
            // wake-up before it sleeps.
            std::lock_guard lock(mutex);
            stop = true;
        }
        work.notify_all();
        for (std::thread& worker : workers) worker.join();
    }

    int fd;
    TextOutputOptions options;
    std::size_t chunk_size;
    bool positional = false;
    std::uint64_t offset = 0;  // where the next chunk goes, in a regular file

    // Belongs to the calling thread: workers never touch it, so write() fills it without the lock.
    std::unique_ptr<Chunk> filling;
    std::mutex mutex;
    std::condition_variable work, done;
    std::deque<std::unique_ptr<Chunk>> queue;
    std::vector<std::unique_ptr<Chunk>> spare;  // written chunks, their buffers kept
    std::vector<std::uint64_t> released;        // tokens of held text written
    // Chunks handed in, chunks whose turn has passed, and chunks done with: finished <= ordered <=
    // submitted holds whenever the mutex is free.
    std::uint64_t submitted = 0, ordered = 0, finished = 0;
    std::size_t limit = 4;
    bool stop = false;
    std::optional<Error> failure;
    std::vector<std::thread> workers;

    std::optional<Error> failed() {
        std::lock_guard lock(mutex);
        return failure;
    }

    void submit() { submit(std::move(filling)); }

    void submit(std::unique_ptr<Chunk> chunk) {
        std::unique_lock lock(mutex);
        // In flight at most `limit` chunks: memory stays bounded.
        done.wait(lock, [&] { return submitted - finished < limit; });
        // Numbered and queued under one lock, so the queue is in number order and the chunk whose
        // turn is next is taken before those that wait for it.
        chunk->number = submitted++;
        queue.push_back(std::move(chunk));
        if (!filling && !spare.empty()) {
            filling = std::move(spare.back());
            spare.pop_back();
        }
        lock.unlock();
        work.notify_one();
    }

    void drain() {
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished == submitted; });
    }

    // Takes the mutex itself, so it must be called without it. The first error is kept and later
    // ones are dropped.
    void fail(std::optional<Error> error) {
        if (!error) return;
        std::lock_guard lock(mutex);
        if (!failure) failure = std::move(error);
    }

    void run() {
        Deflater deflater(BGZF_LEVEL);
        for (;;) {
            std::unique_ptr<Chunk> chunk;
            {
                std::unique_lock lock(mutex);
                work.wait(lock, [&] { return stop || !queue.empty(); });
                // On stop a worker leaves only once the queue is empty, so queued chunks are still
                // handled.
                if (queue.empty()) return;
                chunk = std::move(queue.front());
                queue.pop_front();
            }
            std::span<const char> bytes = chunk->held.empty() ? std::span<const char>(chunk->text) : chunk->held;
            // A failure is never cleared, so a chunk left uncompressed here is sure to be skipped
            // at the write below.
            if (options.bgzf && !failed()) {
                chunk->packed.clear();
                for (std::size_t at = 0; at < chunk->text.size(); at += BGZF_BLOCK) {
                    const std::size_t size = std::min(BGZF_BLOCK, chunk->text.size() - at);
                    if (!append_bgzf_member(deflater, chunk->text.data() + at, size, chunk->packed)) {
                        fail(Error::io(IoFailure{0, "cannot compress a BGZF block"}));
                        break;
                    }
                }
                bytes = chunk->packed;
            }
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return ordered == chunk->number; });
            if (positional) {
                // The offset is known now: written beside the chunks after it.
                const std::uint64_t at = offset;
                // Claims the chunk's range before writing it: from offset 1000, chunks of 300 and
                // 200 bytes go to 1000 and 1300, and the next starts at 1500, whichever write ends
                // first.
                offset += bytes.size();
                ++ordered;
                const bool skip = failure.has_value();
                lock.unlock();
                done.notify_all();
                if (!skip) fail(write_at(fd, bytes.data(), bytes.size(), at));
                lock.lock();
            } else {
                if (!failure) {
                    lock.unlock();  // only this worker's turn: the others wait for it
                    auto error = write_all(fd, bytes.data(), bytes.size());
                    lock.lock();
                    if (error && !failure) failure = std::move(error);
                }
                ++ordered;
            }
            ++finished;
            if (!chunk->held.empty()) {
                released.push_back(chunk->token);  // a held chunk has no buffer to keep
            } else {
                chunk->text.clear();
                spare.push_back(std::move(chunk));
            }
            lock.unlock();
            // Wakes all, since three kinds of waiter share `done`: a caller at the limit, drain(),
            // and workers waiting for their turn.
            done.notify_all();
        }
    }
};

TextOutput::TextOutput(int fd, TextOutputOptions options) : state_(std::make_unique<State>(fd, options)) {}

TextOutput::~TextOutput() = default;

std::optional<Error> TextOutput::write(std::span<const char> text) {
    State& s = *state_;
    if (auto failure = s.failed()) return failure;
    while (!text.empty()) {
        if (!s.filling) {
            s.filling = std::make_unique<Chunk>();
            s.filling->text.reserve(s.chunk_size);
        }
        std::string& into = s.filling->text;
        // Never 0, as a full chunk is submitted at once. Plain text of 5 MiB into an empty chunk
        // submits 4 MiB and leaves 1 MiB in the next.
        const std::size_t take = std::min(text.size(), s.chunk_size - into.size());
        into.append(text.data(), take);
        text = text.subspan(take);
        if (into.size() == s.chunk_size) s.submit();
    }
    return std::nullopt;
}

std::optional<Error> TextOutput::write_held(std::span<const char> text, std::uint64_t token) {
    State& s = *state_;
    // Workers compress only a chunk's own text, never held text.
    if (s.options.bgzf) return Error::io(IoFailure{0, "held text is written plain"});
    if (s.filling && !s.filling->text.empty()) s.submit();  // what came before goes first
    auto chunk = std::make_unique<Chunk>();
    chunk->held = text;
    chunk->token = token;
    s.submit(std::move(chunk));
    return s.failed();
}

std::vector<std::uint64_t> TextOutput::take_released() {
    State& s = *state_;
    // A token is added under the same lock that counts its chunk finished, so those written before
    // a flush() returns are here after it.
    std::lock_guard lock(s.mutex);
    return std::exchange(s.released, {});
}

std::optional<Error> TextOutput::flush() {
    State& s = *state_;
    if (s.filling && !s.filling->text.empty()) s.submit();
    s.drain();
    return s.failed();
}

std::optional<Error> TextOutput::finish() {
    State& s = *state_;
    if (auto failure = flush()) return failure;
    if (s.options.bgzf) {
        // The offset is read without the lock: flush() has drained the queue, so no worker changes
        // it now.
        auto error = s.positional ? write_at(s.fd, BGZF_EOF.data(), BGZF_EOF.size(), s.offset)
                                  : write_all(s.fd, BGZF_EOF.data(), BGZF_EOF.size());
        if (error) return error;
        s.offset += BGZF_EOF.size();
    }
    // Later writes to the descriptor (standard output's) follow the track.
    if (s.positional && ::lseek(s.fd, static_cast<off_t>(s.offset), SEEK_SET) < 0)
        return io_error(errno, "cannot write");
    return std::nullopt;
}

}  // namespace keldra::tracks
