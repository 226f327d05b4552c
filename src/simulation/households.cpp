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
    };
    pool.runRethrowing(allocate);

    // Each period decides the households in the order of the grid state
    // nearest them, so that neighbours in the order read the same parts of
    // the value: only the work depends on the order, never a result. The
    // key of that state, (p, s, a), is found where the household's state is
    // set; the order, by key, by a counting sort over the grid states on
    // the caller's thread, in time linear in households and states, then
    // within each state by the stock's bits and from the richest down.
    // Households of the same stock and income state there (many: the
    // investments are a grid) follow one another as a run, whose searches
    // share the utility row, the layouts and row bounds (docs/pruning.md,
    // "Carried row bounds"). (Runs across the asset states of a stock
    // would be longer, but the households between them far apart in
    // assets: fewer instructions, no less time.)
    const std::uint64_t nA = std::uint64_t(sim.numAstates()), nS = std::uint64_t(sim.numSstates());
    const std::uint64_t nP = std::uint64_t(setup.model->PIstates.length());
    // A household's place in the order: the key of its nearest grid state,
    // (p, s, a), its stock's bits and its assets in an order of their bits
    // that is total (NaN too) and numeric elsewhere.
    struct Place {
        std::uint64_t key, stock, assets;
        std::size_t h;
    };
    const auto placeOf = [&](std::size_t h) {
        const std::uint64_t s = std::uint64_t(PeriodSimulator::nearestIndex(setup.model->Sstates, S[h]));
        const std::uint64_t a = std::uint64_t(PeriodSimulator::nearestIndex(setup.model->Astates, A[h]));
        const std::uint64_t bits = std::bit_cast<std::uint64_t>(A[h]);
        return Place{(std::uint64_t(P[h]) * nS + s) * nA + a, std::bit_cast<std::uint64_t>(S[h]),
                     bits >> 63 ? ~bits : bits | (std::uint64_t(1) << 63), h};
    };
    std::vector<Place> places(setup.local ? 0 : count);
    for (std::size_t h = 0; h < places.size(); ++h) places[h] = placeOf(h);
    std::vector<Place> order(count);
    for (std::size_t h = 0; h < count; ++h) order[h] = Place{0, 0, 0, h};
    std::vector<std::int64_t> runs(setup.local ? 0 : count);  // by place in the order: the run key, or -1
    std::vector<std::size_t> cellEnds;
    int t = 0;
    const auto sortHouseholds = [&]() {
        cellEnds.assign(sim.numStates() + 1, 0);
        for (const Place& place : places) ++cellEnds[std::size_t(place.key) + 1];
        for (std::size_t k = 1; k < cellEnds.size(); ++k) cellEnds[k] += cellEnds[k - 1];
        // Filling moves each cell's start to its end.
        for (const Place& place : places) order[cellEnds[std::size_t(place.key)]++] = place;
        // Each state's households (one or two, mostly) by stock, then from
        // the richest down, the order in which bounds carry; a run: two or
        // more of them of the same stock, keyed by the period and the place
        // of its first.
        const auto before = [](const Place& x, const Place& y) {
            if (x.stock != y.stock) return x.stock < y.stock;
            if (x.assets != y.assets) return x.assets > y.assets;
            return x.h < y.h;
        };
        for (std::size_t cell = 0, first = 0; cell + 1 < cellEnds.size(); first = cellEnds[cell++]) {
            const std::size_t last = cellEnds[cell];
            if (last - first > 1)
                std::sort(order.begin() + std::ptrdiff_t(first), order.begin() + std::ptrdiff_t(last), before);
            for (std::size_t at = first; at < last;) {
                std::size_t end = at + 1;
                while (end < last && order[end].stock == order[at].stock) ++end;
                const bool shared = setup.shareRuns && end - at > 1;
                const std::int64_t key = shared ? std::int64_t(std::size_t(t) * count + at) : -1;
                for (; at < end; ++at) runs[at] = key;
            }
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
            for (std::size_t at = begin; at < end; ++at) {
                const std::size_t h = order[at].h;
                // The full search's sort key holds the nearest grid state: (p, s, a).
                const std::uint64_t key = order[at].key;
                const int nearest =
                    setup.local ? -1 : int(((key % nA) * nS + key / nA % nS) * nP + std::uint64_t(P[h]));
                const std::int64_t run = setup.local ? -1 : runs[at];
                if (run >= 0) ++ws.stats.inRuns;
                now.step(ws, std::uint64_t(households.first) + h, std::size_t(t) * count + h, panel, A[h], S[h],
                         P[h], nearest, run);
                if (!setup.local) places[h] = placeOf(h);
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
