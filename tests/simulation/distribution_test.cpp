// The distribution moved over the grid states: its bits on every thread
// count, its mass, and a point mass against the households it stands for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "model/grid.h"
#include "simulation/distribution.h"
#include "entry/test_models.h"

namespace {

HostModel searchedInFull(HostModel m) {
    m.cWindowDown = m.cWindowUp = double(m.Cdec.size());
    m.iWindowDown = m.iWindowUp = double(m.Idec.size());
    return m;
}

HostModel variant(HostModel m, void (*change)(HostModel&)) {
    change(m);
    return m;
}

// Sales, the fallback, infeasible states, both floor rules, assets leaving
// the grid at both ends (a steep income profile, a low return).
std::vector<HostModel> models() {
    return {
        searchedInFull(richModel(5, 1)),
        richModel(5, 1),  // windowed rules
        searchedInFull(variant(richModel(4, 0), [](HostModel& m) { m.AfloorFnVersion = 1; })),
        searchedInFull(variant(richModel(5, 1), [](HostModel& m) {
            m.downpaymentR = 1;
            m.R = 0.97;
            m.TSvals = {0.3, 1, 4.7};
            m.lnIncomeLevel = 1.5;
        })),
        searchedInFull(infeasibleModel()),
        // Renters, buyers and sales of the whole stock, at prices other than 1.
        searchedInFull(rentingModel(5, 1)),
        searchedInFull(variant(withPriceRisk(rentingModel(5, 1), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6}),
                               [](HostModel& m) { m.risklessIncomeFrom = 23; m.R_borrow = 1.3; })),
        // No income risk from the first period, the price moving on by its own chain.
        searchedInFull(variant(withPriceRisk(richModel(5, 1), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6}),
                               [](HostModel& m) { m.risklessIncomeFrom = 21; })),
    };
}

// The transitions of period 0 and whether it draws no income risk.
bool risklessFirst(const HostModel& host) {
    return host.risklessIncomeFrom > 0 && host.Tstates[0] + 1 >= host.risklessIncomeFrom;
}

struct Solved {
    std::vector<double> value, crule, irule;
};

Solved solve(const HostModel& host) {
    Solved r;
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount(), std::nan(""));
    r.irule.assign(host.ruleCount(), std::nan(""));
    SolveControl control;
    control.threads = 2;
    solveWithDriver(host, control, r.value.data(), r.crule.data(), r.irule.data());
    return r;
}

SimulationSetup setupFor(const HostModel& host, const Model& model, const Solved& solved) {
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
    s.seed = 7;
    return s;
}

struct Moved {
    static constexpr int fields = 11;
    std::vector<double> byPeriod[fields];
    std::vector<double> incomes, states;

    Moved(std::size_t periods, std::size_t incomeStates, std::size_t cells) : incomes(periods * incomeStates, -7),
                                                                              states(cells, -7) {
        for (auto& f : byPeriod) f.assign(periods, -7);
    }
    DistributionOutputs outputs() {
        DistributionOutputs o;
        double** each[fields] = {&o.mass, &o.A, &o.S, &o.c, &o.income, &o.adjust, &o.floor, &o.infeasible,
                                 &o.assetsBelow, &o.assetsAbove, &o.stockAbove};
        for (int k = 0; k < fields; ++k) *each[k] = byPeriod[k].data();
        o.incomes = incomes.data();
        o.states = states.data();
        return o;
    }
    bool operator==(const Moved& o) const {
        auto same = [](const std::vector<double>& a, const std::vector<double>& b) {
            return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
        };
        for (int k = 0; k < fields; ++k)
            if (!same(byPeriod[k], o.byPeriod[k])) return false;
        return same(incomes, o.incomes) && same(states, o.states);
    }
};

Moved move(const HostModel& host, const Solved& solved, const std::vector<double>& initial, int threads) {
    const Model model = host.model();
    const std::size_t nT = host.Tstates.size();
    Moved out(nT - 1, host.PIstates.size(), host.valueCount());
    SolveControl control;
    control.threads = threads;
    EXPECT_EQ(moveDistribution(setupFor(host, model, solved), initial.data(), out.outputs(), control),
              SolveOutcome::completed);
    return out;
}

// x split on a grid as the distribution splits it: (index, weight) pairs.
std::vector<std::pair<int, double>> split(const std::vector<double>& grid, double x) {
    int lo, hi;
    double weight;
    locateOnGrid(column(grid), x, lo, hi, weight);
    if (weight == belowGridCode) return {{0, 1.0}};
    if (weight == aboveGridCode) return {{int(grid.size()) - 1, 1.0}};
    return {{lo, 1 - weight}, {hi, weight}};
}

}  // namespace

// A spread of masses (some states empty) gives the same bits on 1, 2 and 7
// threads, and keeps its total mass every period.
TEST(Distribution, SameBitsOnEveryThreadCountAndTheMassKept) {
    int m = 0;
    for (const HostModel& host : models()) {
        SCOPED_TRACE(testing::Message() << "model " << m++);
        const Solved solved = solve(host);
        const std::size_t numStates = host.Astates.size() * host.Sstates.size() * host.PIstates.size();
        std::vector<double> initial(numStates);
        double total = 0;
        for (std::size_t k = 0; k < numStates; ++k) total += initial[k] = k % 5 == 3 ? 0.0 : 0.1 + double(k % 7);
        const Moved one = move(host, solved, initial, 1);
        EXPECT_TRUE(one == move(host, solved, initial, 2));
        EXPECT_TRUE(one == move(host, solved, initial, 7));
        for (double mass : one.byPeriod[0]) EXPECT_NEAR(mass, total, 1e-12 * total);
        const std::size_t nT = host.Tstates.size();
        double last = 0;
        for (std::size_t state = 0; state < numStates; ++state) last += one.states[state * nT + nT - 1];
        EXPECT_NEAR(last, total, 1e-12 * total);
    }
}

// The unit mass of one grid state moves as the households simulated from
// that state do: their decision, savings and next assets, each shock's next
// state split between its bracketing grid points, spread over the next
// income states; the edge shares are the households' flags. The solve
// searched in full, so a household on a grid state takes the solve's rule.
TEST(Distribution, PointMassMovesAsItsHouseholdsDo) {
    int m = 0;
    double edges = 0;
    for (const HostModel& host : models()) {
        if (host.cWindowDown < double(host.Cdec.size())) continue;  // windowed rules: not the households' full search
        SCOPED_TRACE(testing::Message() << "model " << m++);
        const Solved solved = solve(host);
        const Model model = host.model();
        const std::size_t nA = host.Astates.size(), nS = host.Sstates.size(), nP = host.PIstates.size();
        const std::size_t nT = host.Tstates.size(), periods = nT - 1;
        for (std::size_t state = 0; state < nA * nS * nP; state += 7) {
            const std::size_t a = state / (nS * nP), s = state / nP % nS, p = state % nP;
            std::vector<double> initial(nA * nS * nP, 0.0);
            initial[state] = 1;
            const Moved moved = move(host, solved, initial, 3);

            constexpr int count = 400;
            std::vector<double> A(count, host.Astates[a]), S(count, host.Sstates[s]);
            std::vector<std::int64_t> P(count, std::int64_t(p));
            std::vector<double> c(count * periods), nextA(count * periods), nextS(count * periods);
            std::vector<std::int32_t> shock(count * periods), option(count * periods), flags(count * periods);
            PanelBuffers panel;
            panel.c = c.data();
            panel.nextA = nextA.data();
            panel.nextS = nextS.data();
            panel.shock = shock.data();
            panel.option = option.data();
            panel.flags = flags.data();
            SolveControl control;
            control.threads = 2;
            simulateHouseholds(setupFor(host, model, solved), Households{0, count, A.data(), S.data(), P.data()},
                               panel, control, nullptr);
            // Period 0: every household decides alike.
            EXPECT_EQ(moved.byPeriod[3][0], c[0]);
            EXPECT_EQ(moved.byPeriod[5][0], option[0] == 1 ? 1.0 : 0.0);
            EXPECT_EQ(moved.byPeriod[6][0], (flags[0] & flagAtFloor) ? 1.0 : 0.0);
            EXPECT_EQ(moved.byPeriod[10][0], (flags[0] & flagStockAbove) ? 1.0 : 0.0);
            std::map<int, double> nextAssets;  // by shock
            for (int h = 0; h < count; ++h) nextAssets[shock[std::size_t(h)]] = nextA[std::size_t(h)];
            std::vector<double> expected(nA * nS * nP, 0.0);
            double below = 0, above = 0;
            // Without income risk one certain shock and the riskless transitions.
            const bool riskless = risklessFirst(host);
            const std::vector<double>& moves = riskless ? host.risklessTransitionM : host.transitionM;
            for (std::size_t j = 0; j < host.TSvals.size(); ++j) {
                const double w = riskless ? double(j == 0) : host.TSprobabilities[j];
                if (w == 0) continue;
                ASSERT_TRUE(nextAssets.count(int(j))) << "no household drew shock " << j;
                const double aNext = nextAssets[int(j)];
                if (aNext < host.Astates.front()) below += w;
                if (aNext > host.Astates.back()) above += w;
                for (const auto& [ka, wa] : split(host.Astates, aNext))
                    for (const auto& [ks, ws] : split(host.Sstates, nextS[0]))
                        for (std::size_t q = 0; q < nP; ++q)
                            expected[(std::size_t(ka) * nS + std::size_t(ks)) * nP + q] +=
                                w * wa * ws * moves[p * nP + q];
            }
            edges += below + above;
            EXPECT_NEAR(moved.byPeriod[8][0], below, 1e-15);
            EXPECT_NEAR(moved.byPeriod[9][0], above, 1e-15);
            for (std::size_t k = 0; k < expected.size(); ++k)
                ASSERT_NEAR(moved.states[k * nT + 1], expected[k], 1e-14) << "state " << state << " to " << k;
        }
    }
    EXPECT_GT(edges, 0) << "no mass left the grids: the edges are not tested";
}
