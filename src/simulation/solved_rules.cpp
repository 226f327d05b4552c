// The solved rules of a period as the simulation reads them: the next
// period's value in the search's row layout, the rules as grid indices, and
// with renting the rented quantity of a renter's rule and an owner's sale
// of the whole stock (docs/model.md, "Renting").
#include "simulation/simulate.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "model/budget.h"

void PeriodSimulator::readStates(int period, std::size_t begin, std::size_t end) {
    const std::size_t nS = std::size_t(tables.numSstates), nP = std::size_t(tables.numPIstates);
    const std::size_t nT = std::size_t(numTstates), length = std::size_t(tables.rowLength);
    const std::size_t t1 = std::size_t(period + 1);
    for (std::size_t state = begin; state < end; ++state) {
        // V(t+1) in the row layout: the numbers the solve read.
        const std::size_t a = state / (nS * nP), s = state / nP % nS, p = state % nP;
        rows[(p * nS + s) * length + a] = setup.value[state * nT + t1];
        if (setup.cRule == nullptr || setup.iRule == nullptr) continue;  // the full search may go without
        const bool feasible = setup.value[state * nT + t1 - 1] > model.negInfUtils;
        ruleC[state] = feasible ? cIndexOf(setup.cRule[state * (nT - 1) + t1 - 1]) : -1;
        const double I = setup.iRule[state * (nT - 1) + t1 - 1];
        ruleI[state] = feasible ? iIndexOf(I) : -1;
        // The sale of the whole stock records I = -(1 - delta) S, which no
        // other owner's choice can (it would leave a stock below Sstates[1]).
        if (model.renting() && s > 0)
            ruleSellsOut[state] = feasible && I == investmentLevel(model, model.Sstates.data[s], sellOutIndex(model));
    }
}

// The rented quantity of a renter's rule at grid state (a, 0, p): the first
// of the rent grid whose search of the rule's one choice (c, i) gives the
// solved value, bit for bit; the decision took the first strictly best
// quantity, whose best choice that is (docs/model.md, "Renting"). (The
// first strictly best of those values when none is the solved one.)
int PeriodSimulator::renterRule(int a, int p, int c, int i, double solvedValue) {
    const SearchTables& period = searched();
    const SearchPoint point = gridPoint(period, a, 0, p, incomes[std::size_t(p)]);
    const bool buys = !(model.Idec.data[i] == model.Idec.data[setup.iZero]);
    int best = 0;
    double bestValue = model.negInfUtils;
    for (int k = 0; k < int(model.rent_grid.length()); ++k) {
        const Tenure tenure = rentedTenure(model, k);
        int gotC = 0, gotI = 0;
        double value = model.negInfUtils;
        bool finite = false;
        rentedSearch.guessC = rentedSearch.guessI = -1;
        fastSearchOption(period, rentedSearch, withTenure(period, point, &tenure), c, c, i, i, setup.iZero, buys,
                         gotC, gotI, value, finite);
        if (std::memcmp(&value, &solvedValue, sizeof value) == 0) return k;
        if (value > bestValue) {
            bestValue = value;
            best = k;
        }
    }
    return best;
}

void PeriodSimulator::recoverRented() {
    if (!model.renting() || setup.cRule == nullptr || setup.iRule == nullptr) return;
    const std::size_t nS = std::size_t(tables.numSstates), nP = std::size_t(tables.numPIstates);
    const std::size_t nT = std::size_t(numTstates);
    for (std::size_t a = 0; a < std::size_t(tables.numAstates); ++a)
        for (std::size_t p = 0; p < nP; ++p) {
            const std::size_t state = a * nS * nP + p;  // the stock 0: the renter
            ruleRented[state] = ruleC[state] < 0 ? 0
                                                 : renterRule(int(a), int(p), ruleC[state], ruleI[state],
                                                              setup.value[state * nT + std::size_t(t)]);
        }
}

int PeriodSimulator::cIndexOf(double level) const {
    const double* C = model.Cdec.data;
    const int n = tables.numCdecs;
    const int k = int(std::lower_bound(C, C + n, level) - C);
    if (k == n) return n - 1;
    if (k == 0 || C[k] == level) return k;
    return level - C[k - 1] <= C[k] - level ? k - 1 : k;
}

int PeriodSimulator::iIndexOf(double level) const {
    // idecSorted: the levels that are numbers with their indices, ascending;
    // the first of equal levels has the lowest index.
    if (std::isnan(level) || idecSorted.empty()) return setup.iZero;
    const auto k = std::lower_bound(idecSorted.begin(), idecSorted.end(), std::make_pair(level, INT_MIN));
    if (k != idecSorted.end() && k->first == level) return k->second;
    if (k == idecSorted.end()) return idecSorted.back().second;
    if (k == idecSorted.begin()) return k->second;
    return level - (k - 1)->first <= k->first - level ? (k - 1)->second : k->second;
}

HouseholdDecision PeriodSimulator::ruleDecision(std::size_t state) const {
    HouseholdDecision h{};
    const int c = ruleC[state], i = ruleI[state];
    if (c < 0) {  // nothing feasible: the fallback's choice, as a household carries it out
        h.option = optionInfeasible;
        h.c = 0;
        h.cLevel = model.Cdec.data[0];
        h.i = setup.iZero;
        return h;
    }
    h.state.rented = model.renting() ? ruleRented[state] : -1;
    if (model.renting() && ruleSellsOut[state]) {
        h.option = optionSellOut;
        h.c = c;
        h.cLevel = model.Cdec.data[c];
        h.i = sellOutIndex(model);
        return h;
    }
    // The rules hold levels: no investment is keep (adjusting by nothing
    // pays the fixed cost for nothing, and ties go to keep). A level off
    // Idec (continuous investment) is carried out as it is.
    const std::size_t rulePeriods = std::size_t(numTstates - 1);
    const double I = setup.iRule != nullptr ? setup.iRule[state * rulePeriods + std::size_t(t)] : model.Idec.data[i];
    const bool adjusts = !(I == model.Idec.data[setup.iZero]);
    h.option = adjusts ? optionAdjust : optionKeep;
    h.c = c;
    // The rule's own level: Cdec[c] on the grid, a continuous solve's level off it.
    h.cLevel = setup.cRule != nullptr ? setup.cRule[state * rulePeriods + std::size_t(t)] : model.Cdec.data[c];
    h.i = adjusts ? i : setup.iZero;
    if (adjusts && !(I == model.Idec.data[i])) h.iLevel = I;
    return h;
}
