// The fast path against the literal reference: the option search state by
// state, and whole solves of many generated models at several thread counts,
// compared bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "entry/test_models.h"
#include "runtime/worker_pool.h"
#include "solver/decision.h"
#include "solver/expectation_kernel.h"
#include "solver/fast_search.h"
#include "solver/parallel_driver.h"
#include "solver/reference_driver.h"
#include "solver/search_option.h"

namespace {

constexpr double negInf = -std::numeric_limits<double>::max();

// A solve on `threads` threads that checks every skip's bound and counts
// into stats; pruned from pruneFrom candidates, or not at all when it is -1.
SolveControl checkedControl(int threads, int pruneFrom, SolveStats& stats) {
    SolveControl control;
    control.threads = threads;
    control.pruning = pruneFrom >= 0;
    control.pruneFrom = pruneFrom;
    control.checkBounds = true;
    control.stats = &stats;
    return control;
}

// Points the tables at period t of V (assets, stock, income state, period),
// its rows of period t + 1 copied into rows.
void setPeriodFrom(const Array& V, int t, SearchTables& tables, std::vector<double>& rows) {
    const int nA = V.dims[0], nS = V.dims[1], nP = V.dims[2], nT = V.dims[3];
    for (int a = 0; a < nA; ++a)
        for (int s = 0; s < nS; ++s)
            for (int p = 0; p < nP; ++p)
                rows[std::size_t((p * nS + s) * tables.rowLength + a)] = V.data[((a * nS + s) * nP + p) * nT + t + 1];
    setSearchPeriod(tables, t, rows.data());
}

// splitmix64: the same numbers on every platform and standard library.
struct Rng {
    std::uint64_t state;
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    double uniform(double lo, double hi) { return lo + (hi - lo) * (double(next() >> 11) * 0x1p-53); }
    int integer(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }
    bool chance(int percent) { return integer(0, 99) < percent; }
};

// A non-decreasing grid; some points repeat. Nice grids step by halves, so
// that sums of nice values land exactly on grid points.
std::vector<double> randomGrid(Rng& r, int n, double start, bool nice) {
    std::vector<double> g;
    double x = start;
    for (int k = 0; k < n; ++k) {
        g.push_back(x);
        if (r.chance(15)) continue;
        x += nice ? 0.5 * r.integer(1, 4) : r.uniform(0.1, 2.5);
    }
    return g;
}

// Small models over the whole range the solver accepts: negative assets,
// a zero or positive first stock, sales that leave the stock grid, shocks
// that leave the asset grid, repeated grid points and choices (ties), every
// floor rule, logarithmic utility, R <= 0, windows 0..3. A third of them are
// nice: income exactly 1, R 1 and grids in halves, for exact grid hits.
// Wide ones have choice grids of up to 40 consumptions and 12 investments,
// large enough for the searches to be pruned.
HostModel randomModel(std::uint64_t seed, bool wide = false) {
    Rng r{seed * 0x2545f4914f6cdd1dULL + 1};
    const bool nice = r.chance(33);
    HostModel m;
    const int nT = r.chance(10) ? r.integer(1, 2) : r.integer(3, 7);
    const int tMode = r.integer(0, 2);  // T = t (the floor rules differ before the end), 20 + t, or t - 3
    for (int t = 0; t < nT; ++t) m.Tstates.push_back(tMode == 0 ? t : tMode == 1 ? 20 + t : t - 3);
    m.Astates = randomGrid(r, r.integer(1, 10), nice ? -0.5 * r.integer(0, 6) : r.uniform(-6, 2), nice);
    m.Sstates = randomGrid(r, r.integer(1, 6), r.chance(35) ? 0 : nice ? 0.5 : r.uniform(0.05, 1.5), nice);
    const int nP = nice ? 1 : r.integer(1, 3);
    for (int p = 0; p < nP; ++p) m.PIstates.push_back(r.uniform(-0.4, 0.4));
    for (int k = 0; k < nP * nP; ++k) m.transitionM.push_back(nice ? 0.25 * r.integer(0, 4) : r.uniform(0, 1));
    m.Cdec = randomGrid(r, wide ? r.integer(10, 40) : r.integer(1, 10),
                        r.chance(20) ? 0 : nice ? 0.5 : r.uniform(0.05, 1), nice);
    const int nI = wide ? r.integer(4, 12) : r.integer(1, 6);
    for (int k = 0; k < nI; ++k) {
        if (k > 0 && r.chance(15))
            m.Idec.push_back(m.Idec.back());  // two investments with equal effects
        else
            m.Idec.push_back(nice ? 0.5 * r.integer(-6, 8) : r.uniform(-3, 4));
    }
    if (!r.chance(10)) std::sort(m.Idec.begin(), m.Idec.end());
    m.IdecZeroIndex = r.integer(1, nI);
    if (r.chance(70)) m.Idec[std::size_t(m.IdecZeroIndex) - 1] = 0;
    const int nTS = r.integer(1, 3);
    for (int j = 0; j < nTS; ++j) {
        m.TSvals.push_back(nice ? 0.5 * r.integer(-1, 4) : r.uniform(-0.6, 2));
        m.TSprobabilities.push_back(nice ? 0.25 * r.integer(0, 4) : r.uniform(0, 1));
    }
    m.cWindowDown = r.integer(0, 3);
    m.cWindowUp = r.integer(0, 3);
    m.iWindowDown = r.integer(0, 3);
    m.iWindowUp = r.integer(0, 3);
    m.downpaymentR = nice ? 0.5 * r.integer(0, 2) : r.uniform(0, 1.2);
    m.delta = r.chance(30) ? 0 : nice ? 0.5 : r.uniform(0, 0.6);
    // R <= 0 puts next assets out of order: nice ones then give weights of exactly -1 or -2.
    m.R = nice ? (r.chance(25) ? -0.5 * r.integer(1, 2) : 1) : r.chance(10) ? r.uniform(-1, 0.3) : r.uniform(0.9, 1.1);
    m.PIgrowthR = nice ? 0 : r.uniform(-0.05, 0.05);
    m.PIgrowthStop = r.integer(-2, 30);
    m.Hikestart = r.integer(-3, 25);
    if (!nice)
        for (int k = r.integer(0, 3); k > 0; --k) m.wageHike.push_back(r.uniform(-0.2, 0.2));
    m.theta = r.chance(10) ? r.integer(0, 1) : r.uniform(0, 1);
    m.rho = r.chance(30) ? 1 : r.uniform(0.2, 4);
    m.beta = r.uniform(0.5, 1.05);
    m.FDC_multiplier = nice ? 0.5 * r.integer(0, 1) : r.uniform(0, 0.5);
    m.AfloorFnVersion = r.integer(0, 2);
    m.lnIncomeLevel = nice ? 0 : r.uniform(-1, 1);
    if (r.chance(10)) {
        // Values the validation lets through: NaN, infinities and overflow must spread as in the reference.
        const double wild[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity(), 1e308};
        double* targets[] = {&m.Idec[std::size_t(r.integer(0, nI - 1))], &m.TSvals[std::size_t(r.integer(0, nTS - 1))],
                             &m.R, &m.delta, &m.downpaymentR, &m.FDC_multiplier, &m.beta, &m.theta,
                             &m.TSprobabilities[0], &m.transitionM[0]};
        *targets[r.integer(0, 9)] = wild[r.integer(0, 3)];
        if (r.chance(30)) m.lnIncomeLevel = 800;  // income overflows to infinity
    }
    // A borrowing rate apart from R (drawn last: the models above stay as they were).
    if (r.chance(50)) m.R_borrow = nice ? 0.5 * r.integer(1, 3) : r.chance(10) ? r.uniform(-1, 0.3) : r.uniform(0.9, 1.4);
    // Renting in a third (docs/model.md, "Renting"): the stock 0 is the renter, an owned stock above it.
    if (r.chance(33)) {
        m.Sstates[0] = 0;
        if (m.Sstates.size() < 2) m.Sstates.push_back(nice ? 1 : r.uniform(0.3, 2));
        if (!(m.Sstates[1] > 0)) m.Sstates[1] = nice ? 0.5 : r.uniform(0.05, 1);
        std::sort(m.Sstates.begin(), m.Sstates.end());
        for (int k = r.integer(1, 3); k > 0; --k) m.rent_grid.push_back(nice ? 0.5 * r.integer(1, 4) : r.uniform(0.1, 2));
        m.rent = nice ? 0.5 * r.integer(0, 1) : r.uniform(0, 0.3);
    }
    // A price of the durable by income state in a third (docs/model.md, "House-price risk").
    if (r.chance(33))
        for (int p = 0; p < nP; ++p) m.price.push_back(nice ? 0.5 * r.integer(1, 4) : r.uniform(0.5, 2));
    return m;
}

struct Solved {
    std::vector<double> value, crule, irule;
    SolveOutcome outcome = SolveOutcome::completed;
};

// Buffers start as NaN, so that an element one path leaves alone and the
// other writes shows.
Solved solve(const HostModel& host, SolveControl control, bool reference = false) {
    Solved r;
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount(), std::nan(""));
    r.irule.assign(host.ruleCount(), std::nan(""));
    r.outcome = solveWithDriver(host, control, r.value.data(), r.crule.data(), r.irule.data(), reference);
    return r;
}

Solved solveReference(const HostModel& host) { return solve(host, SolveControl{}, true); }

Solved solveFast(const HostModel& host, int threads) {
    SolveControl control;
    control.threads = threads;
    return solve(host, control);
}

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

void expectSameBits(const Solved& want, const Solved& got) {
    EXPECT_EQ(want.outcome, got.outcome);
    EXPECT_TRUE(sameBits(want.value, got.value)) << "value";
    EXPECT_TRUE(sameBits(want.crule, got.crule)) << "c_rule";
    EXPECT_TRUE(sameBits(want.irule, got.irule)) << "i_rule";
}

// The kernel takes candidates in blocks: every count, short last blocks
// included, gives each candidate the literal sum over income states, then
// shocks, and writes no sum past the count, whatever the unused bracket
// slots hold.
TEST(ExpectationKernel, EveryCandidateCountGivesTheLiteralSums) {
    Rng r{11};
    const int nA = 6, nS = 3, nP = 2, nTS = 3, length = nA + 1, stride = 24;
    std::vector<double> rows(std::size_t(nP * nS * length));
    for (double& v : rows) v = r.uniform(-3, 1);
    const double pPI[nP] = {0.3, 0.7}, pTS[nTS] = {0.25, 0.5, 0.25};
    CandidateBrackets b;
    b.stride = stride;
    const std::size_t cells = std::size_t(stride * nTS);
    b.lo.assign(cells, 0);
    b.hi.assign(cells, 0);
    b.wLoLo.assign(cells, std::nan(""));
    b.wLoHi.assign(cells, std::numeric_limits<double>::infinity());
    b.wHiLo.assign(cells, -1e300);
    b.wHiHi.assign(cells, std::nan(""));
    for (int n = 1; n <= 19; ++n) {
        SCOPED_TRACE(n);
        for (int j = 0; j < nTS; ++j)
            for (int k = 0; k < n; ++k) {
                const std::size_t at = std::size_t(j * stride + k);
                b.lo[at] = r.integer(0, nA);
                b.hi[at] = r.integer(0, nA);
                b.wLoLo[at] = r.uniform(0, 1);
                b.wLoHi[at] = r.uniform(0, 1);
                b.wHiLo[at] = r.uniform(0, 1);
                b.wHiHi[at] = r.uniform(0, 1);
            }
        const int sLo = 0, sHi = 2;
        std::vector<double> sums(std::size_t(stride), -7.0);
        expectCandidates(rows.data(), length, nS, nP, nTS, pPI, pTS, sLo, sHi, b, n, sums.data());
        for (int k = 0; k < n; ++k) {
            double want = 0;
            for (int i = 0; i < nP; ++i) {
                const double* lo = rows.data() + std::size_t((i * nS + sLo) * length);
                const double* hi = rows.data() + std::size_t((i * nS + sHi) * length);
                for (int j = 0; j < nTS; ++j) {
                    const std::size_t at = std::size_t(j * stride + k);
                    double v = lo[b.lo[at]] * b.wLoLo[at];
                    v = hi[b.lo[at]] * b.wLoHi[at] + v;
                    v = lo[b.hi[at]] * b.wHiLo[at] + v;
                    v = hi[b.hi[at]] * b.wHiHi[at] + v;
                    want = (v * pPI[i]) * pTS[j] + want;
                }
            }
            ASSERT_EQ(std::memcmp(&sums[std::size_t(k)], &want, sizeof want), 0) << k;
        }
        for (int k = n; k < stride; ++k) ASSERT_EQ(sums[std::size_t(k)], -7.0) << k;
    }
}

TEST(FastPathDifferential, RandomModelsMatchTheReferenceAtEveryThreadCount) {
    int feasible = 0, infeasible = 0, rentersBuying = 0, sellOuts = 0;
    for (std::uint64_t seed = 0; seed < 400; ++seed) {
        const HostModel host = randomModel(seed);
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const Solved want = solveReference(host);
        for (int threads : {1, 2, 7}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads);
            expectSameBits(want, solveFast(host, threads));
        }
        for (std::size_t k = 0; k < want.crule.size(); ++k) (want.crule[k] == -1 ? infeasible : feasible)++;
        if (!host.rent_grid.empty()) {
            const std::size_t periods = host.Tstates.size() - 1, nP = host.PIstates.size(), nS = host.Sstates.size();
            for (std::size_t k = 0; k < want.irule.size(); ++k) {
                const double S = host.Sstates[k / periods / nP % nS], i = want.irule[k];
                rentersBuying += S == 0 && i > 0;
                sellOuts += S > 0 && want.crule[k] != -1 && i == -((1 - host.delta) * S);
            }
        }
        if (testing::Test::HasFailure()) break;
    }
    // The generated models reach both outcomes often, and renters buy and owners sell out.
    EXPECT_GT(feasible, 2000);
    EXPECT_GT(infeasible, 500);
    EXPECT_GT(rentersBuying, 20);
    EXPECT_GT(sellOuts, 20);
}

// Windows as wide as the grids, as the full search passes them.
HostModel fullSearch(HostModel m) {
    m.cWindowDown = m.cWindowUp = double(m.Cdec.size());
    m.iWindowDown = m.iWindowUp = double(m.Idec.size());
    return m;
}

// Pruning on (at every search size) and off, windowed and full, against the
// reference: every output bit at 1, 2 and 7 threads, and no priced value
// above its bound.
TEST(FastPathDifferential, PruningChangesNoBitOfRandomModels) {
    std::int64_t pruned = 0, considered = 0;
    for (std::uint64_t seed = 0; seed < 200; ++seed) {
        for (const bool full : {false, true}) {
            const HostModel windowed = randomModel(seed + 5000, seed % 4 != 0);
            const HostModel host = full ? fullSearch(windowed) : windowed;
            SCOPED_TRACE(testing::Message() << "seed " << seed << (full ? " full" : " windowed"));
            const Solved want = solveReference(host);
            for (const int threads : {1, 2, 7}) {
                for (const int pruneFrom : {0, SolveControl{}.pruneFrom, -1}) {  // -1: pruning off
                    SCOPED_TRACE(testing::Message() << "threads " << threads << " pruned from " << pruneFrom);
                    SolveStats stats;
                    expectSameBits(want, solve(host, checkedControl(threads, pruneFrom, stats)));
                    EXPECT_EQ(stats.boundViolations, 0);
                    if (pruneFrom == 0 && threads == 1) {
                        pruned += stats.pruned;
                        considered += stats.pruned + stats.candidates;
                    }
                }
            }
        }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(pruned, considered / 5);  // the models exercise the bounds
}

// A smooth life cycle (utility concave in consumption, by default 90 x 14
// candidates: wide searches keep their rows' layouts) of numTstates
// periods, with an uneven asset grid for odd seeds and a borrowing rate
// from seed 2 on.
HostModel smoothLifeCycle(std::uint64_t seed, int numTstates = 4, int numCdecs = 90) {
    const auto evenly = [](double lo, double hi, int n) {
        std::vector<double> v;
        for (int k = 0; k < n; ++k) v.push_back(lo + (hi - lo) * k / (n - 1));
        return v;
    };
    Rng r{seed + 77};
    HostModel m;
    for (int t = 0; t < numTstates; ++t) m.Tstates.push_back(20 + t);
    m.Astates = evenly(-2, 20, 25);
    if (seed % 2 == 1)  // an uneven grid
        for (std::size_t a = 1; a + 1 < m.Astates.size(); ++a) m.Astates[a] += r.uniform(-0.3, 0.3);
    m.Sstates = evenly(0.1, 5, 5);
    m.PIstates = {-0.2, 0.2};
    m.transitionM = {0.8, 0.2, 0.3, 0.7};
    m.Cdec = evenly(0.05, 3, numCdecs);
    m.Idec = evenly(-2, 4, 13);
    m.Idec[4] = 0;
    m.IdecZeroIndex = 5;
    m.TSvals = {0.8, 1.0, 1.2};
    m.TSprobabilities = {0.25, 0.5, 0.25};
    m.rho = r.uniform(1.2, 3);
    m.theta = r.uniform(0.2, 0.5);
    m.R = 1.03;
    if (seed >= 2) m.R_borrow = seed % 2 == 0 ? 1.08 : 0.99;
    m.FDC_multiplier = r.uniform(0, 0.1);
    m.AfloorFnVersion = double(seed % 3);
    return m;
}

// Pruning rests on premises about the model; where one fails, it is off
// for the whole solve.
// Smooth life cycles (utility concave in consumption, wide choice grids)
// are where the slope and fall bounds skip, and where the full search
// carries row bounds from one asset state to the next: every candidate
// they skip has its own bound and its value below the level, and the bits
// stay the reference's at one and several threads, with one rate and with
// a borrowing rate above or below it, with the rows searched from their
// peak or by halving alone (which find the same survivors).
TEST(FastPathDifferential, SlopeFallAndCarriedBoundsSkipOnlyCandidatesBelowTheLevel) {
    std::int64_t slopeSkipped = 0, fallSkipped = 0, carriedRows = 0, considered = 0;
    for (std::uint64_t seed = 0; seed < 6; ++seed) {
        SCOPED_TRACE(seed);
        const HostModel m = smoothLifeCycle(seed);
        const HostModel host = fullSearch(m);
        const Solved want = solveReference(host);
        for (const int threads : {1, 3}) {
            SolveStats stats;
            SolveControl control;
            control.threads = threads;
            control.checkBounds = true;
            control.stats = &stats;
            expectSameBits(want, solve(host, control));
            EXPECT_EQ(stats.boundViolations, 0);
            slopeSkipped += stats.slopeSkipped;
            fallSkipped += stats.fallSkipped;
            carriedRows += stats.carriedRows;
            considered += stats.pruned + stats.candidates;
        }
        // The search from the peak (checked above: it finds the first and
        // last survivors of each row that the halving finds) and the
        // halving alone give the same bits, by other work.
        std::int64_t skipped[2] = {};
        for (const bool fromPeak : {true, false}) {
            SCOPED_TRACE(fromPeak ? "from the peak" : "halving alone");
            SolveStats stats;
            SolveControl control;
            control.searchFromPeak = fromPeak;
            control.stats = &stats;
            expectSameBits(want, solve(host, control));
            skipped[fromPeak] = stats.slopeSkipped + stats.fallSkipped;
        }
        EXPECT_NE(skipped[true], skipped[false]);
    }
    // The models exercise both bounds (the fall bound takes much of the
    // slope bound's share, and whole rows, not counted here).
    EXPECT_GT(slopeSkipped, considered / 200);
    EXPECT_GT(fallSkipped, considered / 200);
    EXPECT_GT(carriedRows, 0);
}

// Narrow rows (the usual windows, and a full search on a short consumption
// grid) take every own bound at once, the whole row's fall
// bound and the seed of highest own bound: every candidate skipped has its
// own bound and its value below the level, and the bits stay the
// reference's, with the small searches pruned too and not.
TEST(FastPathDifferential, NarrowRowsSkipOnlyCandidatesBelowTheLevel) {
    for (const bool full : {false, true}) {
        std::int64_t pruned = 0, fallSkipped = 0, halved = 0, considered = 0;
        for (std::uint64_t seed = 0; seed < 6; ++seed) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << (full ? " full" : " windowed"));
            HostModel host = full ? fullSearch(smoothLifeCycle(seed, 5, 12)) : smoothLifeCycle(seed, 6, 90);
            if (!full) {  // rows of 9 consumptions, 5 investments
                host.cWindowDown = host.cWindowUp = 4;
                host.iWindowDown = host.iWindowUp = 2;
            }
            const Solved want = solveReference(host);
            for (const int threads : {1, 3}) {
                for (const int pruneFrom : {SolveControl{}.pruneFrom, 0}) {
                    SCOPED_TRACE(testing::Message() << "threads " << threads << " pruned from " << pruneFrom);
                    SolveStats stats;
                    expectSameBits(want, solve(host, checkedControl(threads, pruneFrom, stats)));
                    EXPECT_EQ(stats.boundViolations, 0);
                    pruned += stats.pruned;
                    fallSkipped += stats.fallSkipped;
                    if (pruneFrom == 0) halved += stats.slopeSkipped + stats.carriedRows;
                    considered += stats.pruned + stats.candidates;
                }
            }
        }
        SCOPED_TRACE(full ? "full" : "windowed");
        EXPECT_GT(pruned, considered / 3);
        EXPECT_GT(fallSkipped, considered / 200);
        if (full) {
            EXPECT_EQ(halved, 0);  // pruning every search, each took the narrow rows' path
        }
    }
}

TEST(FastPathDifferential, BoundsNeedTheirPremises) {
    struct Case {
        const char* name;
        void (*change)(HostModel&);
        bool usable;
    };
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    static double wild = 0;
    const Case cases[] = {
        {"the rich model", [](HostModel&) {}, true},
        {"beta 0", [](HostModel& m) { m.beta = 0; }, false},
        {"beta negative", [](HostModel& m) { m.beta = -0.9; }, false},
        {"beta NaN", [](HostModel& m) { m.beta = wild; }, false},
        {"R 0", [](HostModel& m) { m.R = 0; }, false},
        {"R infinite", [](HostModel& m) { m.R = wild; }, false},
        {"a negative transition", [](HostModel& m) { m.transitionM[1] = -0.1; }, false},
        {"a NaN shock probability", [](HostModel& m) { m.TSprobabilities[0] = wild; }, false},
        {"shock probabilities over 2", [](HostModel& m) { m.TSprobabilities = {1, 1, 1}; }, false},
        {"a transition row over 2", [](HostModel& m) { m.transitionM[0] = 2; }, false},
        {"assets out of order", [](HostModel& m) { std::swap(m.Astates[0], m.Astates[1]); }, false},
        {"consumption out of order", [](HostModel& m) { std::swap(m.Cdec[0], m.Cdec[1]); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wild = std::string(c.name).find("NaN") != std::string::npos ? nan : inf;
        HostModel host = richModel(4, 1);
        c.change(host);
        const Model model = host.model();
        SearchTables tables;
        initSearchTables(model, tables);
        EXPECT_EQ(tables.boundsUsable, c.usable);
    }
}

// searchOption and fastSearchOption, with pruning and without, on one
// state, from the same running best, over a value function of period t + 1
// that holds NaN, infinities and the marker among ordinary values in no
// order along the assets, with any guess for the seed. Every priced value
// stays within its bound.
TEST(FastPathDifferential, OptionSearchMatchesOnArbitraryValuesAndWindows) {
    std::int64_t pruned = 0, priced = 0;
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        HostModel host = randomModel(seed + 1000, seed % 2 == 1);
        if (host.Tstates.size() < 2) host.Tstates = {0, 1, 2};
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        Rng r{seed};
        const Model model = host.model();
        const int nA = int(host.Astates.size()), nS = int(host.Sstates.size()), nP = int(host.PIstates.size()),
                  nT = int(host.Tstates.size()), nC = int(host.Cdec.size()), nI = int(host.Idec.size());
        Array V;
        const int sizes[] = {nA, nS, nP, nT};
        V.allocator(sizes, 4);
        const int total = nA * nS * nP * nT;
        const double special[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(), negInf, 0.0, -0.0};
        const int specialShare = r.chance(50) ? 8 : 0;  // half the models have only ordinary values, so that bounds bite
        for (int k = 0; k < total; ++k)
            V.data[k] = r.chance(specialShare) ? special[r.integer(0, 5)] : r.uniform(-60, 5);

        SearchTables tables;
        initSearchTables(model, tables);
        tables.pruneFrom = 0;
        tables.checkBounds = true;
        SearchWorkspace ws;
        initWorkspace(tables, ws, false);
        std::vector<double> rows;
        initValueRows(tables, rows);
        for (int call = 0; call < 40; ++call) {
            const int t = r.integer(0, nT - 2);
            setPeriodFrom(V, t, tables, rows);

            const int a = r.integer(0, nA - 1), s = r.integer(0, nS - 1), p = r.integer(0, nP - 1);
            const double wildIncome[] = {std::nan(""), std::numeric_limits<double>::infinity(), 1e308};
            const double y = r.chance(20) ? 1.0 : r.chance(5) ? wildIncome[r.integer(0, 2)] : r.uniform(-2, 3);
            int cLo = r.integer(0, nC - 1), cHi = r.integer(cLo, nC - 1);
            int iLo = r.integer(0, nI - 1), iHi = r.chance(10) ? iLo - 1 : r.integer(iLo, nI - 1);
            if (r.chance(30)) cLo = 0, cHi = nC - 1, iLo = 0, iHi = nI - 1;  // the whole grids
            const int iZero = r.integer(0, nI - 1);
            if (r.chance(15)) cLo = cHi = 0, iLo = iHi = iZero;  // the fallback
            bool pay = r.chance(50);
            const double start = r.chance(70) ? negInf : r.uniform(-30, 0);
            const bool alias = r.chance(20);  // one variable for both indices, as the fallback passes
            SearchPoint point = gridPoint(tables, a, s, p, y);
            // With renting: a renter's search of one rented quantity, or an owner's sale of the whole stock.
            Tenure tenure;
            const Tenure* how = nullptr;
            if (model.renting() && r.chance(60)) {
                if (host.Sstates[std::size_t(s)] == 0) {
                    tenure = rentedTenure(model, r.integer(0, int(host.rent_grid.size()) - 1));
                } else {
                    tenure.sellOut = true;
                    iLo = iHi = sellOutIndex(model);
                    pay = true;
                }
                how = &tenure;
                point = withTenure(tables, point, how);
            }
            if (r.chance(30)) point.utilityCeiling = nullptr;  // as a simulated household off the grid
            // A guess anywhere, or none: the seed priced first, its values kept for its row.
            ws.guessC = r.chance(70) ? r.integer(-1, nC) : -1;
            ws.guessI = r.chance(70) ? r.integer(-1, nI) : -1;
            SCOPED_TRACE(testing::Message() << "call " << call);

            double wantValue = start;
            int wantC = -5, wantI = -5;
            bool wantFinite = true;
            searchOption(model, V, t, s, a, p, y, cLo, cHi, iLo, iHi, iZero, pay, wantC, alias ? wantC : wantI,
                         wantValue, wantFinite, how);
            for (bool pruning : {false, true}) {
                SCOPED_TRACE(pruning ? "pruned" : "not pruned");
                tables.pruning = pruning;
                double gotValue = start;
                int gotC = -5, gotI = -5;
                bool gotFinite = true;
                const std::int64_t before = ws.candidates;
                fastSearchOption(tables, ws, point, cLo, cHi, iLo, iHi, iZero, pay, gotC, alias ? gotC : gotI,
                                 gotValue, gotFinite);
                ASSERT_EQ(std::memcmp(&wantValue, &gotValue, sizeof(double)), 0) << wantValue << " vs " << gotValue;
                ASSERT_EQ(wantC, gotC);
                ASSERT_EQ(wantI, gotI);
                ASSERT_EQ(wantFinite, gotFinite);
                if (pruning) priced += ws.candidates - before;
            }
        }
        pruned += ws.pruned;
        ASSERT_EQ(ws.boundViolations, 0);
    }
    // The bounds do skip candidates here: a good share of those searched.
    EXPECT_GT(pruned, priced / 2);
}

// The search from the peak on wide rows (the smooth life cycle's grids)
// over a value function of period t + 1 that rises with assets only
// roughly, with dips, jumps and the marker: the layouts' slopes rise and
// fall, so the guessed peaks miss and the halving takes over. The same
// result bits as searchOption, every skip checked (the check also
// searches each row by the halving alone and compares its survivors).
TEST(FastPathDifferential, WideRowsOnRoughValuesMatchTheReference) {
    std::int64_t skipped = 0;
    for (std::uint64_t seed = 0; seed < 12; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const HostModel host = fullSearch(smoothLifeCycle(seed));
        Rng r{seed + 4000};
        const Model model = host.model();
        const int nA = int(host.Astates.size()), nS = int(host.Sstates.size()), nP = int(host.PIstates.size()),
                  nT = int(host.Tstates.size()), nC = int(host.Cdec.size()), nI = int(host.Idec.size());
        Array V;
        const int sizes[] = {nA, nS, nP, nT};
        V.allocator(sizes, 4);
        for (int a = 0; a < nA; ++a)
            for (int k = 0; k < nS * nP * nT; ++k) {
                const double trend = -20 + 0.8 * a + (r.chance(30) ? r.uniform(-6, 6) : r.uniform(-0.3, 0.3));
                V.data[a * nS * nP * nT + k] = r.chance(3) ? negInf : trend;
            }
        SearchTables tables;
        initSearchTables(model, tables);
        tables.checkBounds = true;
        SearchWorkspace ws;
        initWorkspace(tables, ws, false);
        std::vector<double> rows;
        initValueRows(tables, rows);
        for (int call = 0; call < 60; ++call) {
            const int t = r.integer(0, nT - 2);
            setPeriodFrom(V, t, tables, rows);
            const int a = r.integer(0, nA - 1), s = r.integer(0, nS - 1), p = r.integer(0, nP - 1);
            const bool pay = r.chance(50);
            const double start = r.chance(70) ? negInf : r.uniform(-30, 0);
            const SearchPoint point = gridPoint(tables, a, s, p, r.uniform(0.5, 2));
            const int iZero = int(host.IdecZeroIndex) - 1;  // counted from 1
            ws.guessC = r.chance(50) ? r.integer(0, nC - 1) : -1;
            ws.guessI = r.chance(50) ? r.integer(0, nI - 1) : -1;
            SCOPED_TRACE(testing::Message() << "call " << call);
            double wantValue = start, gotValue = start;
            int wantC = -5, wantI = -5, gotC = -5, gotI = -5;
            bool wantFinite = true, gotFinite = true;
            searchOption(model, V, t, s, a, p, point.nextIncome, 0, nC - 1, 0, nI - 1, iZero, pay, wantC,
                         wantI, wantValue, wantFinite, nullptr);
            fastSearchOption(tables, ws, point, 0, nC - 1, 0, nI - 1, iZero, pay, gotC, gotI, gotValue,
                             gotFinite);
            ASSERT_EQ(std::memcmp(&wantValue, &gotValue, sizeof(double)), 0) << wantValue << " vs " << gotValue;
            ASSERT_EQ(wantC, gotC);
            ASSERT_EQ(wantI, gotI);
            ASSERT_EQ(wantFinite, gotFinite);
        }
        ASSERT_EQ(ws.boundViolations, 0);
        skipped += ws.slopeSkipped + ws.fallSkipped;
    }
    EXPECT_GT(skipped, 0);  // the slope and fall bounds do skip here
}

// Models in which windows move, choices tie and states are infeasible.
HostModel tiedModel() {
    HostModel m = richModel(6, 1);
    m.Cdec = {0.1, 0.1, 0.5, 0.5, 0.5, 1, 1.5, 1.5, 2, 3};  // equal consumption levels
    m.Idec = {-1, -0.5, -0.5, 0, 0, 1, 1, 2};                // equal investments
    m.IdecZeroIndex = 4;
    m.FDC_multiplier = 0;
    return m;
}

HostModel niceRichModel() {
    HostModel m = richModel(5, 2);
    m.R = 1;
    m.TSvals = {0.5, 1, 1.5};
    m.PIstates = {0, 0, 0};
    m.PIgrowthR = 0;
    m.wageHike = {};
    m.lnIncomeLevel = 0;  // income 1: next assets land on grid points, the last one included
    return m;
}

HostModel noLiquidityConstraintModel() {
    HostModel m = richModel(6, 2);
    m.Tstates = {0, 1, 2, 3, 4, 5};
    m.AfloorFnVersion = 1;
    m.rho = 1;
    return m;
}

struct NamedModel {
    const char* name;
    HostModel (*make)();
};

// Income risk ends at the income of period 24 (T + 1 >= 24: the last four
// decision periods of eight, T = 20 .. 27).
HostModel retiredModel() {
    HostModel m = richModel(8, 3);
    m.risklessIncomeFrom = 24;
    return m;
}

// Renting and a borrowing rate through the same retirement.
HostModel rentingRetiredModel() {
    HostModel m = rentingModel(8, 1);
    m.risklessIncomeFrom = 24;
    m.R_borrow = m.R + 0.03;
    return m;
}

// Two price states through the same retirement: the price moves on in it.
HostModel pricedRetiredModel() { return withPriceRisk(retiredModel(), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6}); }

HostModel rentingPricedRetiredModel() {
    return withPriceRisk(rentingRetiredModel(), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6});
}

const NamedModel threadCases[] = {
    {"RisklessRetirement", retiredModel},
    {"RentingRetirement", rentingRetiredModel},
    {"PricedRetirement", pricedRetiredModel},
    {"RentingPricedRetirement", rentingPricedRetiredModel},
    {"RichWindows0", [] { return richModel(7, 0); }},
    {"RichWindows1", [] { return richModel(7, 1); }},
    {"RichWindows3", [] { return richModel(8, 3); }},
    {"Ties", tiedModel},
    {"ExactGridHits", niceRichModel},
    {"NoLiquidityConstraint", noLiquidityConstraintModel},
    {"Infeasible", infeasibleModel},
    {"TwoPeriod", twoPeriodModel},
    {"RentingWindows1", [] { return rentingModel(7, 1); }},
    {"RentingFull", [] { return rentingModel(6, 100); }},
};

void PrintTo(const NamedModel& m, std::ostream* os) { *os << m.name; }

struct ParallelSolve : testing::TestWithParam<NamedModel> {};

TEST_P(ParallelSolve, EveryThreadCountGivesTheReferenceBits) {
    const HostModel host = GetParam().make();
    const Solved want = solveReference(host);
    for (int threads : {1, 2, 7}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        expectSameBits(want, solveFast(host, threads));
    }
}

INSTANTIATE_TEST_SUITE_P(Models, ParallelSolve, testing::ValuesIn(threadCases),
                         [](const testing::TestParamInfo<NamedModel>& info) { return info.param.name; });

// In the periods without income risk the solve is that of the model whose
// income states never change and whose one shock is 1 (with price risk: the
// price moving by its own chain), bit for bit; the values differ from the
// model with risk in every period but the last decision (whose continuation
// is 0 either way). One price state of price 1 is the model without price.
TEST(RisklessIncome, RetiredPeriodsAreThoseOfAModelWithoutIncomeRisk) {
    const std::vector<double> identity = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    HostModel onePrice = withPriceRisk(retiredModel(), {1}, {1});
    ASSERT_EQ(onePrice.risklessTransitionM, identity);
    expectSameBits(solveFast(retiredModel(), 2), solveFast(onePrice, 2));
    const struct {
        const char* name;
        HostModel retired, plain;
    } cases[] = {
        {"no price", retiredModel(), richModel(8, 3)},
        {"two prices", pricedRetiredModel(), withPriceRisk(richModel(8, 3), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6})},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const HostModel& retired = k.retired;
        HostModel certain = k.plain;
        certain.transitionM = retired.risklessTransitionM.empty() ? identity : retired.risklessTransitionM;
        certain.TSvals = {1};
        certain.TSprobabilities = {1};
        const Solved a = solveFast(retired, 2), b = solveFast(certain, 2), plain = solveFast(k.plain, 2);
        const std::size_t nT = retired.Tstates.size(), states = a.value.size() / nT;
        int retiredPeriods = 0;
        for (std::size_t t = 0; t + 1 < nT; ++t) {
            const bool riskless = retired.Tstates[t] + 1 >= retired.risklessIncomeFrom;
            retiredPeriods += riskless;
            bool sameAsCertain = true, sameAsPlain = true;
            for (std::size_t s = 0; s < states; ++s) {
                const std::size_t v = s * nT + t, r = s * (nT - 1) + t;
                sameAsCertain = sameAsCertain && std::memcmp(&a.value[v], &b.value[v], sizeof(double)) == 0 &&
                                a.crule[r] == b.crule[r] && a.irule[r] == b.irule[r];
                sameAsPlain = sameAsPlain && a.value[v] == plain.value[v];
            }
            SCOPED_TRACE(testing::Message() << "period " << t);
            EXPECT_EQ(sameAsCertain, riskless);
            EXPECT_EQ(sameAsPlain, t + 2 == nT);
        }
        EXPECT_EQ(retiredPeriods, 4);
    }
}

struct Progress {
    std::thread::id caller;
    bool otherThread = false;
    std::vector<std::int64_t> done;
    std::int64_t stopAt = 0;
};

int onPeriod(void* user, std::int64_t done, std::int64_t) {
    Progress& p = *static_cast<Progress*>(user);
    if (std::this_thread::get_id() != p.caller) p.otherThread = true;
    p.done.push_back(done);
    return done == p.stopAt ? 1 : 0;
}

TEST(ParallelSolveControl, CancellationLeavesTheDocumentedBuffers) {
    const HostModel host = richModel(6, 1);
    const Solved full = solveReference(host);
    for (int threads : {1, 7}) {
        SCOPED_TRACE(testing::Message() << "threads " << threads);
        Progress progress;
        progress.caller = std::this_thread::get_id();
        progress.stopAt = 2;
        SolveControl control;
        control.threads = threads;
        control.onPeriodDone = onPeriod;
        control.user = &progress;
        const Solved stopped = solve(host, control);
        EXPECT_EQ(stopped.outcome, SolveOutcome::cancelled);
        EXPECT_FALSE(progress.otherThread);
        EXPECT_EQ(progress.done, (std::vector<std::int64_t>{1, 2}));
        // Periods 5 (zero), 4 and 3 complete; 2, 1 and 0 untouched in all three buffers.
        const std::size_t nT = 6;
        for (std::size_t k = 0; k < stopped.value.size(); ++k) {
            const std::size_t t = k % nT;
            if (t >= 3)
                EXPECT_EQ(std::memcmp(&stopped.value[k], &full.value[k], sizeof(double)), 0);
            else
                EXPECT_TRUE(std::isnan(stopped.value[k]));
        }
        for (std::size_t k = 0; k < stopped.crule.size(); ++k) {
            const std::size_t t = k % (nT - 1);
            EXPECT_EQ(t >= 3, !std::isnan(stopped.crule[k]));
            EXPECT_EQ(t >= 3, !std::isnan(stopped.irule[k]));
        }
    }
}

TEST(ParallelSolveControl, StopAskedAfterTheLastPeriodCompletes) {
    const HostModel host = richModel(4, 1);
    Progress progress;
    progress.caller = std::this_thread::get_id();
    progress.stopAt = 3;  // the last of three periods
    SolveControl control;
    control.threads = 3;
    control.onPeriodDone = onPeriod;
    control.user = &progress;
    expectSameBits(solveReference(host), solve(host, control));
    EXPECT_EQ(progress.done, (std::vector<std::int64_t>{1, 2, 3}));
}

TEST(ParallelSolveControl, WorkCountsDoNotDependOnTheThreadCount) {
    const HostModel host = richModel(6, 2);
    SolveStats one, seven;
    SolveControl control;
    control.stats = &one;
    solve(host, control);
    control.threads = 7;
    control.stats = &seven;
    solve(host, control);
    EXPECT_EQ(one.states, std::int64_t(host.Astates.size() * host.Sstates.size() * host.PIstates.size() * 5));
    EXPECT_GT(one.candidates, 3 * one.states);  // fallback, keep and adjustment
    EXPECT_EQ(one.interpolations, one.candidates * 3 * 3);
    EXPECT_EQ(seven.candidates, one.candidates);
    EXPECT_EQ(seven.kernelCalls, one.kernelCalls);
    EXPECT_EQ(seven.callsBySize, one.callsBySize);
    std::int64_t calls = 0, candidates = 0;
    for (std::size_t n = 0; n < one.callsBySize.size(); ++n) {
        calls += one.callsBySize[n];
        candidates += std::int64_t(n) * one.callsBySize[n];
    }
    EXPECT_EQ(calls, one.kernelCalls);
    EXPECT_EQ(candidates, one.candidates);
}

TEST(WorkerPool, EveryParticipantRunsEachJobOnce) {
    for (int threads : {1, 2, 7}) {
        WorkerPool pool(threads);
        ASSERT_EQ(pool.size(), threads);
        std::vector<int> runs(std::size_t(threads), 0);  // each participant writes only its own
        std::atomic<int> total{0};
        const std::function<void(int)> job = [&](int participant) {
            ++runs[std::size_t(participant)];
            total.fetch_add(1, std::memory_order_relaxed);
        };
        for (int round = 0; round < 200; ++round) pool.run(job);
        EXPECT_EQ(total.load(), 200 * threads);
        for (int n : runs) EXPECT_EQ(n, 200);
    }
}

// The continuous search (docs/model.md, "Continuous search") on random
// models, windows, NaN and infinities, infeasible states included: the same
// bits at 1, 2 and 7 threads and without the pruning and gain bounds, no
// value below the full grid search's where the probabilities, beta and R > 0
// are ordinary numbers (with them the continuation rises with every value of
// the period after; within a period the refinement never lowers a value),
// and levels inside the consumption
// grid's range. The same with continuous investment, whose investments stay
// inside the investment grid's range.
TEST(FastPathDifferential, ContinuousSearchIsNeverBelowTheGrid) {
    int higher = 0, states = 0, investedHigher = 0, offGrid = 0;
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        const HostModel host = fullSearch(randomModel(seed, seed % 2 == 1));
        if (!host.rent_grid.empty()) continue;  // the continuous search does not refine renting
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        SolveControl control;
        control.threads = 2;
        const Solved grid = solve(host, control);
        control.continuous = true;
        control.threads = 1;
        const Solved want = solve(host, control);
        for (int threads : {2, 7}) {
            SCOPED_TRACE(testing::Message() << "threads " << threads);
            control.threads = threads;
            expectSameBits(want, solve(host, control));
        }
        {
            // The gain bounds skip only refinements that cannot change the decision.
            SCOPED_TRACE("without the bounds");
            SolveControl unbounded = control;
            unbounded.pruning = false;
            expectSameBits(want, solve(host, unbounded));
        }
        // Continuous investment: the same bits at every thread count and
        // without the bounds (keep's, which it still uses).
        SolveControl investing = control;
        investing.continuousInvestment = true;
        investing.threads = 1;
        const Solved invested = solve(host, investing);
        for (int threads : {2, 7}) {
            SCOPED_TRACE(testing::Message() << "continuous investment, threads " << threads);
            investing.threads = threads;
            expectSameBits(invested, solve(host, investing));
        }
        {
            SCOPED_TRACE("continuous investment without the bounds");
            SolveControl unbounded = investing;
            unbounded.pruning = false;
            expectSameBits(invested, solve(host, unbounded));
        }
        // Every investment the bound leaves (the searches differ, so their
        // values are not ordered against the neighbours' alone).
        control.continuousAllInvestments = true;
        const Solved all = solve(host, control);
        const auto ordinary = [](const std::vector<double>& p) {
            return std::all_of(p.begin(), p.end(), [](double x) { return x >= 0 && std::isfinite(x); });
        };
        // R > 0 keeps next assets in the order of the savings, so that every
        // interpolation weight lies in [0, 1].
        if (!ordinary(host.transitionM) || !ordinary(host.TSprobabilities) || !(host.beta >= 0) ||
            !std::isfinite(host.beta) || !(host.R > 0) || !std::isfinite(host.R))
            continue;
        const double cMin = *std::min_element(host.Cdec.begin(), host.Cdec.end());
        const double cMax = *std::max_element(host.Cdec.begin(), host.Cdec.end());
        for (std::size_t k = 0; k < grid.value.size(); ++k) {
            ASSERT_FALSE(want.value[k] < grid.value[k]) << "state " << k;
            ASSERT_FALSE(all.value[k] < grid.value[k]) << "state " << k;
            ASSERT_FALSE(invested.value[k] < grid.value[k]) << "state " << k;
            higher += want.value[k] > grid.value[k];
            investedHigher += invested.value[k] > want.value[k];
            ++states;
        }
        const double iMin = *std::min_element(host.Idec.begin(), host.Idec.end());
        const double iMax = *std::max_element(host.Idec.begin(), host.Idec.end());
        for (std::size_t k = 0; k < invested.irule.size(); ++k)
            if (invested.crule[k] != -1) {
                ASSERT_TRUE(invested.crule[k] >= cMin && invested.crule[k] <= cMax) << invested.crule[k];
                ASSERT_TRUE(invested.irule[k] >= iMin && invested.irule[k] <= iMax) << invested.irule[k];
                offGrid += std::find(host.Idec.begin(), host.Idec.end(), invested.irule[k]) == host.Idec.end();
            }
        for (std::size_t k = 0; k < want.crule.size(); ++k)
            if (want.crule[k] != -1) {
                ASSERT_TRUE(want.crule[k] >= cMin && want.crule[k] <= cMax) << want.crule[k];
            }
        if (testing::Test::HasFailure()) break;
    }
    EXPECT_GT(higher, states / 10);  // refinement gains often
    EXPECT_GT(investedHigher, states / 20);
    EXPECT_GT(offGrid, states / 50);
}

}  // namespace
