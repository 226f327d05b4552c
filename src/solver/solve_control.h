#pragma once

#include <cstdint>
#include <vector>

// Work counts of one solve, filled when SolveControl.stats is set.
struct SolveStats {
    std::int64_t states = 0;          // states solved, over all periods
    std::int64_t candidates = 0;      // candidate choices priced
    std::int64_t pruned = 0;          // candidate choices skipped as provably worse (docs/pruning.md)
    std::int64_t slopeSkipped = 0;    // of those, skipped by the slope bound
    std::int64_t fallSkipped = 0;     // of those, skipped by the fall bound
    std::int64_t carriedRows = 0;     // rows skipped by a bound carried from a richer state, their own not computed
    // With SolveControl.checkBounds: priced values above their bound,
    // candidates the slope bound skipped that price at or above the level,
    // and rows whose search from the peak finds other survivors than the
    // halving; always 0.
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
    int pruneFrom = 8;  // pruned searches have at least this many candidates (tests: 0)
    // Tests: compare every priced value with its bound (SolveStats.boundViolations).
    bool checkBounds = false;
    // A wide row's survivors searched outward from the guessed peak of its
    // bounds (docs/pruning.md, "Searching a row"); off (tests): by halving
    // alone. Each row's survivors are the same either way.
    bool searchFromPeak = true;
    // The continuous search (docs/model.md, "Continuous search"): each full
    // grid decision refined between the consumption levels. Needs windows as
    // wide as the grids.
    bool continuous = false;
    // Measurements and tests: refine every investment the gain bound cannot
    // rule out, not only the grid best's neighbours.
    bool continuousAllInvestments = false;
    // Continuous investment (with continuous): adjust's investment refined
    // off its grid too, jointly with consumption.
    bool continuousInvestment = false;
};

// Result of a solve under a SolveControl.
enum class SolveOutcome { completed, cancelled };
