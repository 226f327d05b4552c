// The bounds of the fast search (docs/pruning.md): which candidates of an
// option search are priced. Only work: a candidate is skipped only when its
// bound, rounded up by the margins of docs/pruning.md, is below a value
// already priced (or the running best given), so no skipped candidate
// could have been chosen; the differential tests compare the search with
// the pruning on and off, and checkBounds counts every priced value above
// its bound.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/budget.h"
#include "solver/asset_brackets.h"
#include "solver/bound_tables.h"
#include "solver/option_search.h"

namespace {

// The first k in [k0, k1) whose utility slope d[k] is below lambda (k1 if none):
// with slopes falling in k, where U - lambda c peaks over the candidates.
inline int firstSlopeBelow(const double* d, int k0, int k1, double lambda) {
    int lo = k0, hi = k1;
    while (lo < hi) {
        const int mid = lo + (hi - lo) / 2;
        if (d[mid] < lambda)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

const double infinity = std::numeric_limits<double>::infinity();

}  // namespace

namespace {

// The asset searches of the bounds, their operands held in registers.
struct AssetPlaces {
    const double* A;
    int nA;
    const int* buckets;  // SearchTables::assetBuckets
    int last;            // the last bucket
    double origin, scale;

    explicit AssetPlaces(const SearchTables& tables)
        : A(tables.model->Astates.data),
          nA(tables.numAstates),
          buckets(tables.assetBuckets.data()),
          last(int(tables.assetBuckets.size()) - 2),
          origin(tables.bucketOrigin),
          scale(tables.bucketScale) {}

    // OptionSearch::upperIndex. Here A[0] <= x < A[nA - 1] once past the
    // first two tests, so the index lies in 1 .. nA - 1.
    int operator()(double x, int hint) const {
        if (!(x >= A[0])) return 0;
        if (x >= A[nA - 1]) return nA;
        if (hint > 0 && hint < nA) {  // the hint, or a neighbour of it
            if (x >= A[hint - 1]) {
                if (!(x >= A[hint])) return hint;
                if (hint + 1 < nA && !(x >= A[hint + 1])) return hint + 1;
            } else if (hint > 1 && x >= A[hint - 2]) {
                return hint - 1;
            }
        }
        // A[0] <= x < A[nA - 1], so nA >= 2 and the buckets exist.
        const double f = (x - origin) * scale;
        const int b = f < last ? int(f) : last;  // f >= 0; NaN: the last
        int u = std::min(buckets[b], nA - 1);    // at least 1: A[0] <= every edge
        const int hi = buckets[b + 1];
        if (hi - u <= 2) {
            // A few points from the answer, or a bucket away by the
            // rounding; A[0] <= x < A[nA - 1] keeps u in 1 .. nA - 1.
            while (x >= A[u]) ++u;
            while (!(x >= A[u - 1])) --u;
            return u;
        }
        // Bisect the bucket, or the whole grid where the rounding put x outside it.
        const int lo = u - 1;
        if (x >= A[lo] && (hi == nA || !(x >= A[hi]))) return bisect(A, lo, hi, x);
        return bisect(A, 0, nA, x);
    }
};

}  // namespace

inline int OptionSearch::upperIndex(double x, int hint) const { return AssetPlaces(tables)(x, hint); }

inline double OptionSearch::expected(const Row& row, int a) const {
    if (ws.mixedRow == &row) return ws.mixedValues[std::size_t(a)];
    const std::size_t length = std::size_t(tables.rowLength);
    const double lo = expectedCeiling[std::size_t(row.sLo) * length + std::size_t(a)];
    if (row.stockBelow) return lo;  // every corner reads the marker: the marker slots agree
    const double hi = expectedCeiling[std::size_t(row.sHi) * length + std::size_t(a)];
    return row.oneMinusW2 * lo + row.w2 * hi;
}

inline double OptionSearch::candidateBound(const Row& row, int k, int* upper) const {
    return expectationBound(row, k, U[cLo + k], upper);
}

inline double OptionSearch::expectationBound(const Row& row, int k, double utility, int* upper) const {
    return boundFrom(utility, ceilingSum(row, k, upper, upper));
}

inline double OptionSearch::boundFrom(double utility, double sum) const {
    return utility + model.beta * (sum + absoluteMargin);
}

namespace {

// The sum over shocks of ceilingSum at saved amount times R: off the asset
// grid the expected ceiling at index a, edgeAt(a); inside bracket u (A[u-1]
// < x <= A[u]) inside(u, x).
template <class EdgeAt, class Inside>
inline double shockSum(const OptionSearch& search, double save, const int* hint, int* upper, const EdgeAt& edgeAt,
                       const Inside& inside) {
    const AssetPlaces places(search.tables);
    const int nA = places.nA, nTS = search.tables.numTSvals;
    const double* shockIncome = search.ws.shockIncome.data();
    const double* pTS = search.pTS;
    double sum = 0;
    for (int j = 0; j < nTS; ++j) {
        const double x = save + shockIncome[j];
        if (std::isnan(x)) return infinity;
        const int u = places(x, hint[j]);
        upper[j] = u;
        const double ceiling = u == 0 ? edgeAt(nA) : u >= nA ? edgeAt(nA - 1) : inside(u, x);
        sum += pTS[j] * ceiling;
    }
    return sum;
}

// shockSum with the ceiling at index a read by ceilingAt(a), interpolated
// linearly inside a bracket.
template <class CeilingAt>
inline double interpolatedSum(const OptionSearch& search, double save, const int* hint, int* upper,
                              const CeilingAt& ceilingAt) {
    const double* A = AssetPlaces(search.tables).A;
    return shockSum(search, save, hint, upper, ceilingAt, [&](int u, double x) {
        const double w = (x - A[u - 1]) / (A[u] - A[u - 1]);
        return (1 - w) * ceilingAt(u - 1) + w * ceilingAt(u);
    });
}

// shockSum over a laid-out row (OptionSearch::mixRow): each ceiling from
// its bracket's lower point and the slope laid out for the bracket, with
// no division (docs/pruning.md, "Margins").
inline double laidOutSum(const OptionSearch& search, double save, const int* hint, int* upper) {
    const double* A = AssetPlaces(search.tables).A;
    const double* E = search.ws.mixedValues;
    const double* slope = search.ws.mixedSlopes;
    return shockSum(search, save, hint, upper, [E](int a) { return E[a]; },
                    [=](int u, double x) { return E[u - 1] + slope[u] * (x - A[u - 1]); });
}

}  // namespace

inline double OptionSearch::ceilingSum(const Row& row, int k, const int* hint, int* upper) const {
    const double save = grossSavings(model, savingsOf(row, k));
    if (ws.mixedRow == &row) return laidOutSum(*this, save, hint, upper);
    const std::size_t length = std::size_t(tables.rowLength);
    const double* lo = expectedCeiling + std::size_t(row.sLo) * length;
    if (row.stockBelow) return interpolatedSum(*this, save, hint, upper, [lo](int a) { return lo[a]; });
    const double* hi = expectedCeiling + std::size_t(row.sHi) * length;
    const double w2 = row.w2, oneMinusW2 = row.oneMinusW2;
    return interpolatedSum(*this, save, hint, upper, [=](int a) { return oneMinusW2 * lo[a] + w2 * hi[a]; });
}

inline double OptionSearch::utilityCeiling(int k0, int k1) const {
    if (point.utilityCeiling != nullptr) return point.utilityCeiling[cLo + k1];  // from candidate 0 on
    double u = -infinity;
    for (int k = k0; k <= k1; ++k) u = raiseCeiling(u, U[cLo + k]);
    return u;
}

double OptionSearch::blockBound(const Row& row, int k0, int k1, int* upper) const {
    return expectationBound(row, k0, utilityCeiling(k0, k1), upper);
}

double OptionSearch::rowBound(Row& row, const int* hint, int* upper) const {
    row.sum0 = ceilingSum(row, 0, hint, upper);
    return boundFrom(utilityCeiling(0, row.nCand - 1), row.sum0);
}

void OptionSearch::climb(int numRows, int& r, int& k) const {
    const Row* rows = ws.rows.data();
    int* upper = ws.blockSearch.data();
    // Own bounds read a row's kept layout where it has one (fewer operations, the same bound's argument).
    const auto candidateBound = [&](const Row& row, int c, int* places) {
        if (ws.keepLayouts && ws.mixedRow != &row) mixRow(row, false);
        return this->candidateBound(row, c, places);
    };
    double here = candidateBound(rows[r], k, upper);
    // The neighbours: down, up, the row before, the row after; the one
    // stepped from (from) is lower and is not tried again.
    enum { down, up, before, after, none } from = none;
    const int mostSteps = 64;
    for (int step = 0; step < mostSteps; ++step) {
        const Row& row = rows[r];
        double next;
        if (from != down && k > 0 && (next = candidateBound(row, k - 1, upper)) > here) {
            --k;
            from = up;
        } else if (from != up && k + 1 < row.nCand && (next = candidateBound(row, k + 1, upper)) > here) {
            ++k;
            from = down;
        } else if (from != before && r > 0 && k < rows[r - 1].nCand &&
                   (next = candidateBound(rows[r - 1], k, upper)) > here) {
            --r;
            from = after;
        } else if (from != after && r + 1 < numRows && k < rows[r + 1].nCand &&
                   (next = candidateBound(rows[r + 1], k, upper)) > here) {
            ++r;
            from = before;
        } else {
            break;
        }
        here = next;
    }
    ws.mixedRow = nullptr;
}

void OptionSearch::ownBounds(const Row& row, int* places0, double* out) const {
    mixRow(row);
    const int n = row.nCand, nTS = tables.numTSvals;
    double* __restrict gross = ws.savings.data();
    // Laid out, no NaN next assets, and next assets falling along the row
    // (they do when the bounds hold; the test only guards the fast loop).
    bool ordered = ws.mixedRow == &row && ws.shockIncomeNumbers;
    for (int k = 0; k < n; ++k) gross[k] = grossSavings(model, savingsOf(row, k));
    ordered = ordered && gross[0] == gross[0];
    for (int k = 1; k < n; ++k) ordered = ordered && gross[k] <= gross[k - 1];
    if (!ordered) {
        int* upper = ws.boundSearch.data();
        std::copy(places0, places0 + nTS, upper);
        for (int k = 0; k < n; ++k) {
            out[k] = candidateBound(row, k, upper);
            if (k == 0) std::copy(upper, upper + nTS, places0);
        }
        ws.mixedRow = nullptr;
        return;
    }
    // laidOutSum of every candidate, shock by shock: each sum takes its
    // terms in the same order, so the bounds are candidateBound's. The
    // next assets of a shock fall along the row: from the last grid point
    // on (the last point's ceiling), then bracket by bracket, then below
    // the grid (the marker slot).
    const double* __restrict A = model.Astates.data;
    const int nA = tables.numAstates;
    const double* __restrict E = ws.mixedValues;
    const double* __restrict slope = ws.mixedSlopes;
    double* __restrict sum = out;
    for (int k = 0; k < n; ++k) sum[k] = 0;
    for (int j = 0; j < nTS; ++j) {
        const double shock = ws.shockIncome[std::size_t(j)], p = pTS[j];
        int u = upperIndex(gross[0] + shock, places0[j]);
        places0[j] = u;
        int k = 0;
        if (u >= nA) {
            const double top = A[nA - 1], ceiling = E[nA - 1];
            for (; k < n && gross[k] + shock >= top; ++k) sum[k] += p * ceiling;
            u = nA - 1;
        }
        while (k < n) {
            const double x = gross[k] + shock;
            while (u > 0 && !(x >= A[u - 1])) --u;
            if (u == 0) {
                const double marker = E[nA];
                for (; k < n; ++k) sum[k] += p * marker;
                break;
            }
            const double a = A[u - 1], e = E[u - 1], s = slope[u];
            for (; k < n; ++k) {
                const double y = gross[k] + shock;
                if (!(y >= a)) break;
                sum[k] += p * (e + s * (y - a));
            }
        }
    }
    for (int k = 0; k < n; ++k) out[k] = boundFrom(U[cLo + k], sum[k]);
    ws.mixedRow = nullptr;
}

void OptionSearch::candidateBounds(const Row& row, int k0, int k1, int* upper) const {
    for (int k = k1; k >= k0; --k) ws.bounds[std::size_t(k)] = candidateBound(row, k, upper);
}

void OptionSearch::candidateBounds(const Row& row, int k0, int k1) const {
    candidateBounds(row, k0, k1, ws.boundSearch.data());
}

inline int OptionSearch::layOut(const Row& row, int aLo, int aHi, double* values, double* slopes,
                                int* runStarts) const {
    const double* A = model.Astates.data;
    const int nA = tables.numAstates;
    // expected(row, a) from the tables, in loops that vectorise.
    const std::size_t length = std::size_t(tables.rowLength);
    const double* __restrict lo = expectedCeiling + std::size_t(row.sLo) * length;
    const double* __restrict hi = expectedCeiling + std::size_t(row.sHi) * length;
    double* __restrict out = values;
    if (row.stockBelow) {
        for (int a = aLo; a <= aHi; ++a) out[a] = lo[a];
        out[nA] = lo[nA];
    } else {
        const double w2 = row.w2, oneMinusW2 = row.oneMinusW2;
        for (int a = aLo; a <= aHi; ++a) out[a] = oneMinusW2 * lo[a] + w2 * hi[a];
        out[nA] = oneMinusW2 * lo[nA] + w2 * hi[nA];
    }
    double* __restrict slopeOut = slopes;
    for (int a = aLo + 1; a <= aHi; ++a) {
        const double slope = (out[a] - out[a - 1]) / (A[a] - A[a - 1]);
        slopeOut[a] = slope != slope ? infinity : slope;
    }
    if (runStarts != nullptr)
        for (int a = aLo + 1; a <= aHi; ++a)
            runStarts[a] = a > aLo + 1 && slopes[a] <= slopes[a - 1] ? runStarts[a - 1] : a;
    int from = aHi;
    while (from > aLo + 1 && !(slopes[from - 1] < slopes[from])) --from;
    return from;
}

void OptionSearch::mixRow(const Row& row, bool make) const {
    ws.mixedRow = nullptr;  // laid out from the tables, not from another row's layout
    const int nA = tables.numAstates;
    const std::int64_t key = runKey();
    if (key != -1 && ws.keepLayouts) {
        // Every asset point: the layout does not depend on the next assets
        // (a NaN one makes the sums that read it infinite, and no bound
        // skips by an infinite sum).
        if (ws.layoutKey != key) {
            ws.layoutKey = key;
            if (++ws.layoutStamp == 0) {  // wrapped: forget every stamp
                std::fill(ws.layoutSeen.begin(), ws.layoutSeen.end(), 0u);
                ws.layoutStamp = 1;
            }
        }
        const std::size_t I = std::size_t(row.I), at = I * std::size_t(tables.rowLength);
        if (ws.layoutSeen[I] != ws.layoutStamp) {
            if (!make) return;
            ws.layoutFallingFrom[I] =
                layOut(row, 0, nA - 1, ws.layoutCeiling.data() + at, ws.layoutSlope.data() + at,
                       ws.layoutRunStart.data() + at);
            ws.layoutSeen[I] = ws.layoutStamp;
        }
        ws.mixedValues = ws.layoutCeiling.data() + at;
        ws.mixedSlopes = ws.layoutSlope.data() + at;
        ws.mixedRunStarts = ws.layoutRunStart.data() + at;
        ws.fallingFrom = ws.layoutFallingFrom[I];
        ws.mixedRow = &row;
        return;
    }
    if (!make) return;
    double low = infinity, high = -infinity;
    for (int j = 0; j < tables.numTSvals; ++j) {
        const double shock = ws.shockIncome[std::size_t(j)];
        if (std::isnan(shock)) return;
        low = std::min(low, shock);
        high = std::max(high, shock);
    }
    const double xLow = grossSavings(model, savingsOf(row, row.nCand - 1)) + low;
    const double xHigh = grossSavings(model, savingsOf(row, 0)) + high;
    if (std::isnan(xLow) || std::isnan(xHigh)) return;
    const int aLo = std::max(0, upperIndex(xLow, -1) - 1);
    const int aHi = std::min(nA - 1, upperIndex(xHigh, -1));
    // Only the fall bound reads the runs, in rows of fallFrom candidates or more.
    int* runs = row.nCand >= fallFrom ? ws.mixedRunStart.data() : nullptr;
    ws.fallingFrom = layOut(row, aLo, aHi, ws.mixedCeiling.data(), ws.mixedSlope.data(), runs);
    ws.mixedRunStarts = runs;
    ws.mixedValues = ws.mixedCeiling.data();
    ws.mixedSlopes = ws.mixedSlope.data();
    ws.mixedRow = &row;
}

void OptionSearch::survivors(const Row& row, double level, int& first, int& last) const {
    mixRow(row);
    if (++ws.sumsStamp == 0) {  // wrapped: forget every stamp
        std::fill(ws.sumsSeen.begin(), ws.sumsSeen.end(), 0u);
        ws.sumsStamp = 1;
    }
    const double sum0 = row.sum0;  // from rowBound
    ws.ceilingSums[0] = sum0;
    ws.sumsSeen[0] = ws.sumsStamp;
    const std::size_t nTS = std::size_t(tables.numTSvals);
    const int* places0 = ws.rowPlaces.data() + std::size_t(&row - ws.rows.data()) * nTS;
    std::copy(places0, places0 + nTS, ws.sumPlaces.data());
    const int n = row.nCand;
    if (tables.searchFromPeak && n >= fallFrom && point.utilitySlopes != nullptr && ws.mixedRow == &row &&
        !row.atFloor) {
        // Outward from the guessed peak of the own bounds. Most rows that
        // reach this far hold no candidate that reaches the level: at the
        // first guess, the fall bound above it and the slope bound below
        // it prove most of them so.
        int lowUp = -1, highUp = -1, lowDown = -1, highDown = -1;
        const int guess = peakFrom(row, places0);
        const double sum = sumAt(row, guess, 0);
        int top = n - 1;  // the candidates above top lie below the level
        if (boundFrom(U[cLo + guess], sum) < level &&
            (rangeBound(guess, n - 1, sum) < level || fallProves(row, guess, n - 1, level)))
            top = guess - 1;
        if (top == n - 1 || !belowProved(row, guess, level)) {
            // A second guess from the first one's slopes; the peak lies between.
            const int second = peakFrom(row, ws.sumPlaces.data() + std::size_t(guess) * nTS);
            const int p = std::max(1, std::min((guess + second + 1) / 2, top));
            survivorsAbove(row, p, top, level, lowUp, highUp);
            survivorsBelow(row, p, level, lowDown, highDown);
        }
        first = lowDown >= 0 ? lowDown : lowUp >= 0 ? lowUp : n;
        last = highUp >= 0 ? highUp : highDown;
        if (tables.checkBounds) {
            // Test check: the halving alone finds the same first and last.
            const int halvedLast = lastIn(row, 0, n - 1, sum0, level);
            const int halvedFirst = halvedLast < 0 ? n : firstIn(row, 0, n - 1, sum0, level, halvedLast);
            if (halvedLast != last || (last >= 0 && halvedFirst != first)) ++ws.boundViolations;
        }
    } else {
        last = lastIn(row, 0, n - 1, sum0, level);
        first = last < 0 ? n : firstIn(row, 0, n - 1, sum0, level, last);
    }
    ws.mixedRow = nullptr;
}

int OptionSearch::peakFrom(const Row& row, const int* places) const {
    const int n = row.nCand;
    // The expectation's slope at the candidate's next assets (flat above
    // the grid), weighed by the shocks' probabilities.
    const int nA = tables.numAstates, nTS = tables.numTSvals;
    const double* slope = ws.mixedSlopes;
    double steepness = 0;
    for (int j = 0; j < nTS; ++j) {
        const int u = places[j];
        if (u <= 0) return n / 2;  // below the grid
        if (u < nA) steepness += pTS[j] * slope[u];
    }
    // Where U - lambda c peaks: the first candidate whose utility slope is below lambda.
    const double lambda = model.beta * steepness * model.R;
    const int p = firstSlopeBelow(point.utilitySlopes + cLo, 0, n - 1, lambda);
    return std::max(1, std::min(p, n - 1));
}

inline bool OptionSearch::reaches(const Row& row, int k, int from, double level) const {
    return !(boundFrom(U[cLo + k], sumAt(row, k, from)) < level);
}

void OptionSearch::survivorsAbove(const Row& row, int p, int top, double level, int& low, int& high) const {
    low = high = -1;
    if (p > top) return;
    // Along the run of candidates that reach the level; the first below it
    // starts the rest, bounded whole or halved.
    for (int k = p, steps = 0;; ++k, ++steps) {
        if (reaches(row, k, k > p ? k - 1 : 0, level)) {
            if (low < 0) low = k;
            high = k;
        } else if (rangeBound(k, top, ws.ceilingSums[std::size_t(k)]) < level || fallProves(row, k, top, level)) {
            return;  // k..top below the level
        }
        if (k == top) return;
        if (steps == mostScanned) {
            const double sum = sumAt(row, k + 1, k);
            const int found = lastIn(row, k + 1, top, sum, level);
            if (found < 0) return;
            if (low < 0) low = firstIn(row, k + 1, top, sum, level, found);
            high = found;
            return;
        }
    }
}

void OptionSearch::survivorsBelow(const Row& row, int p, double level, int& low, int& high) const {
    low = high = -1;
    const double sum0 = ws.ceilingSums[0];
    // Candidates 0..q - 1 are left; the sum of q is known.
    for (int q = p, steps = 0; q > 0; --q, ++steps) {
        if (q == 1) {
            if (reaches(row, 0, 0, level)) {
                low = 0;
                if (high < 0) high = 0;
            }
            return;
        }
        if (rangeBound(0, q - 1, sum0) < level) return;
        if (slopeProves(row, 0, q - 1, q, level)) return;
        if (steps == mostScanned) {
            const double sumQ = ws.ceilingSums[std::size_t(q)];
            if (high < 0) {
                high = lastIn(row, 0, q - 1, sum0, level, q, sumQ);
                if (high >= 0) low = firstIn(row, 0, q - 1, sum0, level, high);
            } else {
                const int found = firstIn(row, 0, q - 1, sum0, level, q - 1);
                if (found >= 0) low = found;
            }
            return;
        }
        if (reaches(row, q - 1, q, level)) {
            low = q - 1;
            if (high < 0) high = q - 1;
        }
    }
}

bool OptionSearch::belowProved(const Row& row, int q, double level) const {
    if (q == 1) return !reaches(row, 0, 0, level);
    return rangeBound(0, q - 1, ws.ceilingSums[0]) < level || slopeProves(row, 0, q - 1, q, level);
}

bool OptionSearch::slopeProves(const Row& row, int k0, int k1, int a, double level) const {
    if (!slopeSkips(row, k0, k1, a, ws.ceilingSums[std::size_t(a)], level)) return false;
    if (tables.checkBounds) checkSkipped(row, k0, k1, level);
    ws.slopeSkipped += k1 - k0 + 1;
    return true;
}

bool OptionSearch::fallProves(const Row& row, int k0, int k1, double level) const {
    if (k0 >= k1 || !fallSkips(row, k0, k1, level)) return false;
    if (tables.checkBounds) checkSkipped(row, k0, k1, level);
    ws.fallSkipped += k1 - k0 + 1;
    return true;
}

inline double OptionSearch::sumAt(const Row& row, int k, int from) const {
    const std::size_t at = std::size_t(k), nTS = std::size_t(tables.numTSvals);
    if (ws.sumsSeen[at] != ws.sumsStamp) {
        const int* hint = ws.sumPlaces.data() + std::size_t(from) * nTS;
        ws.ceilingSums[at] = ceilingSum(row, k, hint, ws.sumPlaces.data() + at * nTS);
        ws.sumsSeen[at] = ws.sumsStamp;
    }
    return ws.ceilingSums[at];
}

inline double OptionSearch::rangeBound(int k0, int k1, double sum0) const {
    return boundFrom(k0 == k1 ? U[cLo + k0] : utilityCeiling(k0, k1), sum0);
}

inline bool OptionSearch::slopeSkips(const Row& row, int k0, int k1, int a, double sumA, double level) const {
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
    // Next assets rise with the savings at most at the larger of the two rates.
    const double R = std::max(model.R, model.borrowingRate()), beta = model.beta;
    const double lambda = beta * steepness * R;
    // The candidate of largest U - lambda c (utility is concave in c).
    const int lo = firstSlopeBelow(point.utilitySlopes + cLo, k0, k1, lambda);
    const double uTop = U[cLo + lo];
    // The rounding of next assets moves two candidates' distance by at most shift.
    const double saveA = savingsOf(row, a), save0 = savingsOf(row, k0);
    const double shift = 0x1p-48 * (R * (std::fabs(Cdec[a]) + std::fabs(Cdec[k0]) + 2 * std::fabs(row.outlay) +
                                         std::fabs(saveA) + std::fabs(save0)) +
                                    2 * (std::fabs(grossSavings(model, saveA)) + std::fabs(grossSavings(model, save0))) +
                                    2 * ws.shockSize);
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

double OptionSearch::fallBound(const Row& row, int k0, int k1, double sum0, const int* places0, double above) const {
    if (point.utilitySlopes == nullptr || ws.mixedRow != &row || row.atFloor) return infinity;
    if (!std::isfinite(sum0)) return infinity;
    const double* A = model.Astates.data;
    const int nA = tables.numAstates, nTS = tables.numTSvals;
    const double* slope = ws.mixedSlopes;
    const int* runStart = ws.mixedRunStarts;
    if (runStart == nullptr) return infinity;
    const double* shockIncome = ws.shockIncome.data();
    const double save1 = savingsOf(row, k1), gross1 = grossSavings(model, save1);
    // Slopes never rise from fallingFrom on: from next assets at or above
    // A[fallingFrom - 1] the least slope up to any bracket is that bracket's.
    const double falling = A[std::max(ws.fallingFrom, 1) - 1];
    // Per shock, the least slope of the interpolated ceiling between k1's
    // next assets and k0's, weighed by its probability: a drop of at least
    // that much per unit of next assets. Above the grid the ceiling is flat
    // (no drop).
    double fall = 0;
    for (int j = 0; j < nTS; ++j) {
        const double x1 = gross1 + shockIncome[j];
        if (!(x1 >= A[0])) return infinity;  // below the grid (the marker's jump), or NaN
        const int u0 = places0[j];
        if (u0 >= nA) continue;
        double least = slope[u0];
        if (!(x1 >= falling)) {
            // The least of a run of non-rising slopes is its last: one per run.
            const int ub = upperIndex(x1, ws.fallHints[std::size_t(j)]);
            ws.fallHints[std::size_t(j)] = ub;
            for (int v = runStart[u0]; v > ub;) {
                --v;
                if (slope[v] < least) least = slope[v];
                v = runStart[v];
            }
        }
        fall += pTS[j] * least;
    }
    if (!(fall > 0) || !(fall < infinity)) return infinity;
    const double* Cdec = model.Cdec.data + cLo;
    // Next assets fall with consumption at least at the smaller of the two rates.
    const double rLeast = std::min(model.R, model.borrowingRate()), rMost = std::max(model.R, model.borrowingRate());
    const double beta = model.beta;
    const double lambda = beta * fall * rLeast;
    // The candidate of largest U - lambda c (utility is concave in c).
    const int lo = firstSlopeBelow(point.utilitySlopes + cLo, k0, k1, lambda);
    const double uTop = U[cLo + lo];
    // The bound without the rounding of next assets (below) is no more than with it.
    if (!((uTop - lambda * Cdec[lo]) + beta * (sum0 + absoluteMargin + fall * rLeast * Cdec[k0]) < above))
        return infinity;
    // The rounding of next assets moves two candidates' distance by at most shift.
    const double save0 = savingsOf(row, k0);
    const double shift = 0x1p-48 * (rMost * (std::fabs(Cdec[k1]) + std::fabs(Cdec[k0]) + 2 * std::fabs(row.outlay) +
                                             std::fabs(save1) + std::fabs(save0)) +
                                    2 * (std::fabs(gross1) + std::fabs(grossSavings(model, save0))) +
                                    2 * ws.shockSize);
    const double rise = fall * rLeast * Cdec[k0] + fall * shift;
    const double bound = (uTop - lambda * Cdec[lo]) + beta * (sum0 + absoluteMargin + rise);
    if (!(bound < above) || !std::isfinite(bound)) return infinity;  // an overflow proves nothing
    // The corners read lie in lowest..highest: from below k1's lowest next
    // assets (those of the least shock income) to above k0's highest.
    int highest = 0;
    for (int j = 0; j < nTS; ++j) highest = std::max(highest, std::min(places0[j], nA - 1));
    const int below = upperIndex(gross1 + ws.leastShockIncome, ws.fallHints[std::size_t(nTS)]);
    ws.fallHints[std::size_t(nTS)] = below;
    const int lowest = std::min(below - 1, highest);
    // Every rounding error of the argument, with room to spare.
    const double* E = ws.mixedValues;
    const double magnitude = std::max(std::fabs(E[lowest]), std::fabs(E[highest]));  // E rises with a
    const double slack =
        0x1p-26 * (std::fabs(uTop) + std::fabs(lambda) * (std::fabs(Cdec[lo]) + std::fabs(Cdec[k0]) + std::fabs(Cdec[k1])) +
                   beta * (std::fabs(sum0) + tables.shockMass * magnitude + absoluteMargin + std::fabs(rise)));
    const double total = bound + slack;
    return std::isfinite(total) && total < above ? total : infinity;
}

inline bool OptionSearch::fallSkips(const Row& row, int k0, int k1, double level) const {
    if (row.nCand < fallFrom) return false;
    const std::size_t nTS = std::size_t(tables.numTSvals);
    return fallBound(row, k0, k1, ws.ceilingSums[std::size_t(k0)], ws.sumPlaces.data() + std::size_t(k0) * nTS,
                     level) < level;
}

inline int OptionSearch::lastIn(const Row& row, int k0, int k1, double sum0, double level, int a, double sumA) const {
    if (rangeBound(k0, k1, sum0) < level) return -1;
    if (k0 < k1 && a >= 0 && slopeSkips(row, k0, k1, a, sumA, level)) {
        if (tables.checkBounds) checkSkipped(row, k0, k1, level);
        ws.slopeSkipped += k1 - k0 + 1;
        return -1;
    }
    // (The whole row's fall bound, where tried before the rows were ordered, is in its bound.)
    if (k0 < k1 && !(row.wholeFallTried && k0 == 0 && k1 == row.nCand - 1) && fallSkips(row, k0, k1, level)) {
        if (tables.checkBounds) checkSkipped(row, k0, k1, level);
        ws.fallSkipped += k1 - k0 + 1;
        return -1;
    }
    if (k0 == k1) return k0;
    const int m = k0 + (k1 - k0) / 2;
    // The asset searches of m + 1 start from the nearer end's places.
    const double sumM = sumAt(row, m + 1, a >= 0 && a - (m + 1) < (m + 1) - k0 ? a : k0);
    const int found = lastIn(row, m + 1, k1, sumM, level, a, sumA);
    return found >= 0 ? found : lastIn(row, k0, m, sum0, level, m + 1, sumM);
}

void OptionSearch::checkSkipped(const Row& row, int k0, int k1, double level) const {
    candidateBounds(row, k0, k1);
    price(row, k0, k1);
    for (int k = k0; k <= k1; ++k) {
        if (ws.bounds[std::size_t(k)] >= level) ++ws.boundViolations;
        if (U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)] >= level) ++ws.boundViolations;
    }
}

inline int OptionSearch::firstIn(const Row& row, int k0, int k1, double sum0, double level, int limit) const {
    if (rangeBound(k0, std::min(k1, limit), sum0) < level) return -1;
    if (k0 == k1) return k0;
    const int m = k0 + (k1 - k0) / 2;
    const int found = firstIn(row, k0, m, sum0, level, limit);
    if (found >= 0 || m + 1 > limit) return found;
    return firstIn(row, m + 1, k1, sumAt(row, m + 1, k0), level, limit);
}

void OptionSearch::checkBounds(const Row& row, int k0, int k1) const {
    candidateBounds(row, k0, k1);
    for (int k = k0; k <= k1; ++k) {
        const double value = U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)];
        if (value > ws.bounds[std::size_t(k)]) ++ws.boundViolations;
    }
}
