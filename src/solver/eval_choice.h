#pragma once

#include "containers/array.h"
#include "model/model.h"

// Prices consumption index cIdx with investment iIdx at state (sIdx, piIdx)
// of period t: utility plus beta times the expected interpolated value of
// period t + 1, and keeps it as the running best when strictly greater.
// aLo, aHi, aWeight hold the asset brackets of the candidate along their
// first free dimension (one per shock). services: the quantity that gives
// utility this period (a renter's rented one); nullptr: the stock held.
void evalChoice(const Model& model, int cIdx, int iIdx, Array& V, int t, int piIdx, int sIdx, Array& aLo,
                Array& aHi, Array& aWeight, int sLo, int sHi, double sWeight, double& bestValue, int& bestC,
                int& bestI, const double* services = nullptr);
