#include "simulation/euler.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "runtime/worker_pool.h"

namespace {

// u_c(c, S) of docs/model.md, "Utility": (1 - theta) (S^theta c^(1-theta))^(1-rho) / c.
double marginalUtility(double c, double S, const Model& m) {
    return (1 - m.theta) * std::pow(std::pow(S, m.theta) * std::pow(c, 1 - m.theta), 1 - m.rho) / c;
}

// The services a decision enjoys at stock S: the stock, or a renter's
// rented quantity (docs/model.md, "Euler-equation errors").
double servicesOf(const Model& m, double S, const HouseholdDecision& h) {
    if (!isRenter(m, S)) return S;
    return h.option == optionInfeasible ? 0.0 : m.rent_grid.data[h.state.rented < 0 ? 0 : h.state.rented];
}

struct PointResult {
    double error, c;
    std::int32_t kind;
};

PointResult pricePoint(const PeriodSimulator& now, const PeriodSimulator& next, SimulationWorkspace& ws, bool local,
                       double A, double S, int p) {
    const Model& m = now.modelOf();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const HouseholdDecision h = now.decide(ws, A, S, p, local);
    const double c = h.cLevel;
    if (h.option == optionInfeasible) return {nan, c, eulerUndefined};
    const PeriodSimulator::CarriedOut b = now.carryOut(h, A, S, p);
    if (now.period() + 1 >= now.periods()) return {nan, c, eulerLastPeriod};
    if ((b.flags & flagAtFloor) != 0 || h.option == optionFallback) return {nan, c, eulerAtFloor};
    const double services = servicesOf(m, S, h);
    if (m.theta == 1 || c == 0 || services == 0) return {nan, c, eulerUndefined};

    // beta R sum_i P[p, i] sum_j w_j u_c(c'_ij, S'), the next choices decided
    // at the off-grid next states.
    const int nP = int(m.PIstates.length()), nTS = int(m.TSvals.length());
    // The period's transitions and shocks: none in retirement without income risk.
    const Model& law = now.law();
    const double* P = law.transitionM.data + std::size_t(p) * law.transitionM.cols;

    double expected = 0;
    for (int i = 0; i < nP; ++i) {
        if (!(P[i] > 0)) continue;
        double overShocks = 0;
        for (int j = 0; j < nTS; ++j) {
            const double w = law.TSprobabilities.data[j];
            if (!(w > 0)) continue;
            const double nextA = now.nextAssets(b.savings, j, p);
            const HouseholdDecision hn = next.decide(ws, nextA, b.Snext, i, local);
            const double nextServices = servicesOf(m, b.Snext, hn);
            if (hn.option == optionInfeasible || nextServices == 0) return {nan, c, eulerUndefined};
            overShocks += w * marginalUtility(hn.cLevel, nextServices, m);
        }
        expected += P[i] * overShocks;
    }
    // The rate of the savings made: debts at the borrowing rate (docs/model.md, "Income").
    const double rate = b.savings < 0 ? m.borrowingRate() : m.R;
    const double rhs = m.beta * rate * expected;
    // u_c(c~, S) = rhs: c~ = (rhs / ((1 - theta) S^(theta (1 - rho))))^(1 / ((1 - theta)(1 - rho) - 1)).
    const double exponent = (1 - m.theta) * (1 - m.rho) - 1;
    if (exponent == 0) return {nan, c, eulerUndefined};
    const double cTilde =
        std::pow(rhs / ((1 - m.theta) * std::pow(services, m.theta * (1 - m.rho))), 1 / exponent);
    const double error = std::fabs(1 - cTilde / c);
    if (!std::isfinite(error)) return {nan, c, eulerUndefined};
    const std::int32_t top = c >= m.Cdec.data[m.Cdec.length() - 1] ? eulerTopOfGrid : 0;
    const bool adjusts = h.option == optionAdjust || h.option == optionSellOut;
    return {error, c, (adjusts ? eulerAdjust : eulerKeep) + top};
}

}  // namespace

SolveOutcome eulerErrors(const SimulationSetup& setup, const EulerPoints& points, const EulerOutputs& out,
                         const SolveControl& control) {
    const int periods = int(setup.model->Tstates.length()) - 1;
    const std::size_t count = std::size_t(points.count);
    if (periods <= 0 || count == 0) return SolveOutcome::completed;
    // The points of each period, in their order.
    std::vector<std::size_t> start(std::size_t(periods) + 1, 0), order(count);
    for (std::size_t k = 0; k < count; ++k) ++start[std::size_t(points.period[k]) + 1];
    for (int t = 0; t < periods; ++t) start[std::size_t(t) + 1] += start[std::size_t(t)];
    {
        std::vector<std::size_t> fill(start.begin(), start.end() - 1);
        for (std::size_t k = 0; k < count; ++k) order[fill[std::size_t(points.period[k])]++] = k;
    }

    PeriodSimulator now(setup), next(setup);
    int threads = control.threads < 1 ? 1 : control.threads > 1024 ? 1024 : control.threads;
    if (std::size_t(threads) > count) threads = int(count);
    // As in the simulation: decisions only on the pool's own threads.
    WorkerPool pool(threads + 1);
    const bool callerWorks = pool.size() == 1;
    std::vector<SimulationWorkspace> workspaces(static_cast<std::size_t>(pool.size()));
    const std::function<void(int)> allocate = [&](int participant) {
        now.initWorkspace(workspaces[std::size_t(participant)]);
    };
    pool.runRethrowing(allocate);

    std::atomic<std::size_t> nextPoint{0};
    std::size_t begin = 0, end = 0;
    const std::size_t chunk = 16;
    const std::function<void(int)> work = [&](int participant) {
        if (participant == 0 && !callerWorks) return;
        SimulationWorkspace& ws = workspaces[std::size_t(participant)];
        for (;;) {
            const std::size_t from = begin + nextPoint.fetch_add(chunk, std::memory_order_relaxed);
            if (from >= end) return;
            for (std::size_t at = from; at < std::min(end, from + chunk); ++at) {
                const std::size_t k = order[at];
                const PointResult r =
                    pricePoint(now, next, ws, setup.local, points.A[k], points.S[k], int(points.p[k]));
                if (out.error) out.error[k] = r.error;
                if (out.consumption) out.consumption[k] = r.c;
                if (out.kind) out.kind[k] = r.kind;
            }
        }
    };
    for (int t = 0; t < periods; ++t) {
        begin = start[std::size_t(t)];
        end = start[std::size_t(t) + 1];
        if (begin < end) {
            now.setPeriod(t);
            if (t + 1 < periods) next.setPeriod(t + 1);
            nextPoint.store(0, std::memory_order_relaxed);
            pool.run(work);
        }
        if (control.onPeriodDone != nullptr && control.onPeriodDone(control.user, t + 1, periods) != 0 &&
            t + 1 < periods)
            return SolveOutcome::cancelled;
    }
    return SolveOutcome::completed;
}
