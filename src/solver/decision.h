#pragma once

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

// The outcome of the three options at one state.
struct StateDecision {
    enum Kind { adjust, keep, infeasible } kind;
    double value;  // negInfUtils when infeasible
    int c, i;      // indices into Cdec and Idec; meaningful unless infeasible
    bool fallback; // keep, and the fallback took its place (savings at the floor when c is unaffordable)
    // What the next period's windows are built around.
    int adjustC, adjustI, keepC;
};

// search(window, payFixedCost, bestC, bestI, bestValue, finiteFlag) runs one
// option search from the given running best, as searchOption does.
//
// fallbackFromKeep: search keep before the fallback and start the fallback's
// search from the keep value. The decision is the same: the fallback takes
// keep's place only when strictly better, and a search from a higher start
// returns the same value where it beats the start and the start where it
// does not; the finite flags agree, as keep is finite whenever its value is
// above negInfUtils. The fast search then may skip the fallback's candidate
// by its bound.
template <class Search>
StateDecision decideState(const Model& model, int iZero, const OptionWindow& adjustWindow,
                          const OptionWindow& keepWindow, Search&& search, bool fallbackFromKeep = false) {
    const double negInfUtils = model.negInfUtils;
    double vA = negInfUtils, vK = negInfUtils, vF = negInfUtils;

    int scratch = 0;
    bool fF = false;
    int cK = 0, keepI = 0;
    bool fK = false;
    const OptionWindow fallbackWindow{0, 0, iZero, iZero};
    const OptionWindow keepRow{keepWindow.cLo, keepWindow.cHi, iZero, iZero};
    if (fallbackFromKeep) {
        search(keepRow, false, cK, keepI, vK, fK);
        vF = vK;
        search(fallbackWindow, false, scratch, scratch, vF, fF);
    } else {
        search(fallbackWindow, false, scratch, scratch, vF, fF);
        search(keepRow, false, cK, keepI, vK, fK);
    }
    fK = fK || fF;
    bool keepIsFallback = false;
    if (vF > vK) {
        vK = vF;
        cK = 0;
        keepIsFallback = true;
    }
    int cA = 0, iA = 0;
    bool fA = false;
    search(adjustWindow, true, cA, iA, vA, fA);

    StateDecision d;
    if (vK < vA) {
        d.kind = StateDecision::adjust;
        d.value = vA;
        d.c = cA;
        d.i = iA;
        d.fallback = false;
    } else if (fK) {
        d.kind = StateDecision::keep;
        d.value = vK;
        d.c = cK;
        d.i = iZero;
        d.fallback = keepIsFallback;
    } else {
        d.kind = StateDecision::infeasible;
        d.value = negInfUtils;
        d.c = -1;
        d.i = -1;
        d.fallback = false;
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
