#pragma once

#include <cstdint>

#include "model/budget.h"
#include "solver/search_tables.h"
#include "solver/search_workspace.h"

// The option search of search_option.cpp on flat buffers, for the parallel
// driver and the simulation. It gives the same bits as searchOption: every
// sum and product is formed from the same operands in the same order; only
// loop-invariant factors are computed once, the working storage is reused
// instead of allocated, and candidates provably beaten are skipped
// (docs/pruning.md).
//
// Its parts, each a file: the tables of a solve (search_tables), the asset
// brackets (asset_brackets), the expectation kernel (expectation_kernel),
// the tables and bounds of the pruning (bound_tables, search_bounds) and
// the search itself (here and fast_search.cpp).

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
    // Off the grid: a key (0 or more) that searches of one period share
    // only where their stock, income state and utility row are the same
    // bits, searched one after another (simulated households, docs/model.md
    // "Simulating households"): they keep layouts and carry row bounds as
    // the asset states of a grid stock do (docs/pruning.md, "Carried row
    // bounds"); -1: none.
    std::int64_t runKey = -1;
    // An owner's keep or adjust, a renter's (utility rows then of the
    // rented quantity), or the sale of the whole stock (docs/model.md, "Renting").
    Tenure tenure = {};
};

// The point searched under tenure: a renter's with the utility rows of
// tables for its rented quantity, the rest as at `point`; with no tenure,
// `point` itself.
inline SearchPoint withTenure(const SearchTables& tables, const SearchPoint& point, const Tenure* tenure) {
    SearchPoint p = point;
    if (tenure == nullptr) return p;
    p.tenure = *tenure;
    if (tenure->renter) {
        const std::size_t k = std::size_t(tenure->rentIndex);
        const std::size_t row = k * std::size_t(tables.numCdecs);
        p.utility = tables.rentUtility.data() + row;
        p.utilityCeiling = tables.rentUtilityCeiling.data() + row;
        p.utilitySlopes = tables.rentConcave[k] ? tables.rentUtilitySlopes.data() + row : nullptr;
    }
    return p;
}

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

// One investment at a point, for choices of any consumption level (the
// continuous search, docs/model.md "Continuous search"): its next stock
// and stock bracket, floor and outlay, as the search forms its row.
struct LevelRow {
    bool exists = false;  // false: a sale that would leave the stock grid, not a choice
    double Snext = 0, floor = 0, outlay = 0;
    int sLo = 0, sHi = 0;
    bool stockBelow = false;
    double w2 = 0, oneMinusW2 = 1;
};
LevelRow levelRow(const SearchTables& tables, const SearchPoint& point, int I, bool payFixedCost);
// The same for an investment level off the grid (continuous investment).
LevelRow levelRowAt(const SearchTables& tables, const SearchPoint& point, double investment, bool payFixedCost);

// The value utility + beta * E of consumption level c (any number) in row:
// the expectation formed as the search forms a candidate's of the same
// savings, from the same brackets and kernel.
double priceLevel(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                  double c, double utility);
