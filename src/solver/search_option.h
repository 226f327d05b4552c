#pragma once

#include "containers/array.h"
#include "model/budget.h"
#include "model/model.h"

// Best choice at state (aIdx, sIdx, piIdx) of period t over the consumption
// window cLo..cHi and the investment window iLo..iHi (both ends included).
// The running best in bestValue/bestC/bestI is only replaced by a strictly
// greater value; finiteFlag tells whether the result lies above negInfUtils.
// tenure (nullptr: an owner's keep or adjust) prices a renter's searches or
// the sale of the whole stock, whose investment index is sellOutIndex
// (docs/model.md, "Renting").
void searchOption(const Model& model, Array& V, int t, int sIdx, int aIdx, int piIdx, double nextIncome,
                  int cLo, int cHi, int iLo, int iHi, int iZero, bool payFixedCost, int& bestC, int& bestI,
                  double& bestValue, bool& finiteFlag, const Tenure* tenure = nullptr);
