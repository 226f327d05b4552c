#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

#include "entry/test_models.h"
#include "model/utility.h"
#include "solver/parallel_driver.h"
#include "solver/reference_driver.h"

namespace {

constexpr double negInf = -std::numeric_limits<double>::max();

struct Solved {
    std::vector<double> value, crule, irule;
    SolveOutcome outcome;
};

Solved solve(const HostModel& host, const SolveControl& control) {
    Solved r;
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount() + 1, std::nan(""));
    r.irule.assign(host.ruleCount() + 1, std::nan(""));
    r.outcome = solveWithDriver(host, control, r.value.data(), r.crule.data(), r.irule.data());
    return r;
}

std::string tempPath(const char* name) {
    return std::string(testing::TempDir()) + name + std::to_string(::getpid());
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(Driver, TwoPeriodModelTakesTheBestAffordableConsumption) {
    const HostModel host = twoPeriodModel();
    const Model model = host.model();
    const Solved r = solve(host, SolveControl{});
    // Assets 0, 1, 2, 4 allow consumption 0.5 (the fallback), 1, 2, 2.
    const double chosen[] = {0.5, 1, 2, 2};
    for (int a = 0; a < 4; ++a)
        for (int s = 0; s < 2; ++s) {
            SCOPED_TRACE(testing::Message() << a << "," << s);
            const std::size_t k = std::size_t(a * 2 + s);
            EXPECT_EQ(r.value[k * 2 + 1], 0);
            EXPECT_EQ(r.value[k * 2], utility(chosen[a], host.Sstates[std::size_t(s)], model) + 0.9 * 0.0);
            EXPECT_EQ(r.crule[k], chosen[a]);
            EXPECT_EQ(r.irule[k], 0);
        }
    EXPECT_TRUE(std::isnan(r.crule[8]));  // nothing written past the buffer
}

TEST(Driver, NothingFeasibleGivesMarkerAndMinusOnes) {
    const Solved r = solve(infeasibleModel(), SolveControl{});
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(r.value[k * 3 + 2], 0);
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(r.value[k * 3 + std::size_t(t)], negInf);
            EXPECT_EQ(r.crule[k * 2 + std::size_t(t)], -1);
            EXPECT_EQ(r.irule[k * 2 + std::size_t(t)], -1);
        }
    }
}

TEST(Driver, SinglePeriodOnlyZeroesTheValue) {
    HostModel host = twoPeriodModel();
    host.Tstates = {1};
    const std::string log = tempPath("single.log");
    std::remove(log.c_str());
    SolveControl control;
    control.progressLogPath = log.c_str();
    const Solved r = solve(host, control);
    for (double v : r.value) EXPECT_EQ(v, 0);
    EXPECT_TRUE(std::isnan(r.crule[0]));
    const auto got = lines(log);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "getDecisionRules is beginning now");
    EXPECT_EQ(got[2], "getDecisionRules is returning now");
    std::remove(log.c_str());
}

TEST(Driver, ProgressLogGroupsAreAppended) {
    const std::string log = tempPath("progress.log");
    std::remove(log.c_str());
    SolveControl control;
    control.progressLogPath = log.c_str();
    solve(richModel(3, 1), control);
    solve(richModel(3, 1), control);
    const auto got = lines(log);
    ASSERT_EQ(got.size(), 14u);
    const char* expected[] = {"getDecisionRules is beginning now", nullptr, "Time index 1", nullptr,
                              "Time index 0", nullptr, "getDecisionRules is returning now"};
    for (std::size_t k = 0; k < 14; ++k) {
        SCOPED_TRACE(k);
        const char* want = expected[k % 7];
        if (want != nullptr) {
            EXPECT_EQ(got[k], want);
        } else {
            const std::string& line = got[k];
            const std::string time = k % 7 == 1 ? line : line.substr(std::string("At time ").size());
            if (k % 7 != 1) {
                EXPECT_EQ(line.rfind("At time ", 0), 0u);
            }
            ASSERT_EQ(time.size(), 8u);
            EXPECT_EQ(time[2], ':');
            EXPECT_EQ(time[5], ':');
        }
    }
    std::remove(log.c_str());
}

TEST(Driver, ProgressCallbackCountsPeriodsAndCanStop) {
    struct Count {
        std::vector<std::int64_t> done;
        std::int64_t total = 0;
        std::int64_t stopAt = 0;
    } count;
    count.stopAt = 2;
    SolveControl control;
    control.onPeriodDone = [](void* user, std::int64_t done, std::int64_t total) {
        Count& c = *static_cast<Count*>(user);
        c.done.push_back(done);
        c.total = total;
        return done == c.stopAt ? 1 : 0;
    };
    control.user = &count;
    const HostModel host = richModel(5, 1);
    const Solved stopped = solve(host, control);
    EXPECT_EQ(stopped.outcome, SolveOutcome::cancelled);
    EXPECT_EQ(count.done, (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(count.total, 4);
    const Solved full = solve(host, SolveControl{});
    // Periods 4 (zero), 3 and 2 are complete; 1 and 0 untouched.
    for (std::size_t k = 0; k < host.valueCount(); ++k) {
        const std::size_t t = k % 5;
        if (t >= 2)
            EXPECT_EQ(stopped.value[k], full.value[k]);
        else
            EXPECT_TRUE(std::isnan(stopped.value[k]));
    }
}

// One decision with log utility of consumption alone and a bequest worth
// half the assets left: at A = 2 the household saves 0.1 (c = 1.9), holds
// (2.0) or borrows 0.1 (2.1). Saving gains 0.5 R 0.1 for a utility loss of
// log(2/1.9) = 0.0513; borrowing costs 0.5 R_borrow 0.1 for a gain of
// log(2.1/2) = 0.0488. So with R = R_borrow = 0.96 it borrows, with 1.03
// it saves, and with R = 0.96 < R_borrow = 1.03 it stays at the kink.
TEST(Driver, BorrowingRateAppliesToNegativeSavingsOnly) {
    HostModel host;
    host.Tstates = {0, 1};
    host.Astates = {-1, 0, 1, 2, 3};
    host.Sstates = {1};
    host.PIstates = {0};
    host.transitionM = {1};
    host.Cdec = {1.9, 2.0, 2.1};
    host.Idec = {0};
    host.TSvals = {0};  // no income
    host.TSprobabilities = {1};
    host.theta = 0;
    host.rho = 1;
    host.beta = 1;
    host.downpaymentR = 0;
    host.delta = 0;
    host.FDC_multiplier = 0;
    std::vector<double> bequest;
    for (double A : host.Astates) bequest.push_back(0.5 * A);
    EndOfLife endOfLife;
    endOfLife.terminalValue = bequest.data();
    const struct {
        double R, R_borrow, c, value;
    } cases[] = {
        {1.03, 0, 1.9, std::log(1.9) + 0.5 * (1.03 * (2 - 1.9))},
        {0.96, 0, 2.1, std::log(2.1) + 0.5 * (0.96 * (2 - 2.1))},
        {0.96, 1.03, 2.0, std::log(2.0)},
        {1.03, 0.96, 2.1, std::log(2.1) + 0.5 * (0.96 * (2 - 2.1))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "R " << k.R << ", R_borrow " << k.R_borrow);
        host.R = k.R;
        host.R_borrow = k.R_borrow;
        std::vector<double> value(host.valueCount()), crule(host.ruleCount()), irule(host.ruleCount());
        solveWithDriver(host, SolveControl{}, value.data(), crule.data(), irule.data(), false, &endOfLife);
        EXPECT_EQ(crule[3], k.c);  // state A = 2
        EXPECT_NEAR(value[3 * 2], k.value, 1e-14);
    }
}

// The last decision with renting: stock 0 is the renter, owners hold 1 or
// 2; no income, no borrowing (d = 1), utility log(S^0.5 c^0.5) from the
// stock held or the quantity rented, and a bequest worth a quarter of the
// assets left (the stock counts for nothing). Rent is 0.4 a unit of 0.5 or
// 1. An owner sells out (no sale in Idec reaches 0): it keeps u(c, S) this
// period and turns its stock, less the fixed cost f S, into consumption and
// bequest; with f = 1 the sale yields nothing and the tie stays an owner.
// Two exogenous states with the durable's price at 1 and 2 (and the same
// income, none): at price 2 the stock sells for twice as much, the fixed
// cost and the rent cost twice as much.
TEST(Driver, RentersAndOwnersOfTheLastDecision) {
    HostModel host;
    host.Tstates = {0, 1};
    host.Astates = {0, 1, 2, 3, 4};
    host.Sstates = {0, 1, 2};
    host.PIstates = {0, 0};
    host.transitionM = {1, 0, 0, 1};
    host.price = {1, 2};
    host.Cdec = {0.5, 1, 1.5, 2};
    host.Idec = {-1, 0};
    host.IdecZeroIndex = 2;
    host.TSvals = {0};
    host.TSprobabilities = {1};
    host.theta = 0.5;
    host.rho = 1;
    host.beta = 1;
    host.R = 1;
    host.downpaymentR = 1;
    host.delta = 0;
    host.rent_grid = {0.5, 1};
    host.rent = 0.4;
    std::vector<double> bequest;
    for (double A : host.Astates)
        for (std::size_t k = 0; k < host.Sstates.size() * host.PIstates.size(); ++k) bequest.push_back(0.25 * A);
    EndOfLife endOfLife;
    endOfLife.terminalValue = bequest.data();
    const auto u = [](double c, double h) { return std::log(std::sqrt(h) * std::sqrt(c)); };
    const struct {
        double f, A, S;
        int p;  // price 1, 2
        double c, i, value;
    } cases[] = {
        // Sells out: savings 1 - (1.5 + (-1 + 0.1)) = 0.4.
        {0.1, 1, 1, 0, 1.5, -1, u(1.5, 1) + 0.25 * 0.4},
        // Nothing affordable as an owner (the fallback is worth u(0.5, 2)); sold out: savings 1.8 - 1.5.
        {0.1, 0, 2, 0, 1.5, -2, u(1.5, 2) + 0.25 * 0.3},
        // A renter rents 1 for 0.4 (0.5 for 0.2 gives u(1.5, 0.5) + 0.25 * 0.3, less) and saves 0.1.
        {0.1, 2, 0, 0, 1.5, 0, u(1.5, 1) + 0.25 * 0.1},
        // Nothing affordable: the renter's fallback, c0 and h0, savings at the floor 0.
        {0.1, 0, 0, 0, 0.5, 0, u(0.5, 0.5)},
        // The sale yields nothing: selling out ties with keeping, and the owner keeps.
        {1.0, 1, 1, 0, 1, 0, u(1, 1)},
        // At price 2: the sale brings 2 less the fixed cost 0.2; savings 1 - (2 + (-2 + 0.2)) = 0.8.
        {0.1, 1, 1, 1, 2, -1, u(2, 1) + 0.25 * 0.8},
        // At price 2 renting 1 costs 0.8 (0.5 costs 0.4: u(1.5, 0.5) + 0.25 * 0.1, less).
        {0.1, 2, 0, 1, 1, 0, u(1, 1) + 0.25 * 0.2},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "f " << k.f << ", A " << k.A << ", S " << k.S << ", p " << k.p);
        host.FDC_multiplier = k.f;
        std::vector<double> value(host.valueCount()), crule(host.ruleCount()), irule(host.ruleCount());
        solveWithDriver(host, SolveControl{}, value.data(), crule.data(), irule.data(), false, &endOfLife);
        const std::size_t state = (std::size_t(k.A) * 3 + std::size_t(k.S)) * 2 + std::size_t(k.p);
        EXPECT_EQ(crule[state], k.c);
        EXPECT_EQ(irule[state], k.i);
        EXPECT_NEAR(value[state * 2], k.value, 1e-14);
    }
}

TEST(Driver, WindowsWiderThanTheGridsEqualFullSearch) {
    const Solved narrow = solve(richModel(7, 0), SolveControl{});
    const Solved wide = solve(richModel(7, 15), SolveControl{});
    const Solved wider = solve(richModel(7, 1000), SolveControl{});
    const std::size_t rules = richModel(7, 0).ruleCount();
    EXPECT_EQ(wide.value, wider.value);
    EXPECT_TRUE(std::equal(wide.crule.begin(), wide.crule.begin() + std::ptrdiff_t(rules), wider.crule.begin()));
    EXPECT_TRUE(std::equal(wide.irule.begin(), wide.irule.begin() + std::ptrdiff_t(rules), wider.irule.begin()));
    // The moving windows matter in this model.
    EXPECT_FALSE(std::equal(narrow.crule.begin(), narrow.crule.begin() + std::ptrdiff_t(rules), wide.crule.begin()));
}

}  // namespace
