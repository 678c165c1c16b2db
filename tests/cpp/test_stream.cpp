/*
 * Checks that a Stream hands out the start positions of a sequence in consecutive chunks, and that
 * the chunks joined in order equal the prediction made in one call. Each test builds an Engine,
 * opens a Stream over bases in memory and pulls with next_output, which gives a prediction, an
 * empty value once the positions are used up, or an error. Two tests share one stream between
 * threads, to check that ranges are not handed out twice and that a fault in one step stops the
 * others.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "keldra/stream.hpp"
#include "window.hpp"

using namespace keldra;

namespace {

Engine engine(std::uint64_t mindn, std::uint64_t maxdn, bool wrap = false, double threshold = 0.0) {
    return Engine::create(mindn, maxdn, threshold, wrap).value();
}

std::unique_ptr<Stream> open(const Engine& e, const std::string& bases, StreamOptions options = {}) {
    // The source dies when this function returns, and callers may pass temporary bases, so the
    // tests rely on create having read all it needs.
    MemorySource source(bases.data(), bases.size());
    auto stream = Stream::create(e, source, std::move(options));
    EXPECT_TRUE(stream);
    return std::move(stream).value();
}

Prediction one_shot(const Engine& e, const std::string& bases) {
    MemorySource source(bases.data(), bases.size());
    return e.predict(source).value();
}

std::string random_bases(std::size_t n, unsigned seed) {
    // The standard fixes the output of mt19937, so a seed gives the same bases on every platform.
    std::mt19937 rng(seed);
    std::string out(n, 'A');
    for (char& c : out) c = "ACGTN"[rng() % 5];
    return out;
}

}  // namespace

TEST(Stream, RangesOfChunkPositionsUntilExhausted) {
    const Engine e = engine(1, 1);
    auto stream = open(e, std::string(2501, 'C'));  // 2500 start positions
    const std::pair<std::uint64_t, std::uint64_t> ranges[] = {{0, 1023}, {1024, 2047}, {2048, 2499}};
    for (const auto& [first, last] : ranges) {
        auto step = stream->next_output(e, 1024);
        ASSERT_TRUE(step && step.value().has_value());
        const Prediction& p = *step.value();
        ASSERT_EQ(p.size(), last - first + 1);
        EXPECT_EQ(p.start.front(), first);
        EXPECT_EQ(p.start.back(), last);
    }
    // Exhaustion is a successful step without a prediction, and it must stay that way on repeated
    // calls.
    for (int again = 0; again < 3; ++again) {
        auto step = stream->next_output(e, 1024);
        ASSERT_TRUE(step);
        EXPECT_FALSE(step.value().has_value());
    }
}

TEST(Stream, NoStartPositionsMeansExhaustedAtOnce) {
    // Four dinucleotides need 8 bases, so 7 bases on a line hold no start position.
    for (const auto& [bases, wrap] : {std::pair{std::string(), false}, {std::string(), true}, {std::string(7, 'A'), false}}) {
        const Engine e = engine(2, 4, wrap);
        auto stream = open(e, bases);
        auto step = stream->next_output(e, ALL_REMAINING);
        ASSERT_TRUE(step);
        EXPECT_FALSE(step.value().has_value());
    }
}

TEST(Stream, ReadErrorsAreReportedAtCreation) {
    const Engine e = engine(2, 4);
    // The bad byte comes after 5000 good ones, so create must read to the end to find it.
    const std::string bases = std::string(5000, 'A') + "U";
    MemorySource source(bases.data(), bases.size());
    auto stream = Stream::create(e, source);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), "Invalid nucleotide byte: 85");
}

TEST(Stream, ChunksJoinedEqualOneShotForEveryChunkSize) {
    for (const bool wrap : {false, true}) {
        for (unsigned seed = 0; seed < 3; ++seed) {
            const Engine e = engine(2, 5, wrap, seed == 2 ? 50.0 : 0.0);
            const std::string bases = random_bases(wrap ? 23 : 31, seed);
            const Prediction expected = one_shot(e, bases);
            // On a line the widest window takes 10 bases, so 31 bases give 22 starts; on a ring
            // each base is a start.
            const std::uint64_t positions = wrap ? bases.size() : bases.size() - 9;
            // The last chunk size exceeds the number of positions, so one step must take them all.
            for (std::uint64_t chunk = 1; chunk <= positions + 1; ++chunk) {
                auto stream = open(e, bases);
                Prediction joined;
                std::uint64_t records = 0;
                for (;;) {
                    auto step = stream->next_output(e, chunk);
                    ASSERT_TRUE(step);
                    if (!step.value()) break;
                    joined.append(*step.value());
                    ++records;
                }
                // The count is rounded up: 22 positions in chunks of 5 give 26 / 5 = 5 records. It
                // depends on positions alone, not on how many rows pass the threshold.
                EXPECT_EQ(records, (positions + chunk - 1) / chunk);
                EXPECT_EQ(joined, expected) << "wrap " << wrap << " chunk " << chunk;
            }
        }
    }
}

TEST(Stream, CircularWindowsRunIntoTheBeginningInTheLastChunk) {
    const Engine e = engine(3, 3, true);
    auto stream = open(e, "CGCGAT");
    auto first = stream->next_output(e, 4);
    auto last = stream->next_output(e, 4);
    ASSERT_TRUE(first && last && last.value());
    const Prediction& p = *last.value();
    ASSERT_EQ(p.start, (std::vector<std::uint64_t>{4, 5}));
    // The end is not reduced by the ring's length: start 4 plus 6 bases gives 10, though the ring
    // has 6 bases.
    EXPECT_EQ(p.end[0], 10u);
    EXPECT_EQ(keldra::testing::letters(p.sequence_at(0)), "ATCGCG");
}

TEST(Stream, ConcurrentConsumersGetDifferentRanges) {
    const Engine e = engine(2, 4);
    const std::string bases = random_bases(4007, 5);
    const Prediction expected = one_shot(e, bases);
    auto stream = open(e, bases);
    std::mutex collected_mutex;
    std::vector<Prediction> collected;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&] {
            for (;;) {
                auto step = stream->next_output(e, 97);
                if (!step || !step.value()) return;
                // This lock guards only the vector; next_output runs outside it, so the threads
                // really compete for the stream.
                std::lock_guard lock(collected_mutex);
                collected.push_back(std::move(*step.value()));
            }
        });
    for (auto& t : threads) t.join();
    // Threads store chunks in the order they finish, so the ranges must be sorted before joining.
    // Reading front needs at least one row in each chunk.
    std::sort(collected.begin(), collected.end(),
              [](const Prediction& a, const Prediction& b) { return a.start.front() < b.start.front(); });
    Prediction joined;
    for (const auto& p : collected) joined.append(p);
    EXPECT_EQ(joined, expected);
}

TEST(Stream, InternalFaultPoisonsTheStreamForEveryLaterStep) {
    const Engine e = engine(2, 6);
    std::atomic<int> entered{0};
    StreamOptions options;
    // The hook holds references to locals, which are declared before the stream and so outlive it.
    options.before_scan = [&](std::uint64_t start) {
        if (start == 0) {
            entered = 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the others queue up
            raise_internal_fault("injected fault");
        }
    };
    auto stream = open(e, random_bases(3000, 9), std::move(options));
    std::atomic<int> faults{0}, poisoned{0}, other{0};
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        try {
            (void)stream->next_output(e, 100);
            ++other;
        } catch (const InternalFault& fault) {
            // The caller whose step fails gets the exception itself; later callers get an error
            // value instead.
            EXPECT_STREQ(fault.what(), "injected fault");
            ++faults;
        }
    });
    while (entered == 0) std::this_thread::yield();
    // These threads start only after the hook has been entered, so the range at 0 is already taken
    // and the fault is raised by the first thread alone.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            auto step = stream->next_output(e, 100);  // waiting for the lock
            if (!step && step.error().kind() == ErrorKind::StreamPoisoned) ++poisoned;
            else ++other;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(faults, 1);
    EXPECT_EQ(poisoned, 4);
    EXPECT_EQ(other, 0);
    // Asking for all that remains must not get past the fault either.
    auto later = stream->next_output(e, ALL_REMAINING);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().kind(), ErrorKind::StreamPoisoned);
}
