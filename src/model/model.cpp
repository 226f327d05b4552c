#include "model/model.h"

#include <cmath>

Model::Model(const matrix& Astates_, const matrix& Sstates_, const matrix& PIstates_, const matrix& Tstates_,
             const matrix& Cdec_, const matrix& Idec_, const matrix& TSvals_, double downpaymentR_,
             double delta_, double R_, double PIgrowthR_, double incomeLevelAtHike_, double theta_,
             double rho_, double beta_, double FDC_multiplier_, double negInfUtils_, int PIgrowthStop_,
             int Hikestart_, int AfloorFnVersion_, const matrix& transitionM_,
             const matrix& TSprobabilities_, const matrix& wageHike_, double lnIncomeLevel_)
    : Astates(Astates_),
      Sstates(Sstates_),
      PIstates(PIstates_),
      Tstates(Tstates_),
      Cdec(Cdec_),
      Idec(Idec_),
      TSvals(TSvals_),
      negInfUtils(negInfUtils_),
      downpaymentR(downpaymentR_),
      delta(delta_),
      R(R_),
      PIgrowthR(PIgrowthR_),
      incomeLevelAtHike(incomeLevelAtHike_),
      theta(theta_),
      rho(rho_),
      beta(beta_),
      FDC_multiplier(FDC_multiplier_),
      lnIncomeLevel(lnIncomeLevel_),
      PIgrowthStop(PIgrowthStop_),
      Hikestart(Hikestart_),
      AfloorFnVersion(AfloorFnVersion_),
      transitionM(transitionM_),
      wageHike(wageHike_),
      TSprobabilities(TSprobabilities_) {}

int Model::printParameters(std::ostream& os) const {
    const int numSstates = int(Sstates.length());
    const double lnnumsstates = std::log(double(numSstates));
    os << "Cdec (length: " << Cdec.length() << "): " << Cdec << std::endl;
    os << "Idec: (length: " << Idec.length() << "): " << Idec << std::endl;
    os << "Astates: (length: " << Astates.length() << "): " << Astates << std::endl;
    os << "Sstates: (length: " << Sstates.length() << "): " << Sstates << std::endl;
    os << "PIstates: (length: " << PIstates.length() << "): " << PIstates << std::endl;
    os << "TSvals : (length: " << TSvals.length() << "): " << TSvals << std::endl;
    os << "TSprobabilities: " << TSprobabilities << std::endl;
    os << "transitionM (rows denote time t values, cols time t+1 values): " << transitionM << std::endl;
    os << "wageHike " << wageHike << std::endl;
    os << "Hikestart " << Hikestart << std::endl;
    os << "R, FDC_multiplier, delta, downpaymentR: " << R << "\t" << FDC_multiplier << "\t" << delta << "\t"
       << downpaymentR << std::endl;
    os << "PIgrowthR, incomeLevelAtHike , beta, rho, theta " << "\t" << PIgrowthR << "\t" << incomeLevelAtHike
       << "\t" << beta << "\t" << rho << "\t" << theta << std::endl;
    os << "Negative infinite Utils: " << negInfUtils << std::endl;
    os << "dimensions: numTstates, numCdecs, numIdecs, numAstates, numSstates, numPIstates, lnnumsstates"
       << std::endl;
    os << Tstates.length() << "\t" << Cdec.length() << "\t" << Idec.length() << "\t" << Astates.length() << "\t"
       << numSstates << "\t" << PIstates.length() << "\t" << lnnumsstates << std::endl;
    if (AfloorFnVersion == 0)
        os << "AfloorFnVersion: Standard." << std::endl;
    else
        os << "AfloorFnVersion: no liquidity constraints" << std::endl;
    return 1;
}
