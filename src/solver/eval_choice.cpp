/*
 * Prices one candidate with a plain double loop over next period's income states and shocks,
 * re-fixing dimensions of the caller's V as it goes, and updates the running best in place.
 */
#include "solver/eval_choice.h"

#include "model/utility.h"

void evalChoice(const Model& model, int cIdx, int iIdx, Array& V, int t, int piIdx, int sIdx, Array& aLo,
                Array& aHi, Array& aWeight, int sLo, int sHi, double sWeight, double& bestValue, int& bestC,
                int& bestI, const double* services) {
    const double c = model.Cdec(cIdx);
    const int numPIstates = int(model.PIstates.length());
    const int numTSvals = int(model.TSvals.length());
    V.fix(3, t + 1);
    double sum = 0;
    for (int i = 0; i < numPIstates; ++i) {
        V.fix(2, i);
        for (int j = 0; j < numTSvals; ++j) {
            const double pPI = model.transitionM(std::uint32_t(piIdx), std::uint32_t(i));
            const double pTS = model.TSprobabilities(j);
            const double w1 = aWeight.value(j);
            const int hi1 = int(aHi.value(j));
            const int lo1 = int(aLo.value(j));
            const double v = V.interpolate2(std::uint32_t(lo1), std::uint32_t(hi1), std::uint32_t(sLo),
                                            std::uint32_t(sHi), w1, sWeight);
            // Grouping and term order match expectCandidates; regrouping floating-point products
            // or sums could change the last bits and so the choice between near ties.
            sum = (v * pPI) * pTS + sum;
        }
    }
    V.freeAll();
    // Only this period's utility sees services; the continuation above depends on the stock
    // bracket sLo, sHi.
    const double enjoyed = services != nullptr ? *services : model.Sstates(sIdx);
    const double value = utility(c, enjoyed, model) + model.beta * sum;
    // A NaN value fails this test, so it never replaces the best.
    if (value > bestValue) {
        bestValue = value;
        bestC = cIdx;
        bestI = iIdx;
    }
}
