#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/utility.h"

namespace {

constexpr double negInf = -std::numeric_limits<double>::max();

matrix col(std::vector<double> v) { return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size())); }

Model utilityModel(double theta, double rho) {
    return Model(col({0}), col({1}), col({0}), col({0}), col({1}), col({0}), col({1}), 0, 0, 1, 0, 0, theta, rho,
                 0.9, 0, negInf, 0, 0, 0, matrix(1, 1, 1.0), col({1}), matrix(0, 1), 0);
}

TEST(Utility, ClosedForms) {
    const struct {
        double c, s, theta, rho, expected;
    } cases[] = {
        {4, 1, 0.5, 2, -0.5},
        {1, 1, 0.3, 3, 1.0 / (1 - 3)},
        {1, 1, 0.8, 0.5, 1.0 / (1 - 0.5)},
        {0, 1, 0.5, 2, negInf},
        {1, 0, 0.5, 2, negInf},
        {1, 0, 0.0, 2, negInf},    // the stock is tested first, whatever its weight
        {0, 1, 0.5, 0.5, negInf},  // the formula would give 0 here
        {1, -0.0, 0.5, 0.5, negInf},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.c << " " << c.s << " " << c.theta << " " << c.rho);
        EXPECT_EQ(utility(c.c, c.s, utilityModel(c.theta, c.rho)), c.expected);
    }
}

TEST(Utility, RhoOneIsLogOfTheAggregate) {
    const double q = std::pow(3.0, 0.4) * std::pow(2.0, 1 - 0.4);
    EXPECT_EQ(utility(2, 3, utilityModel(0.4, 1)), std::log(q));
    EXPECT_EQ(utility(0, 3, utilityModel(0.4, 1)), negInf);
}

TEST(Utility, NegativeLevelGivesNotANumber) {
    EXPECT_TRUE(std::isnan(utility(-1, 1, utilityModel(0.5, 2))));
}

TEST(Income, TrendStopsAndHikeAppliesForItsRun) {
    const matrix pi = col({0.1, 0.3});
    const matrix hike = col({0.5, 0.25, 0.125});
    EXPECT_EQ(income(50, 0, 0.01, pi, matrix(0, 1), 0, 40, 2), std::exp(0 + (0.01 * 39 + (0.1 + 2.0))));
    EXPECT_NEAR(income(50, 0, 0.01, pi, matrix(0, 1), 0, 40, 2), std::exp(2.49), 1e-12);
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
