#include "simulation/distribution.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "model/grid.h"
#include "runtime/worker_pool.h"

namespace {

// x split between the grid points that bracket it: the weight of hi; off
// the grid, all of it on the edge point (side -1 below, +1 above).
struct Split {
    int lo, hi;
    double weightHi;
    int side;
};

Split splitOnGrid(const matrix& grid, double x) {
    int lo, hi;
    double weight;
    locateOnGrid(grid, x, lo, hi, weight);
    if (weight == belowGridCode) return {0, 0, 1.0, -1};
    if (weight == aboveGridCode) {
        const int last = int(grid.length()) - 1;
        return {last, last, 1.0, 1};
    }
    return {lo, hi, weight, 0};
}

// The sums of one piece of the states, added in the states' order.
struct PieceSums {
    double mass = 0, A = 0, S = 0, c = 0, income = 0, adjust = 0, floor = 0, infeasible = 0;
    double assetsBelow = 0, assetsAbove = 0, stockAbove = 0;

    void add(const PieceSums& o) {
        mass += o.mass;
        A += o.A;
        S += o.S;
        c += o.c;
        income += o.income;
        adjust += o.adjust;
        floor += o.floor;
        infeasible += o.infeasible;
        assetsBelow += o.assetsBelow;
        assetsAbove += o.assetsAbove;
        stockAbove += o.stockAbove;
    }
};

void writeMean(double* out, int t, double sum, double mass) {
    if (out != nullptr) out[t] = sum / mass;
}

}  // namespace

SolveOutcome moveDistribution(const SimulationSetup& setup, const double* initial, const DistributionOutputs& out,
                              const SolveControl& control) {
    const Model& model = *setup.model;
    PeriodSimulator sim(setup);
    const int nA = int(model.Astates.length()), nS = int(model.Sstates.length());
    const int nP = int(model.PIstates.length()), nJ = int(model.TSvals.length());
    const int nT = int(model.Tstates.length());
    const std::size_t numStates = sim.numStates();
    const std::size_t stockAssetPoints = std::size_t(nA) * std::size_t(nS);

    std::vector<double> now(initial, initial + numStates), next(numStates, 0.0);
    auto record = [&](int t) {
        if (out.states == nullptr) return;
        for (std::size_t state = 0; state < numStates; ++state)
            out.states[state * std::size_t(nT) + std::size_t(t)] = now[state];
    };
    record(0);
    if (sim.periods() <= 0) return SolveOutcome::completed;

    // The pieces: each income state's asset points in a fixed number of
    // blocks, whatever the thread count. A piece moves its mass into its
    // own buffer over (next assets, next stock), still in today's income
    // state; the pieces' buffers are then added in a fixed order and spread
    // over the next income states.
    const int blocks = std::min(4, nA);
    const int numPieces = nP * blocks;
    std::vector<std::vector<double>> moved(static_cast<std::size_t>(numPieces));
    std::vector<PieceSums> sums(static_cast<std::size_t>(numPieces));
    const int threads = control.threads < 1 ? 1 : control.threads > 1024 ? 1024 : control.threads;
    // Only the pool's own threads compute, as in the simulation (a host may
    // have changed the caller's floating-point settings).
    WorkerPool pool(threads + 1);
    const bool callerWorks = pool.size() == 1;
    std::vector<std::vector<double>> byIncome(std::size_t(pool.size()));
    pool.runRethrowing([&](int participant) {
        byIncome[std::size_t(participant)].assign(std::size_t(nP), 0.0);
        for (int k = participant; k < numPieces; k += pool.size())
            moved[std::size_t(k)].assign(stockAssetPoints, 0.0);
    });

    const double* Agrid = model.Astates.data;
    const double* Sgrid = model.Sstates.data;
    // The period's shocks and transitions (sim.law(): without income risk in
    // retirement, docs/model.md "Retirement"), read after each setPeriod.
    const double* w = nullptr;
    const double* P = nullptr;
    std::atomic<int> nextPiece{0};
    const std::function<void(int)> movePieces = [&](int participant) {
        if (participant == 0 && !callerWorks) return;
        for (;;) {
            const int k = nextPiece.fetch_add(1, std::memory_order_relaxed);
            if (k >= numPieces) return;
            const int p = k / blocks, b = k % blocks;
            const int aBegin = int(std::int64_t(nA) * b / blocks), aEnd = int(std::int64_t(nA) * (b + 1) / blocks);
            std::vector<double>& buffer = moved[std::size_t(k)];
            std::fill(buffer.begin(), buffer.end(), 0.0);
            PieceSums s;
            const double y = sim.periodIncome(p);
            for (int a = aBegin; a < aEnd; ++a)
                for (int si = 0; si < nS; ++si) {
                    const std::size_t state = (std::size_t(a) * std::size_t(nS) + std::size_t(si)) * std::size_t(nP) +
                                              std::size_t(p);
                    const double m = now[state];
                    // A state without mass adds +0 or -0 to every sum, which
                    // changes none of them (they start at +0).
                    if (m == 0) continue;
                    const HouseholdDecision h = sim.ruleDecision(state);
                    const PeriodSimulator::CarriedOut done = sim.carryOut(h, Agrid[a], Sgrid[si], p);
                    s.mass += m;
                    s.A += m * Agrid[a];
                    s.S += m * Sgrid[si];
                    s.c += m * h.cLevel;  // the level carried out (a continuous solve's is off the grid)
                    s.income += m * y;
                    if (h.option == optionAdjust) s.adjust += m;
                    if (done.flags & flagAtFloor) s.floor += m;
                    if (done.flags & flagInfeasible) s.infeasible += m;
                    const Split stock = splitOnGrid(model.Sstates, done.Snext);
                    if (stock.side > 0) s.stockAbove += m;
                    const double stockLo = 1 - stock.weightHi, stockHi = stock.weightHi;
                    for (int j = 0; j < nJ; ++j) {
                        if (!(w[j] > 0)) continue;  // never drawn
                        const double mj = m * w[j];
                        const Split assets = splitOnGrid(model.Astates, sim.nextAssets(done.savings, j, p));
                        if (assets.side < 0) s.assetsBelow += mj;
                        if (assets.side > 0) s.assetsAbove += mj;
                        const double lo = mj * (1 - assets.weightHi), hi = mj * assets.weightHi;
                        const std::size_t aLo = std::size_t(assets.lo) * std::size_t(nS);
                        const std::size_t aHi = std::size_t(assets.hi) * std::size_t(nS);
                        buffer[aLo + std::size_t(stock.lo)] += lo * stockLo;
                        buffer[aLo + std::size_t(stock.hi)] += lo * stockHi;
                        buffer[aHi + std::size_t(stock.lo)] += hi * stockLo;
                        buffer[aHi + std::size_t(stock.hi)] += hi * stockHi;
                    }
                }
            sums[std::size_t(k)] = s;
        }
    };
    // Next period's mass at (a, s, p'): the sum over today's income states p,
    // in order, of P(p, p') times the mass moved within p (its pieces added
    // in order).
    constexpr std::size_t pointsPerChunk = 512;
    const std::size_t numChunks = (stockAssetPoints + pointsPerChunk - 1) / pointsPerChunk;
    std::atomic<std::size_t> nextChunk{0};
    const std::function<void(int)> spread = [&](int participant) {
        if (participant == 0 && !callerWorks) return;
        std::vector<double>& v = byIncome[std::size_t(participant)];
        for (;;) {
            const std::size_t chunk = nextChunk.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= numChunks) return;
            const std::size_t end = std::min(stockAssetPoints, (chunk + 1) * pointsPerChunk);
            for (std::size_t point = chunk * pointsPerChunk; point < end; ++point) {
                for (int p = 0; p < nP; ++p) {
                    double total = 0;
                    for (int b = 0; b < blocks; ++b) total += moved[std::size_t(p * blocks + b)][point];
                    v[std::size_t(p)] = total;
                }
                for (int q = 0; q < nP; ++q) {
                    double total = 0;
                    for (int p = 0; p < nP; ++p) total += P[std::size_t(p) * std::size_t(nP) + std::size_t(q)] * v[std::size_t(p)];
                    next[point * std::size_t(nP) + std::size_t(q)] = total;
                }
            }
        }
    };

    const std::int64_t total = sim.periods();
    for (int t = 0; t < sim.periods(); ++t) {
        sim.setPeriod(t);
        w = sim.law().TSprobabilities.data;
        P = sim.law().transitionM.data;
        nextPiece.store(0, std::memory_order_relaxed);
        pool.run(movePieces);
        nextChunk.store(0, std::memory_order_relaxed);
        pool.run(spread);
        PieceSums s;
        for (const PieceSums& piece : sums) s.add(piece);
        if (out.mass != nullptr) out.mass[t] = s.mass;
        writeMean(out.A, t, s.A, s.mass);
        writeMean(out.S, t, s.S, s.mass);
        writeMean(out.c, t, s.c, s.mass);
        writeMean(out.income, t, s.income, s.mass);
        writeMean(out.adjust, t, s.adjust, s.mass);
        writeMean(out.floor, t, s.floor, s.mass);
        writeMean(out.infeasible, t, s.infeasible, s.mass);
        writeMean(out.assetsBelow, t, s.assetsBelow, s.mass);
        writeMean(out.assetsAbove, t, s.assetsAbove, s.mass);
        writeMean(out.stockAbove, t, s.stockAbove, s.mass);
        if (out.incomes != nullptr)
            for (int p = 0; p < nP; ++p) out.incomes[std::size_t(t) * std::size_t(nP) + std::size_t(p)] = sim.periodIncome(p);
        now.swap(next);
        record(t + 1);
        if (control.onPeriodDone != nullptr && control.onPeriodDone(control.user, t + 1, total) != 0 &&
            t + 1 < sim.periods())
            return SolveOutcome::cancelled;
    }
    return SolveOutcome::completed;
}

void rentedRule(const SimulationSetup& setup, double* rented) {
    PeriodSimulator sim(setup);
    const Model& model = *setup.model;
    const std::size_t periods = std::size_t(sim.periods()), nS = std::size_t(sim.numSstates());
    const std::size_t nP = std::size_t(model.PIstates.length());
    for (std::size_t t = 0; t < periods; ++t) {
        sim.setPeriod(int(t));
        for (std::size_t state = 0; state < sim.numStates(); ++state) {
            const HouseholdDecision h = sim.ruleDecision(state);
            const bool renter = model.renting() && state / nP % nS == 0;
            rented[state * periods + t] = renter && h.option != optionInfeasible && h.state.rented >= 0
                                              ? model.rent_grid.data[h.state.rented]
                                              : 0.0;
        }
    }
}
