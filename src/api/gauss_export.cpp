/*
 * Solves the model for a host that hands over each argument as the address of a double. The
 * scalars are read and the vectors passed on in one RawArguments, which is validated with indices
 * counted from 1 and then solved straight into the host's output arrays. The host learns the
 * outcome from the returned number, while the explanation goes through report. Exceptions are
 * turned into a result here and do not reach the host.
 */
#include "api/gauss_export.h"

#include <cstdio>
#include <new>
#include <string>

#include "entry/entry.h"
#include "runtime/progress_log.h"

namespace {

// The host shows no standard error stream, so every report also goes to the
// progress log, as one group.
void report(const std::string& line) {
    const std::string text = "getDecisionRulesGAUSS: " + line + "\n";
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    progressLog.appendGroup(defaultProgressLogPath(), text);
}

}  // namespace

DURABLES_EXPORT int DURABLES_CDECL getDecisionRulesGAUSS(
    double* Tstates, double* numTstates, double* Astates, double* numAstates, double* Sstates,
    double* numSstates, double* PIstates, double* numPIstates, double* Cdec, double* numCdecs, double* Idec,
    double* numIdecs, double* TSvals, double* numTSvals, double* cWindowDown, double* cWindowUp,
    double* iWindowDown, double* iWindowUp, double* IdecZeroIndex, double* downpaymentR, double* delta,
    double* R, double* PIgrowthR, double* PIgrowthStop, double* wageHike, double* wageHikeLength,
    double* Hikestart, double* incomeLevelAtHike, double* theta, double* rho, double* beta,
    double* FDC_multiplier, double* transitionM, double* TSprobabilities, double* AfloorFnVersion,
    double* valueOut, double* cRuleOut, double* iRuleOut, double* lnIncomeLevel) {
    // The scalar addresses are read here, ahead of the validation, so each must point to a double.
    // The vector addresses are only stored. Fields of RawArguments that are not named here keep
    // their default values, because the host has no arguments for them.
    const RawArguments args{.Tstates = Tstates,
                            .numTstates = *numTstates,
                            .Astates = Astates,
                            .numAstates = *numAstates,
                            .Sstates = Sstates,
                            .numSstates = *numSstates,
                            .PIstates = PIstates,
                            .numPIstates = *numPIstates,
                            .Cdec = Cdec,
                            .numCdecs = *numCdecs,
                            .Idec = Idec,
                            .numIdecs = *numIdecs,
                            .TSvals = TSvals,
                            .numTSvals = *numTSvals,
                            .cWindowDown = *cWindowDown,
                            .cWindowUp = *cWindowUp,
                            .iWindowDown = *iWindowDown,
                            .iWindowUp = *iWindowUp,
                            .IdecZeroIndex = *IdecZeroIndex,
                            .downpaymentR = *downpaymentR,
                            .delta = *delta,
                            .R = *R,
                            .PIgrowthR = *PIgrowthR,
                            .PIgrowthStop = *PIgrowthStop,
                            .wageHike = wageHike,
                            .wageHikeLength = *wageHikeLength,
                            .Hikestart = *Hikestart,
                            .incomeLevelAtHike = *incomeLevelAtHike,
                            .theta = *theta,
                            .rho = *rho,
                            .beta = *beta,
                            .FDC_multiplier = *FDC_multiplier,
                            .transitionM = transitionM,
                            .TSprobabilities = TSprobabilities,
                            .AfloorFnVersion = *AfloorFnVersion,
                            .lnIncomeLevel = *lnIncomeLevel};
    // No exact integers are passed, unlike in durables_validate: the host's numbers are doubles
    // from the start.
    const ValidationResult check = validateArguments(args, IndexBase::fromOne);
    if (!check.valid()) {
        report("argument " + std::to_string(check.argument) + " (" + check.name + ") " + check.detail);
        // A positive result is a position in the argument list, so 3 means Astates.
        return check.argument != 0 ? check.argument : -1;  // a field the host never passes cannot be its fault
    }
    try {
        SolveControl control;
        control.progressLogPath = defaultProgressLogPath();
        // The solve is held to one thread, and the host has no argument to change that.
        control.threads = 1;
        // The fixed file name takes the place that dump_path has in durables_solve. The search
        // mode, the end of life and the riskless income are not given and so take the defaults of
        // runFromArguments.
        runFromArguments(args, convertSettings(args), valueOut, cRuleOut, iRuleOut, "simworld.log", control);
        return 0;
    } catch (const std::bad_alloc&) {
        // The solve writes directly into the host's arrays, so after a failure they may hold a
        // mixture of old and new numbers. The host must not use them unless the result is 0.
        report("out of memory during the solve; the output buffers may be partly written");
    } catch (...) {
        report("internal failure during the solve; the output buffers may be partly written");
    }
    return -1;
}
