/*
 * Precomputes what a search would otherwise recompute at each state: utilities by stock or rental
 * size and consumption, and the grid position of next period's stock for each stock and
 * investment. initSearchTables runs first, since setSearchPeriod reads the model pointer it
 * stores; setSearchPeriod then switches the same tables to a period and its next-value rows.
 * initValueRows shapes value storage from the stored dimensions. The model and the next-value rows
 * are held by pointer, so both must outlive their use.
 */
#include "solver/search_tables.h"

#include <atomic>
#include <cstddef>
#include <limits>

#include "model/budget.h"
#include "model/grid.h"
#include "model/utility.h"
#include "solver/bound_tables.h"

void initSearchTables(const Model& model, SearchTables& tables) {
    tables.model = &model;
    tables.numAstates = int(model.Astates.length());
    tables.numSstates = int(model.Sstates.length());
    tables.numPIstates = int(model.PIstates.length());
    tables.numCdecs = int(model.Cdec.length());
    tables.numIdecs = int(model.Idec.length());
    tables.numTSvals = int(model.TSvals.length());
    // One slot more than the asset grid, for the marker initValueRows writes at the end of each
    // row.
    tables.rowLength = tables.numAstates + 1;
    const double* A = model.Astates.data;
    tables.assetsSorted = true;
    // Equal neighbours still count as sorted, while the negated comparison makes a NaN clear the
    // flag.
    for (int a = 1; a < tables.numAstates; ++a)
        if (!(A[a] >= A[a - 1])) tables.assetsSorted = false;
    const std::size_t nC = std::size_t(tables.numCdecs);
    tables.utility.assign(std::size_t(tables.numSstates) * nC, 0.0);
    for (int s = 0; s < tables.numSstates; ++s) {
        // Rows are laid out by stock, then consumption: with 50 consumptions, stock 2 and
        // consumption 7 sit at 107.
        const std::size_t row = std::size_t(s) * nC;
        for (int c = 0; c < tables.numCdecs; ++c)
            tables.utility[row + std::size_t(c)] = utility(model.Cdec.data[c], model.Sstates.data[s], model);
    }
    const int nH = int(model.rent_grid.length());
    tables.rentUtility.assign(std::size_t(nH) * nC, 0.0);
    for (int k = 0; k < nH; ++k)
        for (int c = 0; c < tables.numCdecs; ++c)
            tables.rentUtility[std::size_t(k) * nC + std::size_t(c)] =
                utility(model.Cdec.data[c], model.rent_grid.data[k], model);
    tables.nextStocks.assign(std::size_t(tables.numSstates) * std::size_t(tables.numIdecs), SearchTables::NextStock{});
    for (int s = 0; s < tables.numSstates; ++s)
        for (int I = 0; I < tables.numIdecs; ++I) {
            SearchTables::NextStock& next = tables.nextStocks[std::size_t(s) * std::size_t(tables.numIdecs) + std::size_t(I)];
            next.exists = nextStock(model, model.Sstates.data[s], model.Idec.data[I], next.S);
            // The grid position is filled in only when a next stock exists, so readers must check
            // exists first.
            if (next.exists) locateOnGrid(model.Sstates, next.S, next.sLo, next.sHi, next.weight);
        }
    tables.consumptionSorted = true;
    for (int c = 1; c < tables.numCdecs; ++c)
        if (!(model.Cdec.data[c] >= model.Cdec.data[c - 1])) tables.consumptionSorted = false;

    // Runs last, once the dimensions, sorted flags and tables above are filled in.
    initBoundTables(model, tables);
}

void setSearchPeriod(SearchTables& tables, int t, const double* nextRows) {
    // Unique in the process: a workspace's kept layouts never match another
    // period's, whichever tables it searched before.
    static std::atomic<std::int64_t> serials{0};
    // fetch_add returns the old count, so serials start at 1. Relaxed order is enough because only
    // uniqueness matters.
    tables.periodSerial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    tables.t = t;
    tables.T = int(tables.model->Tstates(t));
    tables.nextValue = nextRows;
    // Cleared before the early return, so a period without bounds cannot keep the previous
    // period's pointer.
    tables.boundsRows = nullptr;
    if (!tables.boundsUsable || nextRows == nullptr) return;
    setBoundTables(tables, nextRows);
}

void initValueRows(const SearchTables& tables, std::vector<double>& rows) {
    const std::size_t numRows = std::size_t(tables.numPIstates) * std::size_t(tables.numSstates);
    const std::size_t length = std::size_t(tables.rowLength);
    const double belowGrid = -std::numeric_limits<double>::max();  // the marker
    rows.assign(numRows * length, 0.0);
    // With 4 asset states a row has length 5, so row 2 keeps its marker at index 14.
    for (std::size_t r = 0; r < numRows; ++r) rows[r * length + std::size_t(tables.numAstates)] = belowGrid;
}
