#pragma once

#include <string>
#include <vector>

#include "entry/arguments.h"
#include "model/model.h"
#include "solver/parallel_driver.h"
#include "solver/reference_driver.h"

// A model as a host would pass it: a member for every vector, setting and
// real of model/model_fields.def (the counts are the vectors' sizes),
// IdecZeroIndex counted from 1; zero unless HostModel() gives it another
// default. raw(), argsText(), model() and the export call are expanded from
// the table.
struct HostModel {
#define DURABLES_VECTOR(name, argument, against, rule) std::vector<double> name;
#define DURABLES_SETTING(name, argument, against, rule) double name = 0;
#define DURABLES_REAL(name, argument, against, rule) double name = 0;
#include "model/model_fields.def"
    // C API only (Model::risklessIncomeFrom and risklessTransitionM, empty:
    // the identity), not in the table: not in raw() or the export.
    int risklessIncomeFrom = 0;
    std::vector<double> risklessTransitionM;

    HostModel();
    RawArguments raw() const;
    // The Model the entry builds from raw().
    Model model() const;
    std::size_t valueCount() const;
    std::size_t ruleCount() const;
    // The arguments file the host reads.
    std::string argsText() const;
};

struct Results {
    int status = 0;
    std::vector<double> value, crule, irule;
};

// The two-period model whose answer is the best affordable consumption.
HostModel twoPeriodModel();
// A model in which no state has a feasible choice.
HostModel infeasibleModel();
// A model with several periods, income states, shocks, sales and purchases.
HostModel richModel(int numTstates, double windows);
// richModel with renting: the stock 0 is the renter, three quantities to rent.
HostModel rentingModel(int numTstates = 6, double windows = 1);

// m with house-price risk (docs/model.md, "House-price risk"): the joint
// states i * nQ + q of its income states and the price levels, moving by
// the income chain times `chain` (nQ x nQ, row by row); risklessTransitionM
// the identity on income times `chain`.
HostModel withPriceRisk(HostModel m, const std::vector<double>& levels, const std::vector<double>& chain);

// Calls getDecisionRulesGAUSS in the built shared library (loaded once).
Results solveThroughExport(const HostModel& host);
// Calls the export with the given scalar argument replaced (1-based number).
int exportStatusWith(const HostModel& host, int argument, double value, Results* out = nullptr);

matrix column(const std::vector<double>& v);

// Runs the parallel driver (or, with reference set, the literal reference
// driver; with endOfLife, the parallel driver with that end of life) on the
// model under control, writing into the caller's buffers (valueCount() and
// ruleCount() doubles at least).
SolveOutcome solveWithDriver(const HostModel& host, const SolveControl& control, double* value, double* crule,
                             double* irule, bool reference = false, const EndOfLife* endOfLife = nullptr);
