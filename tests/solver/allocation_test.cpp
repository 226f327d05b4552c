// The fast search works in storage set up once per solve and thread: no
// allocation per state, investment or candidate. This program counts every
// allocation through the global operator new, so it is a test binary of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "entry/test_models.h"
#include "simulation/simulate.h"
#include "solver/fast_search.h"
#include "solver/parallel_driver.h"

namespace {
std::atomic<long> allocations{0};
// While set, every allocation on a thread other than the test's fails.
std::atomic<bool> failOffTheTestThread{false};
const std::thread::id testThread = std::this_thread::get_id();
}

// These pair malloc with free; GCC cannot see that through the replacement.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (failOffTheTestThread.load(std::memory_order_relaxed) && std::this_thread::get_id() != testThread)
        throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
// The nothrow form too (std::stable_sort's buffer comes from it): counted,
// and paired with the delete above.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(n);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

void solveOnce(const HostModel& host, int threads) {
    std::vector<double> value(host.valueCount()), crule(host.ruleCount()), irule(host.ruleCount());
    SolveControl control;
    control.threads = threads;
    solveWithDriver(host, control, value.data(), crule.data(), irule.data());
}

TEST(FastSearchAllocation, SearchingEveryStateAllocatesNothing) {
    const HostModel host = richModel(4, 2);
    const Model model = host.model();
    SearchTables tables;
    initSearchTables(model, tables);
    SearchWorkspace ws;
    initWorkspace(tables, ws, true);
    std::vector<double> rows;
    initValueRows(tables, rows);
    tables.t = 1;
    tables.T = int(model.Tstates(1));
    tables.nextValue = rows.data();
    const long before = allocations.load();
    for (int a = 0; a < tables.numAstates; ++a)
        for (int s = 0; s < tables.numSstates; ++s)
            for (int p = 0; p < tables.numPIstates; ++p) {
                int c = 0, i = 0;
                double v = -std::numeric_limits<double>::max();
                bool finite = false;
                fastSearchOption(tables, ws, gridPoint(tables, a, s, p, 1.0), 0, tables.numCdecs - 1, 0,
                                 tables.numIdecs - 1, 3, true, c, i, v, finite);
            }
    EXPECT_EQ(allocations.load() - before, 0);
    EXPECT_GT(ws.candidates, 1000);
}

// A solve allocates per solve, thread and period, never per unit of work:
// four times the assets and choices cost no extra allocation.
TEST(FastSearchAllocation, SolveAllocationsDoNotGrowWithTheGrids) {
    const HostModel small = richModel(5, 1);
    HostModel large = small;
    large.Astates.clear();
    for (int a = 0; a < 48; ++a) large.Astates.push_back(-2 + a * 0.4);
    large.Cdec.clear();
    for (int c = 0; c < 60; ++c) large.Cdec.push_back(0.1 + c * 0.06);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const long smallCount = allocations.load();
        solveOnce(small, threads);
        const long afterSmall = allocations.load();
        solveOnce(large, threads);
        const long afterLarge = allocations.load();
        EXPECT_EQ(afterLarge - afterSmall, afterSmall - smallCount);
    }
}

// Worker threads allocate their own storage: running out of memory there
// reaches the caller as std::bad_alloc (which the entries report as out of
// memory), for the solve and the simulation alike, and the next call works.
TEST(FastSearchAllocation, OutOfMemoryOnAWorkerThreadReachesTheCaller) {
    const HostModel host = richModel(4, 1);
    std::vector<double> value(host.valueCount()), crule(host.ruleCount()), irule(host.ruleCount());
    SolveControl control;
    control.threads = 4;
    failOffTheTestThread = true;
    EXPECT_THROW(solveWithDriver(host, control, value.data(), crule.data(), irule.data()), std::bad_alloc);
    failOffTheTestThread = false;
    EXPECT_EQ(solveWithDriver(host, control, value.data(), crule.data(), irule.data()), SolveOutcome::completed);

    const Model model = host.model();
    SimulationSetup setup;
    setup.model = &model;
    setup.iZero = int(host.IdecZeroIndex) - 1;
    setup.value = value.data();
    std::vector<double> A(20, 1.0), S(20, 0.5);
    std::vector<std::int64_t> p(20, 0);
    std::vector<double> assets(20 * (host.Tstates.size() - 1));
    PanelBuffers panel;
    panel.A = assets.data();
    const Households households{0, 20, A.data(), S.data(), p.data()};
    failOffTheTestThread = true;
    EXPECT_THROW(simulateHouseholds(setup, households, panel, control, nullptr), std::bad_alloc);
    failOffTheTestThread = false;
    EXPECT_EQ(simulateHouseholds(setup, households, panel, control, nullptr), SolveOutcome::completed);
}

}  // namespace
