#pragma once

#include <ostream>

#include "containers/matrix.h"

// Grids, parameters and settings of one solve; built once, then only read.
// Counts are not stored: they are the element counts of the vectors.
class Model {
public:
    matrix Astates;
    matrix Sstates;
    matrix PIstates;
    matrix Tstates;
    matrix Cdec;
    matrix Idec;
    matrix TSvals;
    double negInfUtils;
    double downpaymentR;
    double delta;
    double R;
    double PIgrowthR;
    double incomeLevelAtHike;
    double theta;
    double rho;
    double beta;
    double FDC_multiplier;
    double lnIncomeLevel;
    int PIgrowthStop;
    int Hikestart;
    int AfloorFnVersion;
    matrix transitionM;
    matrix wageHike;
    matrix TSprobabilities;

    Model(const matrix& Astates, const matrix& Sstates, const matrix& PIstates, const matrix& Tstates,
          const matrix& Cdec, const matrix& Idec, const matrix& TSvals, double downpaymentR, double delta,
          double R, double PIgrowthR, double incomeLevelAtHike, double theta, double rho, double beta,
          double FDC_multiplier, double negInfUtils, int PIgrowthStop, int Hikestart, int AfloorFnVersion,
          const matrix& transitionM, const matrix& TSprobabilities, const matrix& wageHike,
          double lnIncomeLevel);

    // Writes the parameter dump; returns 1.
    int printParameters(std::ostream& os) const;
};
