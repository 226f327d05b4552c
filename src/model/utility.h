#pragma once

#include "model/model.h"

// Period utility of consumption c and durable stock s: CRRA over a
// Cobb-Douglas aggregate; logarithmic when rho is 1. Zero stock or zero
// consumption gives negInfUtils.
double utility(double c, double s, const Model& model);

// The aggregate's two powers: a = pow(c, 1 - theta) and b = pow(s, theta).
double consumptionPower(double c, const Model& model);
double stockPower(double s, const Model& model);

// The aggregate's last step, from a = consumptionPower(c) and b =
// stockPower(s): utility(c, s) for c and s not 0. A row of utilities at one
// stock computes b once and each a once per model.
double utilityOfPowers(double a, double b, const Model& model);

// utility(c, s) from the powers a and b of c and s, computed beforehand:
// the same bits.
inline double utilityGivenPowers(double c, double s, double a, double b, const Model& model) {
    if (s == 0 || c == 0) return model.negInfUtils;
    return utilityOfPowers(a, b, model);
}
