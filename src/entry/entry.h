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
// as std::bad_alloc. riskless: retirement without income risk (the C API's
// fields; the export has none).
struct RisklessIncome {
    int from = 0;                       // Model::risklessIncomeFrom
    const double* transition = nullptr;  // numPIstates x numPIstates, row by row, or nullptr: the identity
};
SolveOutcome runFromArguments(const RawArguments& args, const SolveSettings& settings, double* valueOut,
                              double* cRuleOut, double* iRuleOut, const char* dumpPath, const SolveControl& control,
                              SearchMode search = SearchMode::windowed, const EndOfLife& endOfLife = EndOfLife{},
                              const RisklessIncome& riskless = RisklessIncome{});
// Model's fields of retirement without income risk, as runFromArguments sets them.
void setRisklessIncome(Model& model, const RisklessIncome& riskless);

// The Model of validated arguments, as runFromArguments builds it.
Model buildModel(const RawArguments& args, const SolveSettings& settings);
