#pragma once

#include <cstdint>

#include "simulation/simulate.h"

// Euler-equation errors of a solution at given points (docs/model.md,
// "Euler-equation errors"): the decision at each point and at each of its
// next states is the simulation's (PeriodSimulator::decide), so a point on
// a grid state of a full solve prices the solve's own rule.

// What a point's error is, or why it has none.
enum EulerKind : std::int32_t {
    eulerKeep = 0,        // defined: the household keeps
    eulerAdjust = 1,      // defined: the household adjusts
    eulerAtFloor = 2,     // at its floor (or the fallback): the Euler equation is an inequality
    eulerLastPeriod = 3,  // the last decision period: nothing follows to trade off against
    eulerUndefined = 4,   // no feasible choice here or at a next state, a zero stock or consumption, theta = 1
};
// Added to the kind of a defined point whose consumption is the top of Cdec.
constexpr std::int32_t eulerTopOfGrid = 8;

struct EulerPoints {
    std::int64_t count = 0;
    const std::int64_t* period = nullptr;  // decision periods 0 .. numTstates - 2
    const double* A = nullptr;
    const double* S = nullptr;
    const std::int64_t* p = nullptr;
};

// Caller-owned outputs, count each; any may be nullptr.
struct EulerOutputs {
    double* error = nullptr;        // |1 - c~ / c|; NaN where not defined
    double* consumption = nullptr;  // c of the decision
    std::int32_t* kind = nullptr;   // an EulerKind, plus eulerTopOfGrid
};

// Prices the points on `control.threads` threads (the bits do not depend
// on it). The setup is the simulation's: its search (full or local) is the
// one the decisions use; its seed is not read.
SolveOutcome eulerErrors(const SimulationSetup& setup, const EulerPoints& points, const EulerOutputs& out,
                         const SolveControl& control);
