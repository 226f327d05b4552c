#include "solver/driver.h"

#include <string>

#include "model/utility.h"
#include "solver/progress_log.h"
#include "solver/search_option.h"

void searchWindow(const Model& model, int t, int prevC, int prevI, int cWindowDown, int cWindowUp,
                  int iWindowDown, int iWindowUp, int iTop, int& cLo, int& cHi, int& iLo, int& iHi) {
    const int numTstates = int(model.Tstates.length());
    const int numCdecs = int(model.Cdec.length());
    const int numIdecs = int(model.Idec.length());
    if (t == numTstates - 2) {
        cLo = 0;
        cHi = numCdecs - 1;
        iLo = 0;
        iHi = iTop;
        return;
    }
    if (t == numTstates - 3) {
        cLo = 0;
        cHi = numCdecs - 1;
        iLo = 0;
        iHi = numIdecs - 1;
        return;
    }
    // Window ends in 64-bit so that no sum can overflow; clipped to the grids.
    const long long lowC = (long long)prevC - cWindowDown;
    const long long highC = (long long)prevC + cWindowUp;
    const long long lowI = (long long)prevI - iWindowDown;
    const long long highI = (long long)prevI + iWindowUp;
    cLo = int(lowC < 0 ? 0 : lowC);
    cHi = int(highC > numCdecs - 1 ? numCdecs - 1 : highC);
    iLo = int(lowI < 0 ? 0 : lowI);
    iHi = int(highI > numIdecs - 1 ? numIdecs - 1 : highI);
}

int getDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                     int IdecZeroIndex, Array& V, Array& cRule, Array& iRule) {
    SolveControl control;
    control.progressLogPath = defaultProgressLogPath();
    solveDecisionRules(model, cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, V, cRule, iRule,
                       control);
    return 0;
}

SolveOutcome solveDecisionRules(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control) {
    progressLog.appendGroup(control.progressLogPath,
                            "getDecisionRules is beginning now\n" + timeOfDay() + "\n");

    const int numAstates = int(model.Astates.length());
    const int numSstates = int(model.Sstates.length());
    const int numPIstates = int(model.PIstates.length());
    const int numTstates = int(model.Tstates.length());

    const int prevSizes[3] = {numAstates, numSstates, numPIstates};
    Array prevCAdjust, prevIAdjust, prevCKeep;
    prevCAdjust.allocator(prevSizes, 3);
    prevIAdjust.allocator(prevSizes, 3);
    prevCKeep.allocator(prevSizes, 3);

    matrix state(3, 1);
    V.fix(3, numTstates - 1);
    for (int a = 0; a < numAstates; ++a)
        for (int s = 0; s < numSstates; ++s)
            for (int p = 0; p < numPIstates; ++p) {
                state(0) = a;
                state(1) = s;
                state(2) = p;
                V.ref(state) = 0;
            }
    V.freeAll();

    const double negInfUtils = model.negInfUtils;
    matrix statePeriod(4, 1);
    const std::int64_t periodsTotal = numTstates > 1 ? numTstates - 1 : 0;
    for (int t = numTstates - 2; t >= 0; --t) {
        const int T = int(model.Tstates(t));
        progressLog.appendGroup(control.progressLogPath,
                                "Time index " + std::to_string(t) + "\n" + "At time " + timeOfDay() + "\n");
        for (int a = 0; a < numAstates; ++a)
            for (int s = 0; s < numSstates; ++s)
                for (int p = 0; p < numPIstates; ++p) {
                    double vA = negInfUtils, vK = negInfUtils, vF = negInfUtils;
                    state(0) = a;
                    state(1) = s;
                    state(2) = p;
                    int cLo, cHi, iLo, iHi;
                    searchWindow(model, t, int(prevCAdjust.value(state)), int(prevIAdjust.value(state)),
                                 cWindowDown, cWindowUp, iWindowDown, iWindowUp, IdecZeroIndex, cLo, cHi, iLo,
                                 iHi);
                    int cLoKeep, cHiKeep, unusedLo, unusedHi;
                    searchWindow(model, t, int(prevCKeep.value(state)), IdecZeroIndex, cWindowDown, cWindowUp,
                                 iWindowDown, iWindowUp, IdecZeroIndex, cLoKeep, cHiKeep, unusedLo, unusedHi);
                    const double y = income(T + 1, p, model.PIgrowthR, model.PIstates, model.wageHike,
                                            model.Hikestart, model.PIgrowthStop, model.lnIncomeLevel);

                    int scratch = 0;
                    bool fF = false;
                    searchOption(model, V, t, s, a, p, y, 0, 0, IdecZeroIndex, IdecZeroIndex, IdecZeroIndex,
                                 false, scratch, scratch, vF, fF);
                    int cK = 0, keepI = 0;
                    bool fK = false;
                    searchOption(model, V, t, s, a, p, y, cLoKeep, cHiKeep, IdecZeroIndex, IdecZeroIndex,
                                 IdecZeroIndex, false, cK, keepI, vK, fK);
                    fK = fK || fF;
                    if (vF > vK) {
                        vK = vF;
                        cK = 0;
                    }
                    int cA = 0, iA = 0;
                    bool fA = false;
                    searchOption(model, V, t, s, a, p, y, cLo, cHi, iLo, iHi, IdecZeroIndex, true, cA, iA, vA,
                                 fA);

                    statePeriod(0) = a;
                    statePeriod(1) = s;
                    statePeriod(2) = p;
                    statePeriod(3) = t;
                    if (vK < vA) {
                        V.ref(statePeriod) = vA;
                        cRule.ref(statePeriod) = model.Cdec(cA);
                        iRule.ref(statePeriod) = model.Idec(iA);
                    } else if (fK) {
                        V.ref(statePeriod) = vK;
                        cRule.ref(statePeriod) = model.Cdec(cK);
                        iRule.ref(statePeriod) = model.Idec(IdecZeroIndex);
                    } else {
                        V.ref(statePeriod) = negInfUtils;
                        cRule.ref(statePeriod) = -1;
                        iRule.ref(statePeriod) = -1;
                    }
                    prevIAdjust.ref(state) = iA;
                    prevCAdjust.ref(state) = cA;
                    prevCKeep.ref(state) = cK;
                }
        if (control.onPeriodDone != nullptr &&
            control.onPeriodDone(control.user, periodsTotal - t, periodsTotal) != 0 && t > 0)
            return SolveOutcome::cancelled;
    }

    progressLog.appendGroup(control.progressLogPath, "getDecisionRules is returning now\n");
    return SolveOutcome::completed;
}
