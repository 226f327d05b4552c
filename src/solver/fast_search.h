#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "model/model.h"

// The option search of search_option.cpp on flat buffers, for the driver.
// It gives the same bits as searchOption: every sum and product is formed
// from the same operands in the same order; only loop-invariant factors are
// computed once and the working storage is reused instead of allocated.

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
};

// The running maxima of utility by consumption into ceilings[0 .. n - 1],
// NaN read as +infinity (SearchTables::utilityCeiling).
void utilityCeilingsOf(const double* utility, int n, double* ceilings);

// The slopes of utility by consumption into slopes[0 .. n - 2]; whether
// they fall strictly (every slope a number, Cdec rising strictly).
bool utilitySlopesOf(const double* utility, const double* Cdec, int n, double* slopes);

// Fills everything but t, T and nextValue.
void initSearchTables(const Model& model, SearchTables& tables);

// Points the tables at period t, whose continuation is read from nextRows
// (the value of period t + 1 in the row layout), and builds the period's
// bound table from those rows. Every search of period t goes through here:
// the parallel driver and the household simulation.
void setSearchPeriod(SearchTables& tables, int t, const double* nextRows);

// A value buffer in the row layout above: zero values, the marker slots set.
void initValueRows(const SearchTables& tables, std::vector<double>& rows);

// Asset brackets of up to numCdecs candidates for every shock j, at
// [j * stride + k]: corner indices into a row and the four interpolation
// weights, each formed as interpolate2 forms it. The stride is a whole
// number of kernel blocks; the slots past the candidates always hold
// indices inside a row.
struct CandidateBrackets {
    int stride = 0;
    std::vector<std::int32_t> lo, hi;
    std::vector<double> wLoLo, wLoHi, wHiLo, wHiHi;
};

// One thread's working storage and counters; aligned so that the counters
// of two threads never share a cache line.
struct alignas(64) SearchWorkspace {
    std::vector<double> spending, savings, shockIncome, sums, assets;
    double shockSize = 0;  // the largest magnitude of shockIncome
    std::vector<int> hints;  // by shock: where the last sweep's first value fell, to start the next
    std::vector<double> bounds;  // by candidate of one investment: the bound on its value
    // By shock: where the asset searches of the bounds stand.
    std::vector<int> boundSearch, blockSearch, startSearch;
    // By candidate of one row: the expectation ceilings of its bounds,
    // valid where sumsSeen equals sumsStamp.
    std::vector<double> ceilingSums;
    std::vector<std::uint32_t> sumsSeen;
    std::uint32_t sumsStamp = 0;

    // The investments of one option search, found before any is priced.
    struct Row {
        int I;          // index into Idec
        int nCand;      // candidates: the affordable consumptions, or the fallback's one
        bool atFloor;   // the fallback's candidate: savings at the floor
        double floor;   // the asset floor of the next stock
        double outlay;  // investment plus fixed cost
        int sLo, sHi;   // stock bracket and its weights, as interpolate2 applies them
        bool stockBelow;
        double w2, oneMinusW2;
        double bound;   // bound on every candidate's value (pruning only)
        double sum0;    // the expectation term of that bound, candidate 0's
        int k0, k1;     // the candidates priced (pruning only; none when k0 > k1)
    };
    std::vector<Row> rows;
    std::vector<int> rowOrder;         // rows from the highest bound down
    std::vector<double> rowValues;     // by row: the values priced, from candidate k0
    std::vector<double> seedValues;    // the values of the seed's candidates
    // The layout of a row that is not kept (off the grid, or a narrow
    // search): its expected ceilings where its bounds read them, and their
    // slopes along the assets ([a]: from a - 1 to a).
    std::vector<double> mixedCeiling, mixedSlope;
    // Grid states: the rows of one grid stock and income state in one
    // period are the same for every asset state, so their layouts (every
    // asset point) are kept by investment, at [I * rowLength], valid where
    // layoutSeen[I] equals layoutStamp, for the key layoutKey.
    std::vector<double> layoutCeiling, layoutSlope;
    std::vector<int> layoutFallingFrom;
    std::vector<std::uint32_t> layoutSeen;
    std::uint32_t layoutStamp = 0;
    std::int64_t layoutKey = -1;
    bool keepLayouts = false;  // the present search keeps its layouts
    // The layout of the row being searched: its ceilings and slopes, and
    // the index from which its slopes never rise (beyond the last: nowhere).
    const double* mixedValues = nullptr;
    const double* mixedSlopes = nullptr;
    int fallingFrom = 0;
    // By candidate and shock: the asset search's place for the candidate's
    // ceiling sum, valid with its sum (sumsSeen); rowPlaces: candidate 0's,
    // by row.
    std::vector<int> sumPlaces, rowPlaces;
    const Row* mixedRow = nullptr;

    // A choice likely near the best of the next search (for instance the
    // state's choice one period later), priced first when it is searched,
    // to raise the pruning level early; -1: none. Only the work depends on
    // it, never the result.
    int guessC = -1, guessI = -1;

    CandidateBrackets brackets;
    std::int64_t candidates = 0;   // candidate choices priced
    std::int64_t pruned = 0;       // candidate choices skipped by their bound
    std::int64_t slopeSkipped = 0; // of those, by the slope bound
    std::int64_t kernelCalls = 0;  // calls of expectCandidates
    std::int64_t boundViolations = 0;  // with checkBounds: priced values above their bound (never expected)
    // Kernel calls by candidate count, when asked for (empty: not counted).
    std::vector<std::int64_t> callsBySize;
};

void initWorkspace(const SearchTables& tables, SearchWorkspace& ws, bool countCallSizes);

// Expected next-period value of n candidates: for each k, the sum over
// income states i, then shocks j, of (v * pPI[i]) * pTS[j], with v the
// bilinear interpolation at asset brackets [j * stride + k] between the
// stock rows sLo and sHi. Candidates are independent: they are taken in
// blocks whose sums stay in registers, the innermost loop across a block.
void expectCandidates(const double* nextValue, int rowLength, int numSstates, int numPIstates, int numTSvals,
                      const double* pPI, const double* pTS, int sLo, int sHi, const CandidateBrackets& b, int n,
                      double* sums);

// Where an option search stands: a grid state of the solve, or any assets
// and stock of a simulated household.
struct SearchPoint {
    double A;               // assets
    double S;               // durable stock
    const double* utility;  // utility(Cdec[c], S) by c
    int piIdx;              // income state
    double nextIncome;      // income of period T + 1 in that state
    // Running maxima of utility by c (see SearchTables::utilityCeiling);
    // nullptr: found from utility where needed.
    const double* utilityCeiling = nullptr;
    // Slopes of utility by c, falling strictly (see utilitySlopesOf) at
    // least inside each consumption window searched at the point, the only
    // slopes the bound reads; nullptr: no slope bound.
    const double* utilitySlopes = nullptr;
    // The stock's index on the grid (SearchTables::nextStocks); -1: off the grid.
    int sIdx = -1;
};

// The point of grid state (aIdx, sIdx, piIdx), with its utility row from tables.
inline SearchPoint gridPoint(const SearchTables& tables, int aIdx, int sIdx, int piIdx, double nextIncome) {
    const Model& model = *tables.model;
    const std::size_t row = std::size_t(sIdx) * std::size_t(tables.numCdecs);
    return SearchPoint{model.Astates.data[aIdx], model.Sstates.data[sIdx], tables.utility.data() + row, piIdx,
                       nextIncome, tables.utilityCeiling.data() + row,
                       tables.utilityConcave[std::size_t(sIdx)] ? tables.utilitySlopes.data() + row : nullptr, sIdx};
}

// searchOption at the point, in period tables.t: the same result bits.
// Candidates whose value is provably below one already priced are skipped
// (docs/pruning.md), which changes no result.
void fastSearchOption(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int cLo, int cHi,
                      int iLo, int iHi, int iZero, bool payFixedCost, int& bestC, int& bestI, double& bestValue,
                      bool& finiteFlag);
