#pragma once

#include <vector>

// The continuation of the continuous search (docs/model.md, "Continuous
// search"): the value of period t + 1 interpolated in assets by a
// monotone cubic (piecewise Hermite with Fritsch-Butland slopes), never
// below the chord, and linearly in the stock. The grid modes never read it.
//
// On each interval (A_a, A_a+1) of a value row the cubic is the chord plus
//   t (1 - t) (low (1 - t) - high t),   t = (A' - A_a) / (A_a+1 - A_a),
// and the continuation is the chord plus the positive part of that term.

struct SearchTables;
struct SearchWorkspace;
struct SearchPoint;
struct LevelRow;

// One period's coefficients, built from the rows the period searches.
struct SmoothContinuation {
    // By row (p, s) and interval a, at [(p * numSstates + s) * rowLength + a]:
    // the cubic's departure from the chord; both 0 where the row stays linear
    // (an interval touching a value at or below negInfUtils, or not finite,
    // and unsorted assets).
    std::vector<double> low, high;
    // A bound on the expected departure that one choice's continuation can
    // gain over the chord: the largest positive part of any interval's term,
    // times the largest sum over next income states of the transitions and
    // the sum of the shock probabilities. +infinity when there is none.
    double expectedGain = 0;
    const double* rows = nullptr;  // the value rows they were built from
};

// Builds tables.smooth from tables.nextValue (after setSearchPeriod), on the
// calling thread; only arithmetic, so the same bits at every thread count.
void buildSmoothContinuation(SearchTables& tables);

// utility + beta * E, E the expected continuation of the choice at `row`
// that leaves `savings` (the chord's expectation formed as the fast search
// forms it, plus the cubic's departures). Without departures (every one 0),
// the bits of priceLevel.
double priceSmooth(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                   double savings, double utility);

// The Hermite departures of one interval of width h between values y0, y1
// with end slopes d0, d1 (low, high of SmoothContinuation), and the term's
// value at t with its positive part taken.
struct HermiteDeparture {
    double low, high;
};
HermiteDeparture hermiteDeparture(double h, double y0, double y1, double d0, double d1);
inline double departureAt(double low, double high, double t) {
    const double d = t * (1 - t) * (low * (1 - t) - high * t);
    return d > 0 ? d : 0;  // NaN (a NaN asset) adds nothing: the chord carries it
}

// Fritsch-Butland slopes of a row of n values y at grid points x (ordinary:
// finite and above `lowest`), into d; a node next to a value that is not
// ordinary gets a one-sided slope, as an end does.
void monotoneSlopes(const double* x, const double* y, int n, double lowest, double* d);
