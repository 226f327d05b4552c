#include <gtest/gtest.h>

#include <limits>

#include "entry/test_models.h"
#include "model/budget.h"
#include "model/utility.h"
#include "solver/decision.h"
#include "solver/reference_driver.h"
#include "solver/search_option.h"

namespace {

constexpr double negInf = -std::numeric_limits<double>::max();

struct Outcome {
    int c = -7, i = -7;
    double value = negInf;
    bool finite = true;
};

// Searches state (a, s, p = 0) of period 0 with next-period value zero.
Outcome search(const HostModel& host, int a, int s, double y, int cLo, int cHi, int iLo, int iHi, bool pay) {
    const Model model = host.model();
    Array V;
    const int sizes[] = {int(host.Astates.size()), int(host.Sstates.size()), int(host.PIstates.size()),
                         int(host.Tstates.size())};
    V.allocator(sizes, 4);
    Outcome o;
    searchOption(model, V, 0, s, a, 0, y, cLo, cHi, iLo, iHi, int(host.IdecZeroIndex) - 1, pay, o.c, o.i, o.value,
                 o.finite);
    EXPECT_EQ(V.numFree, 4);
    return o;
}

// Assets 0..8, stocks 1..4, Cdec 1..4, Idec -1, 0, 1, 2; floor 0 (down payment 1).
HostModel budgetModel() {
    HostModel m = twoPeriodModel();
    m.Astates = {0, 1, 2, 3, 4, 5, 6, 7, 8};
    m.Sstates = {1, 2, 3, 4};
    m.Cdec = {1, 2, 3, 4};
    m.Idec = {-1, 0, 1, 2};
    m.IdecZeroIndex = 2;
    m.AfloorFnVersion = 0;
    m.downpaymentR = 1;
    m.FDC_multiplier = 0.5;
    return m;
}

TEST(AssetFloor, Rules) {
    HostModel m = budgetModel();
    m.downpaymentR = 0.2;
    EXPECT_DOUBLE_EQ(assetFloor(m.model(), 100, 0, 1), -80);
    EXPECT_DOUBLE_EQ(assetFloor(m.model(), 100, 0, 1.5), -120);  // the collateral at its price
    m.downpaymentR = 1;
    EXPECT_EQ(assetFloor(m.model(), 100, 0, 1), 0);
    m.Tstates = {1, 2, 3, 4};
    for (double version : {1.0, 2.0, -3.0}) {
        m.AfloorFnVersion = version;
        const Model model = m.model();
        SCOPED_TRACE(version);
        EXPECT_EQ(assetFloor(model, 5, 2, 2), -std::numeric_limits<double>::max());
        EXPECT_EQ(assetFloor(model, 5, 3, 2), 0.0);   // T + 1 = numTstates
        EXPECT_EQ(assetFloor(model, 5, -2, 2), 0.0);  // T + 1 = -1 compares as a huge unsigned
    }
}

TEST(SearchOption, BudgetEdges) {
    const HostModel m = budgetModel();
    // A = 3, S = 1: keep with c = 1..4 affordable up to c = 3 (equality passes).
    Outcome keep = search(m, 3, 0, 1, 0, 3, 1, 1, false);
    EXPECT_TRUE(keep.finite);
    EXPECT_EQ(keep.c, 2);
    EXPECT_EQ(keep.i, 1);
    EXPECT_EQ(keep.value, utility(3, 1, m.model()) + m.beta * 0.0);

    // Pre-check: Idec[iLo] + Cdec[cLo] = 2 + 4 > 3.
    Outcome refused = search(m, 3, 0, 1, 3, 3, 3, 3, false);
    EXPECT_FALSE(refused.finite);
    EXPECT_EQ(refused.c, 3);
    EXPECT_EQ(refused.i, 3);
    EXPECT_EQ(refused.value, negInf);

    // With the fixed cost 0.5 x S = 1: Idec + Cdec = 3 passes the pre-check,
    // the scan finds nothing at iLo and the loop ends.
    Outcome cost = search(m, 3, 1, 1, 1, 3, 2, 3, true);
    EXPECT_FALSE(cost.finite);
    EXPECT_EQ(cost.c, 1);
    EXPECT_EQ(cost.i, 2);
    EXPECT_EQ(cost.value, negInf);

    // An empty investment window evaluates nothing.
    Outcome empty = search(m, 3, 0, 1, 0, 3, 2, 1, true);
    EXPECT_FALSE(empty.finite);
    EXPECT_EQ(empty.c, 0);
    EXPECT_EQ(empty.i, 2);
}

TEST(SearchOption, SaleBelowTheStockGridSkipsOnlyThatIndex) {
    const HostModel m = budgetModel();
    // S = 1: selling 1 leaves 0 < Sstates[0]; index 0 is skipped, index 1 searched.
    Outcome o = search(m, 4, 0, 1, 0, 3, 0, 1, true);
    EXPECT_TRUE(o.finite);
    EXPECT_EQ(o.i, 1);
    EXPECT_EQ(o.c, 2);  // 4 - 0.5 fixed cost leaves room for c = 3
}

TEST(SearchOption, FallbackEvaluatesOneChoiceAtTheFloor) {
    HostModel m = budgetModel();
    m.Astates = {0, 0.5, 1};
    m.R = 2;
    // A = 0: nothing affordable; savings at the floor 0, next assets 0 + 1 x y.
    Outcome o = search(m, 0, 0, 0.25, 0, 0, 1, 1, false);
    EXPECT_TRUE(o.finite);
    EXPECT_EQ(o.c, 0);
    EXPECT_EQ(o.i, 1);
    EXPECT_EQ(o.value, utility(1, 1, m.model()) + m.beta * 0.0);
    // A next-period income that puts assets below the grid prices the marker in.
    Outcome below = search(m, 0, 0, -1, 0, 0, 1, 1, false);
    EXPECT_EQ(below.value, utility(1, 1, m.model()) + m.beta * ((negInf * 1.0) * 1.0 + 0.0));
}

TEST(SearchOption, TiesGoToTheLowestIndices) {
    HostModel m = budgetModel();
    m.Cdec = {1, 1, 1, 1};  // equal utilities everywhere
    m.FDC_multiplier = 0;
    Outcome o = search(m, 8, 1, 1, 0, 3, 0, 3, true);
    EXPECT_EQ(o.i, 0);
    EXPECT_EQ(o.c, 0);
    int both = -1;
    double value = negInf;
    bool finite = false;
    const Model model = m.model();
    Array V;
    const int sizes[] = {9, 4, 1, 2};
    V.allocator(sizes, 4);
    searchOption(model, V, 0, 1, 8, 0, 1, 0, 1, 2, 3, 1, true, both, both, value, finite);
    EXPECT_EQ(both, 2);  // the investment index is written last
}

TEST(SearchWindow, RangesAndClipping) {
    HostModel m = budgetModel();
    m.Tstates = {0, 1, 2, 3, 4, 5};  // numTstates 6; Cdec and Idec have 4 entries
    const Model model = m.model();
    const struct {
        int t, prevC, prevI, cDown, cUp, iDown, iUp, iTop;
        int cLo, cHi, iLo, iHi;
    } cases[] = {
        {4, 2, 2, 0, 0, 0, 0, 1, 0, 3, 0, 1},  // last decision period: purchases excluded
        {3, 2, 2, 0, 0, 0, 0, 1, 0, 3, 0, 3},  // the period before: full ranges
        {2, 2, 1, 0, 0, 0, 0, 1, 2, 2, 1, 1},  // windows 0: the previous pair
        {1, 1, 1, 3, 5, 1, 1, 1, 0, 3, 0, 2},  // clipped at both ends
        {0, 2, 3, 1, 2, 9, 9, 1, 1, 3, 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        int cLo, cHi, iLo, iHi;
        searchWindow(model, c.t, c.prevC, c.prevI, c.cDown, c.cUp, c.iDown, c.iUp, c.iTop, cLo, cHi, iLo, iHi);
        EXPECT_EQ(cLo, c.cLo);
        EXPECT_EQ(cHi, c.cHi);
        EXPECT_EQ(iLo, c.iLo);
        EXPECT_EQ(iHi, c.iHi);
    }
}

}  // namespace
