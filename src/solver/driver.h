#pragma once

#include <cstdint>
#include <vector>

#include "containers/array.h"
#include "model/model.h"

// Work counts of one solve, filled when SolveControl.stats is set.
struct SolveStats {
    std::int64_t states = 0;          // states solved, over all periods
    std::int64_t candidates = 0;      // candidate choices priced
    std::int64_t interpolations = 0;  // next-period values interpolated: candidates x income states x shocks
    std::int64_t kernelCalls = 0;     // expectation runs, one per searched investment
    // Kernel calls by their number of candidates (index 0 .. numCdecs).
    std::vector<std::int64_t> callsBySize;
};

// How one solve reports and how it may be stopped.
struct SolveControl {
    const char* progressLogPath = nullptr;  // nullptr: no progress log
    int threads = 1;                        // worker threads, at least 1; the results do not depend on it
    // Called on the calling thread after each period; a nonzero result stops the solve.
    int (*onPeriodDone)(void* user, std::int64_t periodsDone, std::int64_t periodsTotal) = nullptr;
    void* user = nullptr;
    // The literal solve through searchOption and evalChoice, on the calling
    // thread only; the fast path is checked against it.
    bool useReference = false;
    SolveStats* stats = nullptr;  // nullptr: not counted (the reference path never counts)
};

// Result of a solve under a SolveControl.
enum class SolveOutcome { completed, cancelled };

// Search windows of period t around the previous choices prevC, prevI;
// fixed ranges in the two last decision periods. Both ends included.
void searchWindow(const Model& model, int t, int prevC, int prevI, int cWindowDown, int cWindowUp,
                  int iWindowDown, int iWindowUp, int iTop, int& cLo, int& cHi, int& iLo, int& iHi);

// Backward induction into V (assets, stock, income state, period) and the
// rules cRule, iRule (same, one period fewer) by the literal reference
// path; the fixed progress log.
int getDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                     int IdecZeroIndex, Array& V, Array& cRule, Array& iRule);

// The same solve under the given control: the states of a period are
// solved in parallel on the fast path unless control.useReference is set.
// Cancelled: the last period of V is 0, the periods finished before the stop
// are complete and the earlier ones untouched.
SolveOutcome solveDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control);
