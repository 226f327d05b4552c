#pragma once

#include "model/budget.h"
#include "model/model.h"

// The decision at one state, shared by the reference driver, the parallel
// driver and the household simulation: three option searches (fallback,
// keep, adjust) and the comparisons that pick one (docs/model.md, "The
// Bellman equation").

// Search windows of period t around the previous choices prevC, prevI;
// fixed ranges in the two last decision periods. Both ends included.
void searchWindow(const Model& model, int t, int prevC, int prevI, int cWindowDown, int cWindowUp,
                  int iWindowDown, int iWindowUp, int iTop, int& cLo, int& cHi, int& iLo, int& iHi);

// Index ranges of one option search, both ends included.
struct OptionWindow {
    int cLo, cHi, iLo, iHi;
};

// The outcome of the options at one state.
struct StateDecision {
    enum Kind { adjust, keep, infeasible } kind;
    double value;  // negInfUtils when infeasible
    int c, i;      // indices into Cdec and Idec (i: sellOutIndex for the sale of the whole stock); meaningful unless infeasible
    bool fallback; // keep, and the fallback took its place (savings at the floor when c is unaffordable)
    int rented;    // a renter's index into the rent grid; -1 for an owner
    // What the next period's windows are built around.
    int adjustC, adjustI, keepC;
};

// The tenure of rented quantity k of the rent grid (docs/model.md, "Renting").
inline Tenure rentedTenure(const Model& model, int k) {
    Tenure tenure;
    tenure.renter = true;
    tenure.rentIndex = k;
    tenure.services = model.rent_grid.data[k];
    tenure.rentCost = model.rent * tenure.services;
    return tenure;
}

// search(window, payFixedCost, tenure, bestC, bestI, bestValue, finiteFlag)
// runs one option search from the given running best, as searchOption does
// (tenure nullptr: an owner's keep or adjust).
//
// fallbackFromKeep: search keep before the fallback and start the fallback's
// search from the keep value. The decision is the same: the fallback takes
// keep's place only when strictly better, and a search from a higher start
// returns the same value where it beats the start and the start where it
// does not; the finite flags agree, as keep is finite whenever its value is
// above negInfUtils. The fast search then may skip the fallback's candidate
// by its bound.
//
// With renting (docs/model.md, "Renting"), a renter (stock S = 0) runs keep
// (stay) and adjust (buy) once per rented quantity, in order, and its
// fallback rents the first; an owner then also searches the sale of the
// whole stock, taken only when strictly better than the rest.
template <class Search>
StateDecision decideState(const Model& model, int iZero, const OptionWindow& adjustWindow,
                          const OptionWindow& keepWindow, Search&& search, bool fallbackFromKeep = false,
                          double S = 0) {
    const double negInfUtils = model.negInfUtils;
    const bool renter = isRenter(model, S);
    const int numRented = renter ? int(model.rent_grid.length()) : 1;
    double vA = negInfUtils, vK = negInfUtils, vF = negInfUtils;

    // One option's search for every rented quantity, the first strictly best kept.
    auto searchEach = [&](const OptionWindow& w, bool payFixedCost, int& bestC, int& bestI, int& rented,
                          double& bestValue, bool& finiteFlag) {
        if (!renter) {
            search(w, payFixedCost, static_cast<const Tenure*>(nullptr), bestC, bestI, bestValue, finiteFlag);
            return;
        }
        for (int k = 0; k < numRented; ++k) {
            const Tenure tenure = rentedTenure(model, k);
            if (k == 0) {
                const double before = bestValue;
                search(w, payFixedCost, &tenure, bestC, bestI, bestValue, finiteFlag);
                if (bestValue > before) rented = 0;
                continue;
            }
            int c = bestC, i = bestI;
            double v = bestValue;
            bool finite = false;
            search(w, payFixedCost, &tenure, c, i, v, finite);
            finiteFlag = finiteFlag || finite;
            if (v > bestValue) {
                bestValue = v;
                bestC = c;
                bestI = i;
                rented = k;
            }
        }
    };

    int scratch = 0;
    bool fF = false;
    int cK = 0, keepI = 0, rentedK = 0;
    bool fK = false;
    const OptionWindow fallbackWindow{0, 0, iZero, iZero};
    const OptionWindow keepRow{keepWindow.cLo, keepWindow.cHi, iZero, iZero};
    const Tenure firstRented = renter ? rentedTenure(model, 0) : Tenure{};
    const Tenure* fallbackTenure = renter ? &firstRented : nullptr;
    if (fallbackFromKeep) {
        searchEach(keepRow, false, cK, keepI, rentedK, vK, fK);
        vF = vK;
        search(fallbackWindow, false, fallbackTenure, scratch, scratch, vF, fF);
    } else {
        search(fallbackWindow, false, fallbackTenure, scratch, scratch, vF, fF);
        searchEach(keepRow, false, cK, keepI, rentedK, vK, fK);
    }
    fK = fK || fF;
    bool keepIsFallback = false;
    if (vF > vK) {
        vK = vF;
        cK = 0;
        rentedK = 0;
        keepIsFallback = true;
    }
    int cA = 0, iA = 0, rentedA = 0;
    bool fA = false;
    searchEach(adjustWindow, true, cA, iA, rentedA, vA, fA);

    StateDecision d;
    if (vK < vA) {
        d.kind = StateDecision::adjust;
        d.value = vA;
        d.c = cA;
        d.i = iA;
        d.fallback = false;
        d.rented = rentedA;
    } else if (fK) {
        d.kind = StateDecision::keep;
        d.value = vK;
        d.c = cK;
        d.i = iZero;
        d.fallback = keepIsFallback;
        d.rented = rentedK;
    } else {
        d.kind = StateDecision::infeasible;
        d.value = negInfUtils;
        d.c = -1;
        d.i = -1;
        d.fallback = false;
        d.rented = 0;
    }
    if (!renter) d.rented = -1;
    if (model.renting() && !renter) {
        Tenure sale;
        sale.sellOut = true;
        const int iSell = sellOutIndex(model);
        int cS = 0, iS = 0;
        double vS = negInfUtils;
        bool fS = false;
        search(OptionWindow{keepWindow.cLo, keepWindow.cHi, iSell, iSell}, true, &sale, cS, iS, vS, fS);
        if (vS > d.value) {
            d.kind = StateDecision::adjust;
            d.value = vS;
            d.c = cS;
            d.i = iSell;
            d.fallback = false;
        }
    }
    d.adjustC = cA;
    d.adjustI = iA;
    d.keepC = cK;
    return d;
}

// The windows of both options at a state of period t, from its previous choices.
inline void stateWindows(const Model& model, int t, int prevCAdjust, int prevIAdjust, int prevCKeep,
                         int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp, int iZero,
                         OptionWindow& adjustWindow, OptionWindow& keepWindow) {
    searchWindow(model, t, prevCAdjust, prevIAdjust, cWindowDown, cWindowUp, iWindowDown, iWindowUp, iZero,
                 adjustWindow.cLo, adjustWindow.cHi, adjustWindow.iLo, adjustWindow.iHi);
    searchWindow(model, t, prevCKeep, iZero, cWindowDown, cWindowUp, iWindowDown, iWindowUp, iZero,
                 keepWindow.cLo, keepWindow.cHi, keepWindow.iLo, keepWindow.iHi);
}
