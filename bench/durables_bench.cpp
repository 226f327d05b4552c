// Benchmarks of the solver: whole solves of three standard models at several
// thread counts, windowed and with the full search, the reference path on
// the small model, and the bare interpolation-and-expectation kernel on the
// medium model's layout.
//
//   build/release/bench/durables_bench                  (or: make bench)
//
// Counters of a solve: states, candidate choices and interpolations per
// second of wall time; the share of candidates skipped by the exact bounds
// (pruned_share) and the interpolations that saved (interp_saved); peak resident memory of the process during the solve
// against the budget (result buffers + 10% + 50 MB); with one thread the
// kernel share (the time the bare kernel needs for the solve's own kernel
// calls, over the solve's time, i.e. the solver's interpolation rate as a
// fraction of the bare kernel's); with more threads the speedup over the
// one-thread run of the same model in this process. The kernel share
// compares the fastest solve iteration with the fastest kernel replay, one
// replay after each solve iteration, so that a machine whose speed drifts
// skews neither side.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_models.h"
#include "runtime/cpu_allotment.h"
#include "containers/array.h"
#include "containers/matrix.h"
#include "model/model.h"
#include "simulation/simulate.h"
#include "solver/expectation_kernel.h"
#include "solver/fast_search.h"
#include "solver/parallel_driver.h"
#include "solver/reference_driver.h"

namespace {

using namespace bench;

// Peak resident memory since the last reset, in bytes (Linux; 0 elsewhere).
void resetPeakMemory() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

double peakMemoryBytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}

// Wall seconds of the bare kernel for the solve's own kernel calls: each
// candidate count n is timed on synthetic brackets in the solver's layout,
// over stock rows that change from call to call, and weighted by how often
// the solve called the kernel with n candidates.
double kernelSeconds(const BenchModel& bm, const SolveStats& stats) {
    const Model model = buildModel(bm);
    SearchTables tables;
    initSearchTables(model, tables);
    std::vector<double> rows;
    initValueRows(tables, rows);
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> value(-40, -1), weight(0, 1);
    for (std::size_t r = 0; r < rows.size(); ++r)
        if (r % std::size_t(tables.rowLength) != std::size_t(tables.numAstates)) rows[r] = value(rng);
    SearchWorkspace ws;
    initWorkspace(tables, ws, false);
    CandidateBrackets& b = ws.brackets;
    const int nA = tables.numAstates;
    for (int j = 0; j < tables.numTSvals; ++j)
        for (int k = 0; k < tables.numCdecs; ++k) {
            const std::size_t pos = std::size_t(j) * std::size_t(b.stride) + std::size_t(k);
            int lo = nA / 2 + j - k / 3;
            lo = lo < 0 ? 0 : lo > nA - 2 ? nA - 2 : lo;
            const double w1 = weight(rng), w2 = 0.5;
            b.lo[pos] = lo;
            b.hi[pos] = lo + 1;
            b.wLoLo[pos] = (1 - w1) * (1 - w2);
            b.wLoHi[pos] = (1 - w1) * w2;
            b.wHiLo[pos] = (1 - w2) * w1;
            b.wHiHi[pos] = w1 * w2;
        }
    // Stock rows move from call to call, as the solver's do between investments.
    const int stockPairs = tables.numSstates > 1 ? tables.numSstates - 1 : 1;
    const int stockStep = tables.numSstates > 1 ? 1 : 0;
    double total = 0;
    double sink = 0;
    const double perCall = double(tables.numPIstates) * double(tables.numTSvals);
    for (std::size_t n = 1; n < stats.callsBySize.size(); ++n) {
        const std::int64_t calls = stats.callsBySize[n];
        if (calls == 0) continue;
        // About four million interpolations for each size, in one run.
        const std::int64_t reps = std::max<std::int64_t>(100, std::int64_t(4e6 / (perCall * double(n))));
        const auto start = std::chrono::steady_clock::now();
        for (std::int64_t r = 0; r < reps; ++r) {
            const int sLo = int((r * 7) % stockPairs);
            expectCandidates(rows.data(), tables.rowLength, tables.numSstates, tables.numPIstates,
                             tables.numTSvals, model.transitionM.data, model.TSprobabilities.data, sLo,
                             sLo + stockStep, b, int(n), ws.sums.data());
            sink += ws.sums[0];
            benchmark::ClobberMemory();
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        total += seconds / double(reps) * double(calls);
    }
    benchmark::DoNotOptimize(sink);
    return total;
}

// Wall seconds of the one-thread solve of each model, for the speedups.
std::map<std::string, double>& oneThreadSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

// The CPUs this process may use (taskset, a container's quota).
int allCores() { return usableCpus(); }

void solveBenchmark(benchmark::State& state, const std::string& name, bool reference, bool full = false) {
    const BenchModel bm = modelNamed(name);
    const Windows windows = searchWindows(bm, full);
    const Model model = buildModel(bm);
    const int threads = state.range(0) == 0 ? allCores() : int(state.range(0));
    const std::size_t nT = bm.Tstates.size();
    const std::size_t valueCount = bm.states() * nT, ruleCount = bm.states() * (nT - 1);
    Results results(bm);
    Array& V = results.V;
    Array& cRule = results.cRule;
    Array& iRule = results.iRule;
    std::vector<double>& value = results.value;

    SolveStats stats;
    SolveControl control;
    control.threads = threads;
    control.stats = reference ? nullptr : &stats;

    resetPeakMemory();
    double seconds = std::numeric_limits<double>::max();  // the fastest iteration, for the ratios
    double kernel = std::numeric_limits<double>::max();   // the same for the kernel replay
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto driver = reference ? solveReference : solveParallel;
        driver(model, windows.cDown, windows.cUp, windows.iDown, windows.iUp, bm.IdecZeroIndex, V, cRule, iRule,
               control);
        benchmark::DoNotOptimize(value.data());
        seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (threads == 1 && !reference) {
            // Between the solves, so that a machine whose speed drifts skews neither side.
            state.PauseTiming();
            kernel = std::min(kernel, kernelSeconds(bm, stats));
            state.ResumeTiming();
        }
    }
    const double peak = peakMemoryBytes();

    const double buffers = double(valueCount + 2 * ruleCount) * sizeof(double);
    std::size_t finite = 0;
    for (std::size_t k = 0; k < valueCount; ++k)
        if (k % nT != nT - 1 && value[k] > -std::numeric_limits<double>::max()) ++finite;
    state.counters["threads"] = threads;
    state.counters["feasible"] = double(finite) / double(ruleCount);
    state.counters["buffers_MB"] = buffers / 1e6;
    state.counters["peak_MB"] = peak / 1e6;
    state.counters["budget_MB"] = (buffers * 1.1 + 50e6) / 1e6;
    using benchmark::Counter;
    state.counters["states_per_s"] = Counter(double(bm.states() * (nT - 1)), Counter::kIsIterationInvariantRate);
    if (reference) return;
    state.counters["cand_per_s"] = Counter(double(stats.candidates), Counter::kIsIterationInvariantRate);
    state.counters["interp_per_s"] = Counter(double(stats.interpolations), Counter::kIsIterationInvariantRate);
    state.counters["cand_per_call"] = double(stats.candidates) / double(stats.kernelCalls);
    state.counters["cand_per_state"] = double(stats.candidates) / double(stats.states);
    state.counters["rows_per_state"] = double(stats.kernelCalls) / double(stats.states);
    state.counters["pruned_share"] = double(stats.pruned) / double(stats.pruned + stats.candidates);
    state.counters["slope_share"] = double(stats.slopeSkipped) / double(stats.pruned + stats.candidates);
    state.counters["interp_saved"] =
        double(stats.pruned) * double(bm.PIstates.size()) * double(bm.TSvals.size());
    const std::string key = name + (full ? "/full" : "");
    if (threads == 1) {
        oneThreadSeconds()[key] = seconds;
        state.counters["kernel_interp_per_s"] = double(stats.interpolations) / kernel;
        state.counters["kernel_share"] = kernel / seconds;
    } else if (oneThreadSeconds().count(key) != 0) {
        const double speedup = oneThreadSeconds()[key] / seconds;
        state.counters["speedup"] = speedup;
        state.counters["efficiency"] = speedup / threads;
    }
}

void BM_Solve(benchmark::State& state, const char* name) { solveBenchmark(state, name, false); }
void BM_SolveReference(benchmark::State& state, const char* name) { solveBenchmark(state, name, true); }
// Every period searches the whole choice grids (windows as wide as the grids).
void BM_SolveFull(benchmark::State& state, const char* name) { solveBenchmark(state, name, false, true); }

// The bare kernel: n candidates over the medium model's layout.
void BM_Kernel(benchmark::State& state) {
    const BenchModel bm = mediumModel();
    SolveStats stats;
    stats.callsBySize.assign(bm.Cdec.size() + 1, 0);
    const int n = int(state.range(0));
    stats.callsBySize[std::size_t(n)] = 1;
    double seconds = 0;
    for (auto _ : state) seconds += kernelSeconds(bm, stats);
    benchmark::DoNotOptimize(seconds);
    const double interps = double(n) * double(bm.PIstates.size()) * double(bm.TSvals.size());
    state.counters["kernel_interp_per_s"] = interps * double(state.iterations()) / seconds;
}

// Simulating households from a solve of the model, full or local search:
// compare with BM_Solve of the same model and threads. Memory: the panel's
// own buffers against the process's peak growth during the simulation.
void BM_Simulate(benchmark::State& state, const char* name, bool local) {
    const BenchModel bm = modelNamed(name);
    const Model model = buildModel(bm);
    const int threads = state.range(0) == 0 ? allCores() : int(state.range(0));
    const std::int64_t households = state.range(1);
    const std::size_t nT = bm.Tstates.size();
    Results results(bm);
    Array& V = results.V;
    Array& cRule = results.cRule;
    Array& iRule = results.iRule;
    std::vector<double>& value = results.value;
    std::vector<double>& crule = results.crule;
    std::vector<double>& irule = results.irule;
    SolveControl control;
    control.threads = threads;
    solveParallel(model, bm.cWindowDown, bm.cWindowUp, bm.iWindowDown, bm.iWindowUp, bm.IdecZeroIndex, V,
                  cRule, iRule, control);

    SimulationSetup setup;
    setup.model = &model;
    setup.cWindowDown = bm.cWindowDown;
    setup.cWindowUp = bm.cWindowUp;
    setup.iWindowDown = bm.iWindowDown;
    setup.iWindowUp = bm.iWindowUp;
    setup.iZero = bm.IdecZeroIndex;
    setup.value = value.data();
    setup.cRule = crule.data();
    setup.iRule = irule.data();
    setup.local = local;
    setup.seed = 1;
    std::vector<double> A(static_cast<std::size_t>(households)), S(A.size());
    std::vector<std::int64_t> p(A.size());
    for (std::size_t h = 0; h < A.size(); ++h) {
        A[h] = 0.5 + double(h % 7);
        S[h] = 0.5 + double(h % 5);
        p[h] = std::int64_t(h % bm.PIstates.size());
    }
    const std::size_t cells = A.size() * (nT - 1);
    const double panelBytes = double(cells) * (9 * sizeof(double) + 4 * sizeof(std::int32_t));
    resetPeakMemory();
    const double before = peakMemoryBytes();
    SimulationStats stats;
    for (auto _ : state) {
        std::vector<double> doubles(cells * 9);
        std::vector<std::int32_t> ints(cells * 4);
        PanelBuffers panel;
        double* d = doubles.data();
        std::int32_t* n = ints.data();
        panel.A = d; panel.S = d + cells; panel.c = d + 2 * cells; panel.i = d + 3 * cells;
        panel.income = d + 4 * cells; panel.savings = d + 5 * cells; panel.nextA = d + 6 * cells;
        panel.nextS = d + 7 * cells; panel.value = d + 8 * cells;
        panel.p = n; panel.shock = n + cells; panel.option = n + 2 * cells; panel.flags = n + 3 * cells;
        simulateHouseholds(setup, Households{0, households, A.data(), S.data(), p.data()}, panel, control, &stats);
        benchmark::DoNotOptimize(doubles.data());
    }
    state.counters["threads"] = threads;
    state.counters["households"] = double(households);
    state.counters["panel_MB"] = panelBytes / 1e6;
    state.counters["peak_growth_MB"] = (peakMemoryBytes() - before) / 1e6;
    state.counters["infeasible"] = double(stats.infeasible) / double(stats.householdPeriods);
    state.counters["cand_per_decision"] = double(stats.candidates) / double(stats.householdPeriods);
    state.counters["rows_per_decision"] = double(stats.rows) / double(stats.householdPeriods);
    state.counters["pruned_share"] = double(stats.pruned) / double(stats.pruned + stats.candidates);
    if (local) {
        // The share of decisions where local search differs from full, on one pass.
        setup.compareLocal = true;
        std::vector<double> nextA(cells);
        PanelBuffers panel;
        panel.nextA = nextA.data();
        simulateHouseholds(setup, Households{0, households, A.data(), S.data(), p.data()}, panel, control, &stats);
        state.counters["local_differs"] = double(stats.localDiffers) / double(stats.localCompared);
    }
}

void threadArgs(benchmark::internal::Benchmark* b) {
    const int cores = allCores();
    for (int t : {1, 2, 4, 8})
        if (t < cores) b->Arg(t);
    b->Arg(0);  // all cores
    b->ArgName("threads");
}

void fewThreadArgs(benchmark::internal::Benchmark* b) {
    b->Arg(1);
    if (allCores() > 2) b->Arg(2);
    b->Arg(0);
    b->ArgName("threads");
}

}  // namespace

BENCHMARK_CAPTURE(BM_SolveReference, small, "small")->Arg(1)->ArgName("threads")->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Solve, small, "small")->Apply(threadArgs)->UseRealTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Solve, medium, "medium")->Apply(threadArgs)->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Solve, large, "large")->Apply(fewThreadArgs)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Solve, medium_8, "medium")->Arg(8)->ArgName("threads")->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Simulate, medium_full, "medium", false)->Args({8, 10000})->ArgNames({"threads", "households"})->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Simulate, medium_local, "medium", true)->Args({8, 10000})->ArgNames({"threads", "households"})->UseRealTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveFull, small, "small")->Apply(fewThreadArgs)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveFull, medium, "medium")->Arg(1)->Arg(8)->ArgName("threads")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SolveFull, large, "large")->Arg(8)->ArgName("threads")->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Kernel)->Arg(1)->Arg(5)->Arg(11)->Arg(40)->Arg(150)->ArgName("candidates")->Iterations(5);

BENCHMARK_MAIN();
