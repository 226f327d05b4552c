#include "solver/fast_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/budget.h"
#include "model/grid.h"
#include "model/utility.h"

namespace {

const double belowGrid = -std::numeric_limits<double>::max();
const double infinity = std::numeric_limits<double>::infinity();

// The constants of the bound (docs/pruning.md, "Margins").
const double raisedMarker = -std::numeric_limits<double>::max() / 16;  // least value ceiling
const double largestCeiling = std::numeric_limits<double>::max() / 16; // above: no bound
const double sumMargin = 0x1p-20;        // of the sum of the terms' magnitudes
const double absoluteMargin = 0x1p-900;  // covers underflow near zero
const double largestMass = 2;            // of a row of transitionM, and of TSprobabilities
const long long mostTerms = 1LL << 20;   // income states x shocks

const int kernelBlock = 8;     // candidates whose expectations are formed together
const int wideSearch = 1024;  // candidates of a search whose rows' layouts are kept (mixRow)

// The larger of a running maximum and v, NaN read as +infinity.
inline double raiseCeiling(double ceiling, double v) {
    if (std::isnan(v)) return infinity;
    return v > ceiling ? v : ceiling;
}

// The first index in (lo, hi] whose point v is not at or above, given
// v >= grid[lo] and hi = n or !(v >= grid[hi]).
int bisect(const double* grid, int lo, int hi, double v) {
    while (hi - lo > 1) {
        const int mid = lo + (hi - lo) / 2;
        if (v >= grid[mid])
            lo = mid;
        else
            hi = mid;
    }
    return hi;
}

// The advance of locateDescending, `while (i < n && v >= grid[i]) ++i`, from
// an i with v >= grid[i]. On a non-decreasing grid the test holds on a
// prefix of indices (for every v, NaN included), so galloping and bisection
// stop at the same index.
int advance(const double* grid, int n, int i, double v, bool sorted) {
    if (!sorted) {
        while (i < n && v >= grid[i]) ++i;
        return i;
    }
    int lo = i;  // v >= grid[lo]
    int step = 1;
    while (lo + step < n && v >= grid[lo + step]) {
        lo += step;
        step *= 2;
    }
    return bisect(grid, lo, lo + step < n ? lo + step : n, v);  // hi: n, or !(v >= grid[hi])
}

// The advance from i = 1 for the first value of a sweep (v >= grid[1]), on a
// non-decreasing grid, started at the previous sweep's index hint: the same
// index, found in fewer steps when the values move little between sweeps,
// galloping up or down from the hint.
int advanceFromHint(const double* grid, int n, double v, int hint) {
    if (hint <= 1 || hint >= n) return advance(grid, n, 1, v, true);
    if (v >= grid[hint]) return advance(grid, n, hint, v, true);
    int hi = hint, step = 1;  // !(v >= grid[hi])
    while (hi - step > 1 && !(v >= grid[hi - step])) {
        hi -= step;
        step *= 2;
    }
    return bisect(grid, hi - step > 1 ? hi - step : 1, hi, v);  // v >= grid[lo] (v >= grid[1])
}

// The stock bracket of one investment, as interpolate2 applies it.
struct StockSide {
    bool below;         // weight code -1: every interpolation gives the marker
    double w2;          // the weight, -2 read as 1
    double oneMinusW2;  // 1 - w2
};

// Asset brackets of one shock: pointers at [j * stride] of CandidateBrackets.
struct ShockBrackets {
    std::int32_t* lo;
    std::int32_t* hi;
    double* wLoLo;
    double* wLoHi;
    double* wHiLo;
    double* wHiHi;
};

// Stores bracket k as the weights interpolate2 forms from it. The marker is
// produced by reading the marker slot (index nA) with weights 1, 0, 0, 0:
// -DBL_MAX * 1 plus three terms -DBL_MAX * 0 = -0 gives -DBL_MAX exactly.
void putBracket(const ShockBrackets& b, int k, int lo, int hi, double w1, const StockSide& s, int nA) {
    if (w1 == belowGridCode || s.below) {
        b.lo[k] = nA;
        b.hi[k] = nA;
        b.wLoLo[k] = 1;
        b.wLoHi[k] = 0;
        b.wHiLo[k] = 0;
        b.wHiHi[k] = 0;
        return;
    }
    if (w1 == aboveGridCode) w1 = 1;
    b.lo[k] = lo;
    b.hi[k] = hi;
    b.wLoLo[k] = (1 - w1) * s.oneMinusW2;
    b.wLoHi[k] = (1 - w1) * s.w2;
    b.wHiLo[k] = s.oneMinusW2 * w1;
    b.wHiHi[k] = w1 * s.w2;
}

// n brackets inside the grid, lo set: hi = lo + 1 and the weight
// (x - A[lo]) / (A[hi] - A[lo]), known to be no code; without branches, so
// that it vectorises.
void weighRange(const double* __restrict A, const double* __restrict x, const std::int32_t* __restrict lo,
                std::int32_t* __restrict hi, double* __restrict wLoLo, double* __restrict wLoHi,
                double* __restrict wHiLo, double* __restrict wHiHi, int n, double w2, double oneMinusW2) {
    for (int k = 0; k < n; ++k) {
        const std::int32_t l = lo[k];
        hi[k] = l + 1;
        const double a0 = A[l], a1 = A[l + 1];
        const double w1 = (x[k] - a0) / (a1 - a0);
        wLoLo[k] = (1 - w1) * oneMinusW2;
        wLoHi[k] = (1 - w1) * w2;
        wHiLo[k] = oneMinusW2 * w1;
        wHiHi[k] = w1 * w2;
    }
}

// locateDescending over next-period assets x[0..n-1] (non-increasing in the
// usual case), stored through putBracket. The sweep sets the brackets
// outside the grid itself; those inside it, a contiguous range, get the
// weight (v - A[i - 1]) / (A[i] - A[i - 1]). When every such v lies at or
// above A[i - 1], that weight is in [0, 1] or NaN, never a code, and the
// range is weighed by weighRange.
//
// exactTopAllowed: whether the first value at or past the grid's end may get
// the exact-hit bracket (nA - 2, nA - 1, 1). A sweep over part of a row must
// give it only where the sweep of the whole row would: not when the value
// after the part already lies at or past the end.
void bracketShock(const double* A, int nA, bool sorted, const double* x, int n, const StockSide& side,
                  const ShockBrackets& b, int& hint, bool exactTopAllowed) {
    int k = n - 1;
    while (k >= 0 && x[k] < A[0]) {
        putBracket(b, k, 0, 0, belowGridCode, side, nA);
        --k;
    }
    if (k < 0) return;
    const int last = k;
    bool pastGrid = false;  // the advance ran off the grid at x[k]
    bool disordered = side.below;
    if (nA > 1) {  // a single point brackets nothing: all above
        int i = 1;
        double below = A[0], above = A[1];
        for (; k >= 0; --k) {
            const double v = x[k];
            if (v >= above) {
                if (sorted && k == last) {
                    i = advanceFromHint(A, nA, v, hint);
                    hint = i;
                } else {
                    i = advance(A, nA, i, v, sorted);
                }
                if (i > nA - 1) {
                    pastGrid = true;
                    break;
                }
                below = A[i - 1];
                above = A[i];
            }
            b.lo[k] = i - 1;
            disordered |= !(v >= below);  // out of order, or NaN
        }
    }
    const int first = k + 1;
    if (!disordered) {
        weighRange(A, x + first, b.lo + first, b.hi + first, b.wLoLo + first, b.wLoHi + first, b.wHiLo + first,
                   b.wHiHi + first, last - first + 1, side.w2, side.oneMinusW2);
    } else {
        for (int m = first; m <= last; ++m) {
            const int lo = b.lo[m];
            putBracket(b, m, lo, lo + 1, (x[m] - A[lo]) / (A[lo + 1] - A[lo]), side, nA);
        }
    }
    if (pastGrid && exactTopAllowed && x[k] == A[nA - 1]) {
        putBracket(b, k, nA - 2, nA - 1, 1, side, nA);
        --k;
    }
    for (; k >= 0; --k) putBracket(b, k, nA - 1, nA - 1, aboveGridCode, side, nA);
}

}  // namespace

void utilityCeilingsOf(const double* utility, int n, double* ceilings) {
    double ceiling = -infinity;
    for (int c = 0; c < n; ++c) {
        ceiling = raiseCeiling(ceiling, utility[c]);
        ceilings[c] = ceiling;
    }
}

bool utilitySlopesOf(const double* utility, const double* Cdec, int n, double* slopes) {
    bool falling = true;
    for (int c = 0; c + 1 < n; ++c) {
        if (!(Cdec[c + 1] > Cdec[c])) falling = false;
        slopes[c] = (utility[c + 1] - utility[c]) / (Cdec[c + 1] - Cdec[c]);
        if (std::isnan(slopes[c]) || (c > 0 && !(slopes[c] < slopes[c - 1]))) falling = false;
    }
    return falling;
}

void initSearchTables(const Model& model, SearchTables& tables) {
    tables.model = &model;
    tables.numAstates = int(model.Astates.length());
    tables.numSstates = int(model.Sstates.length());
    tables.numPIstates = int(model.PIstates.length());
    tables.numCdecs = int(model.Cdec.length());
    tables.numIdecs = int(model.Idec.length());
    tables.numTSvals = int(model.TSvals.length());
    tables.rowLength = tables.numAstates + 1;
    const double* A = model.Astates.data;
    tables.assetsSorted = true;
    for (int a = 1; a < tables.numAstates; ++a)
        if (!(A[a] >= A[a - 1])) tables.assetsSorted = false;
    const std::size_t nC = std::size_t(tables.numCdecs);
    tables.utility.assign(std::size_t(tables.numSstates) * nC, 0.0);
    tables.utilityCeiling.assign(std::size_t(tables.numSstates) * nC, 0.0);
    for (int s = 0; s < tables.numSstates; ++s) {
        const std::size_t row = std::size_t(s) * nC;
        for (int c = 0; c < tables.numCdecs; ++c)
            tables.utility[row + std::size_t(c)] = utility(model.Cdec.data[c], model.Sstates.data[s], model);
        utilityCeilingsOf(tables.utility.data() + row, tables.numCdecs, tables.utilityCeiling.data() + row);
    }
    tables.utilitySlopes.assign(std::size_t(tables.numSstates) * nC, 0.0);
    tables.utilityConcave.assign(std::size_t(tables.numSstates), 0);
    for (int s = 0; s < tables.numSstates; ++s) {
        const std::size_t row = std::size_t(s) * nC;
        tables.utilityConcave[std::size_t(s)] = utilitySlopesOf(tables.utility.data() + row, model.Cdec.data,
                                                                tables.numCdecs, tables.utilitySlopes.data() + row);
    }
    tables.nextStocks.assign(std::size_t(tables.numSstates) * std::size_t(tables.numIdecs), SearchTables::NextStock{});
    for (int s = 0; s < tables.numSstates; ++s)
        for (int I = 0; I < tables.numIdecs; ++I) {
            SearchTables::NextStock& next = tables.nextStocks[std::size_t(s) * std::size_t(tables.numIdecs) + std::size_t(I)];
            next.exists = nextStock(model, model.Sstates.data[s], model.Idec.data[I], next.S);
            if (next.exists) locateOnGrid(model.Sstates, next.S, next.sLo, next.sHi, next.weight);
        }
    tables.consumptionSorted = true;
    for (int c = 1; c < tables.numCdecs; ++c)
        if (!(model.Cdec.data[c] >= model.Cdec.data[c - 1])) tables.consumptionSorted = false;

    // The premises of the bound (docs/pruning.md, "When it applies").
    const int nP = tables.numPIstates, nTS = tables.numTSvals;
    bool usable = std::isfinite(model.beta) && model.beta > 0 && std::isfinite(model.R) && model.R > 0 &&
                  tables.assetsSorted && tables.consumptionSorted && (long long)nP * nTS <= mostTerms;
    for (int s = 1; s < tables.numSstates; ++s)
        if (!(model.Sstates.data[s] >= model.Sstates.data[s - 1])) usable = false;
    for (int j = 0; j < nTS; ++j) {
        const double w = model.TSprobabilities.data[j];
        if (!(std::isfinite(w) && w >= 0)) usable = false;
    }
    double shockMass = 0;
    for (int j = 0; j < nTS; ++j) shockMass += model.TSprobabilities.data[j];
    if (!(shockMass <= largestMass)) usable = false;
    for (int p = 0; p < nP; ++p) {
        const double* pPI = model.transitionM.data + std::size_t(p) * model.transitionM.cols;
        double mass = 0;
        for (int i = 0; i < nP; ++i) {
            if (!(std::isfinite(pPI[i]) && pPI[i] >= 0)) usable = false;
            mass += pPI[i];
        }
        if (!(mass <= largestMass)) usable = false;
    }
    tables.shockMass = shockMass;
    tables.boundsUsable = usable;
    tables.boundsRows = nullptr;
    const std::size_t cells = usable ? std::size_t(nP) * std::size_t(tables.numSstates) * std::size_t(tables.rowLength) : 0;
    tables.valueCeiling.assign(cells, 0.0);
    tables.expectedCeiling.assign(cells, 0.0);
}

void setSearchPeriod(SearchTables& tables, int t, const double* nextRows) {
    // Unique in the process: a workspace's kept layouts never match another
    // period's, whichever tables it searched before.
    static std::atomic<std::int64_t> serials{0};
    tables.periodSerial = serials.fetch_add(1, std::memory_order_relaxed) + 1;
    tables.t = t;
    tables.T = int(tables.model->Tstates(t));
    tables.nextValue = nextRows;
    tables.boundsRows = nullptr;
    if (!tables.boundsUsable || nextRows == nullptr) return;
    const std::size_t numRows = std::size_t(tables.numPIstates) * std::size_t(tables.numSstates);
    const std::size_t length = std::size_t(tables.rowLength);
    const int nA = tables.numAstates;
    for (std::size_t r = 0; r < numRows; ++r) {
        const double* values = nextRows + r * length;
        double* ceiling = tables.valueCeiling.data() + r * length;
        double running = raisedMarker;
        for (int a = 0; a < nA; ++a) {
            running = raiseCeiling(running, values[a]);
            ceiling[a] = running;
        }
        ceiling[nA] = raisedMarker;
    }
    // expectedCeiling[p][s][a]: sum over i of P[p][i] times the ceiling,
    // plus the margin; then a running maximum over a, so that it never
    // falls as a rises.
    const Model& model = *tables.model;
    const int nP = tables.numPIstates, nS = tables.numSstates;
    for (int p = 0; p < nP; ++p) {
        const double* pPI = model.transitionM.data + std::size_t(p) * model.transitionM.cols;
        for (int s = 0; s < nS; ++s) {
            double* expected = tables.expectedCeiling.data() + (std::size_t(p) * std::size_t(nS) + std::size_t(s)) * length;
            double running = -infinity;
            for (int a = 0; a <= nA; ++a) {
                double sum = 0, magnitude = 0;
                for (int i = 0; i < nP; ++i) {
                    const double* c = tables.valueCeiling.data() + std::size_t(i) * std::size_t(nS) * length + std::size_t(a);
                    const double ceiling = c[std::size_t(s) * length];
                    const double term = ceiling > largestCeiling ? infinity : ceiling * pPI[i];
                    sum += term;
                    magnitude += std::fabs(term);
                }
                const double bound = sum + sumMargin * magnitude;
                if (a == nA) {
                    expected[a] = bound;  // the marker slot: every corner the marker
                } else {
                    running = raiseCeiling(running, bound);
                    expected[a] = running;
                }
            }
        }
    }
    tables.boundsRows = nextRows;
}

void initValueRows(const SearchTables& tables, std::vector<double>& rows) {
    const std::size_t numRows = std::size_t(tables.numPIstates) * std::size_t(tables.numSstates);
    const std::size_t length = std::size_t(tables.rowLength);
    rows.assign(numRows * length, 0.0);
    for (std::size_t r = 0; r < numRows; ++r) rows[r * length + std::size_t(tables.numAstates)] = belowGrid;
}

void initWorkspace(const SearchTables& tables, SearchWorkspace& ws, bool countCallSizes) {
    const std::size_t nC = std::size_t(tables.numCdecs);
    // Each shock's brackets padded to whole kernel blocks.
    const std::size_t stride = (nC + kernelBlock - 1) / kernelBlock * kernelBlock;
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
    ws.sumsStamp = 0;
    ws.startSearch.assign(std::size_t(tables.numTSvals), 0);
    ws.rows.assign(std::size_t(tables.numIdecs), SearchWorkspace::Row{});
    ws.rowOrder.assign(std::size_t(tables.numIdecs), 0);
    ws.rowValues.assign(std::size_t(tables.numIdecs) * nC, 0.0);
    ws.seedValues.assign(nC, 0.0);
    ws.mixedCeiling.assign(std::size_t(tables.rowLength), 0.0);
    ws.mixedSlope.assign(std::size_t(tables.rowLength), 0.0);
    const std::size_t layouts = std::size_t(tables.numIdecs) * std::size_t(tables.rowLength);
    ws.layoutCeiling.assign(layouts, 0.0);
    ws.layoutSlope.assign(layouts, 0.0);
    ws.layoutFallingFrom.assign(std::size_t(tables.numIdecs), 0);
    ws.layoutSeen.assign(std::size_t(tables.numIdecs), 0u);
    ws.layoutStamp = 0;
    ws.layoutKey = -1;
    ws.sumPlaces.assign(nC * std::size_t(tables.numTSvals), 0);
    ws.rowPlaces.assign(std::size_t(tables.numIdecs) * std::size_t(tables.numTSvals), 0);
    ws.mixedRow = nullptr;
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
    ws.kernelCalls = 0;
    ws.boundViolations = 0;
    ws.callsBySize.assign(countCallSizes ? nC + 1 : 0, 0);
}

namespace {

// Candidates kernelBlock .. kernelBlock + W - 1 of expectCandidates, their
// sums held in registers through every income state and shock. Each sum
// takes its terms in the order of the loops: income states, then shocks.
// The brackets past n (up to the stride, a multiple of the block) hold valid
// indices, so a short last block reads them and drops their sums.
template <int W>
inline void expectBlock(const double* __restrict nextValue, std::size_t stockStep,
                        std::size_t stride, int numPIstates, int numTSvals, const double* __restrict pPI,
                        const double* __restrict pTS, std::size_t loOffset, std::size_t hiOffset,
                        const CandidateBrackets& b, int k0, int n, double* __restrict sums) {
    double s[W];
    for (int q = 0; q < W; ++q) s[q] = 0;
    for (int i = 0; i < numPIstates; ++i) {
        const double* __restrict rowLo = nextValue + std::size_t(i) * stockStep + loOffset;
        const double* __restrict rowHi = nextValue + std::size_t(i) * stockStep + hiOffset;
        const double pi = pPI[i];
        for (int j = 0; j < numTSvals; ++j) {
            const std::size_t o = std::size_t(j) * stride + std::size_t(k0);
            const std::int32_t* __restrict lo = b.lo.data() + o;
            const std::int32_t* __restrict hi = b.hi.data() + o;
            const double* __restrict wLoLo = b.wLoLo.data() + o;
            const double* __restrict wLoHi = b.wLoHi.data() + o;
            const double* __restrict wHiLo = b.wHiLo.data() + o;
            const double* __restrict wHiHi = b.wHiHi.data() + o;
            const double pj = pTS[j];
            for (int q = 0; q < W; ++q) {
                double r = rowLo[lo[q]] * wLoLo[q];
                r = rowHi[lo[q]] * wLoHi[q] + r;
                r = rowLo[hi[q]] * wHiLo[q] + r;
                r = rowHi[hi[q]] * wHiHi[q] + r;
                s[q] = (r * pi) * pj + s[q];
            }
        }
    }
    const int m = n - k0 < W ? n - k0 : W;
    for (int q = 0; q < m; ++q) sums[k0 + q] = s[q];
}

}  // namespace

void expectCandidates(const double* nextValue, int rowLength, int numSstates, int numPIstates, int numTSvals,
                      const double* pPI, const double* pTS, int sLo, int sHi, const CandidateBrackets& b, int n,
                      double* sums) {
    const std::size_t length = std::size_t(rowLength);
    const std::size_t stockStep = std::size_t(numSstates) * length;
    const std::size_t stride = std::size_t(b.stride);
    const std::size_t loOffset = std::size_t(sLo) * length, hiOffset = std::size_t(sHi) * length;
    // Whole blocks of eight, then of four (the last may be three), then two or one.
    int k = 0;
    for (; n - k >= 8; k += 8)
        expectBlock<8>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
    for (; n - k >= 3; k += 4)
        expectBlock<4>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
    if (n - k == 2)
        expectBlock<2>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
    else if (n - k == 1)
        expectBlock<1>(nextValue, stockStep, stride, numPIstates, numTSvals, pPI, pTS, loOffset, hiOffset, b, k, n,
                       sums);
}

namespace {

using Row = SearchWorkspace::Row;

// The number of affordable consumptions from Cdec[0] on: the first k with
// budget < Cdec[k] + outlay, found by bisection when Cdec is sorted (the
// test then holds on a suffix of indices, NaN included).
int affordableCount(const double* Cdec, int n, double outlay, double budget, bool sorted) {
    if (!sorted) {
        int k = 0;
        while (k < n && !(budget < Cdec[k] + outlay)) ++k;
        return k;
    }
    int lo = 0, hi = n;  // affordable below lo, not from hi on
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (budget < Cdec[mid] + outlay)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

// What one option search reads, in one place.
struct Search {
    const SearchTables& tables;
    SearchWorkspace& ws;
    const Model& model;
    const SearchPoint& point;
    int cLo;
    const double* pPI;
    const double* pTS;
    const double* U;
    const double* expectedCeiling;  // tables.expectedCeiling of the income state

    double savingsOf(const Row& row, int k) const {
        return row.atFloor ? row.floor : point.A - (model.Cdec.data[cLo + k] + row.outlay);
    }

    // upper: the first asset index above x (nA: none) on the sorted grid,
    // found from its previous place by galloping (the halved ranges of a
    // row jump, neighbours lie close), or by bisection from -1.
    void placeUpper(int& upper, double x) const {
        const double* A = model.Astates.data;
        const int nA = tables.numAstates;
        if (upper < 0) {
            upper = int(std::upper_bound(A, A + nA, x) - A);
            return;
        }
        if (upper < nA && x >= A[upper]) {
            upper = advance(A, nA, upper, x, true);
        } else if (upper > 0 && !(x >= A[upper - 1])) {
            // Gallop down to an index whose point x is at or above (or -1).
            int hi = upper - 1, step = 1;  // !(x >= A[hi])
            while (hi - step >= 0 && !(x >= A[hi - step])) {
                hi -= step;
                step *= 2;
            }
            const int lo = hi - step;  // -1, or x >= A[lo]
            upper = lo < 0 ? int(std::upper_bound(A, A + hi, x) - A) : bisect(A, lo, hi, x);
        }
    }

    // The expected ceiling at asset index a and the row's next stock,
    // weighed between its two stock points as the search weighs them.
    double expected(const Row& row, int a) const {
        if (ws.mixedRow == &row) return ws.mixedValues[std::size_t(a)];
        const std::size_t length = std::size_t(tables.rowLength);
        const double lo = expectedCeiling[std::size_t(row.sLo) * length + std::size_t(a)];
        if (row.stockBelow) return lo;  // every corner reads the marker: the marker slots agree
        const double hi = expectedCeiling[std::size_t(row.sHi) * length + std::size_t(a)];
        return row.oneMinusW2 * lo + row.w2 * hi;
    }

    // The bound on the computed value of candidate k alone
    // (docs/pruning.md, "The bound"): each shock's ceiling interpolated
    // between the two asset points that bracket it, as the search will.
    // upper[j]: where the asset search of shock j stood (see placeUpper).
    double candidateBound(const Row& row, int k, int* upper) const {
        return expectationBound(row, k, U[cLo + k], upper);
    }

    // The same with `utility` in place of candidate k's.
    double expectationBound(const Row& row, int k, double utility, int* upper) const {
        return boundFrom(utility, ceilingSum(row, k, upper));
    }

    // The bound of a utility ceiling and an expectation ceiling.
    double boundFrom(double utility, double sum) const { return utility + model.beta * (sum + absoluteMargin); }

    // The expectation ceiling of candidate k: the sum over shocks of the
    // probability times the interpolated ceiling; +infinity for a NaN next
    // asset. upper: see placeUpper.
    double ceilingSum(const Row& row, int k, int* upper) const {
        const double save = model.R * savingsOf(row, k);
        double sum = 0;
        for (int j = 0; j < tables.numTSvals; ++j) {
            const double x = save + ws.shockIncome[std::size_t(j)];
            if (std::isnan(x)) return infinity;
            sum += pTS[j] * interpolatedCeiling(row, x, upper[j]);
        }
        return sum;
    }

    // The expected ceiling at next assets x (not NaN) and the row's next
    // stock, interpolated between the two asset points that bracket x with
    // the weight the search forms; below the grid the marker slot, above it
    // the last point. upper: see placeUpper.
    double interpolatedCeiling(const Row& row, double x, int& upper) const {
        const double* A = model.Astates.data;
        const int nA = tables.numAstates;
        placeUpper(upper, x);
        if (upper == 0) return expected(row, nA);
        if (upper >= nA) return expected(row, nA - 1);
        const double w = (x - A[upper - 1]) / (A[upper] - A[upper - 1]);
        return (1 - w) * expected(row, upper - 1) + w * expected(row, upper);
    }

    // The largest utility of candidates k0..k1 (NaN read as +infinity).
    double utilityCeiling(int k0, int k1) const {
        if (point.utilityCeiling != nullptr) return point.utilityCeiling[cLo + k1];  // from candidate 0 on
        double u = -infinity;
        for (int k = k0; k <= k1; ++k) u = raiseCeiling(u, U[cLo + k]);
        return u;
    }

    // The bound on every candidate k0..k1 of the row: candidate k0 saves the
    // most, so under each shock the others' next assets lie at or below its
    // own, and so do their interpolated ceilings (docs/pruning.md). upper
    // as for candidateBound.
    double blockBound(const Row& row, int k0, int k1, int* upper) const {
        return expectationBound(row, k0, utilityCeiling(k0, k1), upper);
    }

    // upper as for blockBound, kept from row to row.
    // Keeps the expectation ceiling of candidate 0 in row.sum0 for survivors.
    double rowBound(Row& row, int* upper) const {
        row.sum0 = ceilingSum(row, 0, upper);
        return boundFrom(utilityCeiling(0, row.nCand - 1), row.sum0);
    }

    // The bound of each candidate k1, k1 - 1, .., k0 into ws.bounds; upper
    // as for candidateBound, for candidate k1 + 1 or -1.
    void candidateBounds(const Row& row, int k0, int k1, int* upper) const {
        for (int k = k1; k >= k0; --k) ws.bounds[std::size_t(k)] = candidateBound(row, k, upper);
    }

    void candidateBounds(const Row& row, int k0, int k1) const {
        int* upper = ws.boundSearch.data();
        for (int j = 0; j < tables.numTSvals; ++j) upper[j] = -1;
        candidateBounds(row, k0, k1, upper);
    }

    static constexpr int block = 16;  // candidates of the seed's blocks

    // Lays out expected(row, a) and its slopes along the assets, NaN (a
    // repeated grid point) read as +infinity, for asset points aLo..aHi and
    // the marker slot; returns the index from which the slopes never rise
    // (aHi + 1: nowhere).
    int layOut(const Row& row, int aLo, int aHi, double* values, double* slopes) const {
        const double* A = model.Astates.data;
        const int nA = tables.numAstates;
        for (int a = aLo; a <= aHi; ++a) values[a] = expected(row, a);
        values[nA] = expected(row, nA);
        for (int a = aLo + 1; a <= aHi; ++a) {
            const double slope = (values[a] - values[a - 1]) / (A[a] - A[a - 1]);
            slopes[a] = std::isnan(slope) ? infinity : slope;
        }
        int from = aHi;
        while (from > aLo + 1 && !(slopes[from - 1] < slopes[from])) --from;
        return from;
    }

    // Lays the row out for its survivors (layOut): at a grid state, every
    // asset point once per grid stock, income state, investment and period,
    // kept for the other asset states; elsewhere the asset points that the
    // bounds of the row's candidates can read, from below the lowest next
    // assets to above the highest. Not with a next asset that is NaN.
    void mixRow(const Row& row) const {
        const double* A = model.Astates.data;
        const int nA = tables.numAstates;
        double low = infinity, high = -infinity;
        for (int j = 0; j < tables.numTSvals; ++j) {
            const double shock = ws.shockIncome[std::size_t(j)];
            if (std::isnan(shock)) return;
            low = std::min(low, shock);
            high = std::max(high, shock);
        }
        const double xLow = model.R * savingsOf(row, row.nCand - 1) + low;
        const double xHigh = model.R * savingsOf(row, 0) + high;
        if (std::isnan(xLow) || std::isnan(xHigh)) return;
        if (point.sIdx >= 0 && ws.keepLayouts) {
            const std::int64_t key =
                (tables.periodSerial * tables.numPIstates + point.piIdx) * tables.numSstates + point.sIdx;
            if (ws.layoutKey != key) {
                ws.layoutKey = key;
                if (++ws.layoutStamp == 0) {  // wrapped: forget every stamp
                    std::fill(ws.layoutSeen.begin(), ws.layoutSeen.end(), 0u);
                    ws.layoutStamp = 1;
                }
            }
            const std::size_t I = std::size_t(row.I), at = I * std::size_t(tables.rowLength);
            if (ws.layoutSeen[I] != ws.layoutStamp) {
                ws.layoutFallingFrom[I] =
                    layOut(row, 0, nA - 1, ws.layoutCeiling.data() + at, ws.layoutSlope.data() + at);
                ws.layoutSeen[I] = ws.layoutStamp;
            }
            ws.mixedValues = ws.layoutCeiling.data() + at;
            ws.mixedSlopes = ws.layoutSlope.data() + at;
            ws.fallingFrom = ws.layoutFallingFrom[I];
        } else {
            const int aLo = std::max(0, int(std::upper_bound(A, A + nA, xLow) - A) - 1);
            const int aHi = std::min(nA - 1, int(std::upper_bound(A, A + nA, xHigh) - A));
            ws.fallingFrom = layOut(row, aLo, aHi, ws.mixedCeiling.data(), ws.mixedSlope.data());
            ws.mixedValues = ws.mixedCeiling.data();
            ws.mixedSlopes = ws.mixedSlope.data();
        }
        ws.mixedRow = &row;
    }

    // The first and last candidates of the row whose own bounds reach level
    // (first > last: none); the ones between are priced whatever their
    // bounds. The row is halved, each half tested by its block bound
    // (docs/pruning.md, "Searching a row"): the last from the top half
    // first, the first from the bottom half first.
    void survivors(const Row& row, double level, int& first, int& last) const {
        mixRow(row);
        if (++ws.sumsStamp == 0) {  // wrapped: forget every stamp
            std::fill(ws.sumsSeen.begin(), ws.sumsSeen.end(), 0u);
            ws.sumsStamp = 1;
        }
        int* upper = ws.boundSearch.data();
        for (int j = 0; j < tables.numTSvals; ++j) upper[j] = -1;
        const double sum0 = row.sum0;  // from rowBound
        ws.ceilingSums[0] = sum0;
        ws.sumsSeen[0] = ws.sumsStamp;
        const std::size_t nTS = std::size_t(tables.numTSvals);
        const int* places0 = ws.rowPlaces.data() + std::size_t(&row - ws.rows.data()) * nTS;
        std::copy(places0, places0 + nTS, ws.sumPlaces.data());
        last = lastIn(row, 0, row.nCand - 1, sum0, level);
        first = last < 0 ? row.nCand : firstIn(row, 0, row.nCand - 1, sum0, level, last);
        ws.mixedRow = nullptr;
    }

    // ceilingSum of candidate k, computed once per survivors call.
    double sumAt(const Row& row, int k) const {
        const std::size_t at = std::size_t(k);
        if (ws.sumsSeen[at] != ws.sumsStamp) {
            ws.ceilingSums[at] = ceilingSum(row, k, ws.boundSearch.data());
            ws.sumsSeen[at] = ws.sumsStamp;
            const std::size_t nTS = std::size_t(tables.numTSvals);
            std::copy(ws.boundSearch.data(), ws.boundSearch.data() + nTS, ws.sumPlaces.data() + at * nTS);
        }
        return ws.ceilingSums[at];
    }

    // The bound of candidates k0..k1, sum0 the ceiling sum of k0: a single
    // candidate's own bound, else the block bound.
    double rangeBound(int k0, int k1, double sum0) const {
        return boundFrom(k0 == k1 ? U[cLo + k0] : utilityCeiling(k0, k1), sum0);
    }

    // Whether the slope bound proves every candidate k0..k1 (k0 < k1) of the
    // row laid out by mixRow below level, from candidate a > k1 whose
    // ceiling sum sumA is known, as is k0's (docs/pruning.md, "The slope
    // bound").
    bool slopeSkips(const Row& row, int k0, int k1, int a, double sumA, double level) const {
        if (point.utilitySlopes == nullptr || ws.mixedRow != &row || row.atFloor) return false;
        if (!std::isfinite(sumA) || !std::isfinite(ws.ceilingSums[std::size_t(k0)])) return false;
        const int nA = tables.numAstates, nTS = tables.numTSvals;
        const int* placesA = ws.sumPlaces.data() + std::size_t(a) * std::size_t(nTS);
        const int* places0 = ws.sumPlaces.data() + std::size_t(k0) * std::size_t(nTS);
        const double* slope = ws.mixedSlopes;
        // Per shock, the steepest slope of the interpolated ceiling between
        // the anchor's next assets and k0's, weighed by its probability; the
        // corners read lie in lowest..highest.
        double steepness = 0;
        int lowest = nA, highest = 0;
        for (int j = 0; j < nTS; ++j) {
            const int ua = placesA[j], u0 = places0[j];
            if (ua <= 0) return false;  // below the grid: the marker's jump
            const int top = u0 < nA - 1 ? u0 : nA - 1;
            double steepest = 0;
            if (ua >= ws.fallingFrom) {  // the slopes never rise from ua on
                if (ua <= top && slope[ua] > 0) steepest = slope[ua];
            } else {
                for (int u = ua; u <= top; ++u)
                    if (slope[u] > steepest) steepest = slope[u];
            }
            const int bottom = ua - 1 < top ? ua - 1 : top;
            if (bottom < lowest) lowest = bottom;
            if (top > highest) highest = top;
            steepness += pTS[j] * steepest;
        }
        if (!(steepness < infinity)) return false;
        const double* Cdec = model.Cdec.data + cLo;
        const double R = model.R, beta = model.beta;
        const double lambda = beta * steepness * R;
        // The candidate of largest U - lambda c (utility is concave in c).
        const double* d = point.utilitySlopes + cLo;
        int lo = k0, hi = k1;
        while (lo < hi) {
            const int mid = lo + (hi - lo) / 2;
            if (d[mid] < lambda)
                hi = mid;
            else
                lo = mid + 1;
        }
        const double uTop = U[cLo + lo];
        // The rounding of next assets moves two candidates' distance by at most shift.
        const double saveA = savingsOf(row, a), save0 = savingsOf(row, k0);
        const double shift = 0x1p-48 * (R * (std::fabs(Cdec[a]) + std::fabs(Cdec[k0]) + 2 * std::fabs(row.outlay) +
                                             std::fabs(saveA) + std::fabs(save0)) +
                                        2 * (std::fabs(R * saveA) + std::fabs(R * save0)) + 2 * ws.shockSize);
        const double rise = steepness * R * Cdec[a] + steepness * shift;
        const double bound = (uTop - lambda * Cdec[lo]) + beta * (sumA + absoluteMargin + rise);
        if (!(bound < level) || !std::isfinite(bound)) return false;  // an overflow proves nothing
        // Every rounding error of the argument, with room to spare.
        const double* E = ws.mixedValues;
        const double magnitude = std::max(std::fabs(E[lowest]), std::fabs(E[highest]));  // E rises with a
        const double slack =
            0x1p-26 * (std::fabs(uTop) + std::fabs(lambda) * (std::fabs(Cdec[lo]) + std::fabs(Cdec[k0]) + std::fabs(Cdec[k1])) +
                       beta * (std::fabs(sumA) + tables.shockMass * magnitude + absoluteMargin + std::fabs(rise)));
        const double total = bound + slack;
        return std::isfinite(total) && total < level;
    }

    // The highest candidate of k0..k1 whose own bound reaches level, or -1.
    // a: the candidate after k1, when its ceiling sum sumA is known (else -1).
    int lastIn(const Row& row, int k0, int k1, double sum0, double level, int a = -1, double sumA = 0) const {
        if (rangeBound(k0, k1, sum0) < level) return -1;
        if (k0 < k1 && a >= 0 && slopeSkips(row, k0, k1, a, sumA, level)) {
            if (tables.checkBounds) checkSkipped(row, k0, k1, level);
            ws.slopeSkipped += k1 - k0 + 1;
            return -1;
        }
        if (k0 == k1) return k0;
        const int m = k0 + (k1 - k0) / 2;
        // The asset searches of m + 1 start from the nearer end's places.
        if (ws.sumsSeen[std::size_t(m) + 1] != ws.sumsStamp) {
            const int from = a >= 0 && a - (m + 1) < (m + 1) - k0 ? a : k0;
            const std::size_t nTS = std::size_t(tables.numTSvals);
            const int* places = ws.sumPlaces.data() + std::size_t(from) * nTS;
            std::copy(places, places + nTS, ws.boundSearch.data());
        }
        const double sumM = sumAt(row, m + 1);
        const int found = lastIn(row, m + 1, k1, sumM, level, a, sumA);
        return found >= 0 ? found : lastIn(row, k0, m, sum0, level, m + 1, sumM);
    }

    // Test check: skipped candidates (by the slope bound, or a row's bound)
    // have their own bounds, and so their values, below level (NaN is never
    // chosen).
    void checkSkipped(const Row& row, int k0, int k1, double level) const {
        candidateBounds(row, k0, k1);
        price(row, k0, k1);
        for (int k = k0; k <= k1; ++k) {
            if (ws.bounds[std::size_t(k)] >= level) ++ws.boundViolations;
            if (U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)] >= level) ++ws.boundViolations;
        }
    }

    // The lowest candidate of k0..min(k1, limit) whose own bound reaches
    // level, or -1; the halves are those of lastIn, so the sums are shared.
    int firstIn(const Row& row, int k0, int k1, double sum0, double level, int limit) const {
        if (rangeBound(k0, std::min(k1, limit), sum0) < level) return -1;
        if (k0 == k1) return k0;
        const int m = k0 + (k1 - k0) / 2;
        const int found = firstIn(row, k0, m, sum0, level, limit);
        if (found >= 0 || m + 1 > limit) return found;
        return firstIn(row, m + 1, k1, sumAt(row, m + 1), level, limit);
    }

    // The expectations of candidates k0..k1 of row into ws.sums[0 ..], each
    // the bits that pricing the whole row gives it.
    void price(const Row& row, int k0, int k1) const {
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
            // Next-period assets of shock j, R * savings + TSvals[j] * income.
            const double shock = ws.shockIncome[std::size_t(j)];
            for (int m = 0; m < n; ++m) assets[m] = model.R * savings[m] + shock;
            const bool exactTop = whole || !(model.R * after + shock >= Astates[nA - 1]);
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

    // Test check: no priced value above its bound (NaN is never chosen).
    void checkBounds(const Row& row, int k0, int k1) const {
        candidateBounds(row, k0, k1);
        for (int k = k0; k <= k1; ++k) {
            const double value = U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)];
            if (value > ws.bounds[std::size_t(k)]) ++ws.boundViolations;
        }
    }
};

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
    const double FC = payFixedCost ? model.FDC_multiplier * S : 0.0;
    const bool fallbackMode = iLo == iZero && iHi == iZero && cLo == 0 && cHi == 0;

    if (!fallbackMode && !windowCornerAffordable(model, A, S, Cdec[cLo], Idec[iLo], T)) {
        bestValue = model.negInfUtils;
        bestC = cLo;
        bestI = iLo;
        finiteFlag = false;
        return;
    }

    ws.shockSize = 0;
    for (int j = 0; j < nTS; ++j) {
        ws.shockIncome[std::size_t(j)] = model.TSvals.data[j] * point.nextIncome;
        ws.shockSize = std::max(ws.shockSize, std::fabs(ws.shockIncome[std::size_t(j)]));
    }
    const Search search{tables,
                        ws,
                        model,
                        point,
                        cLo,
                        model.transitionM.data + std::size_t(point.piIdx) * model.transitionM.cols,
                        model.TSprobabilities.data,
                        point.utility,
                        tables.boundsUsable ? tables.expectedCeiling.data() + std::size_t(point.piIdx) *
                                                                                  std::size_t(tables.numSstates) *
                                                                                  std::size_t(tables.rowLength)
                                            : nullptr};

    // The investments searched, in order, up to the first with nothing affordable.
    int numRows = 0, numCandidates = 0;
    const SearchTables::NextStock* gridNext =
        point.sIdx >= 0 ? tables.nextStocks.data() + std::size_t(point.sIdx) * std::size_t(tables.numIdecs) : nullptr;
    for (int I = iLo; I <= iHi; ++I) {
        double Snext, sWeight;
        int sLo, sHi;
        if (gridNext != nullptr) {  // the grid's stock: formed once per solve
            const SearchTables::NextStock& next = gridNext[I];
            if (!next.exists) continue;
            Snext = next.S;
            sLo = next.sLo;
            sHi = next.sHi;
            sWeight = next.weight;
        } else {
            if (!nextStock(model, S, Idec[I], Snext)) continue;
            locateOnGrid(model.Sstates, Snext, sLo, sHi, sWeight);
        }
        Row& row = ws.rows[std::size_t(numRows)];
        row.I = I;
        row.floor = assetFloor(model, Snext, T);
        row.outlay = Idec[I] + FC;
        const int nFeasible = affordableCount(Cdec + cLo, cHi - cLo + 1, row.outlay, A - row.floor,
                                              tables.consumptionSorted);
        if (nFeasible == 0 && !fallbackMode) break;
        row.atFloor = nFeasible == 0;
        row.nCand = nFeasible == 0 ? 1 : nFeasible;
        row.sLo = sLo;
        row.sHi = sHi;
        row.stockBelow = sWeight == belowGridCode;
        row.w2 = sWeight == aboveGridCode ? 1 : sWeight;
        row.oneMinusW2 = 1 - row.w2;
        ++numRows;
        numCandidates += row.nCand;
    }

    // (A NaN next asset makes its bounds infinite or NaN: nothing is skipped for it.)
    const bool boundsHold = tables.boundsUsable && tables.boundsRows == tables.nextValue;
    // Small searches (the usual windows) gain less from pruning than the bounds cost.
    const bool prune = tables.pruning && boundsHold && numCandidates >= tables.pruneFrom;
    // Whole rows are laid out and kept only for searches wide enough to read most of them.
    ws.keepLayouts = numCandidates >= wideSearch;
    const bool check = tables.checkBounds && boundsHold;
    const double* U = point.utility;

    if (fallbackMode && numRows == 1 && boundsHold && tables.pruning && bestValue > model.negInfUtils) {
        // The fallback started from the keep value: its one candidate
        // replaces it only when strictly above, never when its bound is below.
        // Its asset searches start where the last sweep's did (any start finds
        // the same place).
        int* upper = ws.startSearch.data();
        for (int j = 0; j < nTS; ++j) upper[j] = ws.hints[std::size_t(j)];
        Row& row = ws.rows[0];
        if (search.rowBound(row, upper) < bestValue) {
            ++ws.pruned;
            if (check) search.checkSkipped(row, 0, row.nCand - 1, bestValue);
            finiteFlag = true;  // bestValue is above negInfUtils
            return;
        }
    }
    if (!prune) {
        // A small search given a running best above negInfUtils (the
        // simulation's adjust rows start from the keep value) prices, row by
        // row in scan order, only the survivors of the best so far: a
        // skipped candidate's own bound is below a value already reached.
        const bool survivorsOnly = tables.pruning && boundsHold && !fallbackMode && bestValue > model.negInfUtils;
        int* rowUpper = ws.startSearch.data();
        for (int j = 0; j < nTS; ++j) rowUpper[j] = ws.hints[std::size_t(j)];  // any start: the same places
        for (int r = 0; r < numRows; ++r) {
            Row& row = ws.rows[std::size_t(r)];
            int k0 = 0, k1 = row.nCand - 1;
            if (survivorsOnly) {
                const double bound = search.rowBound(row, rowUpper);
                std::copy(rowUpper, rowUpper + nTS, ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS));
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
    } else {
        // Rows are priced from the highest bound down, so that a strong level
        // comes early; the values wait, and are compared in scan order at
        // the end. The level a bound must reach: the largest value priced, or
        // the running best the search was given.
        int* order = ws.rowOrder.data();
        int* rowUpper = ws.startSearch.data();
        for (int j = 0; j < nTS; ++j) rowUpper[j] = -1;
        for (int r = numRows - 1; r >= 0; --r) {  // the later rows save less: the searches step up
            Row& row = ws.rows[std::size_t(r)];
            const double bound = search.rowBound(row, rowUpper);
            std::copy(rowUpper, rowUpper + nTS, ws.rowPlaces.data() + std::size_t(r) * std::size_t(nTS));
            row.bound = std::isnan(bound) ? infinity : bound;
        }
        for (int r = 0; r < numRows; ++r) {
            const Row& row = ws.rows[std::size_t(r)];
            int at = r;  // insertion, equal bounds kept in scan order
            while (at > 0 && ws.rows[std::size_t(order[at - 1])].bound < row.bound) {
                order[at] = order[at - 1];
                --at;
            }
            order[at] = r;
        }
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
        int guessRow = -1;
        for (int r = 0; r < numRows && ws.guessI >= 0; ++r)
            if (ws.rows[std::size_t(r)].I == ws.guessI) guessRow = r;
        const int guessK = ws.guessC - cLo;
        if (guessRow >= 0 && guessK >= 0 && guessK < ws.rows[std::size_t(guessRow)].nCand) {
            // A seed: the few candidates around the guess, priced first to
            // raise the level; their values are kept for the row's turn.
            const Row& row = ws.rows[std::size_t(guessRow)];
            const int reach = 2;
            const int k0 = guessK > reach ? guessK - reach : 0;
            const int k1 = guessK + reach < row.nCand ? guessK + reach : row.nCand - 1;
            priceSeed(guessRow, k0, k1);
        } else if (numRows > 0 && !(ws.rows[std::size_t(order[0])].bound < level)) {
            // Without a guess, the few candidates around the highest bound
            // of the highest row.
            const Row& row = ws.rows[std::size_t(order[0])];
            const int block = Search::block;
            int b0 = 0;
            double blockTop = -infinity;
            for (int b = 0; b < row.nCand; b += block) {
                int* upper = ws.blockSearch.data();
                for (int j = 0; j < nTS; ++j) upper[j] = -1;
                const double bound = search.blockBound(row, b, std::min(b + block, row.nCand) - 1, upper);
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
        for (int n = 0; n < numRows; ++n) {
            const int r = order[n];
            Row& row = ws.rows[std::size_t(r)];
            row.k0 = 0;
            row.k1 = -1;
            if (row.bound < level) {
                ws.pruned += row.nCand;
                continue;
            }
            int k0, k1;
            search.survivors(row, level, k0, k1);
            if (k0 > k1) {
                ws.pruned += row.nCand;
                continue;
            }
            ws.pruned += row.nCand - (k1 - k0 + 1);
            double* values = ws.rowValues.data() + std::size_t(r) * nC;
            // The seed's candidates are not priced again: a part of a row
            // gets the bits of the whole row (docs/pruning.md).
            const int a = r == seedRow ? std::max(k0, seedK0) : k1 + 1;
            const int b = r == seedRow ? std::min(k1, seedK1) : k1;
            if (a > b) {
                priceValues(row, k0, k1, values);
            } else {
                if (k0 < a) priceValues(row, k0, a - 1, values);
                for (int k = a; k <= b; ++k) values[k - k0] = ws.seedValues[std::size_t(k - seedK0)];
                if (b < k1) priceValues(row, b + 1, k1, values + (b + 1 - k0));
            }
            for (int k = k0; k <= k1; ++k)
                if (values[k - k0] > level) level = values[k - k0];
            row.k0 = k0;
            row.k1 = k1;
        }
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

    if (model.negInfUtils < bestValue) {
        finiteFlag = true;
    } else {
        bestC = cLo;
        bestI = iLo;
    }
}
