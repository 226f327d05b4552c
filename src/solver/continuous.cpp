#include "solver/continuous.h"

#include <algorithm>
#include <cmath>
#include <vector>
#include <limits>

#include "model/utility.h"
#include "solver/smooth_continuation.h"

namespace {

const double infinity = std::numeric_limits<double>::infinity();
// The search stops when the bracket is this small relative to the level
// (about 6e-5): tighter leaves the default model's Euler errors as they are.
const double levelTolerance = 0x1p-14;
const int mostSteps = 80;
// Rounding margin of the gain bound, of the magnitudes involved.
const double boundMargin_ = 0x1p-20;

// What the continuation can add to the value of a choice of `row` whose
// savings are at least lowestSavings over the chord's (docs/model.md,
// "Continuous search"): beta times the departures' bound.
double continuationGain(const SearchTables& tables, const SearchPoint& point, const LevelRow& row,
                        double lowestSavings) {
    const double beta = tables.model->beta;
    return beta == 0 ? 0.0 : beta * departureBound(tables, point, row, lowestSavings);
}

// Brent's maximisation of value on [a, b] from x (Brent 1973, "localmin",
// on -value): parabolic steps where the objective is smooth, golden-section
// steps where it is not (the kinks of the interpolation), until the bracket
// is below relativeTolerance of the level (plus a tiny absolute floor, or
// absoluteTolerance where given). The same steps at every thread count:
// they depend on the objective's values alone. Every point priced goes to
// consider(level, value); startKnown: value(x) is startValue, not priced.
const double goldenStep = 0.3819660112501051;  // (3 - sqrt(5)) / 2
template <class Value, class Consider>
void maximiseBrent(double a, double b, double x, bool startKnown, double startValue, double relativeTolerance,
                   Value&& value, Consider&& consider, double absoluteTolerance = 0x1p-60,
                   int steps = mostSteps) {
    double w = x, v = x;
    double fx;
    if (startKnown) {
        fx = -startValue;
    } else {
        fx = -value(x);
        consider(x, -fx);
    }
    double fw = fx, fv = fx;
    double d = 0, e = 0;
    for (int step = 0; step < steps; ++step) {
        const double m = 0.5 * (a + b);
        const double tol = relativeTolerance * std::fabs(x) + absoluteTolerance;
        const double t2 = 2 * tol;
        if (std::fabs(x - m) <= t2 - 0.5 * (b - a)) break;
        double r = 0, q = 0, p = 0;
        if (std::fabs(e) > tol) {  // a parabola through x, w, v
            r = (x - w) * (fx - fv);
            q = (x - v) * (fx - fw);
            p = (x - v) * q - (x - w) * r;
            q = 2 * (q - r);
            if (q > 0)
                p = -p;
            else
                q = -q;
            r = e;
            e = d;
        }
        if (std::fabs(p) < std::fabs(0.5 * q * r) && p > q * (a - x) && p < q * (b - x)) {
            d = p / q;  // the parabola's minimum, not too near the ends
            const double u = x + d;
            if (u - a < t2 || b - u < t2) d = x < m ? tol : -tol;
        } else {
            e = (x < m ? b : a) - x;
            d = goldenStep * e;
        }
        const double u = std::fabs(d) >= tol ? x + d : d > 0 ? x + tol : x - tol;
        const double fu = -value(u);
        consider(u, -fu);
        // NaN compares false: such a point never becomes x.
        if (fu <= fx) {
            if (u < x)
                b = x;
            else
                a = x;
            v = w;
            fv = fw;
            w = x;
            fw = fx;
            x = u;
            fx = fu;
        } else {
            if (u < x)
                a = u;
            else
                b = u;
            if (fu <= fw || w == x) {
                v = w;
                fv = fw;
                w = u;
                fw = fu;
            } else if (fu <= fv || v == x || v == w) {
                v = u;
                fv = fu;
            }
        }
    }
}

}  // namespace

bool refinementBoundHolds(const SearchTables& tables) {
    const Model& m = *tables.model;
    if (!(m.theta < 1) || !(m.beta >= 0) || !(m.R >= 0) || !(m.borrowingRate() >= 0)) return false;
    const int nP = tables.numPIstates, nS = tables.numSstates, nA = tables.numAstates, nTS = tables.numTSvals;
    for (int k = 0; k < nP * nP; ++k)
        if (!(m.transitionM.data[k] >= 0) || !std::isfinite(m.transitionM.data[k])) return false;
    for (int j = 0; j < nTS; ++j)
        if (!(m.TSprobabilities.data[j] >= 0) || !std::isfinite(m.TSprobabilities.data[j])) return false;
    for (int a = 1; a < nA; ++a)
        if (!(m.Astates.data[a] > m.Astates.data[a - 1])) return false;
    for (int r = 0; r < nP * nS; ++r) {
        const double* row = tables.nextValue + std::size_t(r) * std::size_t(tables.rowLength);
        for (int a = 1; a < nA; ++a)
            if (!(row[a] >= row[a - 1])) return false;  // NaN included
    }
    return true;
}

namespace {

// By consumption index k: the largest utility step U[m + 1] - U[m] over m >= k.
thread_local std::vector<double> stepsAbove;

}  // namespace

bool prepareGainBounds(const SearchTables& tables, const SearchPoint& point) {
    const double* U = point.utility;
    const int n = tables.numCdecs;
    stepsAbove.assign(std::size_t(n), 0.0);
    double top = 0;
    for (int k = n - 2; k >= 0; --k) {
        const double step = U[k + 1] - U[k];
        if (!(step >= 0) || !std::isfinite(step)) return false;  // falling, NaN or from minus infinity
        if (step > top) top = step;
        stepsAbove[std::size_t(k)] = top;
    }
    return true;
}

// Row I's values are u(c_k) + beta E(c_k) with E falling in c (the premises
// of refinementBoundHolds), so at most U[k] + beta E(c_0). A grid best of
// value v at or above `low` therefore has U[k] >= low - beta E(c_0), which
// keeps k at or above some kMin, and its refinement gains at most the
// largest utility step from kMin - 1 on (refineChoice searches one level
// either side). The row can win only if v + gain > best.
double rowLevel(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int I, double best) {
    const Model& model = *tables.model;
    const double* C = model.Cdec.data;
    const double* U = point.utility;
    const int n = tables.numCdecs;
    const LevelRow row = levelRow(tables, point, I, true);
    if (!row.exists || point.A - row.floor < C[0] + row.outlay) return infinity;  // no choice in this row
    const double top = priceLevel(tables, ws, point, row, C[0], 0.0);  // beta E(c_0)
    const double margin = boundMargin_ * (std::fabs(best) + std::fabs(top) + std::fabs(U[n - 1]));
    if (!std::isfinite(top) || !std::isfinite(margin)) return -infinity;
    // First with the largest step of all, then with the steps from kMin - 1 on.
    const double low = best - stepsAbove[0] - margin;
    const double* kMinAt = std::lower_bound(U, U + n, low - top - margin);
    if (kMinAt == U + n) return infinity;  // no level of the row reaches low
    const int kMin = int(kMinAt - U);
    const double gain = n > 1 ? stepsAbove[std::size_t(kMin > 0 ? std::min(kMin - 1, n - 2) : 0)] : 0.0;
    // Every choice of the row saves at least its floor.
    return best - gain - continuationGain(tables, point, row, row.floor) - margin;
}

double rowGainBound(const SearchTables& tables, const SearchPoint& point, const LevelRow& row, int c,
                    double gridValue) {
    const int numCdecs = tables.numCdecs;
    const double* U = point.utility;
    const double below = c > 0 ? U[c] - U[c - 1] : 0.0;
    const double above = c + 1 < numCdecs ? U[c + 1] - U[c] : 0.0;
    // The refinement consumes at most Cdec[c + 1] and saves at least the floor.
    const double most = tables.model->Cdec.data[c + 1 < numCdecs ? c + 1 : c];
    const double lowestSavings = std::max(row.floor, point.A - (most + row.outlay));
    const double gain = (below > above ? below : above) + continuationGain(tables, point, row, lowestSavings);
    // The value's own size too: a value holding a term of the below-grid
    // marker moves by its rounding from one level to the next.
    const double bound = gain + boundMargin_ * (std::fabs(gain) + std::fabs(U[c]) + std::fabs(gridValue));
    return std::isfinite(bound) ? bound : infinity;
}

namespace {

// The largest level near budget - outlay that the search finds affordable,
// !(budget < c + outlay); callers check that it is.
double largestAffordable(double budget, double outlay) {
    double cap = budget - outlay;
    for (int k = 0; k < 4 && budget < cap + outlay; ++k) cap = std::nextafter(cap, -infinity);
    return cap;
}

}  // namespace

RefinedChoice refineChoice(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int cGrid,
                           int I, bool payFixedCost, double gridValue) {
    const Model& model = *tables.model;
    const double* C = model.Cdec.data;
    const int n = tables.numCdecs;
    RefinedChoice best{C[cGrid], gridValue, false};
    const LevelRow row = levelRow(tables, point, I, payFixedCost);
    if (!row.exists) return best;
    const auto value = [&](double c) {
        return priceSmooth(tables, ws, point, row, point.A - (c + row.outlay), utility(c, point.S, model));
    };
    const auto consider = [&](double c, double v) {
        if (v > best.value) {
            best.c = c;
            best.value = v;
        }
    };
    const double budget = point.A - row.floor;
    double lo = C[cGrid > 0 ? cGrid - 1 : 0];
    double hi = C[cGrid + 1 < n ? cGrid + 1 : n - 1];
    // Affordable as the search tests it: !(budget < c + outlay).
    bool capped = false;
    if (budget < hi + row.outlay) {
        const double cap = largestAffordable(budget, row.outlay);
        if (!(cap >= C[cGrid]) || budget < cap + row.outlay) return best;
        hi = cap;
        capped = true;
    }
    if (!(point.S != 0)) return best;
    if (!(lo < hi)) {  // nothing to search: the grid's level on the continuation
        consider(C[cGrid], value(C[cGrid]));
        return best;
    }

    const double x = lo < C[cGrid] && C[cGrid] < hi ? C[cGrid] : lo + goldenStep * (hi - lo);
    maximiseBrent(lo, hi, x, false, 0.0, levelTolerance, value, consider);
    if (capped) {
        // A household that wants more than it can afford: the budget's end itself.
        const double v = value(hi);
        if (v > best.value) {
            best.c = hi;
            best.value = v;
            best.atCap = true;
        }
    }
    return best;
}

double smoothFallback(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int iZero,
                      double gridValue) {
    const LevelRow row = levelRow(tables, point, iZero, false);
    if (!row.exists) return gridValue;
    const double v = priceSmooth(tables, ws, point, row, row.floor, point.utility[0]);
    return v > gridValue ? v : gridValue;
}

namespace {
// The investment's search: two probes an eighth of the bracket either side
// of the start, then parabolas through the best three points, this many
// points priced in all; at each, consumption is searched in this many steps
// (more changed the default model's Euler errors by less than 0.01 and cost
// more).
const int investmentSteps = 4;
const int consumptionSteps = 4;

// Successive parabolic steps for the largest value on [lo, hi] from x0 (of
// value v0): probes at x0 -+ (hi - lo) / 8 (on one side, twice as far, at
// an end), then the vertex of the parabola through the best three points
// where it is a maximum, else the best point moved twice the probe's step
// outward, kept in [lo, hi]; investmentSteps points priced in all, each through
// consider. Only the values decide the steps: the same at every thread count.
template <class Value, class Consider>
void parabolicSteps(double lo, double hi, double x0, double v0, Value&& value, Consider&& consider) {
    const double step = (hi - lo) / 8;
    double x[4] = {x0, x0 - step, x0 + step, 0}, f[4] = {v0, 0, 0, 0};
    if (x[1] < lo) x[1] = x0 + 2 * step;
    if (x[2] > hi) x[2] = x0 - 2 * step;
    if (x[1] < lo || x[2] > hi || x[1] == x[2]) return;
    for (int k = 1; k <= 2; ++k) {
        f[k] = value(x[k]);
        consider(x[k], f[k]);
    }
    for (int priced = 2; priced < investmentSteps; ++priced) {
        // The three points in ascending order.
        int order[3] = {0, 1, 2};
        std::sort(order, order + 3, [&](int a, int b) { return x[a] < x[b]; });
        const double xa = x[order[0]], xb = x[order[1]], xc = x[order[2]];
        const double fa = f[order[0]], fb = f[order[1]], fc = f[order[2]];
        if (!std::isfinite(fa) || !std::isfinite(fb) || !std::isfinite(fc)) return;
        const double p = (xb - xa) * (fb - fc), q = (xb - xc) * (fb - fa);
        const double denominator = p - q;
        double u;
        // A maximum where the middle point is above the chord of the outer two.
        const bool concave = (fb - fa) * (xc - xb) > (fc - fb) * (xb - xa);
        if (concave && denominator != 0) {
            u = xb - 0.5 * ((xb - xa) * p - (xb - xc) * q) / denominator;
        } else {
            const int best = fa >= fc ? order[0] : order[2];
            u = x[best] + (best == order[0] ? -2 * step : 2 * step);
        }
        u = std::clamp(u, lo, hi);  // an end is a choice too (the largest sale allowed)
        if (!(u >= lo && u <= hi) || u == xa || u == xb || u == xc) return;
        const double fu = value(u);
        consider(u, fu);
        // Keep the best three.
        x[3] = u;
        f[3] = fu;
        int worst = 0;
        for (int k = 1; k < 4; ++k)
            if (!(f[k] >= f[worst])) worst = k;  // NaN first
        x[worst] = x[3];
        f[worst] = f[3];
    }
}

// The best consumption at investment level I (adjust, off the grid): Brent
// on [cGuess - h, cGuess + h], h the step of Cdec at cGuess, clipped to
// Cdec's ends and cut at the budget as refineChoice cuts it (the budget's
// end priced too), consumptionSteps levels priced in the search; cGuess NaN:
// the budget's end. value -infinity: nothing affordable at I.
RefinedInvestment bestAtInvestment(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point,
                                   double I, double cGuess) {
    const Model& model = *tables.model;
    const double* C = model.Cdec.data;
    const int n = tables.numCdecs;
    RefinedInvestment best{I, cGuess, -infinity, false};
    const LevelRow row = levelRowAt(tables, point, I, true);
    if (!row.exists || n < 2) return best;
    const double budget = point.A - row.floor;
    const double cap = largestAffordable(budget, row.outlay);
    if (!(cap >= C[0]) || budget < cap + row.outlay) return best;
    // A guess off the levels the budget and the grid allow starts at their end.
    const double top = std::min(cap, C[n - 1]);
    cGuess = std::isnan(cGuess) ? top : std::clamp(cGuess, C[0], top);
    const int k = std::clamp(int(std::upper_bound(C, C + n, cGuess) - C) - 1, 0, n - 2);
    const double h = C[k + 1] - C[k];
    double lo = std::max(C[0], cGuess - h), hi = std::min(C[n - 1], cGuess + h);
    const bool capped = cap < hi;
    if (capped) {
        hi = cap;
        if (!(lo < hi)) lo = std::max(C[0], hi - 2 * h);
    }
    const auto value = [&](double c) {
        return priceSmooth(tables, ws, point, row, point.A - (c + row.outlay), utility(c, point.S, model));
    };
    const auto consider = [&](double c, double v) {
        if (v > best.value) {
            best.c = c;
            best.value = v;
        }
    };
    if (lo < hi) {
        const double x = lo < cGuess && cGuess < hi ? cGuess : lo + goldenStep * (hi - lo);
        maximiseBrent(lo, hi, x, false, 0.0, levelTolerance, value, consider, 0x1p-60, consumptionSteps);
    }
    if (capped || !(lo < hi)) {
        const double v = value(hi);
        if (v > best.value) {
            best.c = hi;
            best.value = v;
            best.atCap = capped;
        }
    }
    return best;
}

}  // namespace

RefinedInvestment refineInvestment(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point,
                                   const OptionWindow& window, const RefinedInvestment& start, int iGrid) {
    const Model& model = *tables.model;
    const double* Idec = model.Idec.data;
    RefinedInvestment best = start;
    if (!(point.S != 0) || !(start.value > model.negInfUtils)) return best;
    const double I0 = Idec[iGrid];
    double lo = Idec[iGrid - 1 >= window.iLo ? iGrid - 1 : iGrid];
    double hi = Idec[iGrid + 1 <= window.iHi ? iGrid + 1 : iGrid];
    // Purchases and sales apart: the bracket never crosses I = 0.
    if (I0 > 0 && lo < 0) lo = 0;
    if (I0 < 0 && hi > 0) hi = 0;
    // A sale may not take the stock below the grid (nextStock): the
    // bracket starts at the largest sale allowed.
    double Snext;
    if (lo < 0 && !nextStock(model, point.S, lo, Snext)) {
        lo = model.leastOwnedStock() - (1 - model.delta) * point.S;
        for (int k = 0; k < 4 && !nextStock(model, point.S, lo, Snext); ++k) lo = std::nextafter(lo, infinity);
        if (!(lo <= I0) || !nextStock(model, point.S, lo, Snext)) lo = I0;
    }
    // Consumption guessed along a line through start, each side's slope
    // that of the side's last investment tried (0 before); from a start at
    // the budget's end, the budget's end.
    double slopeBelow = 0, slopeAbove = 0;
    RefinedInvestment last = best;
    const auto value = [&](double I) {
        double& slope = I < I0 ? slopeBelow : slopeAbove;
        const double guess = start.atCap ? std::numeric_limits<double>::quiet_NaN() : start.c + slope * (I - I0);
        last = bestAtInvestment(tables, ws, point, I, guess);
        if (std::isfinite(last.value) && !last.atCap) slope = (last.c - start.c) / (I - I0);
        return last.value;
    };
    const auto consider = [&](double, double v) {
        if (v > best.value) best = last;
    };
    // From the grid's investment, whose value is known; at I = 0 each side apart.
    const auto side = [&](double a, double b) {
        if (a < b) parabolicSteps(a, b, I0, start.value, value, consider);
    };
    if (I0 == 0) {
        side(lo, I0);
        side(I0, hi);
    } else {
        side(lo, hi);
    }
    return best;
}
