// The native bigWig writer on small inputs whose zoom records are worked out
// by hand here, read from the file with the published layout; and its
// failures: a write that the system refuses is an Io error, never a file.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "tracks/bigwig.hpp"

namespace {

using keldra::tracks::BigWigFile;
using keldra::tracks::BigWigOptions;

template <class T>
T at(const std::string& data, std::size_t offset) {
    T value;
    std::memcpy(&value, data.data() + offset, sizeof(T));
    return value;
}

std::string contents(std::FILE* file) {
    std::string data;
    std::rewind(file);
    char buffer[4096];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) data.append(buffer, got);
    return data;
}

struct ZoomRecord {
    std::uint32_t chrom, start, end, count;
    float min, max, sum, squares;
};

// The records of zoom level `level`, from its index's single leaf.
std::vector<ZoomRecord> zoom_records(const std::string& data, unsigned level) {
    const auto index = at<std::uint64_t>(data, 64 + 24 * level + 16);
    EXPECT_EQ(at<std::uint32_t>(data, index), 0x2468ACE0u);
    const std::size_t node = index + 48;
    EXPECT_EQ(at<std::uint8_t>(data, node), 1);  // a leaf: few blocks
    std::vector<ZoomRecord> records;
    for (std::uint16_t i = 0; i < at<std::uint16_t>(data, node + 2); ++i) {
        const auto offset = at<std::uint64_t>(data, node + 4 + 32 * i + 16);
        const auto size = at<std::uint64_t>(data, node + 4 + 32 * i + 24);
        std::string raw(1 << 16, '\0');
        uLongf length = raw.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &length,
                             reinterpret_cast<const Bytef*>(data.data() + offset), size),
                  Z_OK);
        for (std::size_t r = 0; r + 32 <= length; r += 32) {
            ZoomRecord record;
            std::memcpy(&record, raw.data() + r, 32);
            records.push_back(record);
        }
    }
    return records;
}

TEST(BigWig, ZoomRecordsOfWorkedValues) {
    // Record "a" (100 bases) has values 0.5 * p at p = 0 .. 39, in two calls
    // split inside a bin; record "b" (20 bases) has 3.0 at p = 5 only.
    std::FILE* out = std::tmpfile();
    std::FILE* scratch = std::tmpfile();
    BigWigFile file(fileno(out), fileno(scratch), BigWigOptions{3, 1, {}});
    std::vector<std::int64_t> starts;
    std::vector<double> values;
    for (int p = 0; p < 40; ++p) starts.push_back(p), values.push_back(0.5 * p);
    const std::uint8_t a[] = {'a'}, b[] = {'b'};
    ASSERT_FALSE(file.begin_record(a, 100));
    ASSERT_FALSE(file.add({starts.data(), 20}, {values.data(), 20}));
    ASSERT_FALSE(file.add({starts.data() + 20, 20}, {values.data() + 20, 20}));
    ASSERT_FALSE(file.begin_record(b, 20));
    const std::int64_t five = 5;
    const double three = 3.0;
    ASSERT_FALSE(file.add({&five, 1}, {&three, 1}));
    const auto done = file.finish();
    ASSERT_TRUE(done);
    EXPECT_EQ(done.value().bases_covered, 41u);

    const std::string data = contents(out);
    EXPECT_EQ(done.value().size, data.size());
    EXPECT_EQ(at<std::uint32_t>(data, 0), 0x888FFC26u);
    // Bins of 16: a has [0,16), [16,32), [32,40); b has [5,6). The next
    // level (64) has one record per record, so it is the last.
    ASSERT_EQ(at<std::uint16_t>(data, 6), 2);
    EXPECT_EQ(at<std::uint32_t>(data, 64), 16u);
    EXPECT_EQ(at<std::uint32_t>(data, 64 + 24), 64u);
    auto sum = [](int from, int to) {  // of 0.5 p and of (0.5 p)^2
        double s = 0, q = 0;
        for (int p = from; p < to; ++p) s += 0.5 * p, q += 0.25 * p * p;
        return std::pair{static_cast<float>(s), static_cast<float>(q)};
    };
    const auto first = zoom_records(data, 0);
    ASSERT_EQ(first.size(), 4u);
    const int bins[][2] = {{0, 16}, {16, 32}, {32, 40}};
    for (int i = 0; i < 3; ++i) {
        const ZoomRecord& r = first[i];
        EXPECT_EQ(r.chrom, 0u);
        EXPECT_EQ(r.start, static_cast<std::uint32_t>(bins[i][0]));
        EXPECT_EQ(r.end, static_cast<std::uint32_t>(bins[i][1]));
        EXPECT_EQ(r.count, static_cast<std::uint32_t>(bins[i][1] - bins[i][0]));
        EXPECT_EQ(r.min, 0.5f * bins[i][0]);
        EXPECT_EQ(r.max, 0.5f * (bins[i][1] - 1));
        EXPECT_EQ(r.sum, sum(bins[i][0], bins[i][1]).first);
        EXPECT_EQ(r.squares, sum(bins[i][0], bins[i][1]).second);
    }
    EXPECT_EQ(first[3].chrom, 1u);
    EXPECT_EQ(first[3].start, 5u);
    EXPECT_EQ(first[3].end, 6u);
    EXPECT_EQ(first[3].count, 1u);
    EXPECT_EQ(first[3].sum, 3.0f);
    EXPECT_EQ(first[3].squares, 9.0f);
    const auto second = zoom_records(data, 1);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(second[0].end, 40u);
    EXPECT_EQ(second[0].count, 40u);
    EXPECT_EQ(second[0].sum, sum(0, 40).first);
    EXPECT_EQ(second[0].max, 19.5f);
    std::fclose(out);
    std::fclose(scratch);
}

TEST(BigWig, BinnedMeansAndTheCutLastBin) {
    // Bins of 8 over 20 bases, values at 1, 2, 9, 19: bins [0,8) mean 1.5,
    // [8,16) 9, [16,20) 19, read back from the one data block.
    std::FILE* out = std::tmpfile();
    std::FILE* scratch = std::tmpfile();
    BigWigFile file(fileno(out), fileno(scratch), BigWigOptions{1, 8, {}});
    const std::int64_t starts[] = {1, 2, 9, 19};
    const double values[] = {1.0, 2.0, 9.0, 19.0};
    const std::uint8_t name[] = {'r'};
    ASSERT_FALSE(file.begin_record(name, 20));
    ASSERT_FALSE(file.add(starts, values));
    ASSERT_TRUE(file.finish());
    const std::string data = contents(out);
    const auto index = at<std::uint64_t>(data, 24);
    const auto offset = at<std::uint64_t>(data, index + 48 + 4 + 16);
    const auto size = at<std::uint64_t>(data, index + 48 + 4 + 24);
    std::string raw(4096, '\0');
    uLongf length = raw.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(raw.data()), &length,
                         reinterpret_cast<const Bytef*>(data.data() + offset), size),
              Z_OK);
    // The last bin is shorter, so the section is of bedGraph items (type 1).
    EXPECT_EQ(at<std::uint8_t>(raw, 20), 1);
    ASSERT_EQ(at<std::uint16_t>(raw, 22), 3);
    const std::uint32_t want[][2] = {{0, 8}, {8, 16}, {16, 20}};
    const float means[] = {1.5f, 9.0f, 19.0f};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(at<std::uint32_t>(raw, 24 + 12 * i), want[i][0]);
        EXPECT_EQ(at<std::uint32_t>(raw, 28 + 12 * i), want[i][1]);
        EXPECT_EQ(at<float>(raw, 32 + 12 * i), means[i]);
    }
    std::fclose(out);
    std::fclose(scratch);
}

TEST(BigWig, ARefusedWriteIsAnError) {
    // A descriptor open for reading only: every write fails.
    std::FILE* scratch = std::tmpfile();
    const int out = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(out, 0);
    BigWigFile file(out, fileno(scratch), BigWigOptions{2, 1, {}});
    std::vector<std::int64_t> starts(5000);
    std::vector<double> values(5000, 1.0);
    for (std::size_t i = 0; i < starts.size(); ++i) starts[i] = static_cast<std::int64_t>(i);
    const std::uint8_t name[] = {'r'};
    ASSERT_FALSE(file.begin_record(name, 10000));
    const auto added = file.add(starts, values);
    const auto done = file.finish();
    ASSERT_FALSE(done);
    ASSERT_NE(done.error().io_failure(), nullptr);
    EXPECT_EQ(done.error().io_failure()->os_error, EBADF);
    EXPECT_EQ(done.error().io_failure()->text.rfind("cannot write: ", 0), 0u);
    (void)added;
    ::close(out);
    std::fclose(scratch);
}

}  // namespace
