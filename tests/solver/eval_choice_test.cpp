/*
 * Checks how evalChoice prices one pair of consumption and investment indices and when it replaces
 * a running best. The fixture fills a small value function and a bracket (low index, high index,
 * high weight) for each shock; the tests then overwrite single brackets, probabilities or values
 * before calling. Results are compared with EXPECT_EQ, so the expected sums must add their terms
 * in the same order as the solver. The best value and its indices are passed by reference and
 * carry over from one call to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "entry/test_models.h"
#include "model/utility.h"
#include "solver/eval_choice.h"

namespace {

// The lowest finite double, not an infinity: a candidate of minus infinity compares below it and
// so cannot replace it.
constexpr double negInf = -std::numeric_limits<double>::max();

// Two income states, two shocks, a 2 x 2 (asset, stock) grid and two periods.
struct EvalFixture : testing::Test {
    HostModel host;
    Array V, aLo, aHi, aWeight;

    void SetUp() override {
        host = twoPeriodModel();
        host.PIstates = {0, 0.1};
        host.transitionM = {0.7, 0.3, 0.4, 0.6};
        host.TSvals = {0.9, 1.1};
        host.TSprobabilities = {0.4, 0.6};
        host.Astates = {0, 1};
        const int vSizes[] = {2, 2, 2, 2};
        V.allocator(vSizes, 4);
        for (int k = 0; k < 16; ++k) V.data[k] = 0.5 * k - 3;  // period 1 holds the odd positions
        const int bSizes[] = {1, 2};
        for (Array* a : {&aLo, &aHi, &aWeight}) a->allocator(bSizes, 2);
        setShock(0, 0, 1, 0.25);
        setShock(1, 0, 1, 0.75);
        // Holds the one-element first dimension at 0, so that the shock is the index left.
        for (Array* a : {&aLo, &aHi, &aWeight}) a->fix(0, 0);
    }
    void setShock(int j, double lo, double hi, double w) {
        aLo.data[j] = lo;
        aHi.data[j] = hi;
        aWeight.data[j] = w;
    }
    // Next-period value at asset a, stock s and income state p; v(1, 0, 1) reads position 11,
    // which holds 2.5.
    double v(int a, int s, int p) { return V.data[((a * 2 + s) * 2 + p) * 2 + 1]; }
};

TEST_F(EvalFixture, ValueIsUtilityPlusDiscountedExpectationInOrder) {
    const Model model = host.model();
    const double sW = 0.5;
    double sum = 0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            const double w1 = aWeight.data[j];
            double r = v(0, 0, i) * ((1 - w1) * (1 - sW));
            r = v(0, 1, i) * ((1 - w1) * sW) + r;
            r = v(1, 0, i) * ((1 - sW) * w1) + r;
            r = v(1, 1, i) * (w1 * sW) + r;
            // Row 1 of the transitions belongs to income state 1. For i = 0, j = 0 the corners
            // -2.5, -0.5, 1.5 and 3.5 interpolate to r = -0.5, which adds -0.5 * 0.4 * 0.4 =
            // -0.08. Regrouping these products or sums could change the last bits and fail the
            // exact comparison.
            sum = (r * host.transitionM[std::size_t(1 * 2 + i)]) * host.TSprobabilities[std::size_t(j)] + sum;
        }
    const double expected = utility(host.Cdec[2], host.Sstates[1], model) + host.beta * sum;

    double best = negInf;
    int bestC = -1, bestI = -1;
    evalChoice(model, 2, 0, V, 0, 1, 1, aLo, aHi, aWeight, 0, 1, sW, best, bestC, bestI);
    EXPECT_EQ(best, expected);
    EXPECT_EQ(bestC, 2);
    EXPECT_EQ(bestI, 0);
    EXPECT_EQ(V.numFree, 4);  // all dimensions free again

    // An equal value does not replace the best.
    evalChoice(model, 2, 5, V, 0, 1, 1, aLo, aHi, aWeight, 0, 1, sW, best, bestC, bestI);
    EXPECT_EQ(bestI, 0);
    // One variable for both indices ends holding the investment index.
    double again = negInf;
    int both = -1;
    evalChoice(model, 2, 7, V, 0, 1, 1, aLo, aHi, aWeight, 0, 1, sW, again, both, both);
    EXPECT_EQ(both, 7);
}

TEST_F(EvalFixture, BelowGridOutcomeEntersAsAWeightedMarker) {
    const Model model = host.model();
    setShock(0, 0, 0, -1);
    host.TSprobabilities = {0.1, 0.9};
    const Model shocked = host.model();
    double best = negInf;
    int c = -1, i = -1;
    evalChoice(shocked, 1, 0, V, 0, 0, 0, aLo, aHi, aWeight, 0, 1, 0, best, c, i);
    EXPECT_TRUE(std::isfinite(best));
    EXPECT_LT(best, -1e306);
    // The untouched start value would also pass the two checks above; the index shows that the
    // candidate did replace it.
    EXPECT_EQ(c, 1);
    (void)model;
}

TEST_F(EvalFixture, MinusInfinityAndNotANumberNeverWin) {
    // Every outcome below the grid and beta 1: the sum of markers overflows.
    setShock(0, 0, 0, -1);
    setShock(1, 0, 0, -1);
    host.beta = 1;
    // The probabilities sum to 2 on purpose: two full markers of about -1.8e308 exceed the range
    // of a double and give minus infinity.
    host.TSprobabilities = {1, 1};
    double best = negInf;
    int c = -1, i = -1;
    evalChoice(host.model(), 1, 0, V, 0, 0, 0, aLo, aHi, aWeight, 0, 1, 0, best, c, i);
    EXPECT_EQ(best, negInf);
    EXPECT_EQ(c, -1);
    // Zero consumption: utility is the marker and the value stays at or below it.
    host = twoPeriodModel();
    host.Cdec = {0, 1};
    setShock(0, 0, 1, 0.5);
    setShock(1, 0, 1, 0.5);
    evalChoice(host.model(), 0, 0, V, 0, 0, 0, aLo, aHi, aWeight, 0, 1, 0, best, c, i);
    EXPECT_EQ(c, -1);
    // A value function holding minus infinity read with weight 0 gives NaN.
    V.data[1] = -std::numeric_limits<double>::infinity();
    // Weight 1 leaves the lower asset a factor of 0, and minus infinity times 0 is NaN.
    // Consumption index 1 is now a level of 1, so the rejection comes from the NaN and not from
    // utility.
    setShock(0, 0, 1, 1);
    setShock(1, 0, 1, 1);
    evalChoice(host.model(), 1, 0, V, 0, 0, 0, aLo, aHi, aWeight, 0, 1, 0, best, c, i);
    EXPECT_EQ(c, -1);
}

TEST(EvalChoice, NoIncomeStatesOrShocksLeavesUtilityAlone) {
    HostModel host = twoPeriodModel();
    host.TSvals = {};
    host.TSprobabilities = {};
    const Model model = host.model();
    Array V, lo, hi, w;
    const int sizes[] = {4, 2, 1, 2};
    V.allocator(sizes, 4);
    double best = negInf;
    int c = -1, i = -1;
    // With no shocks the expectation has no terms and stays 0, so the brackets are passed without
    // being allocated.
    evalChoice(model, 3, 0, V, 0, 0, 1, lo, hi, w, 0, 1, 0, best, c, i);
    EXPECT_EQ(best, utility(host.Cdec[3], host.Sstates[1], model) + host.beta * 0.0);
}

}  // namespace
