#pragma once

#include "solver/end_of_life.h"
#include "solver/fast_search.h"

// The end of life on the fast path's continuation rows (the row layout of
// SearchTables), for the parallel driver and the simulation.

// Rows of the last period (the row layout of SearchTables) from the
// terminal value; the marker slots are left as they are.
void terminalRows(const SearchTables& tables, const EndOfLife& endOfLife, double* rows);

// Turns the rows of V(t+1) into the continuation of period t:
// survival[t] * V(t+1) + (1 - survival[t]) * terminal, element by element.
// Nothing is done when no survival is given or survival[t] is exactly 1;
// the marker slots are never touched.
void mixSurvival(const SearchTables& tables, const EndOfLife& endOfLife, int t, double* rows);
