#pragma once

#include <cmath>
#include <limits>

#include "solver/search_tables.h"

// The tables of the exact pruning (docs/pruning.md): ceilings of the
// continuation and of utility, and the premises that make them bounds.
//
// Only work: nothing here enters a priced value. A table too low would
// skip a candidate that could win, so every ceiling is rounded up with the
// margins of docs/pruning.md, "Margins".

// The constants of the bound (docs/pruning.md, "Margins").
const double raisedMarker = -std::numeric_limits<double>::max() / 16;  // least value ceiling
const double largestCeiling = std::numeric_limits<double>::max() / 16; // above: no bound
const double sumMargin = 0x1p-20;        // of the sum of the terms' magnitudes
const double absoluteMargin = 0x1p-900;  // covers underflow near zero
const double largestMass = 2;            // of a row of transitionM, and of TSprobabilities
const long long mostTerms = 1LL << 20;   // income states x shocks

// The larger of a running maximum and v, NaN read as +infinity.
inline double raiseCeiling(double ceiling, double v) {
    if (std::isnan(v)) return std::numeric_limits<double>::infinity();
    return v > ceiling ? v : ceiling;
}

// The running maxima of utility by consumption into ceilings[0 .. n - 1],
// NaN read as +infinity (SearchTables::utilityCeiling).
void utilityCeilingsOf(const double* utility, int n, double* ceilings);

// The slopes of utility by consumption into slopes[0 .. n - 2]; whether
// they fall strictly (every slope a number, Cdec rising strictly).
bool utilitySlopesOf(const double* utility, const double* Cdec, int n, double* slopes);

// The utility ceilings and slopes of the tables' utility, the premises of
// the bound (boundsUsable) and room for the period's ceilings.
void initBoundTables(const Model& model, SearchTables& tables);

// The period's ceilings from the rows of the value of period t + 1; sets
// boundsRows to nextRows when they are built.
void setBoundTables(SearchTables& tables, const double* nextRows);
