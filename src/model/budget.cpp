/*
 * Prices a single choice by deriving the next stock first, then the asset floor that depends on
 * it, and finally the savings, and computes the income level.
 */
#include "model/budget.h"

#include <cmath>
#include <cstdint>
#include <limits>

double assetFloor(const Model& model, double Snext, int T, double price) {
    // With price 1, Snext 10 and downpaymentR 0.2 the floor is -8: debt up to 80% of the stock's
    // value.
    if (model.AfloorFnVersion == 0) return (price * Snext) * (model.downpaymentR - 1);
    const std::uint32_t numTstates = model.Tstates.length();
    if (std::uint32_t(T + 1) >= numTstates) return 0.0;
    return -std::numeric_limits<double>::max();
}

ChoiceBudget choiceBudget(const Model& model, double A, double S, double c, double I, bool adjust, int T,
                          double price, const Tenure& tenure, bool sellOut) {
    ChoiceBudget b;
    b.fixedCost = adjust ? model.FDC_multiplier * (price * (tenure.renter ? I : S)) : 0.0;
    b.Snext = 0;  // selling out: a renter next
    // When this is false the remaining fields are still filled in, so callers must test isChoice
    // before using them.
    b.isChoice = sellOut || nextStock(model, S, I, b.Snext);
    b.floor = assetFloor(model, b.Snext, T, price);
    b.outlay = outlayOf(model, S, I, adjust, tenure, price);
    const double spending = c + b.outlay;
    b.atFloor = A - b.floor < spending;
    b.savings = b.atFloor ? b.floor : A - spending;
    return b;
}

double income(int period, int piIdx, double PIgrowthR, const matrix& PIstates, const matrix& wageHike,
              int Hikestart, int PIgrowthStop, double lnIncomeLevel) {
    const long long d = (long long)period - Hikestart;
    double hike = 0;
    if (d >= 0 && d < (long long)wageHike.length()) hike = wageHike(int(d));
    // Growth freezes at the last period before the stop: with PIgrowthStop 40, period 45 uses 39.
    const int tEff = period < PIgrowthStop ? period : PIgrowthStop - 1;
    return std::exp(hike + (PIgrowthR * tEff + (PIstates(piIdx) + lnIncomeLevel)));
}
