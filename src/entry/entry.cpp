#include "entry/entry.h"

#include <limits>
#include <sstream>

#include "containers/array.h"
#include "containers/matrix.h"
#include "model/model.h"
#include "runtime/progress_log.h"
#include "solver/parallel_driver.h"

namespace {

matrix column(const double* values, int n) {
    return matrix(std::uint32_t(n), 1, values, std::uint32_t(n));
}

}  // namespace

Model buildModel(const RawArguments& a, const SolveSettings& s) {
    const matrix Astates = column(a.Astates, s.numAstates);
    const matrix Sstates = column(a.Sstates, s.numSstates);
    const matrix PIstates = column(a.PIstates, s.numPIstates);
    const matrix Tstates = column(a.Tstates, s.numTstates);
    const matrix Cdec = column(a.Cdec, s.numCdecs);
    const matrix Idec = column(a.Idec, s.numIdecs);
    const matrix TSvals = column(a.TSvals, s.numTSvals);
    // An empty vector is never read; the cyclic constructor reads nothing then.
    const matrix wageHike = column(a.wageHike, s.wageHikeLength);
    const matrix transitionM(std::uint32_t(s.numPIstates), std::uint32_t(s.numPIstates), a.transitionM,
                             std::uint32_t(s.numPIstates) * std::uint32_t(s.numPIstates));
    const matrix TSprobabilities = column(a.TSprobabilities, s.numTSvals);

    return Model(Astates, Sstates, PIstates, Tstates, Cdec, Idec, TSvals, a.downpaymentR, a.delta, a.R,
                 a.PIgrowthR, a.incomeLevelAtHike, a.theta, a.rho, a.beta, a.FDC_multiplier,
                 -std::numeric_limits<double>::max(), s.PIgrowthStop, s.Hikestart, s.AfloorFnVersion, transitionM,
                 TSprobabilities, wageHike, a.lnIncomeLevel);
}

SolveOutcome runFromArguments(const RawArguments& a, const SolveSettings& s, double* valueOut, double* cRuleOut,
                              double* iRuleOut, const char* dumpPath, const SolveControl& control, SearchMode search,
                              const EndOfLife& endOfLife) {
    const Model model = buildModel(a, s);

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
    const bool full = search == SearchMode::full;
    const int cDown = full ? s.numCdecs : s.cWindowDown, cUp = full ? s.numCdecs : s.cWindowUp;
    const int iDown = full ? s.numIdecs : s.iWindowDown, iUp = full ? s.numIdecs : s.iWindowUp;
    return solveWithEndOfLife(model, cDown, cUp, iDown, iUp, s.IdecZeroIndex, V, cRule, iRule, control, endOfLife);
}
