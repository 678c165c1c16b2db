// Time per start position of the reference scan and the fast scan on a slice
// of a real genome, one core, and a check that both give the same rows.
//
//   keldra_bench FASTA [--offset N] [--budget SECONDS] [--lengths 6,12,...]
//   keldra_bench FASTA --scan MINDN MAXDN THRESHOLD POSITIONS   (one fast scan only)
//   keldra_bench FASTA --fallback MAXDN POSITIONS   (share of positions the lane search leaves to the scalar one)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <algorithm>
#include <array>
#include <vector>

#include "keldra/engine.hpp"
#include "keldra/scan.hpp"
#include "keldra/fast/frontier_search.hpp"
#include "keldra/fast/lane_batch.hpp"

using namespace keldra;

namespace {

// Collects the nucleotides of one FASTA record, joining its lines so that an index into the result
// is a position in the record. Lines ahead of any header count as sequence too, so a file with no
// header is read whole.
std::vector<Nucleotide> read_first_record(const char* path) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path);
        // Status 2 stands for a run that could not start, here as in main; status 1 is kept for
        // rows that differ.
        std::exit(2);
    }
    std::vector<Nucleotide> out;
    std::string line;
    bool seen = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') {
            // A second header ends the read, so later records cost neither time nor memory.
            if (seen) break;
            seen = true;
            continue;
        }
        for (char ch : line) {
            // Setting bit 0x20 folds upper case onto lower case: 'A' is 0x41 and becomes 0x61,
            // 'a'. Lower-case stretches of a genome therefore read like the rest.
            switch (ch | 0x20) {
                case 'a': out.push_back(Nucleotide::A); break;
                case 'c': out.push_back(Nucleotide::C); break;
                case 'g': out.push_back(Nucleotide::G); break;
                case 't': out.push_back(Nucleotide::T); break;
                case '\r': break;
                // Other letters are kept as N instead of being dropped, since dropping one would
                // shift every later position.
                default: out.push_back(Nucleotide::N); break;
            }
        }
    }
    return out;
}

// Result of time_scan for its last and longest run length. The time is the lowest of three runs of
// that length, while the rows come from the first of them.
struct Timing {
    double us_per_position = 0.0;
    std::uint64_t positions = 0;
    Prediction rows;
};

// Scans growing runs of positions from `offset` until `budget` seconds pass.
Timing time_scan(Method method, const std::vector<Nucleotide>& genome, std::size_t offset, std::uint64_t mindn,
                 std::uint64_t maxdn, double threshold, double budget, std::uint64_t cap) {
    // value() on a refused parameter set throws std::bad_variant_access, which nothing here
    // catches. A mindn of 0 or one above maxdn therefore ends the program before any scan.
    const Engine engine = Engine::create(mindn, maxdn, threshold, false).value();
    // One predictor serves all the runs below, whereas scan_once makes a new one per call and so
    // has any first-use work of predict inside its measured time.
    Predictor predictor(ScanOptions{.method = method});
    Timing t;
    std::uint64_t count = 16;
    for (;;) {
        // Clamping before the scan keeps the view inside the slice main has checked, and makes the
        // test for count == cap below exact.
        count = std::min(count, cap);
        // The last start position, count - 1, still needs a whole window of 2 * maxdn nucleotides.
        // With count 16 and maxdn 6 the view holds 27: the last window starts at 15 and ends at
        // 26.
        const std::span<const Nucleotide> view(genome.data() + offset, count + 2 * maxdn - 1);
        const auto begin = std::chrono::steady_clock::now();
        // The view begins at the first start position, but start and end are given as genome
        // positions, so the rows carry genome coordinates whatever the offset.
        Prediction rows = predictor.predict(engine.limits(), ScanRequest{view, offset, offset + count});
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        // Each pass overwrites the one before, so short early runs, where fixed costs weigh most,
        // leave no trace in the result.
        t = Timing{seconds * 1e6 / static_cast<double>(count), count, std::move(rows)};
        if (seconds >= budget || count == cap) {
            // The fastest of three runs: the machine may be shared.
            for (int again = 0; again < 2; ++again) {
                const auto start = std::chrono::steady_clock::now();
                predictor.predict(engine.limits(), ScanRequest{view, offset, offset + count});
                const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                t.us_per_position = std::min(t.us_per_position, s * 1e6 / static_cast<double>(count));
            }
            return t;
        }
        // A clock difference of zero gives no rate to extrapolate from, so the largest growth is
        // taken.
        const double scale = seconds > 0 ? budget / seconds : 16.0;
        // Aims a fifth past the budget so that the next run is likely to be the last. With a
        // budget of 1 s, a run of 0.25 s grows 4.8 times and 16 positions become 76. The floor of
        // 2 guarantees progress, and the ceiling of 16 limits how far one very short, noisy timing
        // can overshoot.
        count = static_cast<std::uint64_t>(static_cast<double>(count) * std::min(16.0, std::max(2.0, 1.2 * scale)));
    }
}

// One fast scan of `count` positions; its time in us per position goes to `us_per_position`.
Prediction scan_once(const std::vector<Nucleotide>& genome, std::size_t offset, std::uint64_t mindn,
                     std::uint64_t maxdn, double threshold, std::uint64_t count, double& us_per_position) {
    const Engine engine = Engine::create(mindn, maxdn, threshold, false).value();
    Predictor predictor;
    // Same length rule as in time_scan, but no cap applies here: the caller must pick a count
    // whose last window still lies within the genome.
    const std::span<const Nucleotide> view(genome.data() + offset, count + 2 * maxdn - 1);
    const auto begin = std::chrono::steady_clock::now();
    Prediction rows = predictor.predict(engine.limits(), ScanRequest{view, offset, offset + count});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    us_per_position = seconds * 1e6 / static_cast<double>(count);
    return rows;
}

// True when the rows of the shorter run are a prefix of the longer run's.
bool agree(const Prediction& a, const Prediction& b) {
    // The two runs may cover different numbers of positions, because each scan grows until its own
    // time is spent; the slower one usually stops earlier.
    const Prediction& s = a.size() <= b.size() ? a : b;
    const Prediction& l = a.size() <= b.size() ? b : a;
    // Only start positions up to the shorter run's last row can be compared. With starts 5, 9
    // against 5, 9, 14 the limit is 9, so the row at 14 is left out.
    const std::uint64_t limit = s.size() ? s.start.back() : 0;
    std::size_t n = 0;
    while (n < l.size() && l.start[n] <= limit) ++n;
    // A different count up to the limit means that one scan reported a row the other lacks. An
    // empty shorter run sets no limit and passes.
    if (s.size() != n && s.size() != 0) return false;
    // Scores are compared by their bits, so even 0.0 against -0.0 counts as a difference. The
    // four-iterator form of std::equal also rejects conformations of unequal length.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s.start[i] != l.start[i] || s.end[i] != l.end[i] ||
            std::memcmp(&s.kdscore[i], &l.kdscore[i], sizeof(double)) != 0 ||
            !std::equal(s.conformation_at(i).begin(), s.conformation_at(i).end(), l.conformation_at(i).begin(),
                        l.conformation_at(i).end()))
            return false;
    return true;
}

}  // namespace

// Runs one of three modes: the fallback count if asked for, else the single scan, else the full
// table. Only the table compares reference and fast rows.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FASTA [--offset N] [--budget SECONDS]\n", argv[0]);
        return 2;
    }
    std::size_t offset = 1000000;
    double budget = 1.0;
    // A count left at 0 means that its mode was not requested.
    std::uint64_t scan_mindn = 0, scan_maxdn = 0, scan_count = 0, fallback_maxdn = 0, fallback_count = 0;
    double scan_threshold = 0.0;
    std::vector<int> lengths = {6, 8, 10, 12, 14, 16, 20, 24, 32, 48, 64, 80, 81, 128, 200, 299};
    // Each step takes an option and one value, and the branches with more values advance i further
    // themselves. A last word with no value after it is not looked at.
    for (int i = 2; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--offset")) offset = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--budget")) budget = std::strtod(argv[i + 1], nullptr);
        else if (!std::strcmp(argv[i], "--scan") && i + 4 < argc) {
            scan_mindn = std::strtoull(argv[i + 1], nullptr, 10);
            scan_maxdn = std::strtoull(argv[i + 2], nullptr, 10);
            scan_threshold = std::strtod(argv[i + 3], nullptr);
            scan_count = std::strtoull(argv[i + 4], nullptr, 10);
            // Three here and two from the loop step pass the option name and its four values.
            i += 3;
        } else if (!std::strcmp(argv[i], "--fallback") && i + 2 < argc) {
            fallback_maxdn = std::strtoull(argv[i + 1], nullptr, 10);
            fallback_count = std::strtoull(argv[i + 2], nullptr, 10);
            ++i;
        } else if (!std::strcmp(argv[i], "--lengths")) {
            lengths.clear();
            // strtol moves `at` past the digits it read: "6,12" gives 6, skips the comma, gives 12
            // and stops at the end. Any other character after a number ends the list. Ascending
            // order matters, because the cost check near the end compares neighbours.
            for (char* at = argv[i + 1]; *at;) {
                lengths.push_back(static_cast<int>(std::strtol(at, &at, 10)));
                if (*at == ',') ++at;
                else if (*at) break;
            }
        }
    }
    const std::vector<Nucleotide> genome = read_first_record(argv[1]);
    if (fallback_count > 0) {
        // Consecutive positions in groups of lanes, as the scan groups them
        // (it leaves out repeats and positions the precheck rules out).
        const LaneKernel& kernel = lane_kernel();
        if (kernel.width == 0) {
            std::printf("no vector lanes on this machine (or KELDRA_LANES=portable)\n");
            return 0;
        }
        const std::size_t n = fallback_maxdn;
        LaneBatch batch;
        batch.prepare(n, kernel.width);
        // No scalar search is run here; the object only supplies the pruning slack, as FastScan
        // does for its own lanes.
        FrontierSearch scalar;
        const double* slack = scalar.prune_slack(n);
        std::vector<std::uint8_t> steps(n);
        std::uint64_t fell_back = 0, searched = 0;
        // Only full groups are searched, so a remainder smaller than the width is left out: 100
        // positions on 8 lanes give 96. This is why `searched` is counted separately from the
        // request.
        for (std::uint64_t p = 0; p + kernel.width <= fallback_count; p += kernel.width) {
            for (std::size_t lane = 0; lane < kernel.width; ++lane) {
                const Nucleotide* w = genome.data() + offset + p + lane;
                // Step k is the pair of nucleotides 2k and 2k + 1, the same encoding as
                // FastScan::load_steps, so a window of n steps reads 2n nucleotides.
                for (std::size_t k = 0; k < n; ++k) steps[k] = static_cast<std::uint8_t>(step_index(w[2 * k], w[2 * k + 1]));
                batch.set_lane(lane, steps.data());
            }
            batch.run(kernel, slack);
            // An overflowed lane is one that scan_in_lanes searches again with the scalar
            // evaluate().
            for (std::size_t lane = 0; lane < kernel.width; ++lane) fell_back += batch.overflowed(lane);
            searched += kernel.width;
        }
        std::printf("%llu of %llu positions fall back (%.3f %%)\n", static_cast<unsigned long long>(fell_back),
                    static_cast<unsigned long long>(searched), 100.0 * static_cast<double>(fell_back) / static_cast<double>(searched));
        return 0;
    }
    if (scan_count > 0) {
        // One fast scan and nothing else, for an instruction count (bench/instructions.sh).
        double us_per_position = 0.0;
        const Prediction rows =
            scan_once(genome, offset, scan_mindn, scan_maxdn, scan_threshold, scan_count, us_per_position);
        std::printf("%zu rows\n", rows.size());
        return 0;
    }
    const std::uint64_t slice = 200000;
    // The windows reach past the slice: the last start position at maxdn 299 needs 597 more
    // nucleotides, which the 600 cover.
    if (genome.size() < offset + slice + 600) {
        std::fprintf(stderr, "sequence too short for offset %zu\n", offset);
        return 2;
    }
    std::printf("genome %s: %zu nt, slice from %zu, budget %.1f s per cell, one core\n\n", argv[1], genome.size(),
                offset, budget);
    std::printf("| maxdn | mindn | ref us/pos t=0 | fast us/pos t=0 | ratio | ref us/pos t=500 | fast us/pos t=500 | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    bool all_agree = true;
    std::vector<std::pair<int, std::array<double, 2>>> fast_cost;  // per maxdn: t=0, t=500
    for (int maxdn : lengths) {
        // Half of maxdn, rounded up: 12 gives 6 and 81 gives 41.
        const std::uint64_t mindn = static_cast<std::uint64_t>((maxdn + 1) / 2);
        std::string cells;
        // Added before the timing so that back() below refers to this length for both thresholds.
        fast_cost.push_back({maxdn, {0.0, 0.0}});
        for (double threshold : {0.0, 500.0}) {
            const Timing fast = time_scan(Method::Fast, genome, offset, mindn, maxdn, threshold, budget, slice);
            fast_cost.back().second[threshold == 0.0 ? 0 : 1] = fast.us_per_position;
            char buf[160];
            // The reference is timed only up to maxdn 16, so the comparison of rows covers just
            // those lengths; longer ones show a dash.
            if (maxdn <= 16) {
                const Timing ref = time_scan(Method::Reference, genome, offset, mindn, maxdn, threshold, budget, slice);
                // Once false this stays false, and later cells are no longer compared.
                all_agree = all_agree && agree(ref.rows, fast.rows);
                std::snprintf(buf, sizeof buf, " %.2f | %.3f | %.0fx |", ref.us_per_position, fast.us_per_position,
                              ref.us_per_position / fast.us_per_position);
            } else {
                std::snprintf(buf, sizeof buf, " - | %.3f | - |", fast.us_per_position);
            }
            cells += buf;
        }
        std::printf("| %d | %llu |%s\n", maxdn, static_cast<unsigned long long>(mindn), cells.c_str());
    }
    // Long against short windows, and no length dearer than a longer one.
    const auto cost = [&](int maxdn, int t) {
        for (const auto& [m, c] : fast_cost)
            if (m == maxdn) return c[static_cast<std::size_t>(t)];
        // Zero marks a length that was not in the list; the callers test for it before dividing.
        return 0.0;
    };
    if (cost(64, 0) > 0 && cost(299, 0) > 0) {
        std::printf("\nmaxdn 299 / maxdn 64 in the table: %.1fx at threshold 0, %.1fx at threshold 500\n",
                    cost(299, 0) / cost(64, 0), cost(299, 1) / cost(64, 1));
        // The same two cells again, alternating, fastest of five each.
        for (double threshold : {0.0, 500.0}) {
            double best[2] = {1e300, 1e300};
            // Alternating the two lengths lets a slow spell of the machine fall on both, which
            // keeps their ratio steadier than timing them one after the other.
            for (int round = 0; round < 5; ++round) {
                int k = 0;
                for (int maxdn : {64, 299}) {
                    const std::uint64_t mindn = static_cast<std::uint64_t>((maxdn + 1) / 2);
                    // Sized from the table's cost to take about 0.2 s: at 2 us per position that
                    // is 100000 positions. The floor of 100 below applies when a position costs
                    // more than 2000 us.
                    const std::uint64_t count =
                        threshold == 0.0 ? static_cast<std::uint64_t>(0.2e6 / cost(maxdn, 0)) : 100000;
                    double us = 0.0;
                    scan_once(genome, offset, mindn, static_cast<std::uint64_t>(maxdn), threshold,
                              std::max<std::uint64_t>(count, 100), us);
                    best[k] = std::min(best[k], us);
                    ++k;
                }
            }
            std::printf("alternating, threshold %g: maxdn 64 %.3f us/pos, maxdn 299 %.3f us/pos: %.1fx\n", threshold,
                        best[0], best[1], best[1] / best[0]);
        }
    }
    // Looks at neighbouring lengths from 12 up and only prints what it finds; the exit status does
    // not depend on it.
    for (int t = 0; t < 2; ++t)
        for (std::size_t i = 0; i + 1 < fast_cost.size(); ++i)
            if (fast_cost[i].first >= 12 && fast_cost[i].second[t] > fast_cost[i + 1].second[t])
                std::printf("threshold %s: maxdn %d costs more than maxdn %d\n", t ? "500" : "0",
                            fast_cost[i].first, fast_cost[i + 1].first);
    std::printf("\nreference, threshold 0: ");
    for (auto [mindn, maxdn] : {std::pair{6, 12}, std::pair{4, 8}}) {
        const Timing ref = time_scan(Method::Reference, genome, offset, mindn, maxdn, 0.0, budget, slice);
        std::printf("(mindn %d, maxdn %d) %.2f us/pos   ", mindn, maxdn, ref.us_per_position);
    }
    const auto begin = std::chrono::steady_clock::now();
    const Timing whole = time_scan(Method::Fast, genome, offset, 32, 64, 0.0, 1e9, 100000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("\nfast, mindn 32, maxdn 64, threshold 0, 100 kb: %.2f s (%zu rows)\n", seconds, whole.rows.size());
    std::printf("reference and fast rows %s\n", all_agree ? "identical" : "DIFFER");
    // Timings never affect the status, so a calling script can rely on it for the row comparison
    // alone.
    return all_agree ? 0 : 1;
}
