// A batch asked for several kinds formats each as a batch of that one kind
// does: the one-kind batches are the reference, over a ring, a line and a
// record too short for a window, every kind as the main one, with and
// without mask_n and log10.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keldra/engine.hpp"
#include "keldra/model/reach.hpp"
#include "tracks/batch.hpp"

namespace {

using keldra::tracks::BatchOptions;
using keldra::tracks::BatchOutput;
using keldra::tracks::Kind;
using keldra::tracks::Slice;

// Each pair of neighbouring cuts becomes one slice, so {0, 20, 45, n} gives three slices and {0,
// 0} gives a single empty one, which is how a record without start positions still enters the
// batch.
struct Record {
    std::string name;
    std::string bases;
    bool circular;
    std::vector<std::uint64_t> cuts;  // slice bounds, from 0 to the start positions
};

// Keeps the bases the slices point into.
struct Slices {
    // One string per slice, in slice order. The slices hold bare pointers into these strings, so
    // the vector must not grow or change once slices are filled. Returning the struct is fine,
    // since moving a vector leaves its elements where they are.
    std::vector<std::string> contexts;
    std::vector<Slice> slices;
};

// Works in two passes: all contexts are stored first, and only then are pointers to them taken, so
// no later push_back can move a string that a slice refers to. Names are not copied, so the
// records must outlive the result as well.
Slices slices_of(const std::vector<Record>& records, std::uint64_t extra) {
    Slices out;
    out.contexts.reserve(16);
    for (const Record& record : records) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(record.bases.data());
        for (std::size_t i = 0; i + 1 < record.cuts.size(); ++i) {
            const auto context =
                keldra::tracks::slice_bases({bytes, record.bases.size()}, record.circular,
                                            record.cuts[i], record.cuts[i + 1], extra);
            EXPECT_TRUE(context.has_value());
            out.contexts.push_back(*context);
        }
    }
    // Runs over the contexts in the order the first pass pushed them; both passes need the same
    // loops, or a slice would get another slice's bases.
    std::size_t at = 0;
    for (const Record& record : records)
        for (std::size_t i = 0; i + 1 < record.cuts.size(); ++i) {
            const std::string& context = out.contexts[at++];
            // The flag i == 0 is true for the first slice of each record only, and the record's
            // full length goes along with every slice.
            out.slices.push_back(Slice{
                {reinterpret_cast<const std::uint8_t*>(record.name.data()), record.name.size()},
                record.bases.size(), record.cuts[i], record.cuts[i + 1], record.circular, i == 0,
                {reinterpret_cast<const std::uint8_t*>(context.data()), context.size()}});
        }
    return out;
}

// A failed run is recorded as a test failure and yields an empty output, so the caller's
// comparisons still have an object to read.
BatchOutput batch(const keldra::Engine& engine, const Slices& slices, BatchOptions options) {
    auto out = keldra::tracks::run_batch(engine, options, slices.slices);
    EXPECT_TRUE(out.ok());
    return out ? std::move(out.value()) : BatchOutput{};
}

TEST(TracksBatch, SeveralKindsFormatAsOneKindEach) {
    const auto engine = keldra::Engine::create(2, 4, 0.0, false);
    ASSERT_TRUE(engine.ok());
    const std::uint64_t extra = keldra::context_bases(2, 4);
    const std::string ring = "ACGCGTATGGCGCATTTGCANNGCGCGCATACGTACGCGCGTATATGCCGCGTAAACGTG";
    const std::string line = "GGCGCGTACGTATANCGCGCGCATGCATTTACGCGCGCGTATACGCATGCGCGCGTAACGGTATGCGC";
    // A linear record has 2 * maxdn - 1 fewer start positions than bases.
    const std::uint64_t line_positions = line.size() - 7;
    // A window of maxdn = 4 steps spans 8 bases. The ring can start one at every base, so its last
    // cut is its size; the 5 bases of the short record hold none.
    const std::vector<Record> records{
        {"ring", ring, true, {0, 20, 45, ring.size()}},
        {"short", "ACGTA", false, {0, 0}},
        {"line", line, false, {0, 30, line_positions}},
    };
    const Slices slices = slices_of(records, extra);
    // The order matters: results are looked up below as alone[int(kind)], so each kind must stand
    // at the index equal to its enum value.
    const std::vector<Kind> listed{Kind::Bed, Kind::BedGraph, Kind::Tsv, Kind::Gff3, Kind::Calls};
    for (const bool mask_n : {false, true})
        for (const bool log10 : {false, true}) {
            BatchOptions one;
            one.mask_n = mask_n;
            one.log10 = log10;
            std::vector<BatchOutput> alone;
            for (const Kind kind : listed) {
                one.kind = kind;
                alone.push_back(batch(engine.value(), slices, one));
                EXPECT_TRUE(alone.back().texts.empty());
            }
            EXPECT_NE(alone[0].text, "");
            EXPECT_NE(alone[3].text.find("ID=ring:circular;"), std::string::npos);  // the ring's own line
            // Values has no reference batch of its own. As the main kind it leaves all five listed
            // kinds to `also`, and only its main text goes uncompared.
            for (const Kind main : {Kind::Bed, Kind::BedGraph, Kind::Tsv, Kind::Gff3, Kind::Calls,
                                    Kind::Values}) {
                BatchOptions several = one;
                several.kind = main;
                // The others in reverse: texts follow `also`'s order, not the enum's.
                for (auto kind = listed.rbegin(); kind != listed.rend(); ++kind)
                    if (*kind != main) several.also.push_back(*kind);
                const BatchOutput out = batch(engine.value(), slices, several);
                const std::string what = std::string(keldra::tracks::KIND_NAMES[int(main)]) +
                                         (mask_n ? " mask_n" : "") + (log10 ? " log10" : "");
                ASSERT_EQ(out.texts.size(), several.also.size()) << what;
                if (main != Kind::Values) EXPECT_EQ(out.text, alone[int(main)].text) << what;
                EXPECT_EQ(out.rows, alone[0].rows) << what;
                // Calls is in every combined run, as the main kind or in `also`, so the count must
                // equal that of the batch run for Calls alone.
                EXPECT_EQ(out.calls, alone[int(Kind::Calls)].calls) << what;
                for (std::size_t k = 0; k < several.also.size(); ++k)
                    EXPECT_EQ(out.texts[k], alone[int(several.also[k])].text)
                        << what << " also " << keldra::tracks::KIND_NAMES[int(several.also[k])];
            }
        }
}

}  // namespace
