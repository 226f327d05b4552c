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
    // By row (p, s) and asset node a, four numbers at
    // 4 * ((p * numSstates + s) * rowLength + a): the departure's low and high
    // of the asset interval (A_a, A_a+1) on the row, then those of the stock
    // interval (S_s, S_s+1) at A_a (read linearly in A'). All 0 where the
    // row stays linear: an interval touching a value at or below
    // negInfUtils or not finite, unsorted grids.
    std::vector<double> coefficients;
    // By row (p, s) and interval a: a bound on the positive part of the
    // departures (along the assets and the stock) of any next asset in
    // interval a or above it, with a rounding margin.
    std::vector<double> ceilingAbove;
    bool any = false;  // some departure is not 0
    const double* rows = nullptr;  // the value rows they were built from
};

// Builds tables.smooth from tables.nextValue (after setSearchPeriod), on the
// calling thread; only arithmetic, so the same bits at every thread count.
void buildSmoothContinuation(SearchTables& tables);

// A bound on what the departures add to the expectation of any choice of
// `row` at the point whose savings are at least lowestSavings (before
// beta): by next income state, the largest ceiling of the rows read from
// the interval of the lowest next asset up; +infinity when it is not finite.
double departureBound(const SearchTables& tables, const SearchPoint& point, const LevelRow& row,
                      double lowestSavings);

// utility + beta * E, E the expected continuation of the choice at `row`
// that leaves `savings` (the chord's expectation formed as the fast search
// forms it, plus the cubic's departures). Without departures (every one 0),
// the bits of priceLevel.
double priceSmooth(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                   double savings, double utility);

// The departure of one interval of width h between values y0, y1 with end
// slopes d0, d1: low = h d0 - (y1 - y0), high = h d1 - (y1 - y0); both 0
// when either is not finite or the values' size would overflow with them.
struct HermiteDeparture {
    double low, high;
};
HermiteDeparture hermiteDeparture(double h, double y0, double y1, double d0, double d1);

// Fritsch-Butland slopes of a row of n values y at grid points x (ordinary:
// finite and above `lowest`), into d; a node next to a value that is not
// ordinary gets a one-sided slope, as an end does.
void monotoneSlopes(const double* x, const double* y, int n, double lowest, double* d);
