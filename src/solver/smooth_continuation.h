#pragma once

#include <vector>

// The continuation of the continuous search (docs/model.md, "Continuous
// search"): the expected value of period t + 1 (over the next income state,
// given this one) between its grid points by monotone
// cubics (piecewise Hermite, Fritsch-Butland slopes) along the assets and
// along the stock, each never below the chord: the bilinear interpolation
// of the grid searches plus the positive parts of the cubics' departures
// from it. The grid modes never read it.
//
// On an interval of width h between values y0, y1 with end slopes d0, d1,
// at t in [0, 1], the cubic departs from the chord by
//   t (1 - t)^2 low - t^2 (1 - t) high,   low = h d0 - (y1 - y0), high = h d1 - (y1 - y0),
// at most (max(low, 0) + max(-high, 0)) 4/27 above it.

struct SearchTables;
struct SearchWorkspace;
struct SearchPoint;
struct LevelRow;

// One period's coefficients, built from the rows the period searches.
struct SmoothContinuation {
    // The expected value rows: at (p * numSstates + s) * rowLength + a, the
    // sum over next income states i of transitionM[p][i] V(A_a, S_s, i), by
    // i in order; the marker slots hold the marker.
    std::vector<double> expected;
    // By expected row (p, s) and asset node a, four numbers at
    // 4 * ((p * numSstates + s) * rowLength + a): the departure's low and high
    // of the asset interval (A_a, A_a+1) on the row, then those of the stock
    // interval (S_s, S_s+1) at A_a (read linearly in A'). All 0 where the
    // row stays linear: an interval touching a value at or below
    // negInfUtils or not finite, unsorted grids.
    std::vector<double> coefficients;
    // By expected row (p, s) and asset node a: the largest positive part of the
    // departures along the assets of the intervals from a up, and along the
    // stock of the nodes from a up, with a rounding margin.
    std::vector<double> assetsAbove, stockAbove;
    bool any = false;  // some departure is not 0
    const double* rows = nullptr;  // the value rows they were built from
};

// Builds tables.smooth from tables.nextValue (after setSearchPeriod), on the
// calling thread; only arithmetic, so the same bits at every thread count.
void buildSmoothContinuation(SearchTables& tables);

// A bound on what the departures add to the expectation of any choice of
// `row` at the point whose savings are at least lowestSavings (before
// beta): the largest ceiling of the expected rows read from the interval of
// the lowest next asset up; +infinity when it is not finite.
double departureBound(const SearchTables& tables, const SearchPoint& point, const LevelRow& row,
                      double lowestSavings);

// utility + beta * E, E the continuation of the expected rows at the
// choice of `row` that leaves `savings`: by shock, the fast search's
// interpolation (its brackets and weights) of the point's expected rows plus
// the departures there. NaN (never chosen) when the continuation was not
// built from the period's rows.
double priceSmooth(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                   double savings, double utility);

// The departure's low and high of one interval (above); both 0 when either
// is not finite or the values' size would overflow with them.
struct HermiteDeparture {
    double low, high;
};
HermiteDeparture hermiteDeparture(double h, double y0, double y1, double d0, double d1);

// Fritsch-Butland slopes of a row of n values y at grid points x (ordinary:
// finite and above `lowest`), into d; a node next to a value that is not
// ordinary gets a one-sided slope, as an end does.
void monotoneSlopes(const double* x, const double* y, int n, double lowest, double* d);
