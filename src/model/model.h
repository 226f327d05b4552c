#pragma once

#include <limits>
#include <ostream>

#include "containers/matrix.h"

// Grids, parameters and settings of one solve; built once, then only read.
// One member per vector, setting and real of model_fields.def, under the
// field's name: a vector as a column (transitionM square, row by row), a
// setting as an int (IdecZeroIndex counted from 0; the windows as the
// model gives them, the drivers take the windows of the search mode
// apart). Counts are not stored: they are the element counts of the
// vectors. The entry fills it from the field table (buildModel).
class Model {
public:
#define DURABLES_VECTOR(name, argument, against, rule) matrix name;
#define DURABLES_SETTING(name, argument, against, rule) int name = 0;
#define DURABLES_REAL(name, argument, against, rule) double name = 0;
#include "model/model_fields.def"
    // The first income period without income risk (docs/model.md,
    // "Retirement"); 0: none. Only the C API takes it (riskless_income_from).
    int risklessIncomeFrom = 0;
    // The exogenous transition of those periods, numPIstates square (empty:
    // the identity): with price risk the income part stays and the price
    // moves on (docs/model.md, "House-price risk"). Only the C API takes it
    // (riskless_transitionM).
    matrix risklessTransitionM;

    // The value of a choice that is not feasible: minus the largest double.
    double negInfUtils = -std::numeric_limits<double>::max();

    // The gross rate on debts (docs/model.md, "Income"): R_borrow, or R
    // where R_borrow is 0 (not given).
    double borrowingRate() const { return R_borrow != 0 ? R_borrow : R; }

    // Whether households may rent; then the stock Sstates[0] = 0 is the
    // renter (docs/model.md, "Renting").
    bool renting() const { return rent_grid.length() > 0; }
    // The least stock an owner holds: Sstates[1] with renting, else Sstates[0].
    double leastOwnedStock() const { return Sstates.data[renting() ? 1 : 0]; }
    // The durable's price in exogenous state p (docs/model.md, "House-price
    // risk"): 1 without a price.
    double priceOf(int p) const { return price.length() > 0 ? price.data[p] : 1.0; }

    // Writes the parameter dump; returns 1.
    int printParameters(std::ostream& os) const;

    // Whether decision period t, whose income is that of period T + 1,
    // draws no income risk.
    bool risklessAt(int T) const { return risklessIncomeFrom > 0 && (long long)T + 1 >= risklessIncomeFrom; }
};

// The model of a period without income risk: every income state goes to
// itself (or by risklessTransitionM, when given) and the first shock, of multiplier 1, has probability 1 (the others
// 0, so that the shock count, and every buffer it sizes, stays). Its sums
// over next states and shocks are the one term of the state kept, exactly.
Model withoutIncomeRisk(const Model& model);
