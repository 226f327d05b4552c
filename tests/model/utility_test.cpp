#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "model/utility.h"

namespace {

constexpr double negInf = -std::numeric_limits<double>::max();

// Utility reads theta, rho and negInfUtils alone.
Model utilityModel(double theta, double rho) {
    Model m;
    m.theta = theta;
    m.rho = rho;
    return m;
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
        const Model model = utilityModel(c.theta, c.rho);
        EXPECT_EQ(utility(c.c, c.s, model), c.expected);
        // The simulation's route, the powers formed beforehand: the same bits.
        EXPECT_EQ(utilityGivenPowers(c.c, c.s, consumptionPower(c.c, model), stockPower(c.s, model), model),
                  c.expected);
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

}  // namespace
