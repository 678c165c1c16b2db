// The scanner's number text against the interpreter's own, for doubles of
// every magnitude, random bit patterns, and the halves where rounding turns:
// data/float_text.tsv was written by data/make_float_text.py with repr(),
// format(x, '.6g') and round(100 * log10(x)).
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tracks/number_text.hpp"
#include "tracks/rows.hpp"

#ifndef KELDRA_TEST_DATA
#error "KELDRA_TEST_DATA must name the folder of float_text.tsv"
#endif

namespace {

TEST(TracksText, FloatsAsTheInterpreterWritesThem) {
    std::ifstream table(std::string(KELDRA_TEST_DATA) + "/float_text.tsv");
    ASSERT_TRUE(table) << "float_text.tsv not found";
    std::string line;
    std::size_t checked = 0;
    std::vector<std::pair<double, std::string>> seen;
    while (std::getline(table, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string bits, repr, g6, shade;
        std::getline(fields, bits, '\t');
        std::getline(fields, repr, '\t');
        std::getline(fields, g6, '\t');
        std::getline(fields, shade, '\t');
        const double value = std::bit_cast<double>(std::stoull(bits, nullptr, 16));
        std::string text;
        keldra::tracks::append_repr(text, value);
        EXPECT_EQ(text, repr) << bits;
        text.clear();
        keldra::tracks::append_g6(text, value);
        EXPECT_EQ(text, g6) << bits;
        if (!shade.empty()) EXPECT_EQ(keldra::tracks::bed_shade(value), std::stoi(shade)) << bits;
        seen.emplace_back(value, g6);
        ++checked;
    }
    EXPECT_GT(checked, 2000u);
    // Again, now that texts of recent values are kept (and some slots were
    // taken over by other values): the same texts.
    for (const auto& [value, g6] : seen) {
        std::string text = "x";
        keldra::tracks::append_g6(text, value);
        EXPECT_EQ(text, "x" + g6) << value;
    }
}

}  // namespace
