#pragma once

#include "entry/arguments.h"
#include "model/model.h"
#include "solver/end_of_life.h"
#include "solver/solve_control.h"

// How the choice grids are searched.
enum class SearchMode {
    windowed,  // the model's windows around the previous period's choices
    full,      // every period the whole grids: windows as wide as the grids
    continuous,  // full, each decision's consumption then refined between the levels (docs/model.md)
};

// The entry shared by the export and the C API: the matrices and the Model
// are built from the caller's validated vectors, the three result buffers
// are wrapped in place, the parameter dump goes to dumpPath (nullptr: none)
// and the parallel driver runs under control. Allocation failures propagate
// as std::bad_alloc. risklessIncomeFrom: Model::risklessIncomeFrom (the C
// API's riskless_income_from; the export has none).
SolveOutcome runFromArguments(const RawArguments& args, const SolveSettings& settings, double* valueOut,
                              double* cRuleOut, double* iRuleOut, const char* dumpPath, const SolveControl& control,
                              SearchMode search = SearchMode::windowed, const EndOfLife& endOfLife = EndOfLife{},
                              int risklessIncomeFrom = 0);

// The Model of validated arguments, as runFromArguments builds it.
Model buildModel(const RawArguments& args, const SolveSettings& settings);
