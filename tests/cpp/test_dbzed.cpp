/*
 * Pins the energy model's lookup tables and the functions that address them. step_index picks the
 * column from a pair of nucleotides, while context_row and context_row_first pick the row from the
 * conformations. DBZED holds energies, and expdbzed() returns the factor belonging to each cell.
 * Values are compared exactly or by their raw bits, so a change in the last bit of a checked value
 * fails.
 */
#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "keldra/model/dbzed.hpp"
#include "keldra/scan.hpp"

using namespace keldra;

// With the bases ranked A, T, G, C as 0 to 3, the index is 4 * first + second: CG gives 4 * 3 + 2
// = 14 and GC gives 4 * 2 + 3 = 11.
TEST(StepIndex, PairsMapToTheirIndexAndAnyNTo16) {
    const char* names[] = {"AA", "AT", "AG", "AC", "TA", "TT", "TG", "TC", "GA",
                           "GT", "GG", "GC", "CA", "CT", "CG", "CC"};
    auto code = [](char c) {
        switch (c) {
            case 'A': return Nucleotide::A;
            case 'C': return Nucleotide::C;
            case 'G': return Nucleotide::G;
            default: return Nucleotide::T;
        }
    };
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(step_index(code(names[i][0]), code(names[i][1])), i) << names[i];
    for (Nucleotide other : {Nucleotide::A, Nucleotide::C, Nucleotide::G, Nucleotide::T, Nucleotide::N}) {
        EXPECT_EQ(step_index(Nucleotide::N, other), 16u);
        EXPECT_EQ(step_index(other, Nucleotide::N), 16u);
    }
}

TEST(ContextRow, JunctionRowsOnlyWhereTheConformationChanges) {
    EXPECT_EQ(context_row_first(DiNucleotide::AS), 0u);
    EXPECT_EQ(context_row_first(DiNucleotide::SA), 1u);
    EXPECT_EQ(context_row(DiNucleotide::AS, DiNucleotide::AS), 0u);
    EXPECT_EQ(context_row(DiNucleotide::SA, DiNucleotide::SA), 1u);
    // The earlier step's conformation is the first argument, so swapping the arguments would swap
    // rows 2 and 3.
    EXPECT_EQ(context_row(DiNucleotide::SA, DiNucleotide::AS), 2u);
    EXPECT_EQ(context_row(DiNucleotide::AS, DiNucleotide::SA), 3u);
}

TEST(EnergyTable, SymmetriesOfTheModel) {
    for (std::size_t i = 0; i < STEP_KINDS; ++i) EXPECT_EQ(DBZED[2][i], DBZED[3][i]);
    for (std::size_t r = 0; r < CONTEXT_ROWS; ++r) EXPECT_EQ(DBZED[r][16], 4.26);
    const std::set<std::size_t> same_both_ways = {0, 5, 10, 15, 16};  // AA TT GG CC, N
    for (std::size_t i = 0; i < STEP_KINDS; ++i)
        EXPECT_EQ(DBZED[0][i] == DBZED[1][i], same_both_ways.count(i) == 1) << i;
    EXPECT_EQ(DBZED[0][14], 0.66);  // CG as AS
    EXPECT_EQ(DBZED[1][14], 4.2);
    EXPECT_EQ(DBZED[0][11], 4.2);   // GC
    EXPECT_EQ(DBZED[1][11], 0.66);
}

TEST(EnergyTable, FactorsAreBitIdenticalToTheModelsValues) {
    const std::map<double, double> factor_of_energy = {
        {0.66, 0.3267472859655233},     {1.4, 0.09322675818334142},    {2.4, 0.01711977850671121},
        {2.5, 0.014450866782188444},    {3.3, 0.003724431101249519},   {3.4, 0.0031438057252024297},
        {4.0, 0.0011371826784306333},   {4.2, 0.0008102550522202662},  {4.26, 0.0007319125621674295},
        {4.4, 0.000577315555451905},    {5.2, 0.00014879190586757258}, {6.2, 2.7323533733037566e-05},
    };
    const EnergyTable& table = expdbzed();
    for (std::size_t r = 0; r < CONTEXT_ROWS; ++r)
        for (std::size_t i = 0; i < STEP_KINDS; ++i) {
            // The map is keyed by exact doubles, so an energy one bit away from its literal is not
            // found. The ASSERT then ends the test before at() can throw.
            ASSERT_EQ(factor_of_energy.count(DBZED[r][i]), 1u);
            EXPECT_EQ(std::bit_cast<std::uint64_t>(table[r][i]),
                      std::bit_cast<std::uint64_t>(factor_of_energy.at(DBZED[r][i])))
                << r << "," << i;
        }
}

TEST(EnergyTable, ConcurrentFirstUsersShareOneTable) {
    // Run first in its own process under ctest, so the threads race the build.
    constexpr int threads = 16;
    // Sized before the threads start: each one writes only its own slot, so no lock is needed, and
    // the joins come before the reads.
    std::vector<const EnergyTable*> seen(threads, nullptr);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back([&seen, t] { seen[t] = ReferenceScan().table; });
    for (auto& thread : pool) thread.join();
    for (const EnergyTable* table : seen) {
        EXPECT_EQ(table, &expdbzed());
        EXPECT_EQ((*table)[0][14], 0.3267472859655233);
    }
}
