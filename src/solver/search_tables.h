#pragma once

#include <cstdint>
#include <vector>

#include "model/model.h"
#include "solver/smooth_continuation.h"

// The read-only data of one solve and period, shared by every thread.
//
// Bits: the utility table, the next stocks and the value rows are operands
// of every priced value, formed by the model's own functions (utility,
// nextStock, locateOnGrid). Only work: the order flags (which pick a
// bisection over a scan that finds the same index) and the bound tables
// of the pruning, built by bound_tables.cpp.

// Read-only data of one solve, shared by every thread of a period.
struct SearchTables {
    const Model* model = nullptr;
    int numAstates = 0, numSstates = 0, numPIstates = 0, numCdecs = 0, numIdecs = 0, numTSvals = 0;
    int t = 0;  // the period being solved
    std::int64_t periodSerial = 0;  // set by setSearchPeriod, unique in the process: a key of the period's layouts
    int T = 0;  // int(Tstates[t])
    // Astates in non-decreasing order: the bracket sweep may bisect.
    bool assetsSorted = true;
    // Cdec in non-decreasing order: spending rises with the index, so the
    // affordable consumptions are found by bisection.
    bool consumptionSorted = true;
    // utility(Cdec[c], Sstates[s]) at [s * numCdecs + c].
    std::vector<double> utility;
    // Rows of the value of period t + 1: row (p, s) starts at
    // (p * numSstates + s) * rowLength and holds the assets in order, then
    // the below-grid marker at slot numAstates.
    int rowLength = 0;
    const double* nextValue = nullptr;

    // Exact pruning (docs/pruning.md). `pruning` is the caller's switch; the
    // rest is filled here. Candidates are skipped only when the premises of
    // the bound hold for the whole solve (boundsUsable) and the bound table
    // was built from the rows searched (boundsRows == nextValue).
    bool pruning = true;
    // Searches with fewer candidates (the usual windows) are not pruned: the
    // bounds would cost more than they save.
    int pruneFrom = 32;
    bool checkBounds = false;  // tests: count priced values above their bound
    bool searchFromPeak = true;  // SolveControl::searchFromPeak
    bool boundsUsable = false;
    const double* boundsRows = nullptr;
    double shockMass = 0;  // the sum of TSprobabilities
    // Per row (p, s) of nextValue and assets a: the largest value at assets
    // 0..a (NaN read as +infinity), at least -DBL_MAX / 16; the marker slot
    // holds -DBL_MAX / 16 (the below-grid marker, raised). Same layout as nextValue.
    std::vector<double> valueCeiling;
    // Per income state p, stock s and assets a: a bound on the sum over
    // next income states i of transitionM[p][i] times any values at most the
    // ceilings at (s, a); never falling in a. Same layout.
    std::vector<double> expectedCeiling;
    // Per stock s and consumption c: the largest utility at 0..c (NaN read as
    // +infinity), in the layout of utility.
    std::vector<double> utilityCeiling;
    // Per stock s and c < numCdecs - 1, in the layout of utility: the slope
    // (utility[c + 1] - utility[c]) / (Cdec[c + 1] - Cdec[c]); by stock,
    // whether those slopes fall strictly (utility concave in c), which the
    // slope bound needs (docs/pruning.md, "The slope bound").
    std::vector<double> utilitySlopes;
    std::vector<char> utilityConcave;
    // The bounds' asset searches: the sorted asset grid from its first to
    // its last point cut into equal buckets; assetBuckets[b] is the first
    // index above the lower edge of bucket b, and the last entry is
    // numAstates. Any bucket a rounding picks only starts the search.
    std::vector<int> assetBuckets;
    double bucketOrigin = 0, bucketScale = 0;
    // The same four by rented quantity k of the rent grid (renting only):
    // utility(Cdec[c], rent_grid[k]) at [k * numCdecs + c].
    std::vector<double> rentUtility, rentUtilityCeiling, rentUtilitySlopes;
    std::vector<char> rentConcave;
    // Per stock s and investment I, at [s * numIdecs + I]: the next stock
    // of the grid's stock s (none: the sale leaves the grid) and its
    // bracket on the stock grid, as the search forms them.
    struct NextStock {
        bool exists;
        double S;
        int sLo, sHi;
        double weight;
    };
    std::vector<NextStock> nextStocks;
    // The continuous search's continuation of the period (built by
    // buildSmoothContinuation; the grid searches never read it).
    SmoothContinuation smooth;
};

// Fills everything but t, T and nextValue.
void initSearchTables(const Model& model, SearchTables& tables);

// Points the tables at period t, whose continuation is read from nextRows
// (the value of period t + 1 in the row layout), and builds the period's
// bound table from those rows. Every search of period t goes through here:
// the parallel driver and the household simulation.
void setSearchPeriod(SearchTables& tables, int t, const double* nextRows);

// A value buffer in the row layout above: zero values, the marker slots set.
void initValueRows(const SearchTables& tables, std::vector<double>& rows);
