#pragma once

#include "containers/matrix.h"
#include "model/model.h"

// The budget side of a choice (docs/model.md, "Choices"): what a choice
// costs, what it leaves, and the income it is paid from.

// Asset floor for next durable stock Snext in the period with time-state
// value T: rule 0 is the collateral constraint; every other rule means no
// liquidity constraint except in the last decision period.
double assetFloor(const Model& model, double Snext, int T);

// Next durable stock after investment I from stock S, raised to the bottom
// of the stock grid. False when it would lie below the grid through a sale
// (I < 0): such an investment is not a choice.
inline bool nextStock(const Model& model, double S, double I, double& Snext) {
    Snext = (1 - model.delta) * S + I;
    if (Snext < model.Sstates.data[0]) {
        if (I < 0) return false;
        Snext = model.Sstates.data[0];
    }
    return true;
}

// The budget of one choice at assets A and stock S in the period with
// time-state value T, as the searches form it: consumption c and
// investment I (levels), the fixed cost paid when adjusting.
struct ChoiceBudget {
    bool isChoice;     // false: a sale that takes the stock below the grid (see nextStock)
    double fixedCost;  // FDC_multiplier * S when adjusting, else 0
    double Snext;      // the next stock, as nextStock forms it
    double floor;      // assetFloor of Snext
    double outlay;     // I + fixedCost
    double savings;    // A - (c + outlay), or the floor when that is not affordable (the fallback)
    bool atFloor;      // c + outlay was not affordable: savings at the floor
};
ChoiceBudget choiceBudget(const Model& model, double A, double S, double c, double I, bool adjust, int T);

// Next-period assets from savings under a shock's income (TSvals[j] * y).
inline double nextAssets(const Model& model, double savings, double shockIncome) {
    return model.R * savings + shockIncome;
}

// Whether the corner of a search window (the lowest consumption and
// investment) is affordable at assets A and stock S; when it is not, no
// choice of the window is (the grids are non-decreasing). The fallback
// window is always searched.
inline bool windowCornerAffordable(const Model& model, double A, double S, double cLowest, double iLowest, int T) {
    const double Snext = (1 - model.delta) * S + iLowest;
    return !(iLowest + cLowest > A - assetFloor(model, Snext, T));
}

// Income level in a period and permanent-income state: exp of the constant,
// the state, a growth trend that stops at PIgrowthStop, and the wage hike.
double income(int period, int piIdx, double PIgrowthR, const matrix& PIstates, const matrix& wageHike,
              int Hikestart, int PIgrowthStop, double lnIncomeLevel);

// income() of the model in a period and permanent-income state.
inline double incomeOf(const Model& model, int period, int piIdx) {
    return income(period, piIdx, model.PIgrowthR, model.PIstates, model.wageHike, model.Hikestart,
                  model.PIgrowthStop, model.lnIncomeLevel);
}
