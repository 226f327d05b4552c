#pragma once

#include <cstdint>
#include <vector>

#include "solver/asset_brackets.h"
#include "solver/search_tables.h"

// One thread's working storage of the fast search, reused from search to
// search.
//
// Only work: nothing here carries a result from one search to the next.
// What is kept between searches (layouts, stamps, hints, the guess) only
// saves work or orders it, and is keyed so that it is never read for
// another period or state than the one it was made for.

// One thread's working storage and counters; aligned so that the counters
// of two threads never share a cache line.
struct alignas(64) SearchWorkspace {
    std::vector<double> spending, savings, shockIncome, sums, assets;
    double shockSize = 0;  // the largest magnitude of shockIncome
    double leastShockIncome = 0;
    bool shockIncomeNumbers = true;  // no shockIncome is NaN (false: perhaps one is)
    // By shock, and one more for the least shock income: where the fall
    // bound's last asset searches ended, to start the next.
    std::vector<int> fallHints;
    std::vector<int> hints;  // by shock: where the last sweep's first value fell, to start the next
    std::vector<double> bounds;  // by candidate of one investment: the bound on its value
    // By shock: where the asset searches of the bounds stand.
    std::vector<int> boundSearch, blockSearch, startSearch;
    // By candidate of one row: the expectation ceilings of its bounds,
    // valid where sumsSeen equals sumsStamp.
    std::vector<double> ceilingSums;
    std::vector<std::uint32_t> sumsSeen;
    std::uint32_t sumsStamp = 0;

    // The investments of one option search, found before any is priced.
    struct Row {
        int I;          // index into Idec
        int nCand;      // candidates: the affordable consumptions, or the fallback's one
        bool atFloor;   // the fallback's candidate: savings at the floor
        double floor;   // the asset floor of the next stock
        double outlay;  // investment plus fixed cost
        int sLo, sHi;   // stock bracket and its weights, as interpolate2 applies them
        bool stockBelow;
        double w2, oneMinusW2;
        double bound;   // bound on every candidate's value (pruning only)
        double sum0;    // the expectation term of that bound, candidate 0's
        int k0, k1;     // the candidates priced (pruning only; none when k0 > k1)
        bool wholeFallTried;  // bound holds the whole row's fall bound where that is lower
        bool carried;   // bound is carried from a richer state; sum0 and the fall bound not yet computed
        double carry;   // the bound carried to the next poorer state
        bool ownMade;   // searchByOwnBounds: its candidates' own bounds are in rowBounds
    };
    std::vector<Row> rows;
    std::vector<int> rowOrder;         // a heap of the rows by bound, the highest first
    std::vector<double> rowValues;     // by row: the values priced, from candidate k0
    std::vector<double> rowBounds;     // by row: every candidate's own bound (searchByOwnBounds)
    std::vector<double> seedValues;    // the values of the seed's candidates
    // The layout of a row that is not kept (off the grid, or a narrow
    // search): its expected ceilings where its bounds read them, and their
    // slopes along the assets ([a]: from a - 1 to a).
    std::vector<double> mixedCeiling, mixedSlope;
    std::vector<int> mixedRunStart;  // where each run of non-rising slopes starts (layOut)
    // Grid states: the rows of one grid stock and income state in one
    // period are the same for every asset state, so their layouts (every
    // asset point) are kept by investment, at [I * rowLength], valid where
    // layoutSeen[I] equals layoutStamp, for the key layoutKey (also a run
    // of simulated households, SearchPoint::runKey).
    std::vector<double> layoutCeiling, layoutSlope;
    std::vector<int> layoutRunStart;
    std::vector<int> layoutFallingFrom;
    std::vector<std::uint32_t> layoutSeen;
    std::uint32_t layoutStamp = 0;
    std::int64_t layoutKey = -1;
    bool keepLayouts = false;  // the present search keeps its layouts
    // The layout of the row being searched: its ceilings and slopes, and
    // the index from which its slopes never rise (beyond the last: nowhere).
    const double* mixedValues = nullptr;
    const double* mixedSlopes = nullptr;
    const int* mixedRunStarts = nullptr;
    int fallingFrom = 0;
    // By candidate and shock: the asset search's place for the candidate's
    // ceiling sum, valid with its sum (sumsSeen); rowPlaces: candidate 0's,
    // by row.
    std::vector<int> sumPlaces, rowPlaces;
    const Row* mixedRow = nullptr;

    // Carried row bounds (docs/pruning.md, "Carried row bounds"): by option
    // (keep 0, adjust 1) and investment, at [option * numIdecs + I], a bound
    // on every candidate of that row at the grid state searched last under
    // the option's key (period, income state, stock), which had assets
    // carryAssets and the consumption window carryCLo..carryCHi; valid
    // where carriedSeen equals the option's carryStamp.
    std::vector<double> carriedBound;
    std::vector<std::uint32_t> carriedSeen;
    std::uint32_t carryStamp[2] = {0, 0};
    std::int64_t carryKey[2] = {-1, -1};
    double carryAssets[2] = {0, 0};
    int carryCLo[2] = {0, 0}, carryCHi[2] = {0, 0};

    // A choice likely near the best of the next search (for instance the
    // state's choice one period later), priced first when it is searched,
    // to raise the pruning level early; -1: none. Only the work depends on
    // it, never the result.
    int guessC = -1, guessI = -1;
    // Where the last pruned search's climb from the guess ended (the guess
    // itself where it took none): a guess for the next period where the
    // search found nothing above the running best it was given.
    int climbedC = -1, climbedI = -1;

    CandidateBrackets brackets;
    std::int64_t candidates = 0;   // candidate choices priced
    std::int64_t pruned = 0;       // candidate choices skipped by their bound
    std::int64_t slopeSkipped = 0; // of those, by the slope bound
    std::int64_t fallSkipped = 0;  // of those, by the fall bound
    std::int64_t carriedRows = 0;  // rows skipped by a carried bound, their own never computed
    std::int64_t kernelCalls = 0;  // calls of expectCandidates
    std::int64_t boundViolations = 0;  // with checkBounds: priced values above their bound (never expected)
    // Kernel calls by candidate count, when asked for (empty: not counted).
    std::vector<std::int64_t> callsBySize;
};

void initWorkspace(const SearchTables& tables, SearchWorkspace& ws, bool countCallSizes);

// Forgets the carried row bounds, so that the next search carries none: at
// the start of each chunk of a solve, so that the work (never the result)
// depends on the chunks alone, not on which chunk a thread took before.
inline void forgetCarriedBounds(SearchWorkspace& ws) { ws.carryKey[0] = ws.carryKey[1] = -1; }
