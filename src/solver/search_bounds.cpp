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

const double infinity = std::numeric_limits<double>::infinity();

}  // namespace

inline void OptionSearch::placeUpper(int& upper, double x) const {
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
    return boundFrom(utility, ceilingSum(row, k, upper));
}

inline double OptionSearch::boundFrom(double utility, double sum) const {
    return utility + model.beta * (sum + absoluteMargin);
}

inline double OptionSearch::ceilingSum(const Row& row, int k, int* upper) const {
    const double save = grossSavings(model, savingsOf(row, k));
    double sum = 0;
    for (int j = 0; j < tables.numTSvals; ++j) {
        const double x = save + ws.shockIncome[std::size_t(j)];
        if (std::isnan(x)) return infinity;
        sum += pTS[j] * interpolatedCeiling(row, x, upper[j]);
    }
    return sum;
}

inline double OptionSearch::interpolatedCeiling(const Row& row, double x, int& upper) const {
    const double* A = model.Astates.data;
    const int nA = tables.numAstates;
    placeUpper(upper, x);
    if (upper == 0) return expected(row, nA);
    if (upper >= nA) return expected(row, nA - 1);
    const double w = (x - A[upper - 1]) / (A[upper] - A[upper - 1]);
    return (1 - w) * expected(row, upper - 1) + w * expected(row, upper);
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

double OptionSearch::rowBound(Row& row, int* upper) const {
    row.sum0 = ceilingSum(row, 0, upper);
    return boundFrom(utilityCeiling(0, row.nCand - 1), row.sum0);
}

void OptionSearch::candidateBounds(const Row& row, int k0, int k1, int* upper) const {
    for (int k = k1; k >= k0; --k) ws.bounds[std::size_t(k)] = candidateBound(row, k, upper);
}

void OptionSearch::candidateBounds(const Row& row, int k0, int k1) const {
    int* upper = ws.boundSearch.data();
    for (int j = 0; j < tables.numTSvals; ++j) upper[j] = -1;
    candidateBounds(row, k0, k1, upper);
}

inline int OptionSearch::layOut(const Row& row, int aLo, int aHi, double* values, double* slopes) const {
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

inline void OptionSearch::mixRow(const Row& row) const {
    const double* A = model.Astates.data;
    const int nA = tables.numAstates;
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

void OptionSearch::survivors(const Row& row, double level, int& first, int& last) const {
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

inline double OptionSearch::sumAt(const Row& row, int k) const {
    const std::size_t at = std::size_t(k);
    if (ws.sumsSeen[at] != ws.sumsStamp) {
        ws.ceilingSums[at] = ceilingSum(row, k, ws.boundSearch.data());
        ws.sumsSeen[at] = ws.sumsStamp;
        const std::size_t nTS = std::size_t(tables.numTSvals);
        std::copy(ws.boundSearch.data(), ws.boundSearch.data() + nTS, ws.sumPlaces.data() + at * nTS);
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

inline int OptionSearch::lastIn(const Row& row, int k0, int k1, double sum0, double level, int a, double sumA) const {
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
    return firstIn(row, m + 1, k1, sumAt(row, m + 1), level, limit);
}

void OptionSearch::checkBounds(const Row& row, int k0, int k1) const {
    candidateBounds(row, k0, k1);
    for (int k = k0; k <= k1; ++k) {
        const double value = U[cLo + k] + model.beta * ws.sums[std::size_t(k - k0)];
        if (value > ws.bounds[std::size_t(k)]) ++ws.boundViolations;
    }
}
