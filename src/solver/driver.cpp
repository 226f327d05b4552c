/*
 * Solves the decision rules by backward induction: the last period's value is zero, and each
 * earlier period is solved for every asset, stock and income state from the period after it.
 * solveDecisionRules picks one of two drivers. At each state both run the fallback, keep and
 * adjust searches, write the winner into V, cRule and iRule, and save the indices found as the
 * centres of the windows one period earlier. solveReference does this on the calling thread;
 * solveFast shares the states of a period among a pool and must finish one period before it starts
 * the next.
 */
#include "solver/driver.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "model/utility.h"
#include "solver/fast_search.h"
#include "solver/progress_log.h"
#include "solver/search_option.h"
#include "solver/worker_pool.h"

// Callers pass the zero-investment index as iTop. The order of the tests matters: the two fixed
// cases return before prevC and prevI are used, so those have no effect until a period with moving
// windows comes.
void searchWindow(const Model& model, int t, int prevC, int prevI, int cWindowDown, int cWindowUp,
                  int iWindowDown, int iWindowUp, int iTop, int& cLo, int& cHi, int& iLo, int& iHi) {
    const int numTstates = int(model.Tstates.length());
    const int numCdecs = int(model.Cdec.length());
    const int numIdecs = int(model.Idec.length());
    // The first period solved: all consumption choices, but investment only up to iTop, so with
    // iTop at the zero index no index above it is tried.
    if (t == numTstates - 2) {
        cLo = 0;
        cHi = numCdecs - 1;
        iLo = 0;
        iHi = iTop;
        return;
    }
    if (t == numTstates - 3) {
        cLo = 0;
        cHi = numCdecs - 1;
        iLo = 0;
        iHi = numIdecs - 1;
        return;
    }
    // Window ends in 64-bit so that no sum can overflow; clipped to the grids.
    const long long lowC = (long long)prevC - cWindowDown;
    const long long highC = (long long)prevC + cWindowUp;
    const long long lowI = (long long)prevI - iWindowDown;
    const long long highI = (long long)prevI + iWindowUp;
    // Each end is clipped on one side only, which is enough while the previous index is on the
    // grid and the window sizes are not negative. With 100 consumption choices and a window of 5
    // down and 10 up, a previous index of 3 gives -2 to 13, clipped to 0 to 13, and 95 gives 90 to
    // 105, clipped to 90 to 99.
    cLo = int(lowC < 0 ? 0 : lowC);
    cHi = int(highC > numCdecs - 1 ? numCdecs - 1 : highC);
    iLo = int(lowI < 0 ? 0 : lowI);
    iHi = int(highI > numIdecs - 1 ? numIdecs - 1 : highI);
}

int getDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                     int IdecZeroIndex, Array& V, Array& cRule, Array& iRule) {
    SolveControl control;
    control.progressLogPath = defaultProgressLogPath();
    control.useReference = true;
    solveDecisionRules(model, cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, V, cRule, iRule,
                       control);
    return 0;
}

namespace {

// The literal solve: every state through searchOption, on the calling thread.
SolveOutcome solveReference(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                            int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control) {
    progressLog.appendGroup(control.progressLogPath,
                            "getDecisionRules is beginning now\n" + timeOfDay() + "\n");

    const int numAstates = int(model.Astates.length());
    const int numSstates = int(model.Sstates.length());
    const int numPIstates = int(model.PIstates.length());
    const int numTstates = int(model.Tstates.length());

    const int prevSizes[3] = {numAstates, numSstates, numPIstates};
    // Best indices of the period solved just before, by state: a pair for adjust and a consumption
    // index for keep, so that each option's window follows its own history whichever option won.
    Array prevCAdjust, prevIAdjust, prevCKeep;
    prevCAdjust.allocator(prevSizes, 3);
    prevIAdjust.allocator(prevSizes, 3);
    prevCKeep.allocator(prevSizes, 3);

    matrix state(3, 1);
    // Fixing dimension 3 at the last period lets the three-element state address V; freeAll must
    // undo it before the four-element statePeriod is used below.
    V.fix(3, numTstates - 1);
    for (int a = 0; a < numAstates; ++a)
        for (int s = 0; s < numSstates; ++s)
            for (int p = 0; p < numPIstates; ++p) {
                state(0) = a;
                state(1) = s;
                state(2) = p;
                V.ref(state) = 0;
            }
    V.freeAll();

    const double negInfUtils = model.negInfUtils;
    matrix statePeriod(4, 1);
    const std::int64_t periodsTotal = numTstates > 1 ? numTstates - 1 : 0;
    for (int t = numTstates - 2; t >= 0; --t) {
        const int T = int(model.Tstates(t));
        progressLog.appendGroup(control.progressLogPath,
                                "Time index " + std::to_string(t) + "\n" + "At time " + timeOfDay() + "\n");
        for (int a = 0; a < numAstates; ++a)
            for (int s = 0; s < numSstates; ++s)
                for (int p = 0; p < numPIstates; ++p) {
                    double vA = negInfUtils, vK = negInfUtils, vF = negInfUtils;
                    state(0) = a;
                    state(1) = s;
                    state(2) = p;
                    int cLo, cHi, iLo, iHi;
                    searchWindow(model, t, int(prevCAdjust.value(state)), int(prevIAdjust.value(state)),
                                 cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, cLo, cHi, iLo,
                                 iHi);
                    int cLoKeep, cHiKeep, unusedLo, unusedHi;
                    searchWindow(model, t, int(prevCKeep.value(state)), IdecZeroIndex, cWindowDown, cWindowUp,
                                 iWindowDown, iWindowUp, IdecZeroIndex, cLoKeep, cHiKeep, unusedLo, unusedHi);
                    const double y = income(T + 1, p, model.PIgrowthR, model.PIstates, model.wageHike,
                                            model.Hikestart, model.PIgrowthStop, model.lnIncomeLevel);

                    // The fallback is a single candidate, consumption index 0 with zero
                    // investment, so the indices it reports are known beforehand and go to
                    // scratch.
                    int scratch = 0;
                    bool fF = false;
                    searchOption(model, V, t, s, a, p, y, 0, 0, IdecZeroIndex, IdecZeroIndex, IdecZeroIndex,
                                 false, scratch, scratch, vF, fF);
                    int cK = 0, keepI = 0;
                    bool fK = false;
                    searchOption(model, V, t, s, a, p, y, cLoKeep, cHiKeep, IdecZeroIndex, IdecZeroIndex,
                                 IdecZeroIndex, false, cK, keepI, vK, fK);
                    // Keep counts as feasible if either search was finite. This flag, not the
                    // value, separates keep from infeasible below.
                    fK = fK || fF;
                    if (vF > vK) {
                        vK = vF;
                        cK = 0;
                    }
                    int cA = 0, iA = 0;
                    bool fA = false;
                    searchOption(model, V, t, s, a, p, y, cLo, cHi, iLo, iHi, IdecZeroIndex, true, cA, iA, vA,
                                 fA);

                    statePeriod(0) = a;
                    statePeriod(1) = s;
                    statePeriod(2) = p;
                    statePeriod(3) = t;
                    // Adjust must be strictly better, so a tie goes to keep. With vF = -5, vK = -7
                    // and vA = -5, the fallback first lifts vK to -5 with cK = 0; then -5 < -5
                    // fails, and if fK is set keep is written with consumption index 0.
                    if (vK < vA) {
                        V.ref(statePeriod) = vA;
                        cRule.ref(statePeriod) = model.Cdec(cA);
                        iRule.ref(statePeriod) = model.Idec(iA);
                    } else if (fK) {
                        V.ref(statePeriod) = vK;
                        cRule.ref(statePeriod) = model.Cdec(cK);
                        iRule.ref(statePeriod) = model.Idec(IdecZeroIndex);
                    } else {
                        V.ref(statePeriod) = negInfUtils;
                        cRule.ref(statePeriod) = -1;
                        iRule.ref(statePeriod) = -1;
                    }
                    // Saved for all three outcomes, also for the option that lost. prevCKeep gets
                    // 0 where the fallback replaced keep, so the next keep window is built around
                    // 0.
                    prevIAdjust.ref(state) = iA;
                    prevCAdjust.ref(state) = cA;
                    prevCKeep.ref(state) = cK;
                }
        // periodsTotal - t counts the finished periods: with 10 time states it runs from 1 at t =
        // 8 to 9 at t = 0. The callback also runs after t = 0, but its answer is then ignored,
        // since the solve is complete.
        if (control.onPeriodDone != nullptr &&
            control.onPeriodDone(control.user, periodsTotal - t, periodsTotal) != 0 && t > 0)
            return SolveOutcome::cancelled;
    }

    progressLog.appendGroup(control.progressLogPath, "getDecisionRules is returning now\n");
    return SolveOutcome::completed;
}

// What every state of one period reads, and where it writes: each state
// writes only its own elements, so the states of a period run in any order
// on any thread.
struct PeriodJob {
    const Model* model;
    const SearchTables* tables;
    int cWindowDown, cWindowUp, iWindowDown, iWindowUp, iZero;
    const double* incomes;  // income of period T + 1 by income state
    int* prevCAdjust;       // the previous period's choices, by state
    int* prevIAdjust;
    int* prevCKeep;
    double* value;  // V, cRule and iRule data
    double* cRule;
    double* iRule;
    // Lengths of the period dimension of V and of the rules, used as strides; they are kept apart
    // because the rules have one period fewer.
    std::size_t valuePeriods, rulePeriods;
    double* rows;  // this period's values in the row layout of SearchTables
};

// The state loop body of solveReference on the fast search.
void solveState(const PeriodJob& job, SearchWorkspace& ws, int a, int s, int p) {
    const Model& model = *job.model;
    const SearchTables& tables = *job.tables;
    const int t = tables.t;
    const int iZero = job.iZero;
    const double negInfUtils = model.negInfUtils;
    // Row-major position in (a, s, p), income state fastest. With 4 stock and 3 income states, a =
    // 2, s = 1, p = 2 gives (2 * 4 + 1) * 3 + 2 = 29.
    const std::size_t state =
        (std::size_t(a) * std::size_t(tables.numSstates) + std::size_t(s)) * std::size_t(tables.numPIstates) +
        std::size_t(p);

    double vA = negInfUtils, vK = negInfUtils, vF = negInfUtils;
    int cLo, cHi, iLo, iHi;
    searchWindow(model, t, job.prevCAdjust[state], job.prevIAdjust[state], job.cWindowDown, job.cWindowUp,
                 job.iWindowDown, job.iWindowUp, iZero, cLo, cHi, iLo, iHi);
    int cLoKeep, cHiKeep, unusedLo, unusedHi;
    searchWindow(model, t, job.prevCKeep[state], iZero, job.cWindowDown, job.cWindowUp, job.iWindowDown,
                 job.iWindowUp, iZero, cLoKeep, cHiKeep, unusedLo, unusedHi);
    const double y = job.incomes[p];

    int scratch = 0;
    bool fF = false;
    // The order of the searches and the strict comparisons below mirror solveReference; a change
    // to a tie rule in one driver alone would make their results differ.
    fastSearchOption(tables, ws, s, a, p, y, 0, 0, iZero, iZero, iZero, false, scratch, scratch, vF, fF);
    int cK = 0, keepI = 0;
    bool fK = false;
    fastSearchOption(tables, ws, s, a, p, y, cLoKeep, cHiKeep, iZero, iZero, iZero, false, cK, keepI, vK, fK);
    fK = fK || fF;
    if (vF > vK) {
        vK = vF;
        cK = 0;
    }
    int cA = 0, iA = 0;
    bool fA = false;
    fastSearchOption(tables, ws, s, a, p, y, cLo, cHi, iLo, iHi, iZero, true, cA, iA, vA, fA);

    double v, c, i;
    if (vK < vA) {
        v = vA;
        c = model.Cdec.data[cA];
        i = model.Idec.data[iA];
    } else if (fK) {
        v = vK;
        c = model.Cdec.data[cK];
        i = model.Idec.data[iZero];
    } else {
        v = negInfUtils;
        c = -1;
        i = -1;
    }
    job.value[state * job.valuePeriods + std::size_t(t)] = v;
    job.cRule[state * job.rulePeriods + std::size_t(t)] = c;
    job.iRule[state * job.rulePeriods + std::size_t(t)] = i;
    // The same value goes into a second layout, with assets adjacent within a row for each income
    // state and stock. The next period solved reads it there through tables.nextValue, as
    // fastSearchOption is not given V.
    job.rows[(std::size_t(p) * std::size_t(tables.numSstates) + std::size_t(s)) * std::size_t(tables.rowLength) +
             std::size_t(a)] = v;
    job.prevIAdjust[state] = iA;
    job.prevCAdjust[state] = cA;
    job.prevCKeep[state] = cK;
}

// solveReference with the states of each period spread over a pool of
// threads; every output bit is the same for every thread count.
SolveOutcome solveFast(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                       int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control) {
    progressLog.appendGroup(control.progressLogPath,
                            "getDecisionRules is beginning now\n" + timeOfDay() + "\n");

    SearchTables tables;
    initSearchTables(model, tables);
    const int numAstates = tables.numAstates;
    const int numSstates = tables.numSstates;
    const int numPIstates = tables.numPIstates;
    const int numTstates = int(model.Tstates.length());
    const std::size_t numStates = std::size_t(numAstates) * std::size_t(numSstates) * std::size_t(numPIstates);
    const std::size_t valuePeriods = std::size_t(V.dims[3]);

    for (std::size_t state = 0; state < numStates; ++state)
        V.data[state * valuePeriods + std::size_t(numTstates - 1)] = 0;
    if (control.stats != nullptr) *control.stats = SolveStats{};

    const std::int64_t periodsTotal = numTstates > 1 ? numTstates - 1 : 0;
    if (periodsTotal > 0) {
        // Rows of period t + 1 (read) and t (written), swapped after each period.
        std::vector<double> nextRows, rows;
        initValueRows(tables, nextRows);
        initValueRows(tables, rows);
        // The zeros never shape a window: searchWindow ignores the previous choices in the first
        // two periods solved, and by then each state has stored its own.
        std::vector<int> prevCAdjust(numStates, 0), prevIAdjust(numStates, 0), prevCKeep(numStates, 0);
        std::vector<double> incomes(std::size_t(numPIstates), 0.0);

        // No more threads than states, nor than any machine has cores.
        int threads = control.threads < 1 ? 1 : control.threads > 1024 ? 1024 : control.threads;
        if (std::size_t(threads) > numStates) threads = numStates > 0 ? int(numStates) : 1;
        // About 64 chunks per thread, so that uneven states even out.
        const std::size_t chunk = numStates / (std::size_t(threads) * 64) + 1;
        // The + 1 above keeps chunk from being zero. 1001 states on 4 threads give 1001 / 256 + 1
        // = 4 states per chunk and 251 chunks, one of them with a single state.
        const std::size_t numChunks = (numStates + chunk - 1) / chunk;
        std::vector<SearchWorkspace> workspaces(static_cast<std::size_t>(threads));
        for (SearchWorkspace& ws : workspaces) initWorkspace(tables, ws, control.stats != nullptr);

        PeriodJob job;
        job.model = &model;
        job.tables = &tables;
        job.cWindowDown = cWindowDown;
        job.cWindowUp = cWindowUp;
        job.iWindowDown = iWindowDown;
        job.iWindowUp = iWindowUp;
        job.iZero = IdecZeroIndex;
        job.incomes = incomes.data();
        job.prevCAdjust = prevCAdjust.data();
        job.prevIAdjust = prevIAdjust.data();
        job.prevCKeep = prevCKeep.data();
        job.value = V.data;
        job.cRule = cRule.data;
        job.iRule = iRule.data;
        job.valuePeriods = valuePeriods;
        job.rulePeriods = std::size_t(cRule.dims[3]);
        job.rows = nullptr;
        std::atomic<std::size_t> nextChunk{0};
        const std::function<void(int)> work = [&](int participant) {
            SearchWorkspace& ws = workspaces[std::size_t(participant)];
            for (;;) {
                // Each fetch_add hands out a different number, so no chunk is solved twice;
                // relaxed order is enough because the counter carries no other data.
                const std::size_t taken = nextChunk.fetch_add(1, std::memory_order_relaxed);
                if (taken >= numChunks) return;
                // Highest assets first: they afford the most candidates, and the
                // cheap states at the end leave no thread waiting long.
                const std::size_t c = numChunks - 1 - taken;
                const std::size_t end = (c + 1) * chunk < numStates ? (c + 1) * chunk : numStates;
                for (std::size_t state = c * chunk; state < end; ++state) {
                    // Undoes the index formula of solveState: 29 with 4 stock and 3 income states
                    // gives p = 29 % 3 = 2, s = 9 % 4 = 1 and a = 29 / 12 = 2.
                    const int p = int(state % std::size_t(numPIstates));
                    const int s = int(state / std::size_t(numPIstates) % std::size_t(numSstates));
                    const int a = int(state / (std::size_t(numPIstates) * std::size_t(numSstates)));
                    solveState(job, ws, a, s, p);
                }
            }
        };

        WorkerPool pool(threads);
        std::int64_t periodsSolved = 0;
        bool cancelled = false;
        for (int t = numTstates - 2; t >= 0; --t) {
            const int T = int(model.Tstates(t));
            progressLog.appendGroup(control.progressLogPath,
                                    "Time index " + std::to_string(t) + "\n" + "At time " + timeOfDay() + "\n");
            // The job points to tables, so these fields reach every thread; they may be set only
            // between runs, while no search reads them.
            tables.t = t;
            tables.T = T;
            tables.nextValue = nextRows.data();
            // exp, like the pow of the utility table, runs only on the calling
            // thread: some C runtimes round it by a per-thread floating-point
            // setting, and the results must not depend on the thread count.
            for (int p = 0; p < numPIstates; ++p)
                incomes[std::size_t(p)] = income(T + 1, p, model.PIgrowthR, model.PIstates, model.wageHike,
                                                 model.Hikestart, model.PIgrowthStop, model.lnIncomeLevel);
            job.rows = rows.data();
            // Without this reset the counter would still be past numChunks and the next run would
            // solve nothing.
            nextChunk.store(0, std::memory_order_relaxed);
            pool.run(work);
            ++periodsSolved;
            // The values just written become the ones to read, and the old buffer is overwritten
            // next. This relies on run returning only after every participant has finished.
            std::swap(rows, nextRows);
            if (control.onPeriodDone != nullptr &&
                control.onPeriodDone(control.user, periodsTotal - t, periodsTotal) != 0 && t > 0) {
                // Leaves the loop rather than the function so that the statistics of the finished
                // periods are still gathered.
                cancelled = true;
                break;
            }
        }

        if (control.stats != nullptr) {
            SolveStats& stats = *control.stats;
            stats.states = periodsSolved * std::int64_t(numStates);
            stats.callsBySize.assign(std::size_t(tables.numCdecs) + 1, 0);
            for (const SearchWorkspace& ws : workspaces) {
                stats.candidates += ws.candidates;
                stats.kernelCalls += ws.kernelCalls;
                for (std::size_t n = 0; n < ws.callsBySize.size(); ++n) stats.callsBySize[n] += ws.callsBySize[n];
            }
            // Derived rather than counted: 1000 candidates with 5 income states and 7 shocks make
            // 35000.
            stats.interpolations =
                stats.candidates * std::int64_t(tables.numPIstates) * std::int64_t(tables.numTSvals);
        }
        if (cancelled) return SolveOutcome::cancelled;
    }

    progressLog.appendGroup(control.progressLogPath, "getDecisionRules is returning now\n");
    return SolveOutcome::completed;
}

}  // namespace

SolveOutcome solveDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control) {
    if (control.useReference)
        return solveReference(model, cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, V, cRule,
                              iRule, control);
    return solveFast(model, cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, V, cRule, iRule,
                     control);
}
