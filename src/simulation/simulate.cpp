#include "simulation/simulate.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "model/budget.h"
#include "model/grid.h"
#include "model/utility.h"
#include "simulation/random.h"
#include "solver/bound_tables.h"
#include "solver/continuous.h"

PeriodSimulator::PeriodSimulator(const SimulationSetup& s)
    : setup(s), model(*s.model), numTstates(int(s.model->Tstates.length())) {
    // The continuous refinement is not built for renters and sales of the
    // whole stock: with renting it searches in full (the C API refuses it).
    if (model.renting()) setup.continuous = false;
    initSearchTables(model, tables);
    tables.checkBounds = setup.checkBounds;
    if (model.risklessIncomeFrom > 0) {
        riskless.emplace(withoutIncomeRisk(model));
        initSearchTables(*riskless, risklessTables);
        risklessTables.checkBounds = setup.checkBounds;
    }
    initValueRows(tables, rows);
    incomes.assign(std::size_t(tables.numPIstates), 0.0);
    ruleC.assign(numStates(), -1);
    ruleI.assign(numStates(), -1);
    if (model.renting()) {
        ruleRented.assign(numStates(), -1);
        ruleSellsOut.assign(numStates(), 0);
        ::initWorkspace(tables, rentedSearch, false);
    }
    for (int i = 0; i < tables.numIdecs; ++i)
        if (!std::isnan(model.Idec.data[i])) idecSorted.emplace_back(model.Idec.data[i], i);
    std::sort(idecSorted.begin(), idecSorted.end());
    // On the calling thread, like the solve's utility table and incomes.
    for (int c = 0; c < tables.numCdecs; ++c)
        consumptionPowers.push_back(consumptionPower(model.Cdec.data[c], model));
    for (int period = 0; period + 1 < numTstates; ++period)
        for (int p = 0; p < tables.numPIstates; ++p)
            periodIncomes.push_back(incomeOf(model, int(model.Tstates(period)) + 1, p));
}

void PeriodSimulator::initWorkspace(SimulationWorkspace& ws) const {
    ::initWorkspace(tables, ws.search, false);
    ws.utility.assign(std::size_t(tables.numCdecs), 0.0);
    ws.utilityCeiling.assign(std::size_t(tables.numCdecs), 0.0);
    ws.utilitySlopes.assign(std::size_t(tables.numCdecs), 0.0);
    ws.rowCLo.assign(std::size_t(tables.numIdecs), 0);
    ws.rowCHi.assign(std::size_t(tables.numIdecs), -1);
    ws.fullRowsModel = nullptr;
    ws.stats = SimulationStats{};
}

void PeriodSimulator::setPeriod(int period) {
    readStates(period, 0, numStates());
    finishPeriod(period);
}
void PeriodSimulator::finishPeriod(int period) {
    t = period;
    risklessNow = model.risklessAt(int(model.Tstates(t)));
    SearchTables& periodTables = risklessNow ? risklessTables : tables;
    // The survival mix, as the solve mixed it.
    mixSurvival(periodTables, setup.endOfLife, t, rows.data());
    setSearchPeriod(periodTables, t, rows.data());
    if (setup.continuous) buildSmoothContinuation(periodTables);
    refinementBound = setup.continuous && refinementBoundHolds(periodTables);
    const std::size_t nP = std::size_t(tables.numPIstates);
    std::copy_n(periodIncomes.begin() + std::ptrdiff_t(std::size_t(t) * nP), nP, incomes.begin());
    recoverRented();
}

int PeriodSimulator::nearestIndex(const matrix& grid, double x) {
    int lo, hi;
    double weight;
    locateOnGrid(grid, x, lo, hi, weight);
    if (weight == belowGridCode) return 0;
    if (weight == aboveGridCode) return int(grid.length()) - 1;
    return weight < 0.5 ? lo : hi;
}
void PeriodSimulator::localWindow(int c, int i, OptionWindow& w) const {
    // The last decision period buys nothing, as the solve's range there.
    const int iTop = t == numTstates - 2 ? setup.iZero : tables.numIdecs - 1;
    w.cLo = int(std::max<long long>(0, (long long)c - setup.cWindowDown));
    w.cHi = int(std::min<long long>(tables.numCdecs - 1, (long long)c + setup.cWindowUp));
    w.iLo = int(std::max<long long>(0, (long long)i - setup.iWindowDown));
    w.iHi = int(std::min<long long>(iTop, (long long)i + setup.iWindowUp));
    if (w.iLo > w.iHi) w.iLo = w.iHi;
}

// The windows of local search. Keep: the consumption windows around the
// rules of the bracketing grid states, joined. Adjust: the model's windows
// around each bracketing rule that adjusts (a rule that keeps has no
// investment to centre on), joined investment by investment; none when
// every rule keeps. No rule in reach (every bracketing state infeasible):
// both in full.
void PeriodSimulator::localWindows(SimulationWorkspace& ws, double A, double S, int p, DecisionWindows& w) const {
    auto corners = [](const matrix& grid, double x, int out[2]) {
        int lo, hi;
        double weight;
        locateOnGrid(grid, x, lo, hi, weight);
        const int n = int(grid.length());
        if (weight == belowGridCode) {
            out[0] = 0;
            return 1;
        }
        if (weight == aboveGridCode) {
            out[0] = n - 1;
            return 1;
        }
        out[0] = lo;
        out[1] = hi;
        return lo == hi ? 1 : 2;
    };
    int aCorner[2], sCorner[2];
    const int nACorners = corners(model.Astates, A, aCorner);
    const int nSCorners = corners(model.Sstates, S, sCorner);
    const std::size_t nS = std::size_t(tables.numSstates), nP = std::size_t(tables.numPIstates);
    w.keep = OptionWindow{INT_MAX, -1, setup.iZero, setup.iZero};
    OptionWindow boxes[4];
    int numBoxes = 0;
    bool any = false;
    for (int ka = 0; ka < nACorners; ++ka)
        for (int ks = 0; ks < nSCorners; ++ks) {
            const std::size_t state = (std::size_t(aCorner[ka]) * nS + std::size_t(sCorner[ks])) * nP + std::size_t(p);
            const int c = ruleC[state], i = ruleI[state];
            if (c < 0) continue;  // no rule there
            OptionWindow k;
            localWindow(c, setup.iZero, k);
            w.keep.cLo = std::min(w.keep.cLo, k.cLo);
            w.keep.cHi = std::max(w.keep.cHi, k.cHi);
            any = true;
            // A sale of the whole stock is searched with keep's window, as the decision searches it.
            const bool sellsOut = model.renting() && ruleSellsOut[state];
            if (i != setup.iZero && !sellsOut) localWindow(c, i, boxes[numBoxes++]);
        }
    w.iLo = INT_MAX;
    w.iHi = -1;
    for (int b = 0; b < numBoxes; ++b) {
        w.iLo = std::min(w.iLo, boxes[b].iLo);
        w.iHi = std::max(w.iHi, boxes[b].iHi);
    }
    for (int I = w.iLo; I <= w.iHi; ++I) {
        ws.rowCLo[std::size_t(I)] = INT_MAX;
        ws.rowCHi[std::size_t(I)] = -1;
    }
    for (int b = 0; b < numBoxes; ++b)
        for (int I = boxes[b].iLo; I <= boxes[b].iHi; ++I) {
            ws.rowCLo[std::size_t(I)] = std::min(ws.rowCLo[std::size_t(I)], boxes[b].cLo);
            ws.rowCHi[std::size_t(I)] = std::max(ws.rowCHi[std::size_t(I)], boxes[b].cHi);
        }
    if (!any) {
        stateWindows(model, t, 0, 0, 0, tables.numCdecs, tables.numCdecs, tables.numIdecs, tables.numIdecs,
                     setup.iZero, w.adjust, w.keep);
        for (int I = w.adjust.iLo; I <= w.adjust.iHi; ++I) {
            ws.rowCLo[std::size_t(I)] = w.adjust.cLo;
            ws.rowCHi[std::size_t(I)] = w.adjust.cHi;
        }
        w.iLo = w.adjust.iLo;
        w.iHi = w.adjust.iHi;
    }
}

// A local row narrowed to (Cdec[0], Idec[iZero]) has the fallback's window,
// which the search prices at the floor when nothing is affordable. As an
// adjustment it is priced as the full search prices it: when it is
// affordable (the same tests as the search's, in its order), or when the
// full search's adjust window is that same window.
bool PeriodSimulator::lowestAdjustPriced(double A, double S, int p) const {
    OptionWindow adjust, keep;
    stateWindows(model, t, 0, 0, 0, tables.numCdecs, tables.numCdecs, tables.numIdecs, tables.numIdecs, setup.iZero,
                 adjust, keep);
    if (adjust.cLo == 0 && adjust.cHi == 0 && adjust.iLo == setup.iZero && adjust.iHi == setup.iZero) return true;
    const double c = model.Cdec.data[0], I = model.Idec.data[setup.iZero];
    const double price = model.priceOf(p);
    double Snext;
    if (!windowCornerAffordable(model, A, S, c, I, tables.T, price) || !nextStock(model, S, I, Snext)) return false;
    return !(A - assetFloor(model, Snext, tables.T, price) < c + outlayOf(model, S, I, true, Tenure{}, price));
}

HouseholdDecision PeriodSimulator::decide(SimulationWorkspace& ws, double A, double S, int p, bool local,
                                          int nearest, std::int64_t run) const {
    DecisionWindows w;
    if (local)
        localWindows(ws, A, S, p, w);
    else  // windows as wide as the grids, as the solve's full search makes them
        stateWindows(model, t, 0, 0, 0, tables.numCdecs, tables.numCdecs, tables.numIdecs, tables.numIdecs,
                     setup.iZero, w.adjust, w.keep);
    // utility(Cdec[c], S) for the c the searches can read: 0 and the windows.
    // The full search's rows depend on S alone (and the model): a household
    // at the stock of the last one decided in full on this workspace reuses
    // them, as households that kept the same stock often are. A local
    // decision fills only parts of them, and forgets them.
    const bool reuseRows = !local && ws.fullRowsModel == &model &&
                           std::bit_cast<std::uint64_t>(ws.fullRowsStock) == std::bit_cast<std::uint64_t>(S);
    if (local) ws.fullRowsModel = nullptr;
    const double powerOfS = reuseRows ? 0.0 : stockPower(S, model);
    auto fill = [&](int lo, int hi) {
        for (int c = lo; c <= hi; ++c)
            ws.utility[std::size_t(c)] =
                utilityGivenPowers(model.Cdec.data[c], S, consumptionPowers[std::size_t(c)], powerOfS, model);
    };
    bool localSlopes = false;
    if (local) {
        // 0, the keep window and the adjust rows' range, each c once.
        int lo = INT_MAX, hi = -1;
        for (int I = w.iLo; I <= w.iHi; ++I)
            if (ws.rowCLo[std::size_t(I)] <= ws.rowCHi[std::size_t(I)]) {
                lo = std::min(lo, ws.rowCLo[std::size_t(I)]);
                hi = std::max(hi, ws.rowCHi[std::size_t(I)]);
            }
        int keepLo = w.keep.cLo, keepHi = w.keep.cHi;
        if (lo <= hi && keepLo <= keepHi && lo <= keepHi + 1 && keepLo <= hi + 1) {  // overlapping or adjacent
            keepLo = std::min(keepLo, lo);
            keepHi = std::max(keepHi, hi);
            lo = INT_MAX;
            hi = -1;
        }
        if (keepLo > 0 && !(lo == 0)) fill(0, 0);
        fill(keepLo, keepHi);
        fill(lo, hi);
        // Their slopes, where each range's fall strictly: the slope bound
        // reads them only inside a search's window, which lies in one range.
        if (keepLo <= keepHi) {
            const double* U = ws.utility.data();
            const double* C = model.Cdec.data;
            double* d = ws.utilitySlopes.data();
            if (utilitySlopesOf(U + keepLo, C + keepLo, keepHi - keepLo + 1, d + keepLo) &&
                (lo > hi || utilitySlopesOf(U + lo, C + lo, hi - lo + 1, d + lo)))
                localSlopes = true;
        }
    } else if (!reuseRows) {
        fill(0, tables.numCdecs - 1);  // the windows cover the grid
        utilityCeilingsOf(ws.utility.data(), tables.numCdecs, ws.utilityCeiling.data());
        ws.fullRowsSlopes =
            utilitySlopesOf(ws.utility.data(), model.Cdec.data, tables.numCdecs, ws.utilitySlopes.data());
        ws.fullRowsModel = &model;
        ws.fullRowsStock = S;
    }

    SearchPoint point{A, S, ws.utility.data(), p, incomes[std::size_t(p)]};
    if (localSlopes) point.utilitySlopes = ws.utilitySlopes.data();
    const int iZero = setup.iZero;
    int guess = -1;  // full search: the grid state nearest (A, S), whose rule seeds the bounds
    if (!local) {
        point.runKey = run;
        point.utilityCeiling = ws.utilityCeiling.data();
        if (ws.fullRowsSlopes) point.utilitySlopes = ws.utilitySlopes.data();
        const std::size_t nS = std::size_t(tables.numSstates), nP = std::size_t(tables.numPIstates);
        guess = nearest >= 0 ? nearest
                             : int((std::size_t(nearestIndex(model.Astates, A)) * nS +
                                    std::size_t(nearestIndex(model.Sstates, S))) *
                                       nP +
                                   std::size_t(p));
    }
    auto searchOne = [&](const OptionWindow& box, bool payFixedCost, const Tenure* tenure, int& bestC, int& bestI,
                         double& bestValue, bool& finiteFlag) {
        ws.search.guessC = guess < 0 ? -1 : ruleC[std::size_t(guess)];
        ws.search.guessI = guess < 0 ? -1 : payFixedCost ? ruleI[std::size_t(guess)] : iZero;
        fastSearchOption(searched(), ws.search, withTenure(searched(), point, tenure), box.cLo, box.cHi, box.iLo,
                         box.iHi, iZero, payFixedCost, bestC, bestI, bestValue, finiteFlag);
    };
    // The keep option's value, fallback included, as the decision forms it:
    // keep is searched first and the fallback from its value, so the
    // fallback's search ends with it. Adjusting wins only strictly above it,
    // so the adjust search may start from it too: a search from a higher
    // running best finds the same first maximum wherever that maximum is
    // above it, and nothing where it is not, which the decision then reads
    // as keep, as it would have. Only the work falls: the pruning level
    // starts higher. (Never NaN: a search's best starts at the infeasible
    // value and only rises.)
    HouseholdDecision h;
    if (setup.continuous && !local) {
        // The solve's refinement: the same searches, from the infeasible value.
        const ContinuousDecision r =
            decideContinuous(searched(), ws.search, point, iZero, w.adjust, w.keep, searchOne, refinementBound, false,
                             setup.continuousInvestment);
        h.state = r.grid;
        h.state.kind = r.kind;
        h.state.value = r.value;
        h.state.fallback = r.fallback;
        h.state.i = r.i;
        h.atCap = r.atCap;
        switch (r.kind) {
            case StateDecision::adjust:
                h.option = optionAdjust;
                h.i = r.i;
                h.cLevel = r.c;
                if (setup.continuousInvestment) h.iLevel = r.investment;
                break;
            case StateDecision::keep:
                h.option = r.fallback ? optionFallback : optionKeep;
                h.i = iZero;
                h.cLevel = r.c;
                break;
            default:
                h.option = optionInfeasible;
                h.i = iZero;
                h.cLevel = model.Cdec.data[0];
        }
        h.c = cIndexOf(h.cLevel);
        return h;
    }
    double keepValue = model.negInfUtils;
    h.state = decideState(
        model, iZero, w.adjust, w.keep,
        [&](const OptionWindow& window, bool payFixedCost, const Tenure* tenure, int& bestC, int& bestI,
            double& bestValue, bool& finiteFlag) {
            if (!payFixedCost) {  // keep, then the fallback from keep's value
                searchOne(window, false, tenure, bestC, bestI, bestValue, finiteFlag);
                keepValue = bestValue;
                return;
            }
            // (A renter's later rented quantities and the sale of the whole
            // stock start from a running best that may be above keep's.)
            const double level = setup.adjustFromKeep ? std::max(keepValue, bestValue) : bestValue;
            double best = level;
            int c = 0, i = 0;
            finiteFlag = false;
            if (!local || (tenure != nullptr && tenure->sellOut)) {  // the sale: in keep's window
                searchOne(window, true, tenure, c, i, best, finiteFlag);
            } else {
                // Local: each investment's row in ascending order from
                // the best so far; a strictly better row replaces it, so
                // ties go to the first, as within one search. (A row whose
                // window corner is unaffordable returns the infeasible
                // value, never above the best.)
                for (int I = w.iLo; I <= w.iHi; ++I) {
                    const std::size_t r = std::size_t(I);
                    if (ws.rowCLo[r] > ws.rowCHi[r]) continue;
                    if (I == iZero && ws.rowCHi[r] == 0 && !lowestAdjustPriced(A, S, p)) continue;
                    int rowC = 0, rowI = 0;
                    double v = best;
                    bool finite = false;
                    searchOne(OptionWindow{ws.rowCLo[r], ws.rowCHi[r], I, I}, true, tenure, rowC, rowI, v,
                              finite);
                    finiteFlag |= finite;
                    if (v > best) {
                        best = v;
                        c = rowC;
                        i = rowI;
                    }
                }
            }
            if (best > level) {
                bestValue = best;
                bestC = c;
                bestI = i;
            }
        },
        true, S);
    switch (h.state.kind) {
        case StateDecision::adjust:
            h.option = h.state.i == sellOutIndex(model) ? optionSellOut : optionAdjust;
            h.c = h.state.c;
            h.i = h.state.i;
            break;
        case StateDecision::keep:
            h.option = h.state.fallback ? optionFallback : optionKeep;
            h.c = h.state.c;
            h.i = iZero;
            break;
        default:
            h.option = optionInfeasible;
            h.c = 0;
            h.i = iZero;
    }
    h.cLevel = model.Cdec.data[h.c];
    return h;
}

PeriodSimulator::CarriedOut PeriodSimulator::carryOut(const HouseholdDecision& h, double A, double S, int p) const {
    // The budget of the choice, as the search forms it.
    const bool renter = isRenter(model, S);
    const Tenure tenure = renter ? rentedTenure(model, h.state.rented < 0 ? 0 : h.state.rented) : Tenure{};
    const bool sellOut = h.option == optionSellOut;
    const ChoiceBudget budget =
        choiceBudget(model, A, S, h.cLevel, investmentOf(h, S), h.option == optionAdjust || sellOut,
                     searched().T, model.priceOf(p), tenure, sellOut);
    CarriedOut out;
    out.Snext = budget.Snext;
    out.savings = budget.savings;
    out.rented = renter ? tenure.services : 0.0;
    out.flags = 0;
    if (budget.atFloor)  // the fallback with nothing affordable
        out.flags |= flagAtFloor;
    else if (setup.continuous ? h.atCap
                              : h.c + 1 < tables.numCdecs && A - budget.floor < model.Cdec.data[h.c + 1] + budget.outlay)
        out.flags |= flagAtFloor;
    if (h.option == optionInfeasible) out.flags |= flagInfeasible;
    if (out.Snext > model.Sstates.data[tables.numSstates - 1]) out.flags |= flagStockAbove;
    return out;
}
void PeriodSimulator::step(SimulationWorkspace& ws, std::uint64_t household, std::size_t at,
                           const PanelBuffers& panel, double& A, double& S, int& p, int nearest,
                           std::int64_t run) const {
    const HouseholdDecision h = decide(ws, A, S, p, setup.local, nearest, run);
    if (setup.local && setup.compareLocal) {
        const HouseholdDecision full = decide(ws, A, S, p, false);
        ++ws.stats.localCompared;
        if (full.option != h.option || full.c != h.c || full.i != h.i) ++ws.stats.localDiffers;
    }
    ++ws.stats.householdPeriods;
    const CarriedOut done = carryOut(h, A, S, p);
    std::int32_t flags = done.flags;
    if (h.option == optionInfeasible) ++ws.stats.infeasible;

    const double y = incomes[std::size_t(p)];
    const RandomBlock draws = householdBlock(setup.seed, household, std::uint64_t(t), transitionStream);
    const Model& drawn = law();
    const int nextP = drawIndex(uniform(draws.word[0]),
                                drawn.transitionM.data + std::size_t(p) * drawn.transitionM.cols, tables.numPIstates);
    const int j = drawIndex(uniform(draws.word[1]), drawn.TSprobabilities.data, tables.numTSvals);
    const double nextA = nextAssets(done.savings, j, p);
    const double savings = done.savings, Snext = done.Snext, I = investmentOf(h, S);
    if (nextA < model.Astates.data[0]) flags |= flagAssetsBelow;
    if (nextA > model.Astates.data[tables.numAstates - 1]) flags |= flagAssetsAbove;

    if (panel.A) panel.A[at] = A;
    if (panel.S) panel.S[at] = S;
    if (panel.p) panel.p[at] = p;
    if (panel.c) panel.c[at] = h.cLevel;
    if (panel.i) panel.i[at] = I;
    if (panel.option) panel.option[at] = h.option;
    if (panel.income) panel.income[at] = y;
    if (panel.shock) panel.shock[at] = j;
    if (panel.savings) panel.savings[at] = savings;
    if (panel.nextA) panel.nextA[at] = nextA;
    if (panel.nextS) panel.nextS[at] = Snext;
    if (panel.value) panel.value[at] = h.state.value;
    if (panel.rented) panel.rented[at] = done.rented;
    if (panel.flags) panel.flags[at] = flags;

    A = nextA;
    S = Snext;
    p = nextP;
}

