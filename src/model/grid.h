#pragma once

#include "containers/array.h"
#include "containers/matrix.h"
#include "model/model.h"

// Bracket codes carried in the weight of a bracket.
constexpr double belowGridCode = -1;
constexpr double aboveGridCode = -2;

// Brackets x on a vector grid by bisection: lo, hi and the weight of hi, or
// the code -1 (below the grid) / -2 (above it).
void locateOnGrid(const matrix& grid, double x, int& lo, int& hi, double& weight);

// Brackets the non-increasing values along the first free dimension of
// Anext on Astates in one upward sweep; writes lo, hi and weight at the same
// positions of aLo, aHi and aWeight.
void locateDescending(const Model& model, Array& Anext, Array& aLo, Array& aHi, Array& aWeight);
