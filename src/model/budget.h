#pragma once

#include "containers/matrix.h"
#include "model/model.h"

// The budget side of a choice (docs/model.md, "Choices"): what a choice
// costs, what it leaves, and the income it is paid from.

// Asset floor for next durable stock Snext in the period with time-state
// value T, at the durable's price in the exogenous state (docs/model.md,
// "House-price risk"; 1 without it): rule 0 is the collateral constraint;
// every other rule means no liquidity constraint except in the last
// decision period.
double assetFloor(const Model& model, double Snext, int T, double price);

// Savings carried into the next period, before its income: R on savings,
// R_borrow on debts (docs/model.md, "Income"). Monotone in the savings when
// both rates are positive, as the bounds of the fast search need.
inline double grossSavings(const Model& model, double savings) {
    return (savings < 0 ? model.borrowingRate() : model.R) * savings;
}

// Whether stock S is a renter's (docs/model.md, "Renting").
inline bool isRenter(const Model& model, double S) { return model.renting() && S == 0; }

// Next durable stock after investment I from stock S, raised to the least
// owned stock. False when it would lie below it through a sale (I < 0):
// such an investment is not a choice. A renter stays one with I = 0 and
// becomes an owner with a purchase of at least the least owned stock; no
// other investment is its choice (docs/model.md, "Renting").
inline bool nextStock(const Model& model, double S, double I, double& Snext) {
    const double least = model.leastOwnedStock();
    if (isRenter(model, S)) {
        Snext = I;
        return I == 0 || I >= least;
    }
    Snext = (1 - model.delta) * S + I;
    if (Snext < least) {
        if (I < 0) return false;
        Snext = least;
    }
    return true;
}

// What a search prices beyond an owner's keep and adjust (docs/model.md,
// "Renting"): the services enjoyed this period and their rent, or the sale
// of the whole stock.
struct Tenure {
    double services = 0;  // the quantity rented (a renter); an owner enjoys the stock held
    double rentCost = 0;  // rent * services, paid this period
    bool renter = false;
    int rentIndex = -1;  // a renter's: the index of services in the rent grid
    bool sellOut = false;  // the search's one investment sells the whole stock
};

// The index that stands for selling the whole stock, one past Idec.
inline int sellOutIndex(const Model& model) { return int(model.Idec.length()); }

// The investment of index i at stock S: Idec[i], or the whole stock sold.
inline double investmentLevel(const Model& model, double S, int i) {
    return i == sellOutIndex(model) ? -((1 - model.delta) * S) : model.Idec.data[i];
}

// Investment plus fixed cost plus rent, valued at the durable's price:
// F = f S for an owner, f I for a renter's purchase (docs/model.md,
// "Renting", "House-price risk"). A price of 1 gives the bits of no price.
inline double outlayOf(const Model& model, double S, double I, bool payFixedCost, const Tenure& tenure,
                       double price) {
    const double FC = payFixedCost ? model.FDC_multiplier * (price * (tenure.renter ? I : S)) : 0.0;
    if (!tenure.renter) return price * I + FC;
    return (price * I + FC) + tenure.rentCost * price;
}

// The budget of one choice at assets A and stock S in the period with
// time-state value T, as the searches form it: consumption c and
// investment I (levels), the fixed cost paid when adjusting, at the
// durable's price of the state and under the tenure of the search
// (docs/model.md, "Renting", "House-price risk"); sellOut: I sells the
// whole stock.
struct ChoiceBudget {
    bool isChoice;     // false: a sale that takes the stock below the grid (see nextStock)
    double fixedCost;  // FDC_multiplier * price * S (a renter's purchase: * I) when adjusting, else 0
    double Snext;      // the next stock, as nextStock forms it (0 after selling out)
    double floor;      // assetFloor of Snext
    double outlay;     // outlayOf: price * I + fixedCost, plus a renter's rent
    double savings;    // A - (c + outlay), or the floor when that is not affordable (the fallback)
    bool atFloor;      // c + outlay was not affordable: savings at the floor
};
ChoiceBudget choiceBudget(const Model& model, double A, double S, double c, double I, bool adjust, int T,
                          double price, const Tenure& tenure, bool sellOut);

// Next-period assets from savings under a shock's income (TSvals[j] * y).
inline double nextAssets(const Model& model, double savings, double shockIncome) {
    return grossSavings(model, savings) + shockIncome;
}

// Whether the corner of a search window (the lowest consumption and
// investment) is affordable at assets A and stock S; when it is not, no
// choice of the window is (the grids are non-decreasing). The fallback
// window is always searched.
inline bool windowCornerAffordable(const Model& model, double A, double S, double cLowest, double iLowest, int T,
                                   double price) {
    const double Snext = (1 - model.delta) * S + iLowest;
    return !(price * iLowest + cLowest > A - assetFloor(model, Snext, T, price));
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
