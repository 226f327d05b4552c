#pragma once

#if defined(_WIN32)
#define DURABLES_EXPORT extern "C" __declspec(dllexport)
#define DURABLES_CDECL __cdecl
#else
#define DURABLES_EXPORT extern "C" __attribute__((visibility("default")))
#define DURABLES_CDECL
#endif

// The host's entry: 39 addresses of doubles in the documented order; returns
// 0 after a complete solve, the 1-based number of the first invalid
// argument, or -1 when the solve failed inside (out of memory).
DURABLES_EXPORT int DURABLES_CDECL getDecisionRulesGAUSS(
    double* Tstates, double* numTstates, double* Astates, double* numAstates, double* Sstates,
    double* numSstates, double* PIstates, double* numPIstates, double* Cdec, double* numCdecs, double* Idec,
    double* numIdecs, double* TSvals, double* numTSvals, double* cWindowDown, double* cWindowUp,
    double* iWindowDown, double* iWindowUp, double* IdecZeroIndex, double* downpaymentR, double* delta,
    double* R, double* PIgrowthR, double* PIgrowthStop, double* wageHike, double* wageHikeLength,
    double* Hikestart, double* incomeLevelAtHike, double* theta, double* rho, double* beta,
    double* FDC_multiplier, double* transitionM, double* TSprobabilities, double* AfloorFnVersion,
    double* valueOut, double* cRuleOut, double* iRuleOut, double* lnIncomeLevel);
