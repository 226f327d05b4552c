#pragma once

#include "containers/array.h"
#include "model/model.h"

// Asset floor for next durable stock Snext in period with time-state value T:
// rule 0 is the collateral constraint; every other rule means no liquidity
// constraint except in the last decision period.
double assetFloor(const Model& model, double Snext, int T);

// Best choice at state (aIdx, sIdx, piIdx) of period t over the consumption
// window cLo..cHi and the investment window iLo..iHi (both ends included).
// The running best in bestValue/bestC/bestI is only replaced by a strictly
// greater value; finiteFlag tells whether the result lies above negInfUtils.
void searchOption(const Model& model, Array& V, int t, int sIdx, int aIdx, int piIdx, double nextIncome,
                  int cLo, int cHi, int iLo, int iHi, int iZero, bool payFixedCost, int& bestC, int& bestI,
                  double& bestValue, bool& finiteFlag);
