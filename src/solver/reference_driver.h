#pragma once

#include "containers/array.h"
#include "model/model.h"
#include "solver/solve_control.h"

// The drivers of backward induction fill V (assets, stock, income state,
// period) and the rules cRule, iRule (same, one period fewer). This one and
// the parallel one (parallel_driver.h) write the same bits; see
// docs/architecture.md.
//
// Cancelled: the last period of V is 0, the periods finished before the stop
// are complete and the earlier ones untouched.

// The literal reference driver (reference_driver.cpp): every state through
// searchOption and evalChoice, on the calling thread. It is the oracle the
// parallel driver is tested against; control.threads and control.stats are
// not used.
SolveOutcome solveReference(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                              int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control);
