#pragma once

#include "solver/fast_search.h"

// What one option search of the fast path reads, and its steps, defined
// in two files by what they may change:
//   pricing (fast_search.cpp): the values compared, the same bits as
//     searchOption's;
//   bounds (search_bounds.cpp): which candidates are priced, only work;
//     a bound too low would skip a candidate that could win, so each is
//     argued in docs/pruning.md.

struct OptionSearch {
    using Row = SearchWorkspace::Row;

    const SearchTables& tables;
    SearchWorkspace& ws;
    const Model& model;
    const SearchPoint& point;
    int cLo;
    const double* pPI;
    const double* pTS;
    const double* U;
    const double* expectedCeiling;  // tables.expectedCeiling of the income state

    // The key of the searches whose rows are the same but for the assets:
    // a grid state's period, income state and stock, or the point's runKey
    // (below -1, apart from every grid key); -1: none.
    std::int64_t runKey() const {
        if (point.sIdx >= 0)
            return (tables.periodSerial * tables.numPIstates + point.piIdx) * tables.numSstates + point.sIdx;
        return point.runKey >= 0 ? -2 - point.runKey : -1;
    }

    double savingsOf(const Row& row, int k) const {
        return row.atFloor ? row.floor : point.A - (model.Cdec.data[cLo + k] + row.outlay);
    }

    // Pricing.

    // The expectations of candidates k0..k1 of row into ws.sums[0 ..], each
    // the bits that pricing the whole row gives it.
    void price(const Row& row, int k0, int k1) const;

    // Bounds.

    static constexpr int block = 16;  // candidates of the seed's blocks
    // Rows with fewer candidates (the usual windows) take no fall bound: the
    // halving settles them in a few steps, cheaper than the bound.
    static constexpr int fallFrom = 32;

    // The first asset index above x (nA: none) on the sorted grid: hint
    // (any int) or a neighbour of it when it is, else found from x's bucket
    // (SearchTables::assetBuckets).
    int upperIndex(double x, int hint) const;

    // The expected ceiling at asset index a and the row's next stock,
    // weighed between its two stock points as the search weighs them.
    double expected(const Row& row, int a) const;

    // The bound on the computed value of candidate k alone
    // (docs/pruning.md, "The bound"): each shock's ceiling interpolated
    // between the two asset points that bracket it, as the search will.
    // upper[j]: on entry a hint for shock j (see upperIndex), then set to its index.
    double candidateBound(const Row& row, int k, int* upper) const;

    // The same with `utility` in place of candidate k's.
    double expectationBound(const Row& row, int k, double utility, int* upper) const;

    // The bound of a utility ceiling and an expectation ceiling.
    double boundFrom(double utility, double sum) const;

    // The expectation ceiling of candidate k: the sum over shocks of the
    // probability times the interpolated ceiling; +infinity for a NaN next
    // asset. Each shock's expected ceiling at its next assets x, at the
    // row's next stock, is interpolated between the two asset points that
    // bracket x with the weight the search forms; below the grid the marker
    // slot, above it the last point. upper[j]: set to shock j's upperIndex,
    // hint[j] its hint (hint may be upper).
    double ceilingSum(const Row& row, int k, const int* hint, int* upper) const;

    // The largest utility of candidates k0..k1 (NaN read as +infinity).
    double utilityCeiling(int k0, int k1) const;

    // The bound on every candidate k0..k1 of the row: candidate k0 saves the
    // most, so under each shock the others' next assets lie at or below its
    // own, and so do their interpolated ceilings (docs/pruning.md). upper
    // as for candidateBound.
    double blockBound(const Row& row, int k0, int k1, int* upper) const;

    // Keeps the expectation ceiling of candidate 0 in row.sum0 for survivors.
    double rowBound(Row& row, const int* hint, int* upper) const;

    // The own bound of every candidate of the row into out[0 .. nCand - 1],
    // from its layout (mixRow); places0: on entry hints for candidate 0's
    // asset places (see upperIndex), then set to them.
    void ownBounds(const Row& row, int* places0, double* out) const;

    // The bound of each candidate k1, k1 - 1, .., k0 into ws.bounds; upper
    // as for candidateBound.
    void candidateBounds(const Row& row, int k0, int k1, int* upper) const;

    void candidateBounds(const Row& row, int k0, int k1) const;

    // From candidate k of row r (of ws.rows[0 .. numRows - 1]), steps to a
    // neighbour (k - 1, k + 1 of the row, k of the row before or after)
    // whose own bound is higher, while there is one: a candidate whose own
    // bound is a local maximum, near the best when the bounds are tight,
    // for the seed (only work: a seed is priced, never assumed).
    void climb(int numRows, int& r, int& k) const;

    // Lays out expected(row, a) and its slopes along the assets, NaN (a
    // repeated grid point) read as +infinity, for asset points aLo..aHi and
    // the marker slot; returns the index from which the slopes never rise
    // (aHi + 1: nowhere).
    // runStarts[a] (none when nullptr): where the run of non-rising slopes
    // that ends at a starts.
    int layOut(const Row& row, int aLo, int aHi, double* values, double* slopes, int* runStarts) const;

    // Lays the row out for its survivors (layOut): at a grid state, every
    // asset point once per grid stock, income state, investment and period,
    // kept for the other asset states; elsewhere the asset points that the
    // bounds of the row's candidates can read, from below the lowest next
    // assets to above the highest, and not with a next asset that is NaN.
    // make = false: only a kept layout already made.
    void mixRow(const Row& row, bool make = true) const;

    // The first and last candidates of the row whose own bounds reach level
    // (first > last: none); the ones between are priced whatever their
    // bounds. The row is halved, each half tested by its block bound
    // (docs/pruning.md, "Searching a row"): the last from the top half
    // first, the first from the bottom half first.
    void survivors(const Row& row, double level, int& first, int& last) const;

    // ceilingSum of candidate k, computed once per survivors call, its
    // asset searches hinted by the places of candidate from's sum.
    double sumAt(const Row& row, int k, int from) const;

    // The bound of candidates k0..k1, sum0 the ceiling sum of k0: a single
    // candidate's own bound, else the block bound.
    double rangeBound(int k0, int k1, double sum0) const;

    // Whether the slope bound proves every candidate k0..k1 (k0 < k1) of the
    // row laid out by mixRow below level, from candidate a > k1 whose
    // ceiling sum sumA is known, as is k0's (docs/pruning.md, "The slope
    // bound").
    bool slopeSkips(const Row& row, int k0, int k1, int a, double sumA, double level) const;

    // The fall bound on every candidate k0..k1 (k0 < k1) of the row laid
    // out by mixRow (docs/pruning.md, "The fall bound"), from candidate
    // k0's ceiling sum sum0 and asset places places0; +infinity where it
    // does not apply or does not lie below `above`.
    double fallBound(const Row& row, int k0, int k1, double sum0, const int* places0, double above) const;

    // Whether the fall bound puts k0..k1 below level (k0's sum known).
    bool fallSkips(const Row& row, int k0, int k1, double level) const;

    // The highest candidate of k0..k1 whose own bound reaches level, or -1.
    // a: the candidate after k1, when its ceiling sum sumA is known (else -1).
    int lastIn(const Row& row, int k0, int k1, double sum0, double level, int a = -1, double sumA = 0) const;

    // Where the own bounds of the row laid out by mixRow likely peak (1 ..
    // nCand - 1; only work): where U - lambda c peaks, lambda from the
    // expectation's slope at the next assets of a candidate (its places).
    int peakFrom(const Row& row, const int* places) const;

    // Whether candidate k's own bound reaches level (its sum, if not yet
    // known, hinted by candidate from's places).
    bool reaches(const Row& row, int k, int from, double level) const;

    // Candidates scanned one by one from the peak before the halving takes over.
    static constexpr int mostScanned = 8;

    // The lowest and highest candidates of p..top (p's sum known), and of
    // 0..p - 1, whose own bounds reach level (-1: none), scanned outward
    // from p; the candidates left are skipped once their fall bound (above
    // p) or slope bound (below) puts them below the level, else halved
    // (docs/pruning.md, "Searching a row").
    void survivorsAbove(const Row& row, int p, int top, double level, int& low, int& high) const;
    void survivorsBelow(const Row& row, int p, double level, int& low, int& high) const;

    // Whether candidates 0..q - 1 (q >= 1, its sum known) lie below level
    // by their block bound, or by the slope bound anchored at q.
    bool belowProved(const Row& row, int q, double level) const;

    // slopeSkips (the sum of a known) and fallSkips, counted (and checked in the tests).
    bool slopeProves(const Row& row, int k0, int k1, int a, double level) const;
    bool fallProves(const Row& row, int k0, int k1, double level) const;

    // Test check: skipped candidates (by the slope bound, or a row's bound)
    // have their own bounds, and so their values, below level (NaN is never
    // chosen).
    void checkSkipped(const Row& row, int k0, int k1, double level) const;

    // The lowest candidate of k0..min(k1, limit) whose own bound reaches
    // level, or -1; the halves are those of lastIn, so the sums are shared.
    int firstIn(const Row& row, int k0, int k1, double sum0, double level, int limit) const;

    // Test check: no priced value above its bound (NaN is never chosen).
    void checkBounds(const Row& row, int k0, int k1) const;
};
