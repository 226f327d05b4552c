// The fast option search itself: the rows of an option search, each
// priced in one of two ways, and the choice among the values priced.
//
// Bits: the values compared (pricing, OptionSearch::price) and the
// comparisons: strict, in scan order, so ties keep the earliest candidate
// as searchOption does. Only work: which candidates are priced and in what
// order, decided by the bounds (search_bounds.cpp).
#include "solver/fast_search.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/budget.h"
#include "model/grid.h"
#include "solver/bound_tables.h"
#include "solver/expectation_kernel.h"
#include "solver/option_search.h"

namespace {

const double infinity = std::numeric_limits<double>::infinity();
const int wideSearch = 1024;  // candidates of a search whose rows' layouts are kept (mixRow)
const int narrowRow = 16;     // rows of at most this many candidates take every own bound at once

using Row = SearchWorkspace::Row;

// The number of affordable consumptions from Cdec[0] on: the first k with
// budget < Cdec[k] + outlay. When Cdec is sorted the test holds on a suffix
// of indices (NaN included), so the search gallops from hint (the previous
// row's count) and bisects: the index a scan finds.
int affordableCount(const double* Cdec, int n, double outlay, double budget, bool sorted, int hint) {
    const auto over = [&](int k) { return budget < Cdec[k] + outlay; };
    if (!sorted) {
        int k = 0;
        while (k < n && !over(k)) ++k;
        return k;
    }
    hint = hint < 0 ? 0 : hint > n ? n : hint;
    int lo, hi;  // the count lies in lo..hi
    if (hint == n || over(hint)) {  // the count is at most n
        hi = hint;
        for (int step = 1;; step *= 2) {
            if (hi - step < 0) {
                lo = 0;
                break;
            }
            if (!over(hi - step)) {
                lo = hi - step + 1;
                break;
            }
            hi -= step;
        }
    } else {
        lo = hint + 1;
        for (int step = 1;; step *= 2) {
            if (hint + step >= n) {
                hi = n;
                break;
            }
            if (over(hint + step)) {
                hi = hint + step;
                break;
            }
            lo = hint + step + 1;
        }
    }
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (over(mid))
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

}  // namespace

void OptionSearch::price(const Row& row, int k0, int k1) const {
    const int n = k1 - k0 + 1;
    const int nA = tables.numAstates;
    const double* Astates = model.Astates.data;
    double* savings = ws.savings.data();
    double* assets = ws.assets.data();
    for (int m = 0; m < n; ++m) savings[m] = savingsOf(row, k0 + m);
    StockSide side;
    side.below = row.stockBelow;
    side.w2 = row.w2;
    side.oneMinusW2 = row.oneMinusW2;
    const bool whole = k1 == row.nCand - 1;
    const double after = whole ? 0.0 : savingsOf(row, k1 + 1);
    CandidateBrackets& b = ws.brackets;
    const std::size_t stride = std::size_t(b.stride);
    for (int j = 0; j < tables.numTSvals; ++j) {
        // Next-period assets of shock j, the gross savings + TSvals[j] * income.
        const double shock = ws.shockIncome[std::size_t(j)];
        for (int m = 0; m < n; ++m) assets[m] = nextAssets(model, savings[m], shock);
        const bool exactTop = whole || !(nextAssets(model, after, shock) >= Astates[nA - 1]);
        const std::size_t o = std::size_t(j) * stride;
        const ShockBrackets shockBrackets{b.lo.data() + o,    b.hi.data() + o,    b.wLoLo.data() + o,
                                          b.wLoHi.data() + o, b.wHiLo.data() + o, b.wHiHi.data() + o};
        bracketShock(Astates, nA, tables.assetsSorted, assets, n, side, shockBrackets, ws.hints[std::size_t(j)],
                     exactTop);
    }
    expectCandidates(tables.nextValue, tables.rowLength, tables.numSstates, tables.numPIstates,
                     tables.numTSvals, pPI, pTS, row.sLo, row.sHi, b, n, ws.sums.data());
    ws.candidates += n;
    ++ws.kernelCalls;
    if (!ws.callsBySize.empty()) ++ws.callsBySize[std::size_t(n)];
}

namespace {

// The unpruned path, for small searches (the usual windows) and with the
// pruning off: every row priced whole, in scan order. With survivorsOnly
// (a running best above negInfUtils given) a row prices only the survivors
// of the best so far: a skipped candidate's own bound is below a value
// already reached.
void searchInScanOrder(const OptionSearch& search, int numRows, bool survivorsOnly, bool check, int& bestC,
                       int& bestI, double& bestValue) {
    SearchWorkspace& ws = search.ws;
    const Model& model = search.model;
    const int nTS = search.tables.numTSvals;
    const double* U = search.U;
    const int cLo = search.cLo;
    for (int r = 0; r < numRows; ++r) {
        Row& row = ws.rows[std::size_t(r)];
        int k0 = 0, k1 = row.nCand - 1;
        if (survivorsOnly) {
            int* places = ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS);
            const double bound = search.rowBound(row, r > 0 ? places - nTS : ws.hints.data(), places);
            if (bound < bestValue) {
                ws.pruned += row.nCand;
                if (check) search.checkSkipped(row, 0, row.nCand - 1, bestValue);
                continue;
            }
            search.survivors(row, bestValue, k0, k1);
            ws.pruned += row.nCand - (k0 <= k1 ? k1 - k0 + 1 : 0);
            if (k0 > k1) continue;
        }
        search.price(row, k0, k1);
        if (check) search.checkBounds(row, k0, k1);
        for (int k = k0; k <= k1; ++k) {
            const double value = U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)];
            if (value > bestValue) {
                bestValue = value;
                bestC = cLo + k;
                bestI = row.I;
            }
        }
    }
}

// The rows' waiting values (the priced range k0..k1 of each row) compared
// in scan order, rows ascending, then consumptions, with the literal
// search's comparison (docs/pruning.md, "Why a skip changes nothing").
void takeWaitingInScanOrder(const SearchWorkspace& ws, int numRows, std::size_t nC, int cLo, int& bestC, int& bestI,
                            double& bestValue) {
    for (int r = 0; r < numRows; ++r) {
        const Row& row = ws.rows[std::size_t(r)];
        const double* values = ws.rowValues.data() + std::size_t(r) * nC;
        for (int k = row.k0; k <= row.k1; ++k) {
            if (values[k - row.k0] > bestValue) {
                bestValue = values[k - row.k0];
                bestC = cLo + k;
                bestI = row.I;
            }
        }
    }
}

// A new stamp for the option's carried bounds, which retires every bound
// stamped before; when the count wraps, every stamp of the option is forgotten.
void advanceCarryStamp(SearchWorkspace& ws, int option, std::size_t nI) {
    if (++ws.carryStamp[option] != 0) return;
    const std::size_t at = std::size_t(option) * nI;
    std::fill(ws.carriedSeen.begin() + std::ptrdiff_t(at), ws.carriedSeen.begin() + std::ptrdiff_t(at + nI), 0u);
    ws.carryStamp[option] = 1;
}

// Carried row bounds (docs/pruning.md, "Carried row bounds"): whether the
// bounds kept for the option hold at this search's point (the same
// period, income state and stock, assets no higher, a window inside the
// one they were made for). Where they do not, they are forgotten.
bool beginCarry(const OptionSearch& search, int option, int cHi) {
    SearchWorkspace& ws = search.ws;
    const SearchTables& tables = search.tables;
    const SearchPoint& point = search.point;
    const std::int64_t key = search.runKey();
    const bool holds = ws.carryKey[option] == key && point.A <= ws.carryAssets[option] &&
                       search.cLo >= ws.carryCLo[option] && cHi <= ws.carryCHi[option];
    if (!holds) {
        ws.carryKey[option] = key;
        advanceCarryStamp(ws, option, std::size_t(tables.numIdecs));
    }
    return holds;
}

// Keeps each row's bound for the next poorer state of the option.
void endCarry(const OptionSearch& search, int option, int cHi, int numRows) {
    SearchWorkspace& ws = search.ws;
    const std::size_t nI = std::size_t(search.tables.numIdecs);
    advanceCarryStamp(ws, option, nI);
    for (int r = 0; r < numRows; ++r) {
        const Row& row = ws.rows[std::size_t(r)];
        const std::size_t slot = std::size_t(option) * nI + std::size_t(row.I);
        ws.carriedBound[slot] = std::min(row.bound, row.carry);
        ws.carriedSeen[slot] = ws.carryStamp[option];
    }
    ws.carryAssets[option] = search.point.A;
    ws.carryCLo[option] = search.cLo;
    ws.carryCHi[option] = cHi;
}

// The values of candidates k0..k1 of a row into values[0 ..]: those of
// keptK0..keptK1 (the seed's) copied from kept[0 ..], the rest priced by
// price(from, to, out). The seed is not priced again: a part of a row gets
// the bits of the whole row (docs/pruning.md, "Pricing part of a row").
template <class Price>
void priceAroundKept(int k0, int k1, int keptK0, int keptK1, const double* kept, double* values, const Price& price) {
    const int a = std::max(k0, keptK0), b = std::min(k1, keptK1);
    if (a > b) {
        price(k0, k1, values);
        return;
    }
    if (k0 < a) price(k0, a - 1, values);
    for (int k = a; k <= b; ++k) values[k - k0] = kept[k - keptK0];
    if (b < k1) price(b + 1, k1, values + (b + 1 - k0));
}

// The pruned path, for wide searches: rows are priced from the highest
// bound down, each only its survivors, so that a strong level
// comes early; the values wait, and are compared in scan order at
// the end. The level a bound must reach: the largest value priced, or
// the running best the search was given.
void searchByBound(const OptionSearch& search, int numRows, int option, int cHi, bool check, int& bestC,
                   int& bestI, double& bestValue) {
    const SearchTables& tables = search.tables;
    SearchWorkspace& ws = search.ws;
    const Model& model = search.model;
    const int nTS = tables.numTSvals;
    const double* U = search.U;
    const int cLo = search.cLo;
    int* order = ws.rowOrder.data();
    const std::size_t nI = std::size_t(tables.numIdecs);
    const bool carrying = option >= 0 && beginCarry(search, option, cHi);
    // The row's own bound: its row bound, lowered to the whole row's fall
    // bound where its layout is kept and that is lower.
    const auto ownBound = [&](int r) {
        Row& row = ws.rows[std::size_t(r)];
        // A kept layout, made for an earlier asset state, is read by the
        // bounds (making every row's here costs more where the states of a
        // grid stock and income state are not solved together).
        if (ws.keepLayouts) search.mixRow(row, false);
        int* places = ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS);
        const double bound = search.rowBound(row, r > 0 ? places - nTS : ws.hints.data(), places);
        const double own = std::isnan(bound) ? infinity : bound;
        if (own < row.bound) row.bound = own;
        if (ws.mixedRow == &row && row.nCand >= OptionSearch::fallFrom) {
            const double fall = search.fallBound(row, 0, row.nCand - 1, row.sum0, places, row.bound);
            if (fall < row.bound) row.bound = fall;
            row.wholeFallTried = true;
        }
        ws.mixedRow = nullptr;
        row.carried = false;
    };
    for (int r = 0; r < numRows; ++r) {
        Row& row = ws.rows[std::size_t(r)];
        row.bound = infinity;
        row.carried = false;
        // A bound carried from the richer state searched before bounds the
        // row (docs/pruning.md, "Carried row bounds"): its own waits until
        // the row's turn comes and the carried one does not settle it.
        const std::size_t slot = std::size_t(option) * nI + std::size_t(row.I);
        if (carrying && ws.carriedSeen[slot] == ws.carryStamp[option]) {
            row.bound = ws.carriedBound[slot];
            row.carried = true;
            continue;
        }
        ownBound(r);
    }
    // The rows from the highest bound down, taken from a heap as their
    // turns come: once the highest left is below the level, so is every
    // other (the order of equal bounds is only work).
    const Row* rows = ws.rows.data();
    const auto lower = [rows](int x, int y) { return rows[x].bound < rows[y].bound; };
    for (int r = 0; r < numRows; ++r) order[r] = r;
    std::make_heap(order, order + numRows, lower);
    double level = bestValue;
    // The values of candidates k0..k1 of a row into out[0 ..].
    const auto priceValues = [&](const Row& row, int k0, int k1, double* out) {
        search.price(row, k0, k1);
        if (check) search.checkBounds(row, k0, k1);
        for (int k = k0; k <= k1; ++k) out[k - k0] = U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)];
    };
    // The seed: candidates seedK0..seedK1 of row seedRow, values in ws.seedValues.
    int seedRow = -1, seedK0 = 0, seedK1 = -1;
    const auto priceSeed = [&](int r, int k0, int k1) {
        priceValues(ws.rows[std::size_t(r)], k0, k1, ws.seedValues.data());
        for (int k = k0; k <= k1; ++k)
            if (ws.seedValues[std::size_t(k - k0)] > level) level = ws.seedValues[std::size_t(k - k0)];
        seedRow = r;
        seedK0 = k0;
        seedK1 = k1;
    };
    ws.climbedC = ws.guessC;
    ws.climbedI = ws.guessI;
    int guessRow = -1;
    for (int r = 0; r < numRows && ws.guessI >= 0; ++r)
        if (ws.rows[std::size_t(r)].I == ws.guessI) guessRow = r;
    const int guessK = ws.guessC - cLo;
    if (guessRow >= 0 && guessK >= 0 && guessK < ws.rows[std::size_t(guessRow)].nCand) {
        // A seed: the candidate of highest own bound climbed to from the
        // guess, priced first to raise the level; its value is kept for the
        // row's turn. (Its neighbours, priced too before, lay below the
        // level in most searches.)
        int r = guessRow, k = guessK;
        search.climb(numRows, r, k);
        ws.climbedC = cLo + k;
        ws.climbedI = ws.rows[std::size_t(r)].I;
        priceSeed(r, k, k);
    } else if (numRows > 0 && !(ws.rows[std::size_t(order[0])].bound < level)) {
        // Without a guess, the few candidates around the highest bound
        // of the highest row.
        const Row& row = ws.rows[std::size_t(order[0])];
        const int block = OptionSearch::block;
        int b0 = 0;
        double blockTop = -infinity;
        for (int b = 0; b < row.nCand; b += block) {
            const double bound =
                search.blockBound(row, b, std::min(b + block, row.nCand) - 1, ws.blockSearch.data());
            if (bound > blockTop) {
                blockTop = bound;
                b0 = b;
            }
        }
        const int b1 = std::min(b0 + block, row.nCand) - 1;
        search.candidateBounds(row, b0, b1);
        int top = b0;
        for (int k = b0 + 1; k <= b1; ++k)
            if (ws.bounds[std::size_t(k)] > ws.bounds[std::size_t(top)]) top = k;
        const int reach = 2;
        const int k0 = top > reach ? top - reach : 0;
        const int k1 = top + reach < row.nCand ? top + reach : row.nCand - 1;
        priceSeed(order[0], k0, k1);
    }
    const std::size_t nC = std::size_t(tables.numCdecs);
    for (int r = 0; r < numRows; ++r) {
        ws.rows[std::size_t(r)].k0 = 0;
        ws.rows[std::size_t(r)].k1 = -1;
        ws.rows[std::size_t(r)].carry = infinity;
    }
    for (int left = numRows; left > 0; --left) {
        const int r = order[0];
        Row& row = ws.rows[std::size_t(r)];
        if (row.bound < level) {  // and so is every row left
            for (int n = 0; n < left; ++n) {
                const Row& skipped = ws.rows[std::size_t(order[n])];
                ws.pruned += skipped.nCand;
                if (skipped.carried) ++ws.carriedRows;
                if (check) search.checkSkipped(skipped, 0, skipped.nCand - 1, level);
            }
            break;
        }
        std::pop_heap(order, order + left, lower);
        if (row.carried) {
            ownBound(r);
            if (row.bound < level) {
                ws.pruned += row.nCand;
                if (check) search.checkSkipped(row, 0, row.nCand - 1, level);
                continue;
            }
        }
        int k0, k1;
        search.survivors(row, level, k0, k1);
        if (k0 > k1) {
            // Every own bound is below the level: so is every value at the poorer states.
            row.carry = std::min(row.bound, level);
            ws.pruned += row.nCand;
            continue;
        }
        ws.pruned += row.nCand - (k1 - k0 + 1);
        double* values = ws.rowValues.data() + std::size_t(r) * nC;
        priceAroundKept(
            k0, k1, r == seedRow ? seedK0 : k1 + 1, r == seedRow ? seedK1 : k1, ws.seedValues.data(), values,
            [&](int from, int to, double* out) { priceValues(row, from, to, out); });
        for (int k = k0; k <= k1; ++k)
            if (values[k - k0] > level) level = values[k - k0];
        row.k0 = k0;
        row.k1 = k1;
    }
    if (option >= 0) endCarry(search, option, cHi, numRows);
    takeWaitingInScanOrder(ws, numRows, nC, cLo, bestC, bestI, bestValue);
}

// checkSkipped on the row's layout: the own bounds it compares with the
// level are those the skip read.
void checkLaidOut(const OptionSearch& search, const Row& row, int k0, int k1, double level) {
    search.mixRow(row);
    search.checkSkipped(row, k0, k1, level);
    search.ws.mixedRow = nullptr;
}

// The pruned path for searches of narrow rows at grid states (the usual
// windows): every own bound of a row is computed at once, where the
// halving of survivors would cost more than it saves. The seed is the
// candidate of highest own bound in the guess's row (else in the row of
// highest row bound); then the rows from the highest row bound down, each
// only its candidates whose own bounds reach the level (docs/pruning.md,
// "Narrow rows"); the values wait and are compared in scan order.
// (Not inlined: the wide searches of fastSearchOption run faster without it.)
[[gnu::noinline]] void searchByOwnBounds(const OptionSearch& search, int numRows, bool check, int& bestC, int& bestI,
                       double& bestValue) {
    const SearchTables& tables = search.tables;
    SearchWorkspace& ws = search.ws;
    const Model& model = search.model;
    const int nTS = tables.numTSvals;
    const double* U = search.U;
    const int cLo = search.cLo;
    const std::size_t nC = std::size_t(tables.numCdecs);
    int* order = ws.rowOrder.data();
    double level = bestValue;
    const auto ownBoundsOf = [&](int r) {
        Row& row = ws.rows[std::size_t(r)];
        double* bounds = ws.rowBounds.data() + std::size_t(r) * nC;
        if (!row.ownMade) {
            search.ownBounds(row, ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS), bounds);
            row.ownMade = true;
        }
        return bounds;
    };
    // The values of candidates k0..k1 of row r into out[0 ..], the bracket
    // searches started where candidate 0's bounds found its asset places.
    const auto priceValues = [&](int r, int k0, int k1, double* out) {
        const int* places = ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS);
        std::copy(places, places + nTS, ws.hints.data());
        const Row& row = ws.rows[std::size_t(r)];
        search.price(row, k0, k1);
        if (check) search.checkBounds(row, k0, k1);
        for (int k = k0; k <= k1; ++k) out[k - k0] = U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)];
    };

    // The seed's row: the guess's, whose own bounds are taken at once (its
    // bound the highest of them), else the row of highest row bound.
    int seedRow = -1, seedK = -1;
    double seedValue = 0;
    for (int r = 0; r < numRows && ws.guessI >= 0; ++r)
        if (ws.rows[std::size_t(r)].I == ws.guessI) seedRow = r;
    const int guessRow = seedRow;
    for (int r = 0; r < numRows; ++r) {
        Row& row = ws.rows[std::size_t(r)];
        row.ownMade = false;
        row.k0 = 0;
        row.k1 = -1;
        int* places = ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS);
        if (r > 0) std::copy(places - nTS, places, places);  // hints: the row before's places
        if (r == guessRow) continue;
        search.mixRow(row);  // the kept layout, read by the row bound too
        const double bound = search.rowBound(row, places, places);
        ws.mixedRow = nullptr;
        row.bound = std::isnan(bound) ? infinity : bound;
    }
    if (seedRow < 0)
        for (int r = 0; r < numRows; ++r)
            if (seedRow < 0 || ws.rows[std::size_t(r)].bound > ws.rows[std::size_t(seedRow)].bound) seedRow = r;
    if (seedRow >= 0) {
        Row& row = ws.rows[std::size_t(seedRow)];
        const double* bounds = ownBoundsOf(seedRow);
        seedK = 0;
        for (int k = 1; k < row.nCand; ++k)
            if (bounds[k] > bounds[seedK]) seedK = k;
        if (seedRow == guessRow) {  // every own bound is below it (NaN: never skipped)
            row.bound = -infinity;
            for (int k = 0; k < row.nCand; ++k) row.bound = raiseCeiling(row.bound, bounds[k]);
        }
        if (!(row.bound < level)) {
            priceValues(seedRow, seedK, seedK, &seedValue);
            if (seedValue > level) level = seedValue;
            ws.climbedC = cLo + seedK;
            ws.climbedI = row.I;
        } else {
            seedK = -1;
        }
    }

    // The rows from the highest row bound down (see searchByBound).
    const Row* rows = ws.rows.data();
    const auto lower = [rows](int x, int y) { return rows[x].bound < rows[y].bound; };
    for (int r = 0; r < numRows; ++r) order[r] = r;
    std::make_heap(order, order + numRows, lower);
    for (int left = numRows; left > 0; --left) {
        const int r = order[0];
        Row& row = ws.rows[std::size_t(r)];
        if (row.bound < level) {  // and so is every row left
            for (int n = 0; n < left; ++n) {
                const Row& skipped = ws.rows[std::size_t(order[n])];
                ws.pruned += skipped.nCand;
                if (check) checkLaidOut(search, skipped, 0, skipped.nCand - 1, level);
            }
            break;
        }
        std::pop_heap(order, order + left, lower);
        if (!row.ownMade && row.nCand > 1) {
            // The whole row's fall bound settles most rows that reach the
            // level with their row bound but hold no candidate that does.
            search.mixRow(row);
            const double fall = search.fallBound(row, 0, row.nCand - 1, row.sum0,
                                                 ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS), level);
            ws.mixedRow = nullptr;
            if (fall < level) {
                ws.pruned += row.nCand;
                ws.fallSkipped += row.nCand;
                if (check) checkLaidOut(search, row, 0, row.nCand - 1, level);
                continue;
            }
        }
        const double* bounds = ownBoundsOf(r);
        int k0 = 0, k1 = row.nCand - 1;
        while (k0 <= k1 && bounds[k0] < level) ++k0;
        while (k1 >= k0 && bounds[k1] < level) --k1;
        if (check) {
            if (k0 > k1) {
                checkLaidOut(search, row, 0, row.nCand - 1, level);
            } else {
                if (k0 > 0) checkLaidOut(search, row, 0, k0 - 1, level);
                if (k1 < row.nCand - 1) checkLaidOut(search, row, k1 + 1, row.nCand - 1, level);
            }
        }
        ws.pruned += row.nCand - (k0 <= k1 ? k1 - k0 + 1 : 0);
        if (k0 > k1) continue;
        double* values = ws.rowValues.data() + std::size_t(r) * nC;
        priceAroundKept(k0, k1, r == seedRow ? seedK : k1 + 1, r == seedRow ? seedK : k1, &seedValue, values,
                        [&](int from, int to, double* out) { priceValues(r, from, to, out); });
        for (int k = k0; k <= k1; ++k)
            if (values[k - k0] > level) level = values[k - k0];
        row.k0 = k0;
        row.k1 = k1;
    }
    takeWaitingInScanOrder(ws, numRows, nC, cLo, bestC, bestI, bestValue);
}

}  // namespace

void fastSearchOption(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int cLo, int cHi,
                      int iLo, int iHi, int iZero, bool payFixedCost, int& bestC, int& bestI, double& bestValue,
                      bool& finiteFlag) {
    const Model& model = *tables.model;
    const double* Cdec = model.Cdec.data;
    const double* Idec = model.Idec.data;
    const int nTS = tables.numTSvals;
    finiteFlag = false;
    const double A = point.A;
    const double S = point.S;
    const int T = tables.T;
    const Tenure& tenure = point.tenure;
    const bool fallbackMode = !tenure.sellOut && iLo == iZero && iHi == iZero && cLo == 0 && cHi == 0;

    // Selling out has no window corner: its one investment is not in Idec.
    const double price = model.priceOf(point.piIdx);
    if (!fallbackMode && !tenure.sellOut && !windowCornerAffordable(model, A, S, Cdec[cLo], Idec[iLo], T, price)) {
        bestValue = model.negInfUtils;
        bestC = cLo;
        bestI = iLo;
        finiteFlag = false;
        return;
    }

    ws.mixedRow = nullptr;  // a layout names a row slot, which this search fills anew
    ws.shockSize = 0;
    ws.leastShockIncome = infinity;
    double shockTotal = 0;  // NaN where a shock income is NaN (or two are infinite apart)
    for (int j = 0; j < nTS; ++j) {
        ws.shockIncome[std::size_t(j)] = model.TSvals.data[j] * point.nextIncome;
        ws.shockSize = std::max(ws.shockSize, std::fabs(ws.shockIncome[std::size_t(j)]));
        ws.leastShockIncome = std::min(ws.leastShockIncome, ws.shockIncome[std::size_t(j)]);
        shockTotal += ws.shockIncome[std::size_t(j)];
    }
    ws.shockIncomeNumbers = !std::isnan(shockTotal);
    const std::size_t ceilingRows = std::size_t(point.piIdx) * std::size_t(tables.numSstates);
    const OptionSearch search{tables,
                              ws,
                              model,
                              point,
                              cLo,
                              model.transitionM.data + std::size_t(point.piIdx) * model.transitionM.cols,
                              model.TSprobabilities.data,
                              point.utility,
                              tables.boundsUsable
                                  ? tables.expectedCeiling.data() + ceilingRows * std::size_t(tables.rowLength)
                                  : nullptr};

    // The investments searched, in order, up to the first with nothing affordable.
    int numRows = 0, numCandidates = 0;
    int countHint = (cHi - cLo + 1) / 2;  // the previous row's affordable count
    const SearchTables::NextStock* gridNext =
        point.sIdx >= 0 ? tables.nextStocks.data() + std::size_t(point.sIdx) * std::size_t(tables.numIdecs) : nullptr;
    for (int I = iLo; I <= iHi; ++I) {
        double Snext, sWeight;
        int sLo, sHi;
        const double level = investmentLevel(model, S, I);
        if (tenure.sellOut) {  // a renter next period
            Snext = 0;
            locateOnGrid(model.Sstates, Snext, sLo, sHi, sWeight);
        } else if (gridNext != nullptr) {  // the grid's stock: formed once per solve
            const SearchTables::NextStock& next = gridNext[I];
            if (!next.exists) continue;
            Snext = next.S;
            sLo = next.sLo;
            sHi = next.sHi;
            sWeight = next.weight;
        } else {
            if (!nextStock(model, S, level, Snext)) continue;
            locateOnGrid(model.Sstates, Snext, sLo, sHi, sWeight);
        }
        if (tenure.renter && payFixedCost && level == 0) continue;  // staying is keep's
        Row& row = ws.rows[std::size_t(numRows)];
        row.I = I;
        row.floor = assetFloor(model, Snext, T, price);
        row.outlay = outlayOf(model, S, level, payFixedCost, tenure, price);
        const int nFeasible = affordableCount(Cdec + cLo, cHi - cLo + 1, row.outlay, A - row.floor,
                                              tables.consumptionSorted, countHint);
        countHint = nFeasible;
        if (nFeasible == 0 && !fallbackMode) break;
        row.atFloor = nFeasible == 0;
        row.nCand = nFeasible == 0 ? 1 : nFeasible;
        row.sLo = sLo;
        row.sHi = sHi;
        row.stockBelow = sWeight == belowGridCode;
        row.w2 = sWeight == aboveGridCode ? 1 : sWeight;
        row.oneMinusW2 = 1 - row.w2;
        row.wholeFallTried = false;
        ++numRows;
        numCandidates += row.nCand;
    }

    // (A NaN next asset makes its bounds infinite or NaN: nothing is skipped for it.)
    const bool boundsHold = tables.boundsUsable && tables.boundsRows == tables.nextValue;
    // Small searches (the usual windows) gain less from pruning than the bounds cost.
    const bool prune = tables.pruning && boundsHold && numCandidates >= tables.pruneFrom;
    // Whole rows are laid out and kept only for searches wide enough to read most of them.
    // So are those of a search that follows one of the same option at the
    // same period, income state and stock (the solve takes those states in
    // a run; so does the simulation, SearchPoint::runKey): a row's layout
    // is by investment, whatever the option, and serves the whole run.
    const std::int64_t run = search.runKey();
    const int option = fallbackMode || run == -1 || tenure.renter || tenure.sellOut ? -1 : payFixedCost ? 1 : 0;
    const bool inRun = option >= 0 && ws.carryKey[option] == run;
    ws.keepLayouts = numCandidates >= wideSearch || inRun;
    const bool check = tables.checkBounds && boundsHold;

    if (fallbackMode && numRows == 1 && boundsHold && tables.pruning && bestValue > model.negInfUtils) {
        // The fallback started from the keep value: its one candidate
        // replaces it only when strictly above, never when its bound is below.
        Row& row = ws.rows[0];
        if (search.rowBound(row, ws.hints.data(), ws.startSearch.data()) < bestValue) {
            ++ws.pruned;
            if (check) search.checkSkipped(row, 0, row.nCand - 1, bestValue);
            finiteFlag = true;  // bestValue is above negInfUtils
            return;
        }
    }
    // (A row holds at most the window's consumptions.)
    if (prune && !fallbackMode && point.sIdx >= 0 && cHi - cLo + 1 <= narrowRow) {
        ws.keepLayouts = true;  // the solve takes a grid stock and income state's asset states in a run
        searchByOwnBounds(search, numRows, check, bestC, bestI, bestValue);
    } else if (!prune) {
        // A small search given a running best above negInfUtils (the
        // simulation's adjust rows start from the keep value) prices only
        // the survivors of the best so far.
        const bool survivorsOnly = tables.pruning && boundsHold && !fallbackMode && bestValue > model.negInfUtils;
        searchInScanOrder(search, numRows, survivorsOnly, check, bestC, bestI, bestValue);
    } else {
        // Bounds are carried between the grid states of an owner's keep or adjust.
        searchByBound(search, numRows, option, cHi, check, bestC, bestI, bestValue);
    }

    if (model.negInfUtils < bestValue) {
        finiteFlag = true;
    } else {
        bestC = cLo;
        bestI = iLo;
    }
}

LevelRow levelRow(const SearchTables& tables, const SearchPoint& point, int I, bool payFixedCost) {
    return levelRowAt(tables, point, tables.model->Idec.data[I], payFixedCost);
}

LevelRow levelRowAt(const SearchTables& tables, const SearchPoint& point, double investment, bool payFixedCost) {
    const Model& model = *tables.model;
    LevelRow row;
    double sWeight;
    row.exists = nextStock(model, point.S, investment, row.Snext);
    if (!row.exists) return row;
    locateOnGrid(model.Sstates, row.Snext, row.sLo, row.sHi, sWeight);
    const double price = model.priceOf(point.piIdx);
    row.floor = assetFloor(model, row.Snext, tables.T, price);
    row.outlay = outlayOf(model, point.S, investment, payFixedCost, point.tenure, price);
    row.stockBelow = sWeight == belowGridCode;
    row.w2 = sWeight == aboveGridCode ? 1 : sWeight;
    row.oneMinusW2 = 1 - row.w2;
    return row;
}

double priceLevel(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                  double c, double utility) {
    const Model& model = *tables.model;
    const double savings = point.A - (c + row.outlay);
    const StockSide side{row.stockBelow, row.w2, row.oneMinusW2};
    CandidateBrackets& b = ws.brackets;
    const std::size_t stride = std::size_t(b.stride);
    for (int j = 0; j < tables.numTSvals; ++j) {
        const double x = nextAssets(model, savings, model.TSvals.data[j] * point.nextIncome);
        const std::size_t o = std::size_t(j) * stride;
        const ShockBrackets shockBrackets{b.lo.data() + o,    b.hi.data() + o,    b.wLoLo.data() + o,
                                          b.wLoHi.data() + o, b.wHiLo.data() + o, b.wHiHi.data() + o};
        int hint = 1;
        bracketShock(model.Astates.data, tables.numAstates, tables.assetsSorted, &x, 1, side, shockBrackets, hint,
                     true);
    }
    expectCandidates(tables.nextValue, tables.rowLength, tables.numSstates, tables.numPIstates, tables.numTSvals,
                     model.transitionM.data + std::size_t(point.piIdx) * model.transitionM.cols,
                     model.TSprobabilities.data, row.sLo, row.sHi, b, 1, ws.sums.data());
    ++ws.candidates;
    return utility + model.beta * ws.sums[0];
}
