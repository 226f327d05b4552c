#pragma once

#include <cstdint>

#include "containers/array.h"
#include "model/model.h"

// How one solve reports and how it may be stopped.
struct SolveControl {
    const char* progressLogPath = nullptr;  // nullptr: no progress log
    int threads = 1;                        // worker threads, at least 1
    // Called after each period; a nonzero result stops the solve.
    int (*onPeriodDone)(void* user, std::int64_t periodsDone, std::int64_t periodsTotal) = nullptr;
    void* user = nullptr;
};

// Result of a solve under a SolveControl.
enum class SolveOutcome { completed, cancelled };

// Search windows of period t around the previous choices prevC, prevI;
// fixed ranges in the two last decision periods. Both ends included.
void searchWindow(const Model& model, int t, int prevC, int prevI, int cWindowDown, int cWindowUp,
                  int iWindowDown, int iWindowUp, int iTop, int& cLo, int& cHi, int& iLo, int& iHi);

// Backward induction into V (assets, stock, income state, period) and the
// rules cRule, iRule (same, one period fewer); the fixed progress log.
int getDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                     int IdecZeroIndex, Array& V, Array& cRule, Array& iRule);

// The same solve under the given control.
SolveOutcome solveDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control);
