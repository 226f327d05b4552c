#include "model/utility.h"

#include <cmath>

double utility(double c, double s, const Model& model) {
    if (s == 0) return model.negInfUtils;
    if (c == 0) return model.negInfUtils;
    return utilityOfPowers(consumptionPower(c, model), stockPower(s, model), model);
}

double consumptionPower(double c, const Model& model) { return std::pow(c, 1 - model.theta); }

double stockPower(double s, const Model& model) { return std::pow(s, model.theta); }

double utilityOfPowers(double a, double b, const Model& model) {
    const double q = b * a;
    if (model.rho == 1) return std::log(q);
    return std::pow(q, 1 - model.rho) / (1 - model.rho);
}
