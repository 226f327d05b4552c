#include "entry/entry.h"

#include <sstream>

#include "containers/array.h"
#include "containers/matrix.h"
#include "model/model.h"
#include "runtime/progress_log.h"
#include "solver/parallel_driver.h"

namespace {

// A vector of the table as the Model holds it: a column of its count, or
// the square matrix of a squareMatrix field. An empty vector is never
// read; the cyclic constructor reads nothing then.
matrix vectorOf(const double* values, int count, FieldRule rule) {
    if (rule == FieldRule::optional && values == nullptr) return matrix();  // not given
    const auto n = std::uint32_t(count);
    if (rule == FieldRule::squareMatrix) return matrix(n, n, values, n * n);
    return matrix(n, 1, values, n);
}

}  // namespace

Model buildModel(const RawArguments& a, const SolveSettings& s) {
    Model model;
#define DURABLES_VECTOR(name, argument, against, rule) model.name = vectorOf(a.name, s.against, FieldRule::rule);
#define DURABLES_SETTING(name, argument, against, rule) model.name = s.name;
#define DURABLES_REAL(name, argument, against, rule) model.name = a.name;
#include "model/model_fields.def"
    return model;
}

void setRisklessIncome(Model& model, const RisklessIncome& riskless) {
    model.risklessIncomeFrom = riskless.from;
    const auto n = model.transitionM.rows;
    model.risklessTransitionM = riskless.transition != nullptr ? matrix(n, n, riskless.transition, n * n) : matrix();
}

SolveOutcome runFromArguments(const RawArguments& a, const SolveSettings& s, double* valueOut, double* cRuleOut,
                              double* iRuleOut, const char* dumpPath, const SolveControl& control, SearchMode search,
                              const EndOfLife& endOfLife, const RisklessIncome& riskless) {
    Model model = buildModel(a, s);
    setRisklessIncome(model, riskless);

    matrix valueSizes(4, 1);
    valueSizes(0) = s.numAstates;
    valueSizes(1) = s.numSstates;
    valueSizes(2) = s.numPIstates;
    valueSizes(3) = s.numTstates;
    matrix ruleSizes;
    ruleSizes = valueSizes;
    ruleSizes(3) = s.numTstates - 1;

    Array V, cRule, iRule;
    V.initializer(valueOut, valueSizes);
    cRule.initializer(cRuleOut, ruleSizes);
    iRule.initializer(iRuleOut, ruleSizes);

    if (dumpPath != nullptr) {
        // Formatted first, then written in one step (see replaceFile).
        std::ostringstream dump;
        model.printParameters(dump);
        replaceFile(dumpPath, dump.str());
    }

    // A window as wide as its grid covers the grid from any previous choice.
    const bool full = search == SearchMode::full || search == SearchMode::continuous;
    const int cDown = full ? s.numCdecs : s.cWindowDown, cUp = full ? s.numCdecs : s.cWindowUp;
    const int iDown = full ? s.numIdecs : s.iWindowDown, iUp = full ? s.numIdecs : s.iWindowUp;
    SolveControl solveControl = control;
    solveControl.continuous = search == SearchMode::continuous;
    return solveWithEndOfLife(model, cDown, cUp, iDown, iUp, s.IdecZeroIndex, V, cRule, iRule, solveControl,
                              endOfLife);
}
