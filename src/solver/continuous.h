#pragma once

#include "solver/decision.h"
#include "solver/fast_search.h"

// The continuous search (docs/model.md, "Continuous search"): the exact
// decision of the full grid search, then each option's consumption refined
// between the grid levels around its best by Brent's method on the same
// objective. A refined point replaces the grid's only when strictly better,
// so no value falls below the full grid search's.

// A decision with its consumption as a level.
struct ContinuousDecision {
    StateDecision grid;  // the full grid search's decision, as decideState gives it
    StateDecision::Kind kind;
    double value;
    double c;       // the consumption level chosen (Cdec[0] for the fallback; -1 when infeasible)
    int i;          // index into Idec: the grid's investment, or the one continuous investment started from
    double investment;  // the investment level: Idec[i], or off the grid with continuous investment
    bool fallback;  // keep, replaced by the fallback
    bool atCap;     // the level is the largest the budget affords: savings at the floor
};

// Whether the bound on the refinement gain of an investment the grid did not
// choose holds in the period the tables are set to (docs/model.md,
// "Continuous search"): utility rising in c (theta < 1), beta and R not
// negative, probabilities not negative, and every row of the next value
// non-decreasing in assets. Without it no refinement is skipped by a bound.
bool refinementBoundHolds(const SearchTables& tables);

// Refines the grid decision at the point (not with renting). search(window,
// payFixedCost, tenure, bestC, bestI, bestValue, finiteFlag) runs one option search of the fast
// search from the given running best, as for decideState; keepWindow and
// adjustWindow are the full grid search's.
template <class Search>
ContinuousDecision decideContinuous(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point,
                                    int iZero, const OptionWindow& adjustWindow, const OptionWindow& keepWindow,
                                    Search&& search, bool boundHolds, bool allInvestments = false,
                                    bool continuousInvestment = false);

// The refinement of one option's grid choice (cGrid, I) of value gridValue:
// the best level found in [Cdec[cGrid - 1], Cdec[cGrid + 1]] (cut at the
// budget), or the grid level when nothing there is strictly better.
struct RefinedChoice {
    double c, value;
    bool atCap;
};
RefinedChoice refineChoice(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int cGrid,
                           int I, bool payFixedCost, double gridValue);

// Continuous investment (docs/model.md, "Continuous search"): adjust's
// refined choice `start` at grid investment iGrid refined jointly in (I, c):
// parabolic steps in I between the grid's neighbouring investments in the
// window (never across I = 0, no sale below the stock grid), consumption
// searched at each I by Brent around a guess along a line through start. The
// best point priced when strictly better than start, else start.
struct RefinedInvestment {
    double I, c, value;
    bool atCap;
};
RefinedInvestment refineInvestment(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point,
                                   const OptionWindow& window, const RefinedInvestment& start, int iGrid);

// The gain bounds of the investments the grid did not choose (docs/model.md,
// "Continuous search"), on the calling thread's storage. prepareGainBounds:
// for the point's utility row; false when utility falls somewhere along it
// (no bound). rowLevel: the level below which investment I's grid best
// cannot reach best once refined; +infinity when I cannot reach it at all.
bool prepareGainBounds(const SearchTables& tables, const SearchPoint& point);
double rowLevel(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int I, double best);
// The gain bound of a row whose grid best is c of value gridValue (prepared
// as above), with a rounding margin of the magnitudes involved.
double rowGainBound(const SearchTables& tables, const SearchPoint& point, const LevelRow& row, int c,
                    double gridValue);

// The fallback's value on the continuous search's continuation: its one
// choice (Cdec[0], savings at the floor) priced by priceSmooth; at least
// gridValue, the fallback's grid value.
double smoothFallback(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point, int iZero,
                      double gridValue);

// The consumption levels either side of adjust's grid best within which a
// neighbouring investment's grid best is sought (docs/model.md,
// "Continuous search").
constexpr int neighbourReach = 3;

template <class Search>
ContinuousDecision decideContinuous(const SearchTables& tables, SearchWorkspace& ws, const SearchPoint& point,
                                    int iZero, const OptionWindow& adjustWindow, const OptionWindow& keepWindow,
                                    Search&& search, bool boundHolds, bool allInvestments,
                                    bool continuousInvestment) {
    const Model& model = *tables.model;
    const double negInf = model.negInfUtils;
    // The keep option's grid best (the first search without a fixed cost),
    // and the adjust option's.
    int calls = 0, keepC = 0, adjustC = 0, adjustI = 0;
    double keepValue = negInf, keepSideValue = negInf, adjustValue = negInf;
    bool keepFinite = false, adjustFinite = false;
    ContinuousDecision out;
    out.grid = decideState(
        model, iZero, adjustWindow, keepWindow,
        [&](const OptionWindow& w, bool payFixedCost, const Tenure* tenure, int& bestC, int& bestI, double& bestValue,
            bool& finiteFlag) {
            search(w, payFixedCost, tenure, bestC, bestI, bestValue, finiteFlag);
            if (payFixedCost) {
                adjustC = bestC;
                adjustI = bestI;
                adjustValue = bestValue;
                adjustFinite = finiteFlag && bestValue > negInf;
            } else if (calls++ == 0) {  // keep
                keepC = bestC;
                keepValue = bestValue;
                keepFinite = finiteFlag && bestValue > negInf;
            } else {  // the fallback, from keep's value: the keep side's grid value
                keepSideValue = bestValue;
            }
        },
        true);
    const StateDecision& g = out.grid;
    out.kind = g.kind;
    out.value = g.value;
    out.c = g.kind == StateDecision::infeasible ? -1 : model.Cdec.data[g.c];
    out.i = g.i;
    out.investment = g.kind == StateDecision::infeasible ? -1 : investmentLevel(model, point.S, g.i);
    out.fallback = g.fallback;
    out.atCap = false;
    if (g.kind == StateDecision::infeasible) return out;

    // Keep: its grid best refined; the fallback, where it beat that grid
    // best, stays unless the refined keep is strictly better.
    const bool fallbackWins = keepSideValue > keepValue;
    double vK = negInf, cK = model.Cdec.data[0];
    bool keepCap = false, keepIsFallback = false;
    const bool bounded = boundHolds && prepareGainBounds(tables, point);
    // An option that cannot win once refined is left on the grid (only work
    // falls): keep, when its grid best plus its gain bound stays at or
    // below adjust's grid best, which refining adjust only raises.
    const bool keepLoses =
        bounded && !allInvestments && adjustFinite &&
        !(keepValue + rowGainBound(tables, point, levelRow(tables, point, iZero, false), keepC, keepValue) >
          adjustValue);
    if (keepFinite && keepLoses) {
        vK = keepValue;
        cK = model.Cdec.data[keepC];
    } else if (keepFinite) {
        const RefinedChoice r = refineChoice(tables, ws, point, keepC, iZero, false, keepValue);
        vK = r.value;
        cK = r.c;
        keepCap = r.atCap;
    }
    const double fallbackValue = fallbackWins ? smoothFallback(tables, ws, point, iZero, keepSideValue) : negInf;
    if (fallbackWins && !(vK > fallbackValue)) {
        vK = fallbackValue;
        cK = model.Cdec.data[0];
        keepIsFallback = true;
    }

    // Adjust: the grid's best investment refined, then its neighbours in
    // Idec (with allInvestments, every investment the bound leaves in).
    double vA = negInf, cA = 0;
    int iA = adjustI;
    bool adjustCap = false;
    // Adjust cannot win when neither its grid best nor a neighbour (whose
    // grid best is at most adjust's) can pass the keep side once refined.
    // No bound covers the investments between the grid's.
    bool adjustLoses =
        bounded && !allInvestments && !continuousInvestment && adjustFinite &&
        !(adjustValue + rowGainBound(tables, point, levelRow(tables, point, adjustI, true), adjustC, adjustValue) >
          vK);
    for (int I = adjustI - 1; adjustLoses && I <= adjustI + 1; I += 2)
        if (I >= adjustWindow.iLo && I <= adjustWindow.iHi && !(adjustValue <= rowLevel(tables, ws, point, I, vK)))
            adjustLoses = false;
    if (adjustFinite && adjustLoses) {
        vA = adjustValue;
        cA = model.Cdec.data[adjustC];
    } else if (adjustFinite) {
        const RefinedChoice r = refineChoice(tables, ws, point, adjustC, adjustI, true, adjustValue);
        vA = r.value;
        cA = r.c;
        adjustCap = r.atCap;
        // The neighbours of the grid's best are searched whatever their
        // level; with allInvestments, every investment the gain bound
        // cannot rule out.
        for (int I = adjustWindow.iLo; I <= adjustWindow.iHi; ++I) {
            const bool neighbour = I == adjustI - 1 || I == adjustI + 1;
            // With continuous investment the search between the neighbours
            // takes their place (searching them too cost more and gained nothing).
            if (neighbour && continuousInvestment && !allInvestments) continue;
            if (I == adjustI || (!neighbour && !allInvestments)) continue;
            // Below this level the row's refinement cannot reach vA.
            const double level = bounded && !neighbour ? rowLevel(tables, ws, point, I, vA) : negInf;
            if (!(level < vA)) continue;
            int rowC = 0, rowI = 0;
            double rowValue = level;
            bool finite = false;
            // A neighbour's grid best is sought near adjust's: one step of
            // investment moves the consumption optimum by a few levels.
            const int reach = neighbour ? neighbourReach : tables.numCdecs;
            const int cLo = adjustC - reach > adjustWindow.cLo ? adjustC - reach : adjustWindow.cLo;
            const int cHi = adjustC + reach < adjustWindow.cHi ? adjustC + reach : adjustWindow.cHi;
            search(OptionWindow{cLo, cHi, I, I}, true, nullptr, rowC, rowI, rowValue, finite);
            if (!(rowValue > level) || !(rowValue > negInf)) continue;
            // The row's own gain bound: the utility steps either side of its best.
            if (bounded &&
                !(rowValue + rowGainBound(tables, point, levelRow(tables, point, I, true), rowC, rowValue) > vA))
                continue;
            const RefinedChoice rr = refineChoice(tables, ws, point, rowC, I, true, rowValue);
            if (rr.value > vA) {
                vA = rr.value;
                cA = rr.c;
                iA = I;
                adjustCap = rr.atCap;
            }
        }
    }
    double IA = adjustFinite ? model.Idec.data[iA] : 0;
    if (continuousInvestment && adjustFinite && !adjustLoses) {
        const RefinedInvestment ri =
            refineInvestment(tables, ws, point, adjustWindow, RefinedInvestment{IA, cA, vA, adjustCap}, iA);
        if (ri.value > vA) {
            vA = ri.value;
            cA = ri.c;
            IA = ri.I;
            adjustCap = ri.atCap;
        }
    }
    // Ties go to keep, as on the grid.
    if (vK < vA) {
        out.kind = StateDecision::adjust;
        out.value = vA;
        out.c = cA;
        out.i = iA;
        out.investment = IA;
        out.fallback = false;
        out.atCap = adjustCap;
    } else {
        out.kind = StateDecision::keep;
        out.value = vK;
        out.c = cK;
        out.i = iZero;
        out.investment = model.Idec.data[iZero];
        out.fallback = keepIsFallback;
        out.atCap = keepIsFallback || keepCap;
    }
    return out;
}
