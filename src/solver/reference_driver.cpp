// The literal reference driver: every state of every period through
// searchOption and evalChoice on the Array containers, on the calling thread.
// Slow on purpose; the parallel driver is tested against it bit for bit.
#include <cstdint>
#include <optional>
#include <string>

#include "model/budget.h"
#include "runtime/progress_log.h"
#include "solver/decision.h"
#include "solver/reference_driver.h"
#include "solver/search_option.h"

// Works backwards from a zero last period: each pass hands searchOption the V whose later periods
// are already filled, so the order of t must not change. States within a period run one after
// another.
SolveOutcome solveReference(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                              int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control) {
    progressLog.appendGroup(control.progressLogPath,
                            "getDecisionRules is beginning now\n" + timeOfDay() + "\n");

    const int numAstates = int(model.Astates.length());
    const int numSstates = int(model.Sstates.length());
    const int numPIstates = int(model.PIstates.length());
    const int numTstates = int(model.Tstates.length());

    const int prevSizes[3] = {numAstates, numSstates, numPIstates};
    // Choice indices of the period solved just before, per state. They place the search windows of
    // the next pass, so a state's entries are read by stateWindows before being overwritten at the
    // end of its turn.
    Array prevCAdjust, prevIAdjust, prevCKeep;
    prevCAdjust.allocator(prevSizes, 3);
    prevIAdjust.allocator(prevSizes, 3);
    prevCKeep.allocator(prevSizes, 3);

    matrix state(3, 1);
    // Pins the fourth index to the last period so the three-index state can address V; freeAll
    // must undo this before the four-index writes below.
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

    // Periods without income risk search the model of withoutIncomeRisk.
    std::optional<Model> riskless;
    // Built once, ahead of the loop. The dereference below relies on risklessAt being true only
    // when risklessIncomeFrom is positive.
    if (model.risklessIncomeFrom > 0) riskless.emplace(withoutIncomeRisk(model));

    matrix statePeriod(4, 1);
    // With 5 periods, t runs 3 to 0 and the callback reports 1 of 4 up to 4 of 4; with a single
    // period the loop never runs.
    const std::int64_t periodsTotal = numTstates > 1 ? numTstates - 1 : 0;
    for (int t = numTstates - 2; t >= 0; --t) {
        const int T = int(model.Tstates(t));
        const Model& searched = model.risklessAt(T) ? *riskless : model;
        progressLog.appendGroup(control.progressLogPath,
                                "Time index " + std::to_string(t) + "\n" + "At time " + timeOfDay() + "\n");
        for (int a = 0; a < numAstates; ++a)
            for (int s = 0; s < numSstates; ++s)
                for (int p = 0; p < numPIstates; ++p) {
                    state(0) = a;
                    state(1) = s;
                    state(2) = p;
                    OptionWindow adjustWindow, keepWindow;
                    stateWindows(model, t, int(prevCAdjust.value(state)), int(prevIAdjust.value(state)),
                                 int(prevCKeep.value(state)), cWindowDown, cWindowUp, iWindowDown, iWindowUp,
                                 IdecZeroIndex, adjustWindow, keepWindow);
                    // Income, windows and the decision come from the full model; only the option
                    // search switches to the riskless one.
                    const double y = incomeOf(model, T + 1, p);
                    const StateDecision d = decideState(
                        model, IdecZeroIndex, adjustWindow, keepWindow,
                        [&](const OptionWindow& w, bool payFixedCost, const Tenure* tenure, int& bestC, int& bestI,
                            double& bestValue, bool& finiteFlag) {
                            searchOption(searched, V, t, s, a, p, y, w.cLo, w.cHi, w.iLo, w.iHi, IdecZeroIndex,
                                         payFixedCost, bestC, bestI, bestValue, finiteFlag, tenure);
                        },
                        false, model.Sstates(s));

                    statePeriod(0) = a;
                    statePeriod(1) = s;
                    statePeriod(2) = p;
                    statePeriod(3) = t;
                    V.ref(statePeriod) = d.value;
                    // An infeasible state gets -1 in both rules, though V still receives d.value.
                    // Otherwise the rules hold levels, not the grid indices kept in d.
                    cRule.ref(statePeriod) = d.kind == StateDecision::infeasible ? -1 : model.Cdec(d.c);
                    iRule.ref(statePeriod) =
                        d.kind == StateDecision::infeasible ? -1 : investmentLevel(model, model.Sstates(s), d.i);
                    // Both adjusting and keeping choices are stored whichever option won, because
                    // the next pass needs a window for each.
                    prevIAdjust.ref(state) = d.adjustI;
                    prevCAdjust.ref(state) = d.adjustC;
                    prevCKeep.ref(state) = d.keepC;
                }
        // The callback also runs after t = 0, but its answer is then ignored: everything is
        // solved, so the outcome is completed. Earlier, a nonzero answer stops before the next
        // period starts.
        if (control.onPeriodDone != nullptr &&
            control.onPeriodDone(control.user, periodsTotal - t, periodsTotal) != 0 && t > 0)
            return SolveOutcome::cancelled;
    }

    progressLog.appendGroup(control.progressLogPath, "getDecisionRules is returning now\n");
    return SolveOutcome::completed;
}
