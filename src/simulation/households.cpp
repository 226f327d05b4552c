// The period loop of the simulation: every period, the households in the
// order of their nearest grid states, decided on the pool's threads while
// the next period's data is read (simulate.h).
#include "simulation/simulate.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <functional>

#include "runtime/worker_pool.h"

SolveOutcome simulateHouseholds(const SimulationSetup& setup, const Households& households,
                                const PanelBuffers& panel, const SolveControl& control, SimulationStats* stats) {
    if (stats != nullptr) *stats = SimulationStats{};
    // Two periods' data: the caller reads the next period's from the
    // solution while the pool decides the households of the present one.
    PeriodSimulator even(setup), odd(setup);
    PeriodSimulator* const periodSim[2] = {&even, &odd};
    const PeriodSimulator& sim = even;  // what does not depend on the period
    const std::size_t count = std::size_t(households.count);
    if (sim.periods() <= 0 || count == 0) return SolveOutcome::completed;

    std::vector<double> A(households.A, households.A + count), S(households.S, households.S + count);
    std::vector<int> P(count);
    for (std::size_t h = 0; h < count; ++h) P[h] = int(households.p[h]);

    int threads = control.threads < 1 ? 1 : control.threads > 1024 ? 1024 : control.threads;
    if (std::size_t(threads) > count) threads = int(count);
    // Each thread takes a share of what is left, down to a few households
    // at the end: long runs of neighbours early, and no thread left with a
    // long run when the others are done.
    const std::size_t share = 2 * std::size_t(threads), leastRun = count / (std::size_t(threads) * 256) + 1;
    // Households are decided on the pool's own threads only, never on the
    // caller's: their utilities call pow, which some C runtimes round by a
    // per-thread floating-point setting that a host may have changed on its
    // thread; the pool's threads all start with the runtime's default, so a
    // household's bits do not depend on the thread count. (With no thread
    // to start, the caller's thread decides them all.)
    WorkerPool pool(threads + 1);
    const bool callerWorks = pool.size() == 1;
    // Each thread allocates its own working storage (see the solve's driver).
    std::vector<SimulationWorkspace> workspaces(static_cast<std::size_t>(pool.size()));
    const std::function<void(int)> allocate = [&](int participant) {
        sim.initWorkspace(workspaces[std::size_t(participant)]);
        // The run keys of a share: the first share is the largest.
        if (!setup.local) workspaces[std::size_t(participant)].runs.reserve(std::max(leastRun, count / share));
    };
    pool.runRethrowing(allocate);

    // Each period decides the households in the order of the grid state
    // nearest them, so that neighbours in the order read the same parts of
    // the value: only the work depends on the order, never a result. The
    // key of that state, (p, s, a), is found where the household's state is
    // set; the order, by key and then household, by a counting sort over
    // the grid states on the caller's thread (each pair is unique, so the
    // order is that of std::sort), in time linear in households and states.
    const std::uint64_t nA = std::uint64_t(sim.numAstates()), nS = std::uint64_t(sim.numSstates());
    const std::uint64_t nP = std::uint64_t(setup.model->PIstates.length());
    const auto keyOf = [&](std::size_t h) {
        const std::uint64_t s = std::uint64_t(PeriodSimulator::nearestIndex(setup.model->Sstates, S[h]));
        const std::uint64_t a = std::uint64_t(PeriodSimulator::nearestIndex(setup.model->Astates, A[h]));
        return (std::uint64_t(P[h]) * nS + s) * nA + a;
    };
    std::vector<std::uint64_t> keys(setup.local ? 0 : count);
    for (std::size_t h = 0; h < keys.size(); ++h) keys[h] = keyOf(h);
    std::vector<std::pair<std::uint64_t, std::size_t>> order(count);
    for (std::size_t h = 0; h < count; ++h) order[h] = {0, h};
    std::vector<std::size_t> keyStarts;
    const auto sortHouseholds = [&]() {
        keyStarts.assign(sim.numStates() + 1, 0);
        for (const std::uint64_t key : keys) ++keyStarts[std::size_t(key) + 1];
        for (std::size_t k = 1; k < keyStarts.size(); ++k) keyStarts[k] += keyStarts[k - 1];
        // Filling moves each state's start to its end.
        for (std::size_t h = 0; h < count; ++h) order[keyStarts[std::size_t(keys[h])]++] = {keys[h], h};
    };
    // A thread's share of the order, order[begin .. end - 1], before it
    // decides it: the households of each state there by the bits of their
    // stock, then from the richest down (the order in which row bounds
    // carry). Households of the same stock and income state there (many:
    // the investments are a grid) are a run, whose searches share the
    // utility row, the layouts and row bounds (docs/pruning.md, "Carried
    // row bounds"); the key of order[at] in runs[at - begin]: the period and
    // the place of its first, or -1 outside a run. (Runs across the asset
    // states of a stock would be longer, but their households far apart
    // in assets: fewer instructions, no less time.)
    const auto assetOrder = [&](std::size_t h) {  // total (NaN too), numeric elsewhere
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(A[h]);
        return bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63);
    };
    const auto before = [&](const std::pair<std::uint64_t, std::size_t>& x,
                            const std::pair<std::uint64_t, std::size_t>& y) {
        const std::uint64_t sx = std::bit_cast<std::uint64_t>(S[x.second]);
        const std::uint64_t sy = std::bit_cast<std::uint64_t>(S[y.second]);
        if (sx != sy) return sx < sy;
        const std::uint64_t ax = assetOrder(x.second), ay = assetOrder(y.second);
        if (ax != ay) return ax > ay;
        return x.second < y.second;
    };
    int t = 0;
    const auto formRuns = [&](std::size_t begin, std::size_t end, std::vector<std::int64_t>& runs) {
        runs.assign(end - begin, -1);
        for (std::size_t first = begin; first < end;) {
            const std::size_t last = std::min(end, keyStarts[std::size_t(order[first].first)]);  // the state's end
            if (last - first > 1) {
                std::sort(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last), before);
                for (std::size_t at = first; at < last;) {
                    const std::uint64_t stock = std::bit_cast<std::uint64_t>(S[order[at].second]);
                    std::size_t next = at + 1;
                    while (next < last && std::bit_cast<std::uint64_t>(S[order[next].second]) == stock) ++next;
                    const std::int64_t key = std::int64_t(std::size_t(t) * count + at);
                    if (setup.shareRuns && next - at > 1)
                        for (; at < next; ++at) runs[at - begin] = key;
                    at = next;
                }
            }
            first = last;
        }
    };

    std::atomic<std::size_t> nextHousehold{0};
    const std::function<void(int)> work = [&](int participant) {
        if (participant == 0) {
            if (t + 1 < sim.periods()) periodSim[(t + 1) % 2]->setPeriod(t + 1);
            if (!callerWorks) return;
        }
        const PeriodSimulator& now = *periodSim[t % 2];
        SimulationWorkspace& ws = workspaces[std::size_t(participant)];
        std::size_t begin = nextHousehold.load(std::memory_order_relaxed);
        for (;;) {
            if (begin >= count) return;
            const std::size_t end = std::min(count, begin + std::max(leastRun, (count - begin) / share));
            if (!nextHousehold.compare_exchange_weak(begin, end, std::memory_order_relaxed)) continue;
            if (!setup.local) formRuns(begin, end, ws.runs);
            for (std::size_t at = begin; at < end; ++at) {
                const std::size_t h = order[at].second;
                // The full search's sort key holds the nearest grid state: (p, s, a).
                const std::uint64_t key = order[at].first;
                const int nearest =
                    setup.local ? -1 : int(((key % nA) * nS + key / nA % nS) * nP + std::uint64_t(P[h]));
                const std::int64_t run = setup.local ? -1 : ws.runs[at - begin];
                if (run >= 0) ++ws.stats.inRuns;
                now.step(ws, std::uint64_t(households.first) + h, std::size_t(t) * count + h, panel, A[h], S[h],
                         P[h], nearest, run);
                if (!setup.local) keys[h] = keyOf(h);
            }
            begin = nextHousehold.load(std::memory_order_relaxed);
        }
    };

    const std::int64_t total = sim.periods();
    bool cancelled = false;
    even.setPeriod(0);
    for (t = 0; t < sim.periods(); ++t) {
        if (!setup.local) sortHouseholds();  // the local search gains less than the sort costs
        nextHousehold.store(0, std::memory_order_relaxed);
        pool.run(work);
        if (control.onPeriodDone != nullptr && control.onPeriodDone(control.user, t + 1, total) != 0 &&
            t + 1 < sim.periods()) {
            cancelled = true;
            break;
        }
    }
    if (stats != nullptr)
        for (const SimulationWorkspace& ws : workspaces) {
            stats->householdPeriods += ws.stats.householdPeriods;
            stats->infeasible += ws.stats.infeasible;
            stats->localCompared += ws.stats.localCompared;
            stats->localDiffers += ws.stats.localDiffers;
            stats->candidates += ws.search.candidates;
            stats->rows += ws.search.kernelCalls;
            stats->pruned += ws.search.pruned;
            stats->slopeSkipped += ws.search.slopeSkipped;
            stats->inRuns += ws.stats.inRuns;
            stats->carriedRows += ws.search.carriedRows;
            stats->boundViolations += ws.search.boundViolations;
        }
    return cancelled ? SolveOutcome::cancelled : SolveOutcome::completed;
}
