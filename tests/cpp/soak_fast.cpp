// Long differential run of the fast path against the reference, bounded by
// its arguments; prints how many windows and rows it compared.
//
//   keldra_fast_soak [--windows N] [--threads T] [--seed S] [--fasta FILE --positions P]
//
// Random windows over ACGT, ACGTN and runs are compared State by State and
// length by length for maxdn 1..16 (fewer where the walk is slow); with a
// FASTA file, scans of P start positions per maxdn 6..16 are compared row by
// row at thresholds 0 and 500.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "differential.hpp"
#include "window.hpp"

using namespace keldra;
using namespace keldra::testing;

namespace {

std::mutex report_mutex;
std::atomic<std::uint64_t> failures{0};

// Callable from all workers: the lock keeps the reports whole. Differences past the twentieth are
// counted but not printed, and the count decides the exit status.
void fail(const std::string& what) {
    std::lock_guard lock(report_mutex);
    if (failures++ < 20) std::printf("DIFFERENCE: %s\n", what.c_str());
}

// Header lines are dropped without a break, so the records of a file join into one sequence and a
// scan may run across two of them. Both scans read the same codes, so the comparison still holds.
std::vector<Nucleotide> read_fasta(const char* path) {
    std::ifstream in(path);
    std::vector<Nucleotide> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] == '>') continue;
        for (char ch : line) {
            switch (ch | 0x20) {
                case 'a': out.push_back(Nucleotide::A); break;
                case 'c': out.push_back(Nucleotide::C); break;
                case 'g': out.push_back(Nucleotide::G); break;
                case 't': out.push_back(Nucleotide::T); break;
                case '\r': break;
                default: out.push_back(Nucleotide::N); break;
            }
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t windows = 100000, positions = 20000, seed = 1;
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of one.
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const char* fasta = nullptr;
    // Arguments are read in pairs of flag and value; an unknown flag is passed over with its
    // value, and a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--windows")) windows = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--threads")) threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--seed")) seed = std::strtoull(argv[i + 1], nullptr, 10);
        else if (!std::strcmp(argv[i], "--fasta")) fasta = argv[i + 1];
        else if (!std::strcmp(argv[i], "--positions")) positions = std::strtoull(argv[i + 1], nullptr, 10);
    }
    const auto begin = std::chrono::steady_clock::now();
    // Windows per maxdn in proportion to 2^-maxdn above 10 (the walk's cost).
    std::vector<std::uint64_t> per_maxdn(17, 0);
    double weight_sum = 0;
    // Sizes 1 to 10 weigh 1 each, 11 weighs 1/2 and 16 weighs 1/64, 10.984375 in all. Of 100000
    // windows, sizes 1 to 10 thus get 9103 each, 11 gets 4551 and 16 gets 142; fractions are cut,
    // so the sum falls a little short of the request.
    for (std::size_t m = 1; m <= 16; ++m) weight_sum += m <= 10 ? 1.0 : std::ldexp(1.0, 10 - static_cast<int>(m));
    for (std::size_t m = 1; m <= 16; ++m)
        per_maxdn[m] = static_cast<std::uint64_t>(
            static_cast<double>(windows) * (m <= 10 ? 1.0 : std::ldexp(1.0, 10 - static_cast<int>(m))) / weight_sum);
    std::atomic<std::uint64_t> compared{0}, states{0};
    std::atomic<std::size_t> next_task{0};
    const std::size_t chunk = 500;
    struct Task { std::size_t maxdn; std::uint64_t first, count; };
    std::vector<Task> tasks;
    // 9103 windows make 19 tasks, the last of 103. Small tasks let a thread that finishes early
    // take more work.
    for (std::size_t m = 1; m <= 16; ++m)
        for (std::uint64_t f = 0; f < per_maxdn[m]; f += chunk) tasks.push_back({m, f, std::min<std::uint64_t>(chunk, per_maxdn[m] - f)});
    // Indexed by `kind` below; entries 1 and 2 are alike, but from kind 2 on the codes are drawn
    // in runs.
    const char* alphabets[] = {"0123", "01234", "01234", "03", "12"};
    auto worker = [&] {
        // One per worker, because compare_search leaves its states in it and threads must not
        // share them.
        ReferenceScan reference;
        // The atomic increment hands each index to one worker, and a worker stops at its first
        // index past the list.
        for (std::size_t t; (t = next_task++) < tasks.size();) {
            const Task task = tasks[t];
            // Seeded from the task and not the thread, so the same seed and window count give the
            // same windows with any number of threads.
            std::mt19937_64 rng(seed * 1000003 + task.maxdn * 7919 + task.first);
            for (std::uint64_t i = 0; i < task.count; ++i) {
                const std::size_t kind = (task.first + i) % 5;
                const auto window = random_codes(rng, 2 * task.maxdn, alphabets[kind], kind >= 2);
                std::string error = compare_search(reference, window, task.maxdn);
                // compare_linking reads the states that compare_search left in `reference`, so it
                // must come second, and it runs only if the search agreed.
                if (error.empty()) error = compare_linking(reference, task.maxdn);
                if (!error.empty()) fail(error + " in " + letters(window));
                ++compared;
                // Lengths 0 to maxdn are counted, so a window of maxdn 6 adds 7.
                states += task.maxdn + 1;
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < threads; ++k) pool.emplace_back(worker);
    // Joining comes before the counts are printed, so the totals are final for this phase.
    for (auto& th : pool) th.join();
    std::printf("random windows: %llu compared (%llu States, every length's linking difference), %llu differences\n",
                static_cast<unsigned long long>(compared.load()), static_cast<unsigned long long>(states.load()),
                static_cast<unsigned long long>(failures.load()));

    if (fasta) {
        const std::vector<Nucleotide> genome = read_fasta(fasta);
        std::atomic<std::uint64_t> scanned{0};
        std::atomic<std::size_t> next{0};
        struct Scan { std::size_t maxdn; double threshold; std::size_t offset; std::uint64_t count; };
        std::vector<Scan> scans;
        for (std::size_t m = 6; m <= 16; ++m) {
            // Halved for each step above 12, with a floor of 200: 20000 positions become 10000 at
            // 13 and 1250 at 16.
            const std::uint64_t total = m <= 12 ? positions : std::max<std::uint64_t>(positions >> (m - 12), 200);
            for (double threshold : {0.0, 500.0})
                for (std::uint64_t f = 0; f < total; f += 1000)
                    scans.push_back({m, threshold, static_cast<std::size_t>(1000 + (m * 997 + f) * 211 % (genome.size() / 2)), std::min<std::uint64_t>(1000, total - f)});
        }
        auto scan_worker = [&] {
            for (std::size_t s; (s = next++) < scans.size();) {
                const Scan& sc = scans[s];
                // A scan that would run past the sequence is left out and not added to `scanned`,
                // so a short file lowers the printed total.
                if (sc.offset + sc.count + 2 * sc.maxdn > genome.size()) continue;
                // With windows of 2 * maxdn bases, this length gives exactly `count` starts: 1000
                // starts at maxdn 6 need 1011 bases, and 1011 - 12 + 1 is 1000.
                const std::span<const Nucleotide> view(genome.data() + sc.offset, sc.count + 2 * sc.maxdn - 1);
                const std::string error = compare_scan(view, sc.maxdn / 2, sc.maxdn, sc.threshold);
                if (!error.empty()) fail("scan maxdn " + std::to_string(sc.maxdn) + ": " + error);
                scanned += sc.count;
            }
        };
        // The threads here are already joined, as they must be: destroying a joinable std::thread
        // ends the program.
        pool.clear();
        for (unsigned k = 0; k < threads; ++k) pool.emplace_back(scan_worker);
        for (auto& th : pool) th.join();
        std::printf("genome scans: %llu start positions compared row by row (maxdn 6..16, thresholds 0 and 500)\n",
                    static_cast<unsigned long long>(scanned.load()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    std::printf("%llu differences in %.1f s\n", static_cast<unsigned long long>(failures.load()), seconds);
    // `failures` runs on through both phases, so a difference in either one makes the exit status
    // 1.
    return failures.load() == 0 ? 0 : 1;
}
