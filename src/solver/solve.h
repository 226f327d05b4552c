#pragma once

#include "solver/arguments.h"
#include "solver/driver.h"

// One whole solve from validated arguments: the matrices and the Model are
// built from the caller's vectors, the three result buffers are wrapped in
// place, the parameter dump goes to dumpPath (nullptr: none) and the driver
// runs under control. Allocation failures propagate as std::bad_alloc.
SolveOutcome solveFromArguments(const RawArguments& args, const SolveSettings& settings, double* valueOut,
                                double* cRuleOut, double* iRuleOut, const char* dumpPath,
                                const SolveControl& control);
