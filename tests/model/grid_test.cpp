/*
 * Tests the two searches that place a value on the asset grid and return the points around it with
 * the weight of the upper one. locateOnGrid handles one value, locateDescending a falling sequence
 * held in Arrays. Both report a value above the grid by weight -2 and one below by -1, but they
 * differ in the indices given then and in the bracket chosen for a value that hits a grid point.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/grid.h"

namespace {

matrix col(std::vector<double> v) { return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size())); }

struct Bracket {
    int lo, hi;
    double weight;
};

TEST(LocateOnGrid, BracketTable) {
    // A hit is the upper end of its bracket: 2 gives (1, 2) with weight 1. Only the first point
    // has no bracket below and gives (0, 1) with weight 0. Outside the grid the nearest bracket is
    // kept.
    const matrix grid = col({0, 1, 2, 3, 4});
    const struct {
        double x;
        Bracket expected;
    } cases[] = {{2.5, {2, 3, 0.5}}, {2, {1, 2, 1}},  {0, {0, 1, 0}},   {4, {3, 4, 1}},
                 {4.5, {3, 4, -2}},  {-1, {0, 1, -1}}, {0.25, {0, 1, 0.25}}, {3.75, {3, 4, 0.75}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x);
        // No case expects -9, so an output left unwritten shows.
        int lo = -9, hi = -9;
        double w = -9;
        locateOnGrid(grid, c.x, lo, hi, w);
        EXPECT_EQ(lo, c.expected.lo);
        EXPECT_EQ(hi, c.expected.hi);
        EXPECT_EQ(w, c.expected.weight);
    }
}

// On equal points the weight must be 1, where dividing by the zero width would give NaN. In the
// decreasing grid 1.5 is both above the last point and below the first, and -2 shows that the
// upper end is tested first.
TEST(LocateOnGrid, SmallAndOddGrids) {
    const struct {
        const char* name;
        std::vector<double> grid;
        double x;
        Bracket expected;
    } cases[] = {
        {"two points", {1, 3}, 2.5, {0, 1, 0.75}},
        {"repeated point", {0, 1, 1, 2}, 1, {0, 1, 1}},
        {"bracket on equal points", {1, 1, 1}, 1, {0, 1, 1}},
        {"one point above", {5}, 6, {0, 0, -2}},
        {"one point below", {5}, 4, {0, 0, -1}},
        {"one point hit", {5}, 5, {0, 0, 1}},
        {"decreasing, above last", {4, 3, 2, 1}, 1.5, {2, 3, -2}},
        {"decreasing, otherwise below", {4, 3, 2, 1}, 0.5, {0, 1, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int lo, hi;
        double w;
        locateOnGrid(col(c.grid), c.x, lo, hi, w);
        EXPECT_EQ(lo, c.expected.lo);
        EXPECT_EQ(hi, c.expected.hi);
        EXPECT_EQ(w, c.expected.weight);
    }
    int lo, hi;
    double w;
    locateOnGrid(col({0, 1, 2}), std::nan(""), lo, hi, w);
    EXPECT_TRUE(std::isnan(w));
}

// Brackets values (element 0 the largest) with locateDescending along the
// first dimension, the shock dimension fixed at 1, as the option search does.
std::vector<Bracket> descending(std::vector<double> grid, std::vector<double> values) {
    Model model;  // locateDescending reads the asset grid alone
    model.Astates = col(grid);
    const int n = int(values.size());
    const int sizes[] = {n, 2};
    Array next, lo, hi, weight;
    next.allocator(sizes, 2);
    lo.allocator(sizes, 2);
    hi.allocator(sizes, 2);
    weight.allocator(sizes, 2);
    // The second dimension varies fastest, so row k at shock 1 is element 2 * k + 1. The elements
    // at shock 0 are not set and not read back.
    for (int k = 0; k < n; ++k) next.data[2 * k + 1] = values[std::size_t(k)];
    for (Array* a : {&next, &lo, &hi, &weight}) a->fix(1, 1);
    locateDescending(model, next, lo, hi, weight);
    std::vector<Bracket> out;
    for (int k = 0; k < n; ++k) out.push_back({int(lo.data[2 * k + 1]), int(hi.data[2 * k + 1]), weight.data[2 * k + 1]});
    return out;
}

TEST(LocateDescending, BracketTables) {
    // Unlike in locateOnGrid, a hit is the lower end of its bracket: 2 gives (2, 3) with weight 0,
    // and of repeated points the last one counts. The top point is the exception, with weight 1,
    // as it has no bracket above. Outside the grid both indices name the same end point.
    const struct {
        const char* name;
        std::vector<double> grid, values;
        std::vector<Bracket> expected;
    } cases[] = {
        {"worked example", {0, 1, 2, 3, 4}, {5, 4, 2.5, 2, 0, -1},
         {{4, 4, -2}, {3, 4, 1}, {2, 3, 0.5}, {2, 3, 0}, {0, 1, 0}, {0, 0, -1}}},
        {"single point", {2}, {3, 2, 1}, {{0, 0, -2}, {0, 0, -2}, {0, 0, -1}}},
        {"all below", {0, 1}, {-1, -2}, {{0, 0, -1}, {0, 0, -1}}},
        {"all above", {0, 1}, {3, 2}, {{1, 1, -2}, {1, 1, -2}}},
        {"repeated point", {0, 1, 1, 2}, {1.5, 1}, {{2, 3, 0.5}, {2, 3, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bracket> got = descending(c.grid, c.values);
        for (std::size_t k = 0; k < got.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(got[k].lo, c.expected[k].lo);
            EXPECT_EQ(got[k].hi, c.expected[k].hi);
            EXPECT_EQ(got[k].weight, c.expected[k].weight);
        }
    }
}

// Ordered comparisons with NaN are false, so it is reported neither above nor below the grid. It
// gets the bracket (0, 1), the lo also found for 0.5, and only the weight shows the NaN.
TEST(LocateDescending, NotANumberStopsAtTheCurrentPointer) {
    const std::vector<Bracket> got = descending({0, 1, 2}, {std::nan(""), 0.5});
    EXPECT_EQ(got[1].lo, 0);
    EXPECT_EQ(got[0].lo, 0);
    EXPECT_EQ(got[0].hi, 1);
    EXPECT_TRUE(std::isnan(got[0].weight));
}

TEST(GridDeathTest, GridNotAVectorEndsTheProcess) {
    int lo, hi;
    double w;
    EXPECT_EXIT(locateOnGrid(matrix(2, 2, 1.0), 0.5, lo, hi, w), testing::ExitedWithCode(1),
                "^tmperror, matrix::\\(\\)\n$");
}

}  // namespace
