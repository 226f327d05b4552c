#pragma once

#include <cstdint>
#include <vector>

#include "model/grid.h"

// Asset brackets: where each candidate's next-period assets fall on the
// asset grid under each shock, and the four weights that interpolate the
// value there.
//
// Bits: the weights are factors of every priced value, so each is formed
// exactly as interpolate2 forms it, from the same operands in the same
// order. Only work: the index searches (bisection, galloping, the previous
// sweep's hint) find faster the index that the linear scan of
// locateDescending finds.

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

// The first index in (lo, hi] whose point v is not at or above, given
// v >= grid[lo] and hi = n or !(v >= grid[hi]).
inline int bisect(const double* grid, int lo, int hi, double v) {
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
inline int advance(const double* grid, int n, int i, double v, bool sorted) {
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
inline int advanceFromHint(const double* grid, int n, double v, int hint) {
    if (hint <= 1 || hint >= n) return advance(grid, n, 1, v, true);
    if (v >= grid[hint]) return advance(grid, n, hint, v, true);
    int hi = hint, step = 1;  // !(v >= grid[hi])
    while (hi - step > 1 && !(v >= grid[hi - step])) {
        hi -= step;
        step *= 2;
    }
    return bisect(grid, hi - step > 1 ? hi - step : 1, hi, v);  // v >= grid[lo] (v >= grid[1])
}


// Stores bracket k as the weights interpolate2 forms from it. The marker is
// produced by reading the marker slot (index nA) with weights 1, 0, 0, 0:
// -DBL_MAX * 1 plus three terms -DBL_MAX * 0 = -0 gives -DBL_MAX exactly.
inline void putBracket(const ShockBrackets& b, int k, int lo, int hi, double w1, const StockSide& s, int nA) {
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
inline void weighRange(const double* __restrict A, const double* __restrict x, const std::int32_t* __restrict lo,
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
// Static: its one caller, the pricing, has it inlined as when they shared a file.
static inline void bracketShock(const double* A, int nA, bool sorted, const double* x, int n, const StockSide& side,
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
