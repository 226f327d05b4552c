#pragma once

// What the C API's files share: the message of the last failed call, the
// model as the entry takes it, the controls and the checks of probability
// rows. No model logic: casts and checks only.

#include <cstdint>
#include <string>

#include "durables/durables.h"
#include "entry/arguments.h"
#include "entry/entry.h"
#include "model/model.h"
#include "solver/end_of_life.h"
#include "solver/solve_control.h"

namespace capi {

// The message of the calling thread's last failed call (durables_last_error).
extern thread_local std::string lastError;

// Sets lastError to message; returns status.
int fail(int status, const std::string& message);

// Field by field from model_fields.def: whole numbers as doubles, indices counted from 1.
RawArguments rawArguments(const durables_model& m);

EndOfLife endOfLife(const durables_model& m);
RisklessIncome risklessIncome(const durables_model& m);

// The Model of a validated durables_model, its C API only fields included.
Model builtModel(const durables_model& m, const RawArguments& raw, const SolveSettings& settings);

SolveControl control(int threads, durables_progress_fn progress, void* user);

// A row of probabilities the draws can use: finite, non-negative, a positive sum.
bool drawable(const double* p, std::int64_t n);
// A row of probabilities the distribution can move mass by: finite and non-negative.
bool movable(const double* p, std::int64_t n);

inline constexpr std::int64_t householdLimit = std::int64_t(1) << 62;

}  // namespace capi
