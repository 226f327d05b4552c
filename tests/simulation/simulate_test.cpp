// The household simulation: its decisions against the solve, the
// invariance of its random numbers, and the end-of-life options of the solve.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "entry/test_models.h"
#include "simulation/random.h"
#include "simulation/simulate.h"
#include "solver/parallel_driver.h"

namespace {

constexpr double negInf = -std::numeric_limits<double>::max();

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <class T>
bool sameBits(const std::vector<T>& a, const std::vector<T>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Windows as wide as the grids: the solve searches in full in every period.
HostModel searchedInFull(HostModel m) {
    m.cWindowDown = m.cWindowUp = double(m.Cdec.size());
    m.iWindowDown = m.iWindowUp = double(m.Idec.size());
    return m;
}

struct Solved {
    std::vector<double> value, crule, irule;
};

Solved solve(const HostModel& host, const EndOfLife& endOfLife = EndOfLife{}, int threads = 2) {
    Solved r;
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount(), std::nan(""));
    r.irule.assign(host.ruleCount(), std::nan(""));
    SolveControl control;
    control.threads = threads;
    solveWithDriver(host, control, r.value.data(), r.crule.data(), r.irule.data(), false, &endOfLife);
    return r;
}

SimulationSetup setupFor(const HostModel& host, const Model& model, const Solved& solved, std::uint64_t seed) {
    SimulationSetup s;
    s.model = &model;
    s.cWindowDown = int(host.cWindowDown);
    s.cWindowUp = int(host.cWindowUp);
    s.iWindowDown = int(host.iWindowDown);
    s.iWindowUp = int(host.iWindowUp);
    s.iZero = int(host.IdecZeroIndex) - 1;
    s.value = solved.value.data();
    s.cRule = solved.crule.data();
    s.iRule = solved.irule.data();
    s.seed = seed;
    return s;
}

HostModel variant(HostModel m, void (*change)(HostModel&)) {
    change(m);
    return m;
}

// Small models whose states cover the solver's cases: a zero stock point,
// sales, the fallback, infeasible states, both floor rules, log utility.
std::vector<HostModel> smallModels() {
    return {
        richModel(5, 1),
        variant(richModel(4, 0), [](HostModel& m) { m.AfloorFnVersion = 1; }),
        variant(richModel(4, 2), [](HostModel& m) { m.rho = 1; m.delta = 0; m.FDC_multiplier = 0; }),
        variant(richModel(5, 1), [](HostModel& m) { m.downpaymentR = 1; m.R = 0.97; m.TSvals = {0.3, 1, 1.7}; }),
        variant(richModel(5, 1), [](HostModel& m) { m.R_borrow = 1.3; }),
        rentingModel(5, 1),
        variant(rentingModel(5, 2), [](HostModel& m) { m.price = {0.8, 1, 1.25}; }),
        twoPeriodModel(),
        infeasibleModel(),
        // No income risk in the last two decision periods (T = 22, 23).
        variant(richModel(5, 1), [](HostModel& m) { m.risklessIncomeFrom = 23; }),
        // Renting and a borrowing rate through the same retirement.
        variant(rentingModel(5, 1), [](HostModel& m) { m.risklessIncomeFrom = 23; m.R_borrow = 1.3; }),
        // Price risk through it: the price moves on in retirement.
        variant(withPriceRisk(rentingModel(5, 1), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6}),
                [](HostModel& m) { m.risklessIncomeFrom = 23; }),
    };
}

// Every grid state of every period, searched in full by the solve, is
// decided by the simulation (in full or windowed) with the same value and rule bits; also with an
// end of life, whose continuation the simulation forms as the solve does.
TEST(HouseholdSimulation, GridStatesReproduceTheSolveBitForBit) {
    for (const bool withEnd : {false, true}) {
        int m = 0;
        for (const HostModel& small : smallModels()) {
            SCOPED_TRACE(testing::Message() << "model " << m++ << (withEnd ? " with end of life" : ""));
            const HostModel host = searchedInFull(small);
            const std::size_t nA = host.Astates.size(), nS = host.Sstates.size(), nP = host.PIstates.size();
            const std::size_t nT = host.Tstates.size();
            std::vector<double> terminal(nA * nS * nP), survival(nT, 0.9);
            for (std::size_t k = 0; k < terminal.size(); ++k) terminal[k] = -3.0 + 0.25 * double(k % 7);
            if (nT > 2) survival[1] = 1;
            const EndOfLife end = withEnd ? EndOfLife{terminal.data(), survival.data()} : EndOfLife{};
            const Solved solved = solve(host, end);
            const Model model = host.model();
            SimulationSetup setup = setupFor(host, model, solved, 1);
            setup.endOfLife = end;
            PeriodSimulator sim(setup);
            SimulationWorkspace ws;
            sim.initWorkspace(ws);
            for (int t = 0; t + 1 < int(nT); ++t) {
                sim.setPeriod(t);
                for (std::size_t a = 0; a < nA; ++a)
                    for (std::size_t s = 0; s < nS; ++s)
                        for (std::size_t p = 0; p < nP; ++p) {
                            const std::size_t state = (a * nS + s) * nP + p;
                            // Windowed (local) search too: at a grid state its windows, as wide as
                            // the grids, hold the state's own rule. (Not with this end of life,
                            // whose value falls with assets in places: an adjustment by nothing,
                            // which the rules record as keeping, may win there.)
                            const bool local = !withEnd && (a + s + p) % 2 == 1;
                            const HouseholdDecision d =
                                sim.decide(ws, host.Astates[a], host.Sstates[s], int(p), local);
                            const bool feasible = d.option != optionInfeasible;
                            const double c = feasible ? host.Cdec[std::size_t(d.c)] : -1;
                            const double i = feasible ? investmentLevel(model, host.Sstates[s], d.i) : -1;
                            ASSERT_TRUE(sameBits(d.state.value, solved.value[state * nT + std::size_t(t)]))
                                << "t " << t << " state " << state;
                            ASSERT_TRUE(sameBits(c, solved.crule[state * (nT - 1) + std::size_t(t)]));
                            ASSERT_TRUE(sameBits(i, solved.irule[state * (nT - 1) + std::size_t(t)]));
                        }
            }
        }
    }
}

struct Panel {
    std::vector<double> A, S, c, i, income, savings, nextA, nextS, value, rented;
    std::vector<std::int32_t> p, shock, option, flags;

    explicit Panel(std::size_t cells)
        : A(cells, -7), S(cells, -7), c(cells, -7), i(cells, -7), income(cells, -7), savings(cells, -7),
          nextA(cells, -7), nextS(cells, -7), value(cells, -7), rented(cells, -7), p(cells, -7), shock(cells, -7),
          option(cells, -7), flags(cells, -7) {}

    PanelBuffers buffers() {
        PanelBuffers b;
        b.A = A.data();
        b.S = S.data();
        b.c = c.data();
        b.i = i.data();
        b.income = income.data();
        b.savings = savings.data();
        b.nextA = nextA.data();
        b.nextS = nextS.data();
        b.value = value.data();
        b.p = p.data();
        b.shock = shock.data();
        b.option = option.data();
        b.flags = flags.data();
        b.rented = rented.data();
        return b;
    }

    // Copies element (k, t) of a range's panel (period-major, count
    // households) to household first + k of this one (period-major, n).
    void place(const Panel& part, std::size_t first, std::size_t count, std::size_t n, std::size_t periods) {
        for (std::size_t t = 0; t < periods; ++t)
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t from = t * count + k, to = t * n + first + k;
                A[to] = part.A[from], S[to] = part.S[from], c[to] = part.c[from], i[to] = part.i[from];
                income[to] = part.income[from], savings[to] = part.savings[from], nextA[to] = part.nextA[from];
                nextS[to] = part.nextS[from], value[to] = part.value[from], p[to] = part.p[from];
                shock[to] = part.shock[from], option[to] = part.option[from], flags[to] = part.flags[from];
                rented[to] = part.rented[from];
            }
    }

    bool operator==(const Panel& o) const {
        return sameBits(A, o.A) && sameBits(S, o.S) && sameBits(c, o.c) && sameBits(i, o.i) &&
               sameBits(income, o.income) && sameBits(savings, o.savings) && sameBits(nextA, o.nextA) &&
               sameBits(nextS, o.nextS) && sameBits(value, o.value) && p == o.p && shock == o.shock &&
               sameBits(rented, o.rented) && option == o.option && flags == o.flags;
    }
};

// Households 0 .. n-1 simulated in the given ranges (first, count) on the
// given threads; change, when given, alters the setup first.
Panel simulateInRanges(const HostModel& host, const Solved& solved, bool local,
                       const std::vector<std::pair<int, int>>& ranges, int threads, bool adjustFromKeep = true,
                       SimulationStats* stats = nullptr, void (*change)(SimulationSetup&) = nullptr) {
    const Model model = host.model();
    SimulationSetup setup = setupFor(host, model, solved, 20240607);
    setup.local = local;
    setup.adjustFromKeep = adjustFromKeep;
    if (change != nullptr) change(setup);
    int n = 0;
    for (const auto& r : ranges) n = std::max(n, r.first + r.second);
    const std::size_t periods = host.Tstates.size() - 1;
    std::vector<double> A(static_cast<std::size_t>(n)), S(static_cast<std::size_t>(n));
    std::vector<std::int64_t> p(static_cast<std::size_t>(n));
    for (int h = 0; h < n; ++h) {
        A[std::size_t(h)] = host.Astates.front() + 0.37 * h;
        S[std::size_t(h)] = 0.3 * (h % 9);
        p[std::size_t(h)] = h % std::int64_t(host.PIstates.size());
    }
    Panel panel(std::size_t(n) * periods);
    for (const auto& r : ranges) {
        const std::size_t f = std::size_t(r.first);
        const Households hh{r.first, r.second, A.data() + f, S.data() + f, p.data() + f};
        SolveControl control;
        control.threads = threads;
        Panel part(std::size_t(r.second) * periods);
        SimulationStats partStats;
        EXPECT_EQ(simulateHouseholds(setup, hh, part.buffers(), control, &partStats), SolveOutcome::completed);
        if (stats != nullptr) {
            stats->pruned += partStats.pruned;
            stats->slopeSkipped += partStats.slopeSkipped;
            stats->inRuns += partStats.inRuns;
            stats->carriedRows += partStats.carriedRows;
            stats->boundViolations += partStats.boundViolations;
        }
        panel.place(part, f, std::size_t(r.second), std::size_t(n), periods);
    }
    return panel;
}

// A household's path depends only on the seed and its own index: one call
// on one thread, ranges of any size, and any thread count give the same bits.
TEST(HouseholdSimulation, RangesAndThreadCountsGiveTheSameBits) {
    const HostModel host = richModel(8, 1);
    const Solved solved = solve(host);
    for (const bool local : {false, true}) {
        SCOPED_TRACE(local ? "local" : "full");
        const Panel whole = simulateInRanges(host, solved, local, {{0, 97}}, 1);
        EXPECT_TRUE(whole == simulateInRanges(host, solved, local, {{0, 97}}, 7));
        EXPECT_TRUE(whole == simulateInRanges(host, solved, local, {{0, 1}, {1, 40}, {41, 56}}, 3));
        EXPECT_TRUE(whole == simulateInRanges(host, solved, local, {{60, 37}, {0, 60}}, 2));
        // Every cell written, the next state carried into the next period.
        const std::size_t periods = host.Tstates.size() - 1;
        for (std::size_t h = 0; h < 97; ++h)
            for (std::size_t t = 0; t + 1 < periods; ++t) {
                ASSERT_TRUE(sameBits(whole.A[(t + 1) * 97 + h], whole.nextA[t * 97 + h]));
                ASSERT_TRUE(sameBits(whole.S[(t + 1) * 97 + h], whole.nextS[t * 97 + h]));
            }
        for (std::int32_t o : whole.option) ASSERT_TRUE(o >= 0 && o <= 3);
    }
}

// Values the validation lets through (NaN and infinite choices, a negative
// return, income that overflows): the simulation runs through them, writes
// only its panel and stays the same on every thread count.
TEST(HouseholdSimulation, WildModelsRunAndStayThreadInvariant) {
    const std::vector<HostModel> wild = {
        variant(richModel(5, 1), [](HostModel& m) { m.Idec[1] = std::nan(""); }),
        variant(richModel(5, 1), [](HostModel& m) { m.R = -0.5; }),
        variant(richModel(5, 1), [](HostModel& m) { m.lnIncomeLevel = 800; }),
        variant(richModel(5, 1), [](HostModel& m) { m.TSvals[2] = std::numeric_limits<double>::infinity(); }),
        variant(richModel(5, 1), [](HostModel& m) { m.beta = std::nan(""); }),
    };
    for (std::size_t k = 0; k < wild.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "model " << k);
        const Solved solved = solve(wild[k]);
        for (const bool local : {false, true}) {
            const Panel one = simulateInRanges(wild[k], solved, local, {{0, 40}}, 1);
            EXPECT_TRUE(one == simulateInRanges(wild[k], solved, local, {{0, 13}, {13, 27}}, 4));
            for (std::int32_t o : one.option) ASSERT_TRUE(o >= 0 && o <= 3);
        }
    }
}

// A life cycle with utility concave in consumption and wide choice grids,
// searched in windows: the local search's rows are long enough for its
// bounds (and their slope bound) to skip candidates.
HostModel smoothLifeCycle() {
    const auto evenly = [](double lo, double hi, int n) {
        std::vector<double> v;
        for (int k = 0; k < n; ++k) v.push_back(lo + (hi - lo) * k / (n - 1));
        return v;
    };
    HostModel m = richModel(6, 1);
    m.Astates = evenly(-2, 20, 25);
    m.Sstates = evenly(0.1, 5, 5);
    m.Cdec = evenly(0.05, 3, 60);
    m.Idec = evenly(-2, 4, 13);
    m.Idec[4] = 0;
    m.IdecZeroIndex = 5;
    m.rho = 2;
    m.theta = 0.3;
    m.R = 1.03;
    m.FDC_multiplier = 0.05;
    m.cWindowDown = m.cWindowUp = 6;
    m.iWindowDown = m.iWindowUp = 3;
    return m;
}

// The adjust search started from the keep value decides every household as
// the search from the infeasible value does, in full and local search, on
// the small models, a smooth life cycle and models with NaN choices and
// infinite shocks. Local search also runs around rules scattered over the
// grids, whose windows differ from row to row and often start at an
// unaffordable corner.
TEST(HouseholdSimulation, AdjustSearchFromTheKeepValueChangesNoBit) {
    std::vector<HostModel> models = smallModels();
    models.push_back(smoothLifeCycle());
    models.push_back(variant(richModel(5, 1), [](HostModel& m) { m.Idec[1] = std::nan(""); }));
    models.push_back(variant(richModel(5, 1), [](HostModel& m) { m.TSvals[2] = std::numeric_limits<double>::infinity(); }));
    SimulationStats local;  // what the local searches skipped
    for (std::size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "model " << k);
        for (const HostModel& host : {models[k], searchedInFull(models[k])}) {
            Solved solved = solve(host);
            for (const bool inLocal : {false, true}) {
                SCOPED_TRACE(inLocal ? "local" : "full");
                EXPECT_TRUE(simulateInRanges(host, solved, inLocal, {{0, 200}}, 2, true, inLocal ? &local : nullptr) ==
                            simulateInRanges(host, solved, inLocal, {{0, 200}}, 2, false));
            }
            std::uint64_t draw = 12345;
            for (std::size_t r = 0; r < solved.crule.size(); ++r) {
                if (solved.crule[r] < 0) continue;  // infeasible: no rule
                draw = draw * 6364136223846793005u + 1442695040888963407u;
                solved.crule[r] = host.Cdec[std::size_t(draw >> 33) % host.Cdec.size()];
                solved.irule[r] = host.Idec[std::size_t(draw >> 13) % host.Idec.size()];
            }
            EXPECT_TRUE(simulateInRanges(host, solved, true, {{0, 200}}, 2, true) ==
                        simulateInRanges(host, solved, true, {{0, 200}}, 2, false));
        }
    }
    // The fixtures exercise the local search's bounds, the slope bound among them.
    EXPECT_GT(local.pruned, 0);
    EXPECT_GT(local.slopeSkipped, 0);
}

// Households of one stock and income state (a ninth of the fixture's share
// each) decided as a run, with layouts kept and row bounds carried from
// the richer to the poorer, take the decisions of households searched
// afresh, in full and continuous search, on the small models, a smooth
// life cycle and models with NaN choices and infinite shocks; no bound of
// a run (carried ones included) is below a value it skipped or priced.
TEST(HouseholdSimulation, RunsOfOneStockChangeNoBit) {
    std::vector<HostModel> models = smallModels();
    models.push_back(smoothLifeCycle());
    models.push_back(variant(richModel(5, 1), [](HostModel& m) { m.Idec[1] = std::nan(""); }));
    models.push_back(variant(richModel(5, 1), [](HostModel& m) { m.TSvals[2] = std::numeric_limits<double>::infinity(); }));
    SimulationStats shared;
    for (std::size_t k = 0; k < models.size(); ++k) {
        SCOPED_TRACE(testing::Message() << "model " << k);
        for (const HostModel& host : {models[k], searchedInFull(models[k])}) {
            const Solved solved = solve(host);
            const auto apart = [](SimulationSetup& s) { s.shareRuns = false; };
            const auto checked = [](SimulationSetup& s) { s.checkBounds = true; };
            EXPECT_TRUE(simulateInRanges(host, solved, false, {{0, 200}}, 2, true, &shared, checked) ==
                        simulateInRanges(host, solved, false, {{0, 200}}, 2, true, nullptr, apart));
            const auto continuous = [](SimulationSetup& s) { s.continuous = s.continuousInvestment = true; };
            const auto continuousApart = [](SimulationSetup& s) {
                s.continuous = s.continuousInvestment = true;
                s.shareRuns = false;
            };
            EXPECT_TRUE(simulateInRanges(host, solved, false, {{0, 200}}, 3, true, &shared, continuous) ==
                        simulateInRanges(host, solved, false, {{0, 200}}, 3, true, nullptr, continuousApart));
        }
    }
    EXPECT_GT(shared.inRuns, 0);
    EXPECT_GT(shared.carriedRows, 0);
    EXPECT_EQ(shared.boundViolations, 0);
}

// The budget identities of every recorded household-period.
TEST(HouseholdSimulation, RecordsFollowTheBudgetAndTheLawOfMotion) {
    // Debts grow at the borrowing rate, savings at R; renters pay rent and
    // the fixed cost on what they buy, owners who sell out become renters.
    // Purchases, sales, the fixed cost and the rent at the price of the state.
    // Local search too, which reads the price at the household's state in
    // its own pre-checks; the floor flag at the price of the state.
    const HostModel borrowing = variant(richModel(6, 1), [](HostModel& m) { m.R_borrow = 1.25; });
    const HostModel priced = variant(rentingModel(6, 1), [](HostModel& m) { m.price = {0.8, 1, 1.25}; });
    const HostModel pricedOwners = variant(richModel(6, 1), [](HostModel& m) {
        m.price = {0.55, 1.25, 1.9};
        m.R_borrow = 1.25;
    });
    const struct {
        const char* name;
        const HostModel& host;
        bool local;
    } cases[] = {{"borrowing", borrowing, false},       {"renting", rentingModel(6, 1), false},
                 {"renting, priced", priced, false},    {"borrowing, local", borrowing, true},
                 {"priced owners", pricedOwners, false}, {"priced owners, local", pricedOwners, true},
                 {"renting, priced, local", priced, true}};
    for (const auto& each : cases) {
        const HostModel& host = each.host;
        const bool renting = !host.rent_grid.empty();
        SCOPED_TRACE(each.name);
        const Solved solved = solve(host);
        const Panel panel = simulateInRanges(host, solved, each.local, {{0, 60}}, 2);
        const double fc = host.FDC_multiplier;
        int borrowed = 0, renters = 0, sellOuts = 0, buyers = 0;
        for (std::size_t k = 0; k < panel.A.size(); ++k) {
            const bool adjust = panel.option[k] == optionAdjust, sellOut = panel.option[k] == optionSellOut;
            const bool renter = renting && panel.S[k] == 0;
            // Only an adjuster invests (an adjustment of 0 may beat keeping where the windowed
            // solve's value falls with assets); selling out sells the whole stock.
            if (!adjust) {
                EXPECT_EQ(panel.i[k], sellOut ? -((1 - host.delta) * panel.S[k]) : 0.0) << k;
            }
            const double P = host.price.empty() ? 1.0 : host.price[std::size_t(panel.p[k])];
            const double fixedCost = adjust || sellOut ? fc * (P * (renter ? panel.i[k] : panel.S[k])) : 0.0;
            const double outlay = renter ? (P * panel.i[k] + fixedCost) + (host.rent * panel.rented[k]) * P
                                         : P * panel.i[k] + fixedCost;
            if (!(panel.flags[k] & flagInfeasible) && panel.option[k] != optionFallback) {
                EXPECT_TRUE(sameBits(panel.savings[k], panel.A[k] - (panel.c[k] + outlay))) << k;
                // At the floor: the next consumption level up is not affordable above it.
                const double floor = (P * panel.nextS[k]) * (host.downpaymentR - 1);
                const auto up = std::upper_bound(host.Cdec.begin(), host.Cdec.end(), panel.c[k]);
                const bool atFloor = up != host.Cdec.end() && panel.A[k] - floor < *up + outlay;
                EXPECT_EQ((panel.flags[k] & flagAtFloor) != 0, atFloor) << k;
            }
            const double shock = host.TSvals[std::size_t(panel.shock[k])];
            const double rate = panel.savings[k] < 0 && host.R_borrow != 0 ? host.R_borrow : host.R;
            borrowed += panel.savings[k] < 0;
            EXPECT_TRUE(sameBits(panel.nextA[k], rate * panel.savings[k] + shock * panel.income[k])) << k;
            const double least = host.Sstates[renting ? 1 : 0];
            const double next = sellOut ? 0 : renter ? panel.i[k] : std::max((1 - host.delta) * panel.S[k] + panel.i[k], least);
            EXPECT_TRUE(sameBits(panel.nextS[k], next)) << k;
            EXPECT_EQ(panel.rented[k] > 0, renter) << k;
            EXPECT_EQ((panel.flags[k] & flagAssetsBelow) != 0, panel.nextA[k] < host.Astates.front());
            EXPECT_EQ((panel.flags[k] & flagAssetsAbove) != 0, panel.nextA[k] > host.Astates.back());
            renters += renter;
            sellOuts += sellOut;
            buyers += renter && adjust;
        }
        if (renting) {
            EXPECT_GT(renters, 0);
            EXPECT_GT(sellOuts, 0);
            EXPECT_GT(buyers, 0);
        } else {
            EXPECT_GT(borrowed, 0);
        }
    }
}

// Without income risk a household keeps its income state and receives its
// income times 1 (the draws are taken and not used); before, both move. With
// price risk the income part of the joint state stays and the price part
// moves on.
TEST(HouseholdSimulation, RisklessPeriodsKeepTheIncomeStateAndTakeNoShock) {
    for (const std::size_t prices : {1, 2}) {
        SCOPED_TRACE(testing::Message() << prices << " price states");
        HostModel host = richModel(8, 1);
        if (prices == 2) host = withPriceRisk(host, {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6});
        host.risklessIncomeFrom = 24;  // T + 1 >= 24: decision periods 3 .. 6
        const Solved solved = solve(host);
        const std::size_t n = 80, periods = host.Tstates.size() - 1;
        const Panel panel = simulateInRanges(host, solved, false, {{0, int(n)}}, 2);
        int moved = 0, shocked = 0, priceMoved = 0;
        for (std::size_t t = 0; t < periods; ++t)
            for (std::size_t h = 0; h < n; ++h) {
                const std::size_t k = t * n + h;
                const bool riskless = host.Tstates[t] + 1 >= 24;
                if (t + 1 < periods) moved += !riskless && panel.p[k + n] / prices != panel.p[k] / prices;
                shocked += !riskless && host.TSvals[std::size_t(panel.shock[k])] != 1;
                if (!riskless) continue;
                if (t + 1 < periods) {
                    EXPECT_EQ(panel.p[k + n] / prices, panel.p[k] / prices) << k;
                    priceMoved += panel.p[k + n] != panel.p[k];
                }
                EXPECT_EQ(panel.shock[k], 0) << k;
                EXPECT_TRUE(sameBits(panel.nextA[k], host.R * panel.savings[k] + 1.0 * panel.income[k])) << k;
            }
        EXPECT_GT(moved, 0);
        EXPECT_GT(shocked, 0);
        EXPECT_EQ(priceMoved > 0, prices == 2);
    }
}

// Local search reproduces full search where the windows hold the full
// choice (they do in the two last decision periods, which search fixed
// ranges), and the comparison counts every household-period.
TEST(HouseholdSimulation, LocalSearchIsComparedWithFull) {
    const HostModel host = richModel(7, 1);
    const Solved solved = solve(host);
    const Model model = host.model();
    SimulationSetup setup = setupFor(host, model, solved, 3);
    setup.local = true;
    setup.compareLocal = true;
    const int n = 50;
    std::vector<double> A(n, 2.0), S(n, 1.0);
    std::vector<std::int64_t> p(n, 1);
    Panel panel(std::size_t(n) * 6);
    SimulationStats stats;
    simulateHouseholds(setup, Households{0, n, A.data(), S.data(), p.data()}, panel.buffers(), SolveControl{},
                       &stats);
    EXPECT_EQ(stats.householdPeriods, n * 6);
    EXPECT_EQ(stats.localCompared, n * 6);
    EXPECT_LE(stats.localDiffers, n * 4);  // the two last periods never differ
}

// A workspace keeps the full search's utility rows of the last stock it
// decided in full: decisions in any order of stocks, local ones between
// (which overwrite parts of the rows), are those of a fresh workspace.
TEST(HouseholdSimulation, ReusedUtilityRowsDecideAsFreshOnes) {
    for (const HostModel& host : {richModel(6, 1), rentingModel(5, 1)}) {
        const Solved solved = solve(host);
        const Model model = host.model();
        PeriodSimulator sim(setupFor(host, model, solved, 1));
        sim.setPeriod(1);
        SimulationWorkspace kept;
        sim.initWorkspace(kept);
        const double stocks[] = {0.7, 0.7, 1.9, 0.7, 0.0, 0.0, 1.9, 1.9, 0.7};
        for (int k = 0; k < 9; ++k) {
            const bool local = k == 2 || k == 6;
            const double A = host.Astates.front() + 0.9 * k;
            const int p = k % int(host.PIstates.size());
            SimulationWorkspace fresh;
            sim.initWorkspace(fresh);
            const HouseholdDecision a = sim.decide(kept, A, stocks[k], p, local);
            const HouseholdDecision b = sim.decide(fresh, A, stocks[k], p, local);
            EXPECT_TRUE(a.option == b.option && a.c == b.c && a.i == b.i && sameBits(a.cLevel, b.cLevel) &&
                        sameBits(a.state.value, b.state.value))
                << "decision " << k;
        }
    }
}

// Known answers of Philox4x64-10 (the values published with the algorithm).
TEST(RandomNumbers, PhiloxKnownAnswers) {
    const std::uint64_t zero[4] = {0, 0, 0, 0}, zeroKey[2] = {0, 0};
    const RandomBlock a = philox4x64(zero, zeroKey);
    EXPECT_EQ(a.word[0], 0x16554d9eca36314cull);
    EXPECT_EQ(a.word[1], 0xdb20fe9d672d0fdcull);
    EXPECT_EQ(a.word[2], 0xd7e772cee186176bull);
    EXPECT_EQ(a.word[3], 0x7e68b68aec7ba23bull);
    const std::uint64_t pi[4] = {0x243f6a8885a308d3ull, 0x13198a2e03707344ull, 0xa4093822299f31d0ull,
                                 0x082efa98ec4e6c89ull};
    const std::uint64_t piKey[2] = {0x452821e638d01377ull, 0xbe5466cf34e90c6cull};
    const RandomBlock b = philox4x64(pi, piKey);
    EXPECT_EQ(b.word[0], 0xa528f45403e61d95ull);
    EXPECT_EQ(b.word[1], 0x38c72dbd566e9788ull);
    EXPECT_EQ(b.word[2], 0xa5a1610e72fd18b5ull);
    EXPECT_EQ(b.word[3], 0x57bd43b5e52b7fe6ull);
}

TEST(RandomNumbers, InverseCdfDrawsFromTheLeft) {
    const double p[] = {0.25, 0, 0.5, 0.25};
    const struct {
        double u;
        int index;
    } cases[] = {{0, 0}, {0.2499999, 0}, {0.25, 2}, {0.7499999, 2}, {0.75, 3}, {0.9999999, 3}};
    for (const auto& c : cases) EXPECT_EQ(drawIndex(c.u, p, 4), c.index) << c.u;
    // A sum short of 1: the last index with mass takes the remainder.
    const double shortRow[] = {0.3, 0.3, 0.3, 0};
    EXPECT_EQ(drawIndex(0.95, shortRow, 4), 2);
    EXPECT_EQ(uniform(~0ull), 1 - 0x1.0p-53);
    EXPECT_EQ(uniform(0), 0);
}

// With neither option given the solve is the plain one, and survival of
// exactly 1 with a zero terminal value changes no bit either.
TEST(EndOfLife, UnusedOrNeutralOptionsChangeNoBit) {
    const HostModel host = richModel(6, 1);
    const Solved plain = solve(host);
    std::vector<double> zeros(host.valueCount() / host.Tstates.size(), 0.0), ones(host.Tstates.size() - 1, 1.0);
    for (const EndOfLife& e : {EndOfLife{}, EndOfLife{zeros.data(), nullptr}, EndOfLife{nullptr, ones.data()},
                               EndOfLife{zeros.data(), ones.data()}}) {
        const Solved with = solve(host, e);
        EXPECT_TRUE(sameBits(plain.value, with.value));
        EXPECT_TRUE(sameBits(plain.crule, with.crule));
        EXPECT_TRUE(sameBits(plain.irule, with.irule));
    }
}

// Survival 0 in a period makes the terminal value its whole continuation:
// the solve of three periods with survival (0, 1) decides period 0 as the
// solve of two periods with the same terminal value (no purchases, so both
// search the same ranges).
TEST(EndOfLife, SurvivalZeroLeavesTheBequestAlone) {
    HostModel three = richModel(3, 1);
    three.Idec = {-2, -1, -0.5, 0};
    three.IdecZeroIndex = 4;
    HostModel two = three;
    two.Tstates.pop_back();
    std::vector<double> terminal(three.valueCount() / 3);
    for (std::size_t k = 0; k < terminal.size(); ++k) terminal[k] = std::log(1.0 + double(k % 11)) - 2;
    const std::vector<double> survival = {0, 1};
    const Solved a = solve(three, EndOfLife{terminal.data(), survival.data()});
    const Solved b = solve(two, EndOfLife{terminal.data(), nullptr});
    for (std::size_t s = 0; s < terminal.size(); ++s) {
        ASSERT_TRUE(sameBits(a.value[s * 3], b.value[s * 2])) << s;
        ASSERT_TRUE(sameBits(a.crule[s * 2], b.crule[s])) << s;
        ASSERT_TRUE(sameBits(a.value[s * 3 + 2], terminal[s])) << s;  // the last period holds it
    }
    // A survival between 0 and 1 mixes the two continuations; the maximum
    // of a mix is at most the mix of the maxima.
    const std::vector<double> half = {0.5, 1};
    const Solved h = solve(three, EndOfLife{terminal.data(), half.data()});
    const Solved alive = solve(three, EndOfLife{terminal.data(), nullptr});
    int compared = 0;
    for (std::size_t s = 0; s < terminal.size(); ++s) {
        const double mixed = h.value[s * 3], dead = a.value[s * 3], lives = alive.value[s * 3];
        if (!(mixed > -1e300 && dead > -1e300 && lives > -1e300)) continue;
        const double bound = 0.5 * dead + 0.5 * lives;
        EXPECT_LE(mixed, bound + 1e-12 * std::fabs(bound)) << s;
        ++compared;
    }
    EXPECT_GT(compared, 20);
}

TEST(EndOfLife, InvalidArraysAreNamed) {
    const double badSurvival[] = {0.5, 1.5};
    EXPECT_NE(checkEndOfLife(EndOfLife{nullptr, badSurvival}, 1, 1, 1, 3).find("survival element 1 = 1.5"),
              std::string::npos);
    const double nanSurvival[] = {std::nan("")};
    EXPECT_NE(checkEndOfLife(EndOfLife{nullptr, nanSurvival}, 1, 1, 1, 2), "");
    const double terminal[] = {0, -std::numeric_limits<double>::infinity(), std::nan("")};
    EXPECT_EQ(checkEndOfLife(EndOfLife{terminal, nullptr}, 1, 2, 1, 2), "");  // infinities are values
    EXPECT_NE(checkEndOfLife(EndOfLife{terminal, nullptr}, 3, 1, 1, 2).find("terminal_value element 2"),
              std::string::npos);
    EXPECT_EQ(checkEndOfLife(EndOfLife{}, 1, 1, 1, 1), "");
}

}  // namespace
