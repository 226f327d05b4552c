#pragma once

#include "simulation/simulate.h"

// The distribution of households over the grid states moved forward with
// the solved rules (docs/model.md, "Distributions without simulation noise"):
// the mass of each state takes the state's rule, carried out as a household
// carries it out (simulate.h), and its next assets and stock are split
// between their bracketing grid points with linear weights, for every shock
// and next income state by their probabilities.

// Caller-owned outputs; any may be nullptr. By decision period (numTstates - 1
// each) unless said otherwise.
struct DistributionOutputs {
    double* mass = nullptr;          // the total mass of the period
    double* A = nullptr;             // means over the mass: assets, stock, consumption, income received next period
    double* S = nullptr;
    double* c = nullptr;
    double* income = nullptr;
    double* adjust = nullptr;        // shares of the mass: adjusting, at the floor, with nothing feasible
    double* floor = nullptr;
    double* infeasible = nullptr;
    double* assetsBelow = nullptr;   // shares moved to an edge point: next assets below / above, next stock above
    double* assetsAbove = nullptr;
    double* stockAbove = nullptr;
    double* incomes = nullptr;       // periods x numPIstates: the income of each income state
    double* states = nullptr;        // the mass of every state and period, in the value's layout (numTstates periods)
};

// Moves the initial mass (one number per grid state, in the value's layout
// less the period) from period 0 through numTstates - 2. setup needs the
// model, iZero, the value and the rules. Every output is the same bits for
// every thread count: the work is split into pieces that do not depend on
// it, and the pieces' sums are added in a fixed order. Cancelled when
// control's callback asks after a period; the periods done are written.
SolveOutcome moveDistribution(const SimulationSetup& setup, const double* initial, const DistributionOutputs& out,
                              const SolveControl& control);

// The quantity each grid state's solved rule rents, period by period
// (numAstates x numSstates x numPIstates x (numTstates - 1), the rules'
// layout): a renter's (docs/model.md, "Renting"), found as ruleDecision
// finds it; 0 for an owner and where nothing is feasible. setup as for
// moveDistribution; with renting.
void rentedRule(const SimulationSetup& setup, double* rented);
