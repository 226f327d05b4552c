#include "solver/smooth_continuation.h"

#include <cmath>
#include <cstddef>
#include <limits>

#include "model/budget.h"
#include "solver/asset_brackets.h"
#include "solver/expectation_kernel.h"
#include "solver/fast_search.h"

namespace {

const double infinity = std::numeric_limits<double>::infinity();
// The largest of t (1 - t)^2 and t^2 (1 - t) on [0, 1], at t = 1/3 and 2/3.
const double hermitePeak = 4.0 / 27.0;
// Rounding margin of the gain bound, relative.
const double gainMargin = 0x1p-20;

// The interval's positive part of the departure is at most this.
double departureCeiling(const HermiteDeparture& d) {
    return ((d.low > 0 ? d.low : 0) + (d.high < 0 ? -d.high : 0)) * hermitePeak;
}

// By shock: the position t of the next asset in its interval (scratch of priceSmooth).
thread_local std::vector<double> shockPlace;

}  // namespace

HermiteDeparture hermiteDeparture(double h, double y0, double y1, double d0, double d1) {
    const double rise = y1 - y0;
    HermiteDeparture d{h * d0 - rise, h * d1 - rise};
    if (!std::isfinite(d.low) || !std::isfinite(d.high)) return {0, 0};
    // Far from any value a model gives, but the sum must stay finite.
    const double y = std::fabs(y0) > std::fabs(y1) ? std::fabs(y0) : std::fabs(y1);
    if (!std::isfinite(y + departureCeiling(d))) return {0, 0};
    return d;
}

void monotoneSlopes(const double* x, const double* y, int n, double lowest, double* d) {
    // Runs of ordinary values on strictly rising points, each with its own ends.
    const auto ordinary = [&](int k) { return std::isfinite(y[k]) && y[k] > lowest; };
    int k = 0;
    while (k < n) {
        if (!ordinary(k)) {
            d[k++] = 0;
            continue;
        }
        int end = k;  // the run is k .. end
        while (end + 1 < n && ordinary(end + 1) && x[end + 1] > x[end]) ++end;
        const auto secant = [&](int a) { return (y[a + 1] - y[a]) / (x[a + 1] - x[a]); };
        if (end == k) {
            d[k] = 0;
        } else if (end == k + 1) {
            d[k] = d[end] = secant(k);
        } else {
            for (int a = k + 1; a < end; ++a) {
                const double h0 = x[a] - x[a - 1], h1 = x[a + 1] - x[a];
                const double s0 = secant(a - 1), s1 = secant(a);
                // Weighted harmonic mean (Fritsch and Butland 1984): between
                // the two secants, zero at a turn.
                const double w0 = 2 * h1 + h0, w1 = h1 + 2 * h0;
                d[a] = s0 * s1 > 0 ? (w0 + w1) / (w0 / s0 + w1 / s1) : 0;
            }
            // The ends: the three-point slope, kept at the secant's sign and
            // within three times it (the monotone region).
            const auto endSlope = [](double h0, double h1, double s0, double s1) {
                const double e = ((2 * h0 + h1) * s0 - h0 * s1) / (h0 + h1);
                if (!(e * s0 > 0)) return 0.0;
                return std::fabs(e) > 3 * std::fabs(s0) ? 3 * s0 : e;
            };
            d[k] = endSlope(x[k + 1] - x[k], x[k + 2] - x[k + 1], secant(k), secant(k + 1));
            d[end] = endSlope(x[end] - x[end - 1], x[end - 1] - x[end - 2], secant(end - 1), secant(end - 2));
        }
        k = end + 1;
    }
}

void buildSmoothContinuation(SearchTables& tables) {
    const Model& model = *tables.model;
    SmoothContinuation& out = tables.smooth;
    const int nA = tables.numAstates, length = tables.rowLength;
    const std::size_t numRows = std::size_t(tables.numPIstates) * std::size_t(tables.numSstates);
    out.rows = tables.nextValue;
    out.low.assign(numRows * std::size_t(length), 0.0);
    out.high.assign(numRows * std::size_t(length), 0.0);
    out.expectedGain = 0;
    if (!tables.assetsSorted || nA < 3 || tables.nextValue == nullptr) return;
    const double* A = model.Astates.data;
    std::vector<double> slopes(static_cast<std::size_t>(nA));
    double largest = 0;
    for (std::size_t r = 0; r < numRows; ++r) {
        const double* y = tables.nextValue + r * std::size_t(length);
        monotoneSlopes(A, y, nA, model.negInfUtils, slopes.data());
        for (int a = 0; a + 1 < nA; ++a) {
            const bool ordinary = std::isfinite(y[a]) && y[a] > model.negInfUtils && std::isfinite(y[a + 1]) &&
                                  y[a + 1] > model.negInfUtils && A[a + 1] > A[a];
            if (!ordinary) continue;
            const HermiteDeparture d = hermiteDeparture(A[a + 1] - A[a], y[a], y[a + 1], slopes[std::size_t(a)],
                                                        slopes[std::size_t(a) + 1]);
            out.low[r * std::size_t(length) + std::size_t(a)] = d.low;
            out.high[r * std::size_t(length) + std::size_t(a)] = d.high;
            const double ceiling = departureCeiling(d);
            if (ceiling > largest) largest = ceiling;
        }
    }
    // The mass of the expectation's weights, by the largest row of transitions.
    double transitions = 0, shocks = 0;
    const int nP = tables.numPIstates;
    for (int p = 0; p < nP; ++p) {
        double sum = 0;
        for (int i = 0; i < nP; ++i) sum += std::fabs(model.transitionM.data[std::size_t(p) * model.transitionM.cols + i]);
        if (!(sum <= transitions)) transitions = sum;
    }
    for (int j = 0; j < tables.numTSvals; ++j) shocks += std::fabs(model.TSprobabilities.data[j]);
    const double gain = largest * transitions * shocks * (1 + gainMargin);
    out.expectedGain = std::isfinite(gain) ? gain : infinity;
}

double priceSmooth(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                   double savings, double utility) {
    const Model& model = *tables.model;
    const int nA = tables.numAstates, nTS = tables.numTSvals, nP = tables.numPIstates;
    const double* A = model.Astates.data;
    const StockSide side{row.stockBelow, row.w2, row.oneMinusW2};
    CandidateBrackets& b = ws.brackets;
    const std::size_t stride = std::size_t(b.stride);
    if (shockPlace.size() < std::size_t(nTS)) shockPlace.resize(std::size_t(nTS));
    for (int j = 0; j < nTS; ++j) {
        const double x = nextAssets(model, savings, model.TSvals.data[j] * point.nextIncome);
        const std::size_t o = std::size_t(j) * stride;
        const ShockBrackets shockBrackets{b.lo.data() + o,    b.hi.data() + o,    b.wLoLo.data() + o,
                                          b.wLoHi.data() + o, b.wHiLo.data() + o, b.wHiHi.data() + o};
        int hint = 1;
        bracketShock(A, nA, tables.assetsSorted, &x, 1, side, shockBrackets, hint, true);
        // Inside the grid (not the marker, nor the clamp above it): the place in the interval.
        const int lo = b.lo[o], hi = b.hi[o];
        shockPlace[std::size_t(j)] = hi == lo + 1 && hi < nA ? (x - A[lo]) / (A[hi] - A[lo]) : -1;
    }
    const double* P = model.transitionM.data + std::size_t(point.piIdx) * model.transitionM.cols;
    const double* pTS = model.TSprobabilities.data;
    expectCandidates(tables.nextValue, tables.rowLength, tables.numSstates, nP, nTS, P, pTS, row.sLo, row.sHi, b,
                     1, ws.sums.data());
    ++ws.candidates;
    const double chord = ws.sums[0];
    const SmoothContinuation& smooth = tables.smooth;
    if (!(smooth.expectedGain > 0) || smooth.rows != tables.nextValue) return utility + model.beta * chord;
    // The departures, in the kernel's order: income states, then shocks.
    const std::size_t length = std::size_t(tables.rowLength), stockStep = std::size_t(tables.numSstates) * length;
    double departure = 0;
    for (int i = 0; i < nP; ++i) {
        const std::size_t rowLo = std::size_t(i) * stockStep + std::size_t(row.sLo) * length;
        const std::size_t rowHi = std::size_t(i) * stockStep + std::size_t(row.sHi) * length;
        for (int j = 0; j < nTS; ++j) {
            const double t = shockPlace[std::size_t(j)];
            if (!(t > 0 && t < 1)) continue;
            const std::size_t a = std::size_t(b.lo[std::size_t(j) * stride]);
            const double dLo = departureAt(smooth.low[rowLo + a], smooth.high[rowLo + a], t);
            const double dHi = departureAt(smooth.low[rowHi + a], smooth.high[rowHi + a], t);
            const double d = row.oneMinusW2 * dLo + row.w2 * dHi;
            departure = (d * P[i]) * pTS[j] + departure;
        }
    }
    return utility + model.beta * (chord + departure);
}
