/*
 * Writes a model's contents as text and derives the variant used for periods without income risk.
 * That variant keeps all dimensions and replaces only the transition and the shock distribution,
 * so code sized for the original model can work on it.
 */
#include "model/model.h"

#include <cmath>

// Numbers appear with whatever precision the stream has been given, and the result is 1 even if
// writing failed.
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
    // Zero means no separate rate on debts, in which case borrowingRate falls back to R and the
    // line is omitted.
    if (R_borrow != 0) os << "R_borrow: " << R_borrow << std::endl;  // given
    if (risklessTransitionM.length() > 0)  // given
        os << "risklessTransitionM (from income period " << risklessIncomeFrom << "): " << risklessTransitionM
           << std::endl;
    os << "PIgrowthR, incomeLevelAtHike , beta, rho, theta " << "\t" << PIgrowthR << "\t" << incomeLevelAtHike
       << "\t" << beta << "\t" << rho << "\t" << theta << std::endl;
    os << "Negative infinite Utils: " << negInfUtils << std::endl;
    os << "dimensions: numTstates, numCdecs, numIdecs, numAstates, numSstates, numPIstates, lnnumsstates"
       << std::endl;
    // The values follow the order of the heading above, so the two must be changed together.
    os << Tstates.length() << "\t" << Cdec.length() << "\t" << Idec.length() << "\t" << Astates.length() << "\t"
       << numSstates << "\t" << PIstates.length() << "\t" << lnnumsstates << std::endl;
    // Any nonzero version gets the same text, matching assetFloor, which tests only for 0.
    if (AfloorFnVersion == 0)
        os << "AfloorFnVersion: Standard." << std::endl;
    else
        os << "AfloorFnVersion: no liquidity constraints" << std::endl;
    return 1;
}

Model withoutIncomeRisk(const Model& model) {
    Model riskless = model;
    const std::uint32_t nP = model.transitionM.rows;
    // A given transition replaces the original whole; otherwise each state leads to itself, so two
    // states give rows 1 0 and 0 1.
    if (model.risklessTransitionM.length() > 0)
        riskless.transitionM = model.risklessTransitionM;
    else
        for (std::uint32_t r = 0; r < nP; ++r)
            for (std::uint32_t c = 0; c < model.transitionM.cols; ++c)
                riskless.transitionM(r, c) = r == c ? 1.0 : 0.0;
    const std::uint32_t nTS = model.TSvals.length();
    for (std::uint32_t j = 0; j < nTS; ++j) {
        riskless.TSvals.data[j] = 1.0;
        // With three shocks the probabilities become 1, 0, 0 and the multipliers 1, 1, 1, so the
        // expected multiplier is exactly 1.
        riskless.TSprobabilities.data[j] = j == 0 ? 1.0 : 0.0;
    }
    return riskless;
}
