/*
 * Tests income() by rebuilding its exponent by hand: hike, trend, income state and shock. Expected
 * sums repeat one grouping of the additions, because EXPECT_EQ compares doubles exactly and
 * another order could round differently.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "model/budget.h"

namespace {

matrix col(std::vector<double> v) { return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size())); }

TEST(Income, TrendStopsAndHikeAppliesForItsRun) {
    const matrix pi = col({0.1, 0.3});
    const matrix hike = col({0.5, 0.25, 0.125});
    EXPECT_EQ(income(50, 0, 0.01, pi, matrix(0, 1), 0, 40, 2), std::exp(0 + (0.01 * 39 + (0.1 + 2.0))));
    EXPECT_NEAR(income(50, 0, 0.01, pi, matrix(0, 1), 0, 40, 2), std::exp(2.49), 1e-12);
    // The trend counts periods up to 39, one below the stop of 40, and then stays. The hike is
    // element period - 10, so periods 10 to 12 read 0.5, 0.25 and 0.125 and the others add 0.
    const struct {
        int period;
        double hike;
        int trend;
    } cases[] = {{9, 0, 9}, {10, 0.5, 10}, {11, 0.25, 11}, {12, 0.125, 12}, {13, 0, 13},
                 {38, 0, 38}, {39, 0, 39}, {40, 0, 39}, {50, 0, 39}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.period);
        EXPECT_EQ(income(c.period, 1, 0.02, pi, hike, 10, 40, 1.5),
                  std::exp(c.hike + (0.02 * c.trend + (0.3 + 1.5))));
    }
}

TEST(IncomeDeathTest, HikeOfWrongShapeEndsTheProcessOnlyWhenRead) {
    const matrix pi = col({0});
    const matrix wide(2, 2, 0.1);
    EXPECT_EQ(income(20, 0, 0, pi, wide, 10, 40, 0), 1.0);  // d = 10 lies outside its 4 elements
    EXPECT_EXIT(income(11, 0, 0, pi, wide, 10, 40, 0), testing::ExitedWithCode(1), "^tmperror, matrix::\\(\\)\n$");
}

}  // namespace
