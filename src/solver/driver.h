#pragma once

#include <cstdint>
#include <vector>

#include "containers/array.h"
#include "model/model.h"
#include "solver/end_of_life.h"

// Work counts of one solve, filled when SolveControl.stats is set.
struct SolveStats {
    std::int64_t states = 0;          // states solved, over all periods
    std::int64_t candidates = 0;      // candidate choices priced
    std::int64_t pruned = 0;          // candidate choices skipped as provably worse (docs/pruning.md)
    std::int64_t slopeSkipped = 0;    // of those, skipped by the slope bound
    // With SolveControl.checkBounds: priced values above their bound, and
    // candidates the slope bound skipped that price at or above the level; always 0.
    std::int64_t boundViolations = 0;
    std::int64_t interpolations = 0;  // next-period values interpolated: candidates x income states x shocks
    std::int64_t kernelCalls = 0;     // expectation runs, one per priced range of an investment's candidates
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
    SolveStats* stats = nullptr;  // nullptr: not counted (the reference driver never counts)
    // Skip candidates provably worse than one already priced; the results
    // are the same bits either way (off: for the differential tests).
    bool pruning = true;
    int pruneFrom = 32;  // pruned searches have at least this many candidates (tests: 0)
    // Tests: compare every priced value with its bound (SolveStats.boundViolations).
    bool checkBounds = false;
};

// Result of a solve under a SolveControl.
enum class SolveOutcome { completed, cancelled };

// The two drivers of backward induction into V (assets, stock, income
// state, period) and the rules cRule, iRule (same, one period fewer). Both
// write the same bits; see docs/architecture.md.
//
// Cancelled: the last period of V is 0, the periods finished before the stop
// are complete and the earlier ones untouched.

// The literal reference driver (reference_driver.cpp): every state through
// searchOption and evalChoice, on the calling thread. It is the oracle the
// parallel driver is tested against; control.threads and control.stats are
// not used.
SolveOutcome getDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                              int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control);

// The production driver (parallel_driver.cpp): the states of a period solved
// in parallel on the fast search; every output bit the same for every thread
// count.
SolveOutcome solveDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control);

// The production driver with an end of life (the C API only): the terminal
// value replaces the zero value of the last period and survival is mixed
// into the continuation. With neither given it is solveDecisionRules.
SolveOutcome solveWithEndOfLife(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control, const EndOfLife& endOfLife);
