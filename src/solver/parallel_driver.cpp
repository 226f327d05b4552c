// The production driver: backward induction with the states of each period
// spread over a pool of threads, each priced by the fast search. Every output
// bit is the same as the reference driver's, for every thread count.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/budget.h"
#include "runtime/progress_log.h"
#include "runtime/worker_pool.h"
#include "solver/continuous.h"
#include "solver/decision.h"
#include "solver/end_of_life_rows.h"
#include "solver/fast_search.h"
#include "solver/parallel_driver.h"

namespace {

// What every state of one period reads, and where it writes: each state
// writes only its own elements, so the states of a period run in any order
// on any thread.
struct PeriodJob {
    const Model* model;
    const SearchTables* tables;
    int cWindowDown, cWindowUp, iWindowDown, iWindowUp, iZero;
    const double* incomes;  // income of period T + 1 by income state
    // The previous period's choices, by grid stock, income state, then
    // assets: in the order of the chunks, so that a chunk's writes share
    // no cache line with another's but at its ends.
    int* prevCAdjust;
    int* prevIAdjust;
    int* prevCKeep;
    double* value;  // V, cRule and iRule data
    double* cRule;
    double* iRule;
    std::size_t valuePeriods, rulePeriods;
    double* rows;  // this period's values in the row layout of SearchTables
    bool continuous = false;   // refine each decision (SolveControl::continuous)
    bool refinementBound = false;  // refinementBoundHolds in the present period
    bool allInvestments = false;   // SolveControl::continuousAllInvestments
    bool continuousInvestment = false;  // SolveControl::continuousInvestment
    // The adjust search starts from keep's value: the windows are the whole
    // grids (the choices returned feed only the next period's guess), no
    // renting and no continuous refinement.
    bool adjustFromKeep = false;
};

// The decision at grid state (a, s, p) of period tables.t, written into
// the job's buffers.
void decideGridState(const PeriodJob& job, SearchWorkspace& ws, int a, int s, int p) {
    const Model& model = *job.model;
    const SearchTables& tables = *job.tables;
    const int t = tables.t;
    const int iZero = job.iZero;
    const std::size_t state =
        (std::size_t(a) * std::size_t(tables.numSstates) + std::size_t(s)) * std::size_t(tables.numPIstates) +
        std::size_t(p);

    const std::size_t chosen =
        (std::size_t(s) * std::size_t(tables.numPIstates) + std::size_t(p)) * std::size_t(tables.numAstates) +
        std::size_t(a);

    OptionWindow adjustWindow, keepWindow;
    stateWindows(model, t, job.prevCAdjust[chosen], job.prevIAdjust[chosen], job.prevCKeep[chosen], job.cWindowDown,
                 job.cWindowUp, job.iWindowDown, job.iWindowUp, iZero, adjustWindow, keepWindow);
    const SearchPoint point = gridPoint(tables, a, s, p, job.incomes[p]);
    double keepValue = model.negInfUtils;  // keep's, or the fallback's in its place
    const auto search = [&](const OptionWindow& w, bool payFixedCost, const Tenure* tenure, int& bestC, int& bestI,
                            double& bestValue, bool& finiteFlag) {
        // The option's choice one period later (adjust pays the fixed cost).
        ws.guessC = payFixedCost ? job.prevCAdjust[chosen] : job.prevCKeep[chosen];
        ws.guessI = payFixedCost ? job.prevIAdjust[chosen] : iZero;
        if (!payFixedCost || !job.adjustFromKeep || tenure != nullptr) {
            fastSearchOption(tables, ws, withTenure(tables, point, tenure), w.cLo, w.cHi, w.iLo, w.iHi, iZero,
                             payFixedCost, bestC, bestI, bestValue, finiteFlag);
            if (!payFixedCost) keepValue = bestValue;
            return;
        }
        // Adjusting is taken only strictly above keep's value, so its search
        // starts there (docs/pruning.md, "Searches from the keep value"):
        // where it finds nothing above, it returns what it was given, with
        // the end of its climb from the guess as its choice (the windows are
        // the whole grids; only the next period's guess reads it).
        const double level = std::max(keepValue, bestValue);
        double best = level;
        int c = bestC, i = bestI;
        bool finite = false;
        ws.climbedC = ws.guessC;
        ws.climbedI = ws.guessI;
        fastSearchOption(tables, ws, point, w.cLo, w.cHi, w.iLo, w.iHi, iZero, true, c, i, best, finite);
        if (best > level) {
            bestValue = best;
            bestC = c;
            bestI = i;
            finiteFlag = finite;
        } else {
            bestC = ws.climbedC;
            bestI = ws.climbedI;
        }
    };
    StateDecision d;
    double value, cLevel, iLevel;
    if (job.continuous) {
        const ContinuousDecision r =
            decideContinuous(tables, ws, point, iZero, adjustWindow, keepWindow, search, job.refinementBound,
                             job.allInvestments, job.continuousInvestment);
        d = r.grid;
        const bool feasible = r.kind != StateDecision::infeasible;
        value = r.value;
        cLevel = feasible ? r.c : -1;
        iLevel = feasible ? r.investment : -1;
    } else {
        d = decideState(model, iZero, adjustWindow, keepWindow, search, true, point.S);
        const bool feasible = d.kind != StateDecision::infeasible;
        value = d.value;
        cLevel = feasible ? model.Cdec.data[d.c] : -1;
        iLevel = feasible ? investmentLevel(model, point.S, d.i) : -1;
    }

    job.value[state * job.valuePeriods + std::size_t(t)] = value;
    job.cRule[state * job.rulePeriods + std::size_t(t)] = cLevel;
    job.iRule[state * job.rulePeriods + std::size_t(t)] = iLevel;
    job.rows[(std::size_t(p) * std::size_t(tables.numSstates) + std::size_t(s)) * std::size_t(tables.rowLength) +
             std::size_t(a)] = value;
    job.prevIAdjust[chosen] = d.adjustI;
    job.prevCAdjust[chosen] = d.adjustC;
    job.prevCKeep[chosen] = d.keepC;
}

// Writes the time since start into seconds when the chunk's scope ends.
struct ChunkTimer {
    double& seconds;
    std::chrono::steady_clock::time_point start;
    ~ChunkTimer() { seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); }
};

}  // namespace

SolveOutcome solveParallel(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                           int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control) {
    return solveWithEndOfLife(model, cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, V, cRule, iRule,
                              control, EndOfLife{});
}

SolveOutcome solveWithEndOfLife(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                                int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control,
                                const EndOfLife& endOfLife) {
    progressLog.appendGroup(control.progressLogPath,
                            "getDecisionRules is beginning now\n" + timeOfDay() + "\n");

    SearchTables tables, risklessTables;
    // Periods without income risk search the model of withoutIncomeRisk
    // (docs/model.md, "Retirement"); its counts are the model's.
    const bool retires = model.risklessIncomeFrom > 0;
    std::optional<Model> riskless;
    if (retires) riskless.emplace(withoutIncomeRisk(model));
    for (SearchTables* each : {&tables, &risklessTables}) {
        if (each == &risklessTables && !retires) break;
        initSearchTables(each == &tables ? model : *riskless, *each);
        each->pruning = control.pruning;
        each->pruneFrom = control.pruneFrom;
        each->checkBounds = control.checkBounds;
        each->searchFromPeak = control.searchFromPeak;
    }
    const int numAstates = tables.numAstates;
    const int numSstates = tables.numSstates;
    const int numPIstates = tables.numPIstates;
    const int numTstates = int(model.Tstates.length());
    const std::size_t numStates = std::size_t(numAstates) * std::size_t(numSstates) * std::size_t(numPIstates);
    const std::size_t valuePeriods = std::size_t(V.dims[3]);

    for (std::size_t state = 0; state < numStates; ++state)
        V.data[state * valuePeriods + std::size_t(numTstates - 1)] = terminalValueAt(endOfLife, state);
    if (control.stats != nullptr) *control.stats = SolveStats{};

    const std::int64_t periodsTotal = numTstates > 1 ? numTstates - 1 : 0;
    if (periodsTotal > 0) {
        // Rows of period t + 1 (read) and t (written), swapped after each period.
        std::vector<double> nextRows, rows;
        initValueRows(tables, nextRows);
        initValueRows(tables, rows);
        terminalRows(tables, endOfLife, nextRows.data());
        std::vector<int> prevCAdjust(numStates, 0), prevIAdjust(numStates, 0), prevCKeep(numStates, 0);
        std::vector<double> incomes(std::size_t(numPIstates), 0.0);

        // No more threads than states, nor than any machine has cores.
        int threads = control.threads < 1 ? 1 : control.threads > 1024 ? 1024 : control.threads;
        if (std::size_t(threads) > numStates) threads = numStates > 0 ? int(numStates) : 1;
        // About 64 chunks per thread, so that uneven states even out. A
        // chunk is a run of asset states of one grid stock and income
        // state, whose searches share their rows' layouts (mixRow) and
        // carry their row bounds.
        const bool fullWindows = cWindowDown >= tables.numCdecs && cWindowUp >= tables.numCdecs &&
                                 iWindowDown >= tables.numIdecs && iWindowUp >= tables.numIdecs;
        const std::size_t pairs = std::size_t(numSstates) * std::size_t(numPIstates);
        const std::size_t numA = numStates / (pairs > 0 ? pairs : 1);
        const std::size_t wanted = std::size_t(threads) * 64;
        const std::size_t blocks = std::max<std::size_t>(1, std::min(numA, (wanted + pairs - 1) / std::max<std::size_t>(pairs, 1)));
        const std::size_t run = (numA + blocks - 1) / blocks;
        const std::size_t numChunks = pairs * blocks;

        // The continuous search computes utilities (pow) as it goes: on the
        // pool's own threads only, as the simulation does, so that a host's
        // floating-point setting on its thread cannot reach them.
        WorkerPool pool(control.continuous ? threads + 1 : threads);
        const bool callerIdle = control.continuous && pool.size() > 1;
        // Each thread allocates its own working storage, from its own heap:
        // storage allocated in turn on one thread puts two threads' buffers
        // side by side, and their writes then contend for the cache lines
        // between them (about a tenth of an 8-thread solve).
        std::vector<SearchWorkspace> workspaces(static_cast<std::size_t>(pool.size()));
        const std::function<void(int)> allocate = [&](int participant) {
            initWorkspace(tables, workspaces[std::size_t(participant)], control.stats != nullptr);
        };
        pool.runRethrowing(allocate);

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
        job.continuous = control.continuous;
        job.allInvestments = control.continuousAllInvestments;
        job.continuousInvestment = control.continuousInvestment;
        // Chunks are taken in order of their time in the period before, the
        // longest first (in the first period, highest assets first: they
        // afford the most candidates), so that the chunks left when the
        // first threads run out of work are short ones. Only the work
        // depends on the order.
        std::vector<std::size_t> chunkOrder(numChunks);
        for (std::size_t k = 0; k < numChunks; ++k) chunkOrder[k] = k;
        std::vector<double> chunkSeconds(numChunks, 0.0);
        job.adjustFromKeep = fullWindows && !control.continuous && !model.renting();
        const std::function<void(int)> work = [&](int participant) {
            if (participant == 0 && callerIdle) return;
            SearchWorkspace& ws = workspaces[std::size_t(participant)];
            for (;;) {
                const std::size_t next = nextChunk.fetch_add(1, std::memory_order_relaxed);
                if (next >= numChunks) return;
                const std::size_t taken = chunkOrder[next];
                forgetCarriedBounds(ws);
                const auto start = std::chrono::steady_clock::now();
                const ChunkTimer timer{chunkSeconds[taken], start};
                const std::size_t block = blocks - 1 - taken / pairs, pair = taken % pairs;
                const int p = int(pair % std::size_t(numPIstates));
                const int s = int(pair / std::size_t(numPIstates));
                const std::size_t aEnd = std::min(numA, (block + 1) * run);
                for (std::size_t a = aEnd; a-- > block * run;) decideGridState(job, ws, int(a), s, p);
            }
        };

        std::int64_t periodsSolved = 0;
        bool cancelled = false;
        for (int t = numTstates - 2; t >= 0; --t) {
            const int T = int(model.Tstates(t));
            progressLog.appendGroup(control.progressLogPath,
                                    "Time index " + std::to_string(t) + "\n" + "At time " + timeOfDay() + "\n");
            SearchTables& searched = model.risklessAt(T) ? risklessTables : tables;
            job.tables = &searched;
            // The rows of V(t+1) are not read again once period t is solved:
            // the survival mix may overwrite them.
            mixSurvival(searched, endOfLife, t, nextRows.data());
            setSearchPeriod(searched, t, nextRows.data());
            if (control.continuous) buildSmoothContinuation(searched);
            // With the pruning off, no refinement is skipped by its bound either.
            job.refinementBound = control.continuous && control.pruning && refinementBoundHolds(searched);
            // exp, like the pow of the utility table, runs only on the calling
            // thread: some C runtimes round it by a per-thread floating-point
            // setting, and the results must not depend on the thread count.
            for (int p = 0; p < numPIstates; ++p)
                incomes[std::size_t(p)] = incomeOf(model, T + 1, p);
            job.rows = rows.data();
            nextChunk.store(0, std::memory_order_relaxed);
            pool.run(work);
            // std::sort, not stable_sort: the latter takes a buffer from the
            // heap every period, and a period allocates nothing.
            std::sort(chunkOrder.begin(), chunkOrder.end(), [&](std::size_t x, std::size_t y) {
                return chunkSeconds[x] > chunkSeconds[y] || (chunkSeconds[x] == chunkSeconds[y] && x < y);
            });
            ++periodsSolved;
            std::swap(rows, nextRows);
            if (control.onPeriodDone != nullptr &&
                control.onPeriodDone(control.user, periodsTotal - t, periodsTotal) != 0 && t > 0) {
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
                stats.pruned += ws.pruned;
                stats.slopeSkipped += ws.slopeSkipped;
                stats.fallSkipped += ws.fallSkipped;
                stats.carriedRows += ws.carriedRows;
                stats.boundViolations += ws.boundViolations;
                stats.kernelCalls += ws.kernelCalls;
                for (std::size_t n = 0; n < ws.callsBySize.size(); ++n) stats.callsBySize[n] += ws.callsBySize[n];
            }
            stats.interpolations =
                stats.candidates * std::int64_t(tables.numPIstates) * std::int64_t(tables.numTSvals);
        }
        if (cancelled) return SolveOutcome::cancelled;
    }

    progressLog.appendGroup(control.progressLogPath, "getDecisionRules is returning now\n");
    return SolveOutcome::completed;
}

