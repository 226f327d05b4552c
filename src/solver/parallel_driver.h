#pragma once

#include "containers/array.h"
#include "model/model.h"
#include "solver/end_of_life.h"
#include "solver/solve_control.h"

// The production drivers; they write the same bits as the reference driver
// (reference_driver.h), which is the oracle they are tested against.

// The production driver (parallel_driver.cpp): the states of a period solved
// in parallel on the fast search; every output bit the same for every thread
// count.
SolveOutcome solveParallel(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown, int iWindowUp,
                           int IdecZeroIndex, Array& V, Array& cRule, Array& iRule, const SolveControl& control);

// The production driver with an end of life (the C API only): the terminal
// value replaces the zero value of the last period and survival is mixed
// into the continuation. With neither given it is solveParallel.
SolveOutcome solveWithEndOfLife(const Model& model, int cWindowDown, int cWindowUp, int iWindowDown,
                                int iWindowUp, int IdecZeroIndex, Array& V, Array& cRule, Array& iRule,
                                const SolveControl& control, const EndOfLife& endOfLife);
