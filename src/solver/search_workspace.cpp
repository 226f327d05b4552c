/*
 * Sizes one thread's workspace from the grid dimensions in the tables and clears its stamps, keys
 * and counters. The dimensions, rowLength included, must be filled in before the call, whereas the
 * period and its value rows are not read. The guessed and climbed choices keep what they held.
 */
#include "solver/search_workspace.h"

#include <cstddef>

#include "solver/expectation_kernel.h"

void initWorkspace(const SearchTables& tables, SearchWorkspace& ws, bool countCallSizes) {
    const std::size_t nC = std::size_t(tables.numCdecs);
    // Each shock's brackets padded to whole kernel blocks.
    const std::size_t stride = (nC + kernelBlock - 1) / kernelBlock * kernelBlock;
    // With blocks of 8, say, 10 consumptions give a stride of 16, and 3 shocks then take 48 cells.
    const std::size_t cells = stride * std::size_t(tables.numTSvals);
    ws.spending.assign(nC, 0.0);
    ws.savings.assign(nC, 0.0);
    ws.sums.assign(nC, 0.0);
    ws.assets.assign(nC, 0.0);
    ws.shockIncome.assign(std::size_t(tables.numTSvals), 0.0);
    ws.hints.assign(std::size_t(tables.numTSvals), 1);
    ws.bounds.assign(nC, 0.0);
    ws.boundSearch.assign(std::size_t(tables.numTSvals), 0);
    ws.blockSearch.assign(std::size_t(tables.numTSvals), 0);
    ws.ceilingSums.assign(nC, 0.0);
    ws.sumsSeen.assign(nC, 0);
    // Marks and stamp both start at 0 and so agree: the stamp has to move on before the marks are
    // read, or the zero sums would pass as computed.
    ws.sumsStamp = 0;
    ws.startSearch.assign(std::size_t(tables.numTSvals), 0);
    ws.fallHints.assign(std::size_t(tables.numTSvals) + 1, 0);
    ws.rows.assign(std::size_t(tables.numIdecs), SearchWorkspace::Row{});
    ws.rowOrder.assign(std::size_t(tables.numIdecs), 0);
    ws.rowValues.assign(std::size_t(tables.numIdecs) * nC, 0.0);
    ws.rowBounds.assign(std::size_t(tables.numIdecs) * nC, 0.0);
    ws.seedValues.assign(nC, 0.0);
    ws.mixedCeiling.assign(std::size_t(tables.rowLength), 0.0);
    ws.mixedSlope.assign(std::size_t(tables.rowLength), 0.0);
    ws.mixedRunStart.assign(std::size_t(tables.rowLength), 0);
    // By investment, selling out (one past Idec) included.
    const std::size_t layouts = std::size_t(tables.numIdecs + 1) * std::size_t(tables.rowLength);
    ws.layoutCeiling.assign(layouts, 0.0);
    ws.layoutSlope.assign(layouts, 0.0);
    ws.layoutRunStart.assign(layouts, 0);
    ws.layoutFallingFrom.assign(std::size_t(tables.numIdecs + 1), 0);
    ws.layoutSeen.assign(std::size_t(tables.numIdecs + 1), 0u);
    ws.layoutStamp = 0;
    ws.layoutKey = -1;
    ws.sumPlaces.assign(nC * std::size_t(tables.numTSvals), 0);
    ws.rowPlaces.assign(std::size_t(tables.numIdecs) * std::size_t(tables.numTSvals), 0);
    ws.mixedRow = nullptr;
    // Two options side by side: with 5 investments, adjusting with investment 2 sits at 1 * 5 + 2
    // = 7.
    ws.carriedBound.assign(2 * std::size_t(tables.numIdecs), 0.0);
    ws.carriedSeen.assign(2 * std::size_t(tables.numIdecs), 0u);
    for (int o = 0; o < 2; ++o) {
        ws.carryStamp[o] = 0;
        // The same -1 that forgetCarriedBounds writes, so the first search carries no bound.
        ws.carryKey[o] = -1;
    }
    // Shock j's brackets start at j * stride, which is where priceSmooth places its one candidate.
    ws.brackets.stride = int(stride);
    ws.brackets.lo.assign(cells, 0);
    ws.brackets.hi.assign(cells, 0);
    ws.brackets.wLoLo.assign(cells, 0.0);
    ws.brackets.wLoHi.assign(cells, 0.0);
    ws.brackets.wHiLo.assign(cells, 0.0);
    ws.brackets.wHiHi.assign(cells, 0.0);
    ws.candidates = 0;
    ws.pruned = 0;
    ws.slopeSkipped = 0;
    ws.fallSkipped = 0;
    ws.carriedRows = 0;
    ws.kernelCalls = 0;
    ws.boundViolations = 0;
    // One slot more than the consumptions, so that a call with all nC candidates has its own
    // index.
    ws.callsBySize.assign(countCallSizes ? nC + 1 : 0, 0);
}
