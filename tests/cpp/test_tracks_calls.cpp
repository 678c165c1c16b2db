// Merged calls against a reference that knows nothing of joining: the bases
// the windows cover, marked on a line or a ring, whose maximal runs are the
// calls; the best window of a run is found by walking the run from its
// start. Windows come in random slices, as the scanner's batches give them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <cstring>
#include <string>
#include <vector>

#include "tracks/calls.hpp"
#include "tracks/gff3.hpp"
#include "tracks/rows.hpp"

namespace {

using keldra::DiNucleotide;
using keldra::Nucleotide;
using keldra::Prediction;
using keldra::tracks::Call;

// Covers the half-open range from start to end, two bases per step, with two conformation letters
// for each step. On a ring, end may exceed the length.
struct Window {
    std::uint64_t start, end;
    double score;
    std::string conformation;
};

std::vector<Window> random_windows(std::mt19937_64& random, std::uint64_t positions) {
    std::vector<Window> windows;
    for (std::uint64_t p = 0; p < positions; ++p) {
        if (random() % 3 != 0) continue;
        // At most 8 steps, so a window has at most 16 bases; the lengths chosen in the tests below
        // depend on this bound.
        const std::uint64_t steps = random() % 9;  // 0: no length qualified
        std::string conformation;
        for (std::uint64_t s = 0; s < steps; ++s) conformation += random() % 2 ? "AS" : "SA";
        // Few distinct scores, so that ties happen.
        windows.push_back({p, p + 2 * steps, static_cast<double>(random() % 5), conformation});
    }
    return windows;
}

// Turns windows[from, to) into rows whose starts are relative to offset, which must not exceed the
// first start or the unsigned subtraction wraps. The bases are all C because the reference
// compares only positions, scores and conformations.
Prediction prediction_of(const std::vector<Window>& windows, std::size_t from, std::size_t to,
                         std::uint64_t offset) {
    Prediction rows;
    for (std::size_t i = from; i < to; ++i) {
        const Window& w = windows[i];
        const std::vector<Nucleotide> bases(w.end - w.start, Nucleotide::C);
        std::vector<DiNucleotide> steps;
        for (std::size_t s = 0; s < w.conformation.size(); s += 2)
            steps.push_back(w.conformation[s] == 'A' ? DiNucleotide::AS : DiNucleotide::SA);
        rows.append(w.start - offset, w.score, bases, steps);
    }
    return rows;
}

// The scanner's way: calls per slice, joined in order; a ring closed at the end.
std::vector<Call> calls_in_slices(std::mt19937_64& random, const std::vector<Window>& windows,
                                  std::uint64_t length, bool circular) {
    std::vector<Call> joined;
    std::size_t at = 0;
    while (at < windows.size()) {
        // A slice holds 1 to 6 windows, so a run of covered bases is often cut between slices and
        // add_call has to join its parts again.
        const std::size_t to = std::min(windows.size(), at + 1 + random() % 6);
        const std::uint64_t offset = windows[at].start;
        std::vector<Call> piece;
        keldra::tracks::add_windows(piece, offset, prediction_of(windows, at, to, offset));
        std::string packed;  // as the batch hands them to the writer
        keldra::tracks::pack_calls(packed, piece);
        std::vector<Call> unpacked;
        EXPECT_TRUE(keldra::tracks::unpack_calls(unpacked, packed));
        EXPECT_EQ(unpacked, piece);
        for (Call& call : unpacked) keldra::tracks::add_call(joined, std::move(call));
        at = to;
    }
    // The ring can be closed only after the last slice, when the calls on both sides of the origin
    // are known.
    if (circular) keldra::tracks::close_ring(joined, length);
    return joined;
}

std::vector<Call> covered_runs(const std::vector<Window>& windows, std::uint64_t length, bool circular) {
    // The spare bases on a line stay bare, so a run ends before the index below could wrap to the
    // beginning.
    std::vector<bool> covered(circular ? length : length + 64, false);
    for (const Window& w : windows)
        for (std::uint64_t b = w.start; b < w.end; ++b) covered[circular ? b % length : b] = true;
    const std::uint64_t n = covered.size();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;  // start, bases
    // A fully covered ring has no bare base before any run, so the search below would find no
    // start; it counts as one run from 0.
    if (circular && std::all_of(covered.begin(), covered.end(), [](bool c) { return c; })) {
        runs.push_back({0, n});
    } else {
        for (std::uint64_t b = 0; b < n; ++b) {
            // A run starts at a covered base whose predecessor is bare. On a ring the predecessor
            // of 0 is the last base, so with 20 bases and 18, 19, 0 and 1 covered, the run starts
            // at 18 and ends at 22.
            const bool before = circular ? covered[(b + n - 1) % n] : b > 0 && covered[b - 1];
            if (!covered[b] || before) continue;
            std::uint64_t bases = 0;
            while (bases < n && covered[(b + bases) % n]) ++bases;
            runs.push_back({b, bases});
        }
    }
    std::vector<Call> calls;
    for (const auto& [start, bases] : runs) {
        Call call{start, start + bases, -1.0, 0, 0, ""};
        const Window* best = nullptr;
        std::uint64_t best_along = 0;
        for (const Window& w : windows) {
            if (w.end == w.start) continue;
            // Distance from the run's start, going round the origin: with 20 bases, a run from 18
            // and a window at 1, it is (1 + 20 - 18) % 20 = 3.
            const std::uint64_t along = circular ? (w.start + n - start) % n : w.start - start;
            // On a line a window before the run makes the subtraction wrap, so it is also ruled
            // out by its start.
            if (along >= bases || (!circular && w.start < start)) continue;
            // Ties go to the window met first along the run, not to the lowest start: in a run
            // from 18 across the origin, a window at 18 beats one at 1.
            if (!best || w.score > best->score || (w.score == best->score && along < best_along)) {
                best = &w;
                best_along = along;
            }
        }
        // best is set here, because a run's first base can only be covered by a window that starts
        // on it, or, on a full ring, any window with bases qualifies.
        call.score = best->score;
        call.best_start = best->start;
        call.best_end = best->end;
        call.conformation = best->conformation;
        calls.push_back(call);
    }
    std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.start < b.start; });
    return calls;
}

TEST(TracksCalls, RunsOfCoveredBasesOnALineAndARing) {
    std::mt19937_64 random(20);
    for (int trial = 0; trial < 3000; ++trial) {
        const bool circular = trial % 2 == 1;
        // At least 20 bases, so a window of 16 cannot overlap itself on a ring, and a line keeps
        // at least 4 start positions.
        const std::uint64_t length = 20 + random() % 60;
        // A linear record's windows end inside it; a ring's may cross its origin.
        const std::uint64_t positions = circular ? length : length - 16;
        std::vector<Window> windows = random_windows(random, positions);
        if (!circular)
            std::erase_if(windows, [&](const Window& w) { return w.end > length; });
        if (windows.empty() || std::all_of(windows.begin(), windows.end(),
                                           [](const Window& w) { return w.end == w.start; }))
            continue;
        EXPECT_EQ(calls_in_slices(random, windows, length, circular),
                  covered_runs(windows, length, circular))
            << "trial " << trial;
    }
}

TEST(TracksCalls, PackedTextThatIsNotCallsIsRefused) {
    Call call{10, 30, 2.5, 12, 16, "ASAS"};
    std::string packed;
    keldra::tracks::pack_calls(packed, std::span(&call, 1));
    std::vector<Call> out;
    // Cuts near the front, further in and one byte short of the end must all be refused.
    for (const std::size_t cut : {std::size_t{1}, std::size_t{39}, packed.size() - 1})
        EXPECT_FALSE(keldra::tracks::unpack_calls(out, std::string_view(packed).substr(0, cut))) << cut;
    // Empty text is valid and stands for no calls.
    EXPECT_TRUE(keldra::tracks::unpack_calls(out, ""));
}

// A view without the closing zero; the text must outlive it, as string literals do.
std::span<const std::uint8_t> bytes_of(const char* text) {
    return {reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)};
}

TEST(TracksCalls, BedRowsOfACallAcrossTheOrigin) {
    // A ring of 100 bases: a call [10, 20), and one from 90 past the origin
    // to 105 whose best window [2, 6) lies after the origin.
    const std::vector<Call> calls = {{10, 20, 3.0, 12, 18, "ASASAS"},
                                     {90, 105, 1500.0, 2, 6, "SASA"}};
    std::string out;
    keldra::tracks::append_calls_bed(out, bytes_of("ring"), 100, calls);
    // The call from 90 to 105 becomes [0, 5) and [90, 100), and rows are ordered by start, so its
    // tail comes first. The best window [2, 6) is clipped to [2, 5) in that tail and is empty, 90
    // to 90, in the other part. The fifth column matches 100 * log10 of the score, rounded: 3
    // gives 48 and 1500 gives 318.
    EXPECT_EQ(out,
              "ring\t0\t5\t1500\t318\t.\t2\t5\n"
              "ring\t10\t20\t3\t48\t.\t12\t18\n"
              "ring\t90\t100\t1500\t318\t.\t90\t90\n");
}

TEST(TracksRows, BedOfARingInOrderOfStart) {
    // A ring of 10 bases. Whole: the row at 0, then the pieces from 0 of the
    // windows across the origin in their order (one longer than the ring
    // is cut at its own start), then the rest. A later slice (from 6): its
    // pieces from 0 first.
    const std::vector<Window> windows = {{0, 4, 10.0, "ASAS"}, {3, 7, 1.0, "SASA"},
                                         {7, 13, 1000.0, "ASASAS"}, {8, 10, 10.0, "AS"},
                                         {9, 21, 10.0, "ASASASASASAS"}};
    std::string whole;
    keldra::tracks::append_bed(whole, {bytes_of("r"), 0, 10}, prediction_of(windows, 0, 5, 0));
    EXPECT_EQ(whole,
              "r\t0\t4\t10\t100\t.\n"
              "r\t0\t3\t1000\t300\t.\n"
              "r\t0\t9\t10\t100\t.\n"
              "r\t3\t7\t1\t0\t.\n"
              "r\t7\t10\t1000\t300\t.\n"
              "r\t8\t10\t10\t100\t.\n"
              "r\t9\t10\t10\t100\t.\n");
    std::string later;
    keldra::tracks::append_bed(later, {bytes_of("r"), 6, 10}, prediction_of(windows, 2, 5, 6));
    EXPECT_EQ(later,
              "r\t0\t3\t1000\t300\t.\n"
              "r\t0\t9\t10\t100\t.\n"
              "r\t7\t10\t1000\t300\t.\n"
              "r\t8\t10\t10\t100\t.\n"
              "r\t9\t10\t10\t100\t.\n");
}

TEST(TracksCalls, Gff3Features) {
    const std::vector<Call> calls = {{90, 105, 1234567.0, 96, 102, "ASASSA"}};
    std::string out;
    keldra::tracks::append_gff3_record(out, bytes_of("line"), 100, false);
    keldra::tracks::append_gff3_record(out, bytes_of("p 1;x"), 100, true);
    keldra::tracks::append_gff3_calls(out, bytes_of("p 1;x"), calls);
    EXPECT_EQ(out,
              "p%201%3Bx\tkeldra\tchromosome\t1\t100\t.\t.\t.\t"
              "ID=p%201%3Bx:circular;Name=p%201%3Bx;Is_circular=true\n"
              "p%201%3Bx\tkeldra\tbiological_region\t91\t105\t1.23457e+06\t.\t.\t"
              "ID=p%201%3Bx:91..105;Name=1.235e+06;"
              "best_start=97;best_end=102;kdscore=1234567.0;dinucleotides=3;conformation=ASASSA\n");
}

}  // namespace
