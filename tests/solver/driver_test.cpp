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
