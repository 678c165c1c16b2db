#include <gtest/gtest.h>

#include <string>

#include "window.hpp"

using namespace keldra;
using keldra::testing::conformation_text;
using keldra::testing::search;

TEST(Search, EmptyPrefixHasNoEnergyAndNoSteps) {
    ReferenceScan predictor;
    search(predictor, "CGCGCGCG", 4);
    EXPECT_EQ(predictor.states[0].energy, 0.0f);
    EXPECT_TRUE(predictor.states[0].conformation.empty());
    EXPECT_TRUE(predictor.states[0].factors.empty());
    EXPECT_EQ(predictor.energy, 0.0f);  // restored after the walk
}

TEST(Search, WorkedWindowsKeepTheWalksWinner) {
    const struct {
        std::string window;
        std::size_t maxdn, length;
        const char* conformation;
        double energy;  // the 32-bit energy, widened exactly
    } cases[] = {
        {"CGCG", 2, 1, "AS", static_cast<double>(0.66f)},
        {"CGCG", 2, 2, "ASAS", static_cast<double>(0.66f + 0.66f)},
        // All steps with N cost 4.26 exactly; 32-bit roundings pick the winners.
        {std::string(20, 'N'), 10, 8, "ASASASASASASASAS", 34.08000183105469},
        {std::string(20, 'N'), 10, 9, "ASASASASASASASASSA", 38.34000015258789},
        // AA costs 4.4 as AS after AS and as SA after SA; six SA end lower.
        {"AAAAAAAAAAAA", 6, 6, "SASASASASASA", 26.399995803833008},
        {"ATCGCGCGCGAT", 6, 5, "SAASASASAS", -1.0},
    };
    for (const auto& c : cases) {
        ReferenceScan predictor;
        search(predictor, c.window, c.maxdn);
        const State& state = predictor.states[c.length];
        EXPECT_EQ(conformation_text(state.conformation), c.conformation) << c.window << " " << c.length;
        if (c.energy >= 0) EXPECT_EQ(static_cast<double>(state.energy), c.energy) << c.window;
    }
}

TEST(Search, FactorsFollowTheContextOfTheStoredConformation) {
    ReferenceScan predictor;
    search(predictor, "ATCGCGCGCGAT", 6);
    const State& state = predictor.states[5];  // SA AS AS AS AS
    const EnergyTable& f = expdbzed();
    ASSERT_EQ(state.factors.size(), 5u);
    EXPECT_EQ(state.factors[0], f[1][1]);   // AT as SA, first step
    EXPECT_EQ(state.factors[1], f[2][14]);  // CG as AS after SA: a junction
    for (std::size_t k = 2; k < 5; ++k) EXPECT_EQ(state.factors[k], f[0][14]);
    EXPECT_EQ(predictor.states[1].factors[0], f[1][1]);
}

TEST(Search, SingleStepKeepsAsUnlessSaIsLower) {
    const struct {
        const char* window;
        const char* winner;
    } cases[] = {{"CG", "AS"}, {"GC", "SA"}, {"AA", "AS"}, {"NN", "AS"}, {"AT", "SA"}};
    for (const auto& c : cases) {
        ReferenceScan predictor;
        search(predictor, c.window, 1);
        EXPECT_EQ(conformation_text(predictor.states[1].conformation), c.winner) << c.window;
    }
}
