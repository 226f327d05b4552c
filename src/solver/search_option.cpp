/*
 * Searches a window of consumption and investment choices for one state by brute force. For each
 * investment it finds next period's stock, keeps the consumptions the budget covers, and turns
 * each one's savings into next assets per income shock. Those are located on the asset grid and
 * handed to evalChoice, which updates the running best. Except on the early corner exit, bestValue
 * is not initialised here, so the caller must set it first.
 */
#include "solver/search_option.h"

#include <cstdint>

#include "model/budget.h"
#include "model/grid.h"
#include "solver/eval_choice.h"

void searchOption(const Model& model, Array& V, int t, int sIdx, int aIdx, int piIdx, double nextIncome,
                  int cLo, int cHi, int iLo, int iHi, int iZero, bool payFixedCost, int& bestC, int& bestI,
                  double& bestValue, bool& finiteFlag, const Tenure* tenure) {
    const Tenure owner;
    const Tenure& how = tenure != nullptr ? *tenure : owner;
    finiteFlag = false;
    const double A = model.Astates(aIdx);
    const double S = model.Sstates(sIdx);
    const int T = int(model.Tstates(t));
    const int numTSvals = int(model.TSvals.length());
    // A window holding only consumption 0 and investment iZero is evaluated even when the budget
    // cannot cover it, so the affordability exits below are bypassed.
    const bool fallbackMode = !how.sellOut && iLo == iZero && iHi == iZero && cLo == 0 && cHi == 0;

    // Selling out has no window corner: its one investment is not in Idec.
    const double price = model.priceOf(piIdx);
    if (!fallbackMode && !how.sellOut &&
        !windowCornerAffordable(model, A, S, model.Cdec(cLo), model.Idec(iLo), T, price)) {
        // Unlike the normal path, this exit overwrites the incoming bestValue, so an earlier best
        // does not survive it.
        bestValue = model.negInfUtils;
        bestC = cLo;
        bestI = iLo;
        finiteFlag = false;
        return;
    }

    const int nC = cHi - cLo + 1;
    matrix spending(std::uint32_t(nC), 1);
    Array Anext, aLo, aHi, aWeight;

    for (int I = iLo; I <= iHi; ++I) {
        const double level = investmentLevel(model, S, I);
        double Snext = 0;  // selling out: a renter next period
        if (!how.sellOut && !nextStock(model, S, level, Snext)) continue;
        if (how.renter && payFixedCost && level == 0) continue;  // staying is keep's
        const double floor = assetFloor(model, Snext, T, price);
        const double budget = A - floor;
        const double outlay = outlayOf(model, S, level, payFixedCost, how, price);
        int nFeasible = 0;
        for (int k = 0; k <= cHi - cLo; ++k) {
            spending(k) = model.Cdec(cLo + k) + outlay;
            // Stopping at the first failure needs Cdec ascending: feasible choices then form a
            // prefix. With budget 6 and spending 4, 5, 7, nFeasible is 2, leaving cLo and cLo + 1.
            if (budget < spending(k)) break;
            ++nFeasible;
        }
        // Ends the investment loop rather than skipping one entry, which relies on later
        // investments being no easier to afford.
        if (nFeasible == 0 && !fallbackMode) break;
        int nCand;
        matrix savings;
        if (nFeasible == 0) {
            nCand = 1;
            // The unaffordable fallback saves exactly the floor instead of a negative remainder.
            savings = matrix(1, 1, floor);
        } else {
            nCand = nFeasible;
            savings = matrix(std::uint32_t(nCand), 1);
            for (int k = 0; k < nCand; ++k) savings(k) = A - spending(k);
        }

        matrix sizes(2, 1);
        sizes(0) = double(std::uint32_t(nCand));
        sizes(1) = double(numTSvals);
        Anext.allocator(sizes);
        aLo.allocator(sizes);
        aHi.allocator(sizes);
        aWeight.allocator(sizes);
        for (int k = 0; k < nCand; ++k) {
            for (int j = 0; j < numTSvals; ++j) {
                // From here sizes serves as a subscript, so the arrays must already be allocated;
                // the next investment refills it with dimensions.
                sizes(0) = k;
                sizes(1) = j;
                Anext.ref(sizes) = grossSavings(model, savings(k)) + model.TSvals(j) * nextIncome;
            }
        }

        int sLo, sHi;
        double sWeight;
        locateOnGrid(model.Sstates, Snext, sLo, sHi, sWeight);

        for (int j = 0; j < numTSvals; ++j) {
            // Pinning the shock leaves a vector over consumption, whose assets fall as spending
            // rises, the order locateDescending is named for.
            aLo.fix(1, j);
            aHi.fix(1, j);
            aWeight.fix(1, j);
            Anext.fix(1, j);
            locateDescending(model, Anext, aLo, aHi, aWeight);
        }
        // The shock pins must go before dimension 0 is pinned below.
        Anext.freeAll();
        aLo.freeAll();
        aHi.freeAll();
        aWeight.freeAll();

        for (int k = 0; k < nCand; ++k) {
            aLo.fix(0, k);
            aHi.fix(0, k);
            aWeight.fix(0, k);
            evalChoice(model, cLo + k, I, V, t, piIdx, sIdx, aLo, aHi, aWeight, sLo, sHi, sWeight, bestValue,
                       bestC, bestI, how.renter ? &how.services : nullptr);
        }
        aLo.freeAll();
        aHi.freeAll();
        aWeight.freeAll();
    }

    if (model.negInfUtils < bestValue) {
        finiteFlag = true;
    } else {
        // Nothing finite was found, so the indices fall back to the window's lower corner.
        bestC = cLo;
        bestI = iLo;
    }
}
