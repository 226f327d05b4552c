#include "solver/smooth_continuation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/budget.h"
#include "solver/asset_brackets.h"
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

double positivePart(double d) { return d > 0 ? d : 0; }  // NaN: 0, the chord carries it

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

namespace {

bool ordinaryValue(double v, const Model& model) { return std::isfinite(v) && v > model.negInfUtils; }

}  // namespace

void buildSmoothContinuation(SearchTables& tables) {
    const Model& model = *tables.model;
    SmoothContinuation& out = tables.smooth;
    const int nA = tables.numAstates, nS = tables.numSstates, nP = tables.numPIstates;
    const std::size_t length = std::size_t(tables.rowLength);
    const std::size_t stockStep = std::size_t(nS) * length;
    const std::size_t cells = std::size_t(nP) * stockStep;
    out.rows = tables.nextValue;
    out.any = false;
    out.coefficients.assign(cells * 4, 0.0);
    out.assetsAbove.assign(cells, 0.0);
    out.stockAbove.assign(cells, 0.0);
    out.expected.assign(cells, 0.0);
    if (tables.nextValue == nullptr) return;
    // The expected value rows of each income state p: sum_i P[p][i] V(., ., i)
    // at every grid point, by i in order; the marker slots keep the marker.
    for (int p = 0; p < nP; ++p) {
        const double* P = model.transitionM.data + std::size_t(p) * model.transitionM.cols;
        double* mixed = out.expected.data() + std::size_t(p) * stockStep;
        for (int i = 0; i < nP; ++i) {
            const double* V = tables.nextValue + std::size_t(i) * stockStep;
            for (std::size_t k = 0; k < stockStep; ++k) mixed[k] = V[k] * P[i] + mixed[k];
        }
        for (int s = 0; s < nS; ++s)
            mixed[std::size_t(s) * length + std::size_t(nA)] = tables.nextValue[std::size_t(s) * length + std::size_t(nA)];
    }
    const double* y = out.expected.data();
    // The positive parts' ceilings: by interval along the assets, by node along the stock.
    std::vector<double> ceilingA(cells, 0.0), ceilingS(cells, 0.0);

    const double* A = model.Astates.data;
    if (tables.assetsSorted && nA >= 3) {
        std::vector<double> slopes(static_cast<std::size_t>(nA));
        for (std::size_t r = 0; r < cells / length; ++r) {
            const double* row = y + r * length;
            monotoneSlopes(A, row, nA, model.negInfUtils, slopes.data());
            for (int a = 0; a + 1 < nA; ++a) {
                if (!ordinaryValue(row[a], model) || !ordinaryValue(row[a + 1], model) || !(A[a + 1] > A[a]))
                    continue;
                const HermiteDeparture d = hermiteDeparture(A[a + 1] - A[a], row[a], row[a + 1],
                                                            slopes[std::size_t(a)], slopes[std::size_t(a) + 1]);
                const std::size_t at = r * length + std::size_t(a);
                out.coefficients[4 * at] = d.low;
                out.coefficients[4 * at + 1] = d.high;
                ceilingA[at] = departureCeiling(d);
            }
        }
    }

    const double* Sg = model.Sstates.data;
    bool stocksRise = nS >= 3;
    for (int s = 1; s < nS; ++s)
        if (!(Sg[s] > Sg[s - 1])) stocksRise = false;
    if (stocksRise) {
        std::vector<double> column(static_cast<std::size_t>(nS)), slopes(static_cast<std::size_t>(nS));
        const std::size_t stockStep = length;
        for (int p = 0; p < tables.numPIstates; ++p)
            for (int a = 0; a < nA; ++a) {
                const std::size_t first = std::size_t(p) * std::size_t(nS) * length + std::size_t(a);
                for (int s = 0; s < nS; ++s) column[std::size_t(s)] = y[first + std::size_t(s) * stockStep];
                monotoneSlopes(Sg, column.data(), nS, model.negInfUtils, slopes.data());
                for (int s = 0; s + 1 < nS; ++s) {
                    const double y0 = column[std::size_t(s)], y1 = column[std::size_t(s) + 1];
                    if (!ordinaryValue(y0, model) || !ordinaryValue(y1, model)) continue;
                    const HermiteDeparture d = hermiteDeparture(Sg[s + 1] - Sg[s], y0, y1, slopes[std::size_t(s)],
                                                                slopes[std::size_t(s) + 1]);
                    const std::size_t at = first + std::size_t(s) * stockStep;
                    out.coefficients[4 * at + 2] = d.low;
                    out.coefficients[4 * at + 3] = d.high;
                    ceilingS[at] = departureCeiling(d);
                }
            }
    }

    // What a next asset in interval a or above can gain on each row: the
    // largest ceilings from there up (the last node along the stock: the
    // clamp above the grid).
    for (std::size_t r = 0; r < cells / length; ++r) {
        double assets = 0, stock = 0;
        for (int a = nA - 1; a >= 0; --a) {
            const std::size_t at = r * length + std::size_t(a);
            assets = std::max(assets, ceilingA[at]);
            stock = std::max(stock, ceilingS[at]);
            out.assetsAbove[at] = assets * (1 + gainMargin);
            out.stockAbove[at] = stock * (1 + gainMargin);
        }
        if (assets > 0 || stock > 0) out.any = true;
    }
}

double departureBound(const SearchTables& tables, const SearchPoint& point, const LevelRow& row,
                      double lowestSavings) {
    const SmoothContinuation& smooth = tables.smooth;
    if (!smooth.any || smooth.rows != tables.nextValue || row.stockBelow) return 0;
    const Model& model = *tables.model;
    const int nA = tables.numAstates;
    const double* A = model.Astates.data;
    double lowestShock = infinity, shocks = 0;
    for (int j = 0; j < tables.numTSvals; ++j) {
        const double income = model.TSvals.data[j] * point.nextIncome;
        if (!(income >= lowestShock)) lowestShock = income;  // NaN included
        shocks += std::fabs(model.TSprobabilities.data[j]);
    }
    // Every next asset of these savings lies at or above x (the gross
    // savings rise with the savings); one interval lower for the rounding
    // of the savings.
    const double x = nextAssets(model, lowestSavings, lowestShock);
    int a = 0;
    if (tables.assetsSorted && x >= A[0]) {
        a = nA - 1;
        if (!(x >= A[nA - 1])) a = bisect(A, 0, nA - 1, x) - 1;
        a = a > 0 ? a - 1 : 0;
    }
    const std::size_t length = std::size_t(tables.rowLength);
    const std::size_t first = std::size_t(point.piIdx) * std::size_t(tables.numSstates) * length + std::size_t(a);
    const std::size_t lower = first + std::size_t(row.sLo) * length, upper = first + std::size_t(row.sHi) * length;
    // The two rows' departures along the assets mixed, and the lower's along the stock.
    const double sum = std::max(smooth.assetsAbove[lower], smooth.assetsAbove[upper]) + smooth.stockAbove[lower];
    const double bound = sum * shocks * (1 + gainMargin);
    return std::isfinite(bound) ? bound : infinity;
}

double priceSmooth(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, const LevelRow& row,
                   double savings, double utility) {
    const Model& model = *tables.model;
    const SmoothContinuation& smooth = tables.smooth;
    // Read only the period's own expected rows.
    if (smooth.rows != tables.nextValue || smooth.rows == nullptr) return std::numeric_limits<double>::quiet_NaN();
    const int nA = tables.numAstates, nTS = tables.numTSvals;
    const double* A = model.Astates.data;
    const StockSide side{row.stockBelow, row.w2, row.oneMinusW2};
    CandidateBrackets& b = ws.brackets;
    const std::size_t stride = std::size_t(b.stride);
    ++ws.candidates;
    // The income state's expected rows at the two stocks, and their coefficients.
    const std::size_t length = std::size_t(tables.rowLength);
    const std::size_t first = std::size_t(point.piIdx) * std::size_t(tables.numSstates) * length;
    const std::size_t lowerRow = first + std::size_t(row.sLo) * length, upperRow = first + std::size_t(row.sHi) * length;
    const double* valueLo = smooth.expected.data() + lowerRow;
    const double* valueHi = smooth.expected.data() + upperRow;
    const double* lower = smooth.coefficients.data() + 4 * lowerRow;
    const double* upper = smooth.coefficients.data() + 4 * upperRow;
    const double w2 = row.w2, oneMinusW2 = row.oneMinusW2;
    const double stockLow = w2 * (1 - w2) * (1 - w2), stockHigh = w2 * w2 * (1 - w2);
    const double* pTS = model.TSprobabilities.data;
    // By shock: the chord's interpolation as the kernel forms it (its four
    // weighted corners, the marker's included), plus the departures.
    double sum = 0;
    for (int j = 0; j < nTS; ++j) {
        const double x = nextAssets(model, savings, model.TSvals.data[j] * point.nextIncome);
        const std::size_t o = std::size_t(j) * stride;
        const ShockBrackets shockBrackets{b.lo.data() + o,    b.hi.data() + o,    b.wLoLo.data() + o,
                                          b.wLoHi.data() + o, b.wHiLo.data() + o, b.wHiHi.data() + o};
        // The fast search's hint: where it starts changes no index found.
        bracketShock(A, nA, tables.assetsSorted, &x, 1, side, shockBrackets, ws.hints[std::size_t(j)], true);
        const int lo = b.lo[o], hi = b.hi[o];
        double r = valueLo[lo] * b.wLoLo[o];
        r = valueHi[lo] * b.wLoHi[o] + r;
        r = valueLo[hi] * b.wHiLo[o] + r;
        r = valueHi[hi] * b.wHiHi[o] + r;
        // Inside the grid, or clamped at its top (not the marker): the place in the interval.
        const double t = lo == nA ? -1 : hi == lo ? 0 : (x - A[lo]) / (A[hi] - A[lo]);
        if (smooth.any && t >= 0 && t <= 1) {  // not below the grid (the marker), nor NaN
            const double low = t * (1 - t) * (1 - t), high = t * t * (1 - t);
            const double* l = lower + 4 * std::size_t(lo);  // node a, then a + 1 at l[4 ..]
            const double* u = upper + 4 * std::size_t(lo);
            // Along the assets on each stock row, mixed; then along the
            // stock at A', its coefficients linear between the nodes.
            const double alongAssets = oneMinusW2 * positivePart(l[0] * low - l[1] * high) +
                                       w2 * positivePart(u[0] * low - u[1] * high);
            const double stockL = (1 - t) * l[2] + t * l[6], stockH = (1 - t) * l[3] + t * l[7];
            r = r + (alongAssets + positivePart(stockL * stockLow - stockH * stockHigh));
        }
        sum = r * pTS[j] + sum;
    }
    return utility + model.beta * sum;
}
