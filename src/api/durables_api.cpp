// The C API: casts and forwards to the solver core; no model logic here.
#include "durables/durables.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "entry/arguments.h"
#include "entry/entry.h"
#include "model/budget.h"
#include "runtime/cpu_allotment.h"
#include "runtime/csv.h"
#include "simulation/distribution.h"
#include "simulation/euler.h"
#include "simulation/random.h"
#include "simulation/simulate.h"
#include "solver/end_of_life.h"

// The validator's error kinds are the status codes it reports.
static_assert(int(InputError::count) == DURABLES_ERROR_COUNT);
static_assert(int(InputError::tooLarge) == DURABLES_ERROR_TOO_LARGE);
static_assert(int(InputError::window) == DURABLES_ERROR_WINDOW);
static_assert(int(InputError::idecZeroIndex) == DURABLES_ERROR_IDEC_ZERO_INDEX);
static_assert(int(InputError::setting) == DURABLES_ERROR_SETTING);
static_assert(int(InputError::tstates) == DURABLES_ERROR_TSTATES);
static_assert(int(InputError::grid) == DURABLES_ERROR_GRID);

namespace {

thread_local std::string lastError;

int fail(int status, const std::string& message) {
    lastError = message;
    return status;
}

// A whole-number setting as the export receives it.
double fromApi(std::int64_t whole, FieldRule rule) {
    return rule == FieldRule::indexFromOne ? double(whole) + 1.0 : double(whole);
}

// Field by field from model_fields.def: whole numbers as doubles, indices counted from 1.
RawArguments rawArguments(const durables_model& m) {
    RawArguments raw;
#define DURABLES_COUNT(name, argument, against, rule) raw.name = double(m.name);
#define DURABLES_VECTOR(name, argument, against, rule) raw.name = m.name;
#define DURABLES_SETTING(name, argument, against, rule) raw.name = fromApi(m.name, FieldRule::rule);
#define DURABLES_REAL(name, argument, against, rule) raw.name = m.name;
#include "model/model_fields.def"
    return raw;
}

// The whole-number fields as given, for messages that show them exactly.
ExactIntegers exactIntegers(const durables_model& m) {
    ExactIntegers exact{};
#define DURABLES_COUNT(name, argument, against, rule) exact[std::size_t(fieldIndex(#name))] = m.name;
#define DURABLES_SETTING(name, argument, against, rule) exact[std::size_t(fieldIndex(#name))] = m.name;
#include "model/model_fields.def"
    return exact;
}

// Vectors are read by the validation, so their pointers are checked first.
int checkPointers(const durables_model* model) {
    if (model == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "model is NULL");
    const durables_model& m = *model;
    const struct {
        const char* name;
        const double* pointer;
        bool needed;
    } vectors[] = {
#define DURABLES_VECTOR(name, argument, against, rule) \
    {#name, m.name,                                                             \
     FieldRule::rule != FieldRule::optional && (FieldRule::rule != FieldRule::mayBeEmpty || m.against > 0)},
#include "model/model_fields.def"
    };
    for (const auto& v : vectors)
        if (v.needed && v.pointer == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, std::string(v.name) + " is NULL");
    return DURABLES_OK;
}

EndOfLife endOfLife(const durables_model& m) { return EndOfLife{m.terminal_value, m.survival}; }

RisklessIncome risklessIncome(const durables_model& m) {
    return RisklessIncome{int(m.riskless_income_from), m.riskless_income_from > 0 ? m.riskless_transitionM : nullptr};
}

// The Model of a validated durables_model, its C API only fields included.
Model builtModel(const durables_model& m, const RawArguments& raw, const SolveSettings& settings) {
    Model built = buildModel(raw, settings);
    setRisklessIncome(built, risklessIncome(m));
    return built;
}

SolveControl control(int threads, durables_progress_fn progress, void* user) {
    SolveControl c;
    c.threads = threads > 0 ? threads : usableCpus();
    c.onPeriodDone = progress;
    c.user = user;
    return c;
}

// A row of probabilities the draws can use: finite, non-negative, a positive sum.
bool drawable(const double* p, std::int64_t n) {
    double sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        if (!(p[k] >= 0) || !std::isfinite(p[k])) return false;
        sum += p[k];
    }
    return sum > 0;
}

// A row of probabilities the distribution can move mass by: finite and non-negative.
bool movable(const double* p, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k)
        if (!(p[k] >= 0) || !std::isfinite(p[k])) return false;
    return true;
}

constexpr std::int64_t householdLimit = std::int64_t(1) << 62;

}  // namespace

extern "C" {

DURABLES_API void durables_default_options(durables_options* options) {
    if (options == nullptr) return;
    options->threads = 0;
    options->dump_path = nullptr;
    options->progress_log_path = nullptr;
    options->progress = nullptr;
    options->progress_user = nullptr;
    options->search = DURABLES_SEARCH_WINDOWED;
}

DURABLES_API int durables_validate(const durables_model* model) {
    lastError.clear();
    const int pointers = checkPointers(model);
    if (pointers != DURABLES_OK) return pointers;
    const ExactIntegers exact = exactIntegers(*model);
    const ValidationResult check = validateArguments(rawArguments(*model), IndexBase::fromZero, &exact);
    if (!check.valid()) return fail(int(check.error), std::string(check.name) + " " + check.detail);
    const std::string endCheck = checkEndOfLife(endOfLife(*model), int(model->numAstates), int(model->numSstates),
                                                int(model->numPIstates), int(model->numTstates));
    if (!endCheck.empty()) return fail(DURABLES_ERROR_END_OF_LIFE, endCheck);
    if (model->riskless_income_from < 0 || model->riskless_income_from > 1000000)
        return fail(DURABLES_ERROR_SETTING, "riskless_income_from = " + std::to_string(model->riskless_income_from) +
                                                " is invalid: it must lie within 0 .. 1000000 (0: income risk "
                                                "in every period)");
    const std::string housing = checkHousing(rawArguments(*model));
    if (!housing.empty()) return fail(DURABLES_ERROR_HOUSING, housing);
    if (model->riskless_income_from > 0 && model->riskless_transitionM != nullptr) {
        const std::int64_t n = model->numPIstates;
        for (std::int64_t r = 0; r < n; ++r)
            if (!drawable(model->riskless_transitionM + r * n, n))
                return fail(DURABLES_ERROR_SETTING, "riskless_transitionM row " + std::to_string(r) +
                                                        " is invalid: its entries must be finite and >= 0 with a "
                                                        "positive sum");
    }
    // A period without income risk keeps its exogenous state, which with a
    // price would hold the price still too (docs/model.md, "House-price risk").
    if (model->price != nullptr && model->riskless_income_from > 0 && model->riskless_transitionM == nullptr)
        return fail(DURABLES_ERROR_HOUSING, "price together with riskless_income_from = " +
                                                std::to_string(model->riskless_income_from) +
                                                " needs riskless_transitionM: without it a period without income "
                                                "risk keeps the exogenous state, so the price would stop moving");
    return DURABLES_OK;
}

DURABLES_API int64_t durables_value_length(const durables_model* model) {
    if (durables_validate(model) != DURABLES_OK) return -1;
    return model->numAstates * model->numSstates * model->numPIstates * model->numTstates;
}

DURABLES_API int64_t durables_rule_length(const durables_model* model) {
    if (durables_validate(model) != DURABLES_OK) return -1;
    return model->numAstates * model->numSstates * model->numPIstates * (model->numTstates - 1);
}

DURABLES_API int durables_solve(const durables_model* model, const durables_options* options, double* value,
                                double* c_rule, double* i_rule) {
    lastError.clear();
    const int valid = durables_validate(model);
    if (valid != DURABLES_OK) return valid;
    RawArguments raw = rawArguments(*model);
    durables_options defaults;
    durables_default_options(&defaults);
    const durables_options& o = options != nullptr ? *options : defaults;
    if (o.threads < 0) return fail(DURABLES_ERROR_OPTIONS, "threads is negative");
    if (o.search != DURABLES_SEARCH_WINDOWED && o.search != DURABLES_SEARCH_FULL &&
        o.search != DURABLES_SEARCH_CONTINUOUS)
        return fail(DURABLES_ERROR_OPTIONS, "search is not DURABLES_SEARCH_WINDOWED, DURABLES_SEARCH_FULL or "
                                            "DURABLES_SEARCH_CONTINUOUS");
    if (o.search == DURABLES_SEARCH_CONTINUOUS && model->numRentGrid > 0)
        return fail(DURABLES_ERROR_HOUSING, "the continuous search is not available with renting");
    if (value == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "value is NULL");
    if (model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_NULL_POINTER, c_rule == nullptr ? "c_rule is NULL" : "i_rule is NULL");

    SolveControl solveControl = control(o.threads, o.progress, o.progress_user);
    solveControl.progressLogPath = o.progress_log_path;
    try {
        const SolveOutcome outcome =
            runFromArguments(raw, convertSettings(raw), value, c_rule, i_rule, o.dump_path, solveControl,
                             o.search == DURABLES_SEARCH_FULL         ? SearchMode::full
                             : o.search == DURABLES_SEARCH_CONTINUOUS ? SearchMode::continuous
                                                                      : SearchMode::windowed,
                             endOfLife(*model), risklessIncome(*model));
        if (outcome == SolveOutcome::cancelled) return fail(DURABLES_CANCELLED, "the solve was cancelled");
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory during the solve");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure during the solve");
    }
}

DURABLES_API void durables_default_sim_options(durables_sim_options* options) {
    if (options == nullptr) return;
    options->threads = 0;
    options->search = DURABLES_SIM_FULL;
    options->compare_local = 0;
    options->progress = nullptr;
    options->progress_user = nullptr;
}

// The checks a simulation and the Euler errors share, in their order: the
// model, the options (the defaults when NULL, copied into o) and the solution.
static int checkSimulationInputs(const durables_model* model, const double* value, const double* c_rule,
                                 const double* i_rule, const durables_sim_options* options, durables_sim_options& o) {
    lastError.clear();
    const int valid = durables_validate(model);
    if (valid != DURABLES_OK) return valid;
    if (options != nullptr) o = *options;
    else durables_default_sim_options(&o);
    if (o.threads < 0) return fail(DURABLES_ERROR_OPTIONS, "threads is negative");
    if (o.search != DURABLES_SIM_FULL && o.search != DURABLES_SIM_LOCAL && o.search != DURABLES_SIM_CONTINUOUS)
        return fail(DURABLES_ERROR_OPTIONS,
                    "search is not DURABLES_SIM_FULL, DURABLES_SIM_LOCAL or DURABLES_SIM_CONTINUOUS");
    if (value == nullptr) return fail(DURABLES_ERROR_SOLUTION, "value is NULL");
    if (o.search == DURABLES_SIM_LOCAL && model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_SOLUTION, std::string(c_rule == nullptr ? "c_rule" : "i_rule") +
                                                 " is NULL: local search needs the solved rules");
    return DURABLES_OK;
}

// What a simulation and the Euler errors read of a solution and its options.
static SimulationSetup simulationSetup(const durables_model& m, const Model& built, const SolveSettings& settings,
                                       const double* value, const double* c_rule, const double* i_rule,
                                       const durables_sim_options& o) {
    SimulationSetup setup;
    setup.model = &built;
    setup.cWindowDown = settings.cWindowDown;
    setup.cWindowUp = settings.cWindowUp;
    setup.iWindowDown = settings.iWindowDown;
    setup.iWindowUp = settings.iWindowUp;
    setup.iZero = settings.IdecZeroIndex;
    setup.endOfLife = endOfLife(m);
    setup.value = value;
    setup.cRule = c_rule;
    setup.iRule = i_rule;
    setup.local = o.search == DURABLES_SIM_LOCAL;
    setup.continuous = o.search == DURABLES_SIM_CONTINUOUS;
    return setup;
}

DURABLES_API int durables_simulate(const durables_model* model, const double* value, const double* c_rule,
                                   const double* i_rule, int64_t first, int64_t count, const double* A,
                                   const double* S, const int64_t* p, uint64_t seed,
                                   const durables_sim_options* options, durables_panel* panel,
                                   durables_sim_stats* stats) {
    durables_sim_options o;
    const int checked = checkSimulationInputs(model, value, c_rule, i_rule, options, o);
    if (checked != DURABLES_OK) return checked;
    if (panel == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "panel is NULL");
    if (o.search == DURABLES_SIM_CONTINUOUS && model->numRentGrid > 0)
        return fail(DURABLES_ERROR_HOUSING, "the continuous search is not available with renting");
    if (first < 0 || count < 0 || count > householdLimit - first)
        return fail(DURABLES_ERROR_HOUSEHOLDS, "first = " + std::to_string(first) + " and count = " +
                                                   std::to_string(count) +
                                                   " are invalid: both must be >= 0 with first + count <= 2^62");
    const int64_t periods = model->numTstates - 1;
    if (periods > 0 && count > householdLimit / periods)
        return fail(DURABLES_ERROR_HOUSEHOLDS, "count = " + std::to_string(count) +
                                                   " is invalid: count x (numTstates - 1) exceeds 2^62");
    if (count > 0 && (A == nullptr || S == nullptr || p == nullptr))
        return fail(DURABLES_ERROR_NULL_POINTER, A == nullptr ? "A is NULL" : S == nullptr ? "S is NULL" : "p is NULL");
    const durables_model& m = *model;
    for (int64_t r = 0; r < m.numPIstates; ++r)
        if (!drawable(m.transitionM + r * m.numPIstates, m.numPIstates))
            return fail(DURABLES_ERROR_HOUSEHOLDS, "transitionM row " + std::to_string(r) +
                                                       " cannot be drawn from: its entries must be finite and >= 0 "
                                                       "with a positive sum");
    if (!drawable(m.TSprobabilities, m.numTSvals))
        return fail(DURABLES_ERROR_HOUSEHOLDS,
                    "TSprobabilities cannot be drawn from: its entries must be finite and >= 0 with a positive sum");
    for (int64_t k = 0; k < count; ++k) {
        const std::string which = "household " + std::to_string(first + k) + ": ";
        if (!std::isfinite(A[k])) return fail(DURABLES_ERROR_HOUSEHOLDS, which + "A is not finite");
        if (!std::isfinite(S[k]) || S[k] < 0)
            return fail(DURABLES_ERROR_HOUSEHOLDS, which + "S must be finite and >= 0");
        if (p[k] < 0 || p[k] >= m.numPIstates)
            return fail(DURABLES_ERROR_HOUSEHOLDS, which + "p = " + std::to_string(p[k]) +
                                                       " is outside 0 .. numPIstates - 1 (" +
                                                       std::to_string(m.numPIstates - 1) + ")");
    }

    const RawArguments raw = rawArguments(m);
    const SolveSettings settings = convertSettings(raw);
    try {
        const Model built = builtModel(m, raw, settings);
        SimulationSetup setup = simulationSetup(m, built, settings, value, c_rule, i_rule, o);
        setup.compareLocal = o.compare_local != 0;
        setup.seed = seed;
        const Households households{first, count, A, S, p};
        PanelBuffers out;
        out.A = panel->A;
        out.S = panel->S;
        out.p = panel->p;
        out.c = panel->c;
        out.i = panel->i;
        out.option = panel->option;
        out.income = panel->income;
        out.shock = panel->shock;
        out.savings = panel->savings;
        out.nextA = panel->a_next;
        out.nextS = panel->s_next;
        out.value = panel->value;
        out.flags = panel->flags;
        out.rented = panel->rented;
        SimulationStats counted;
        const SolveOutcome outcome =
            simulateHouseholds(setup, households, out, control(o.threads, o.progress, o.progress_user), &counted);
        if (stats != nullptr) {
            stats->household_periods = counted.householdPeriods;
            stats->infeasible = counted.infeasible;
            stats->local_compared = counted.localCompared;
            stats->local_differs = counted.localDiffers;
        }
        if (outcome == SolveOutcome::cancelled) return fail(DURABLES_CANCELLED, "the simulation was cancelled");
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory during the simulation");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure during the simulation");
    }
}

DURABLES_API int durables_euler_errors(const durables_model* model, const double* value, const double* c_rule,
                                       const double* i_rule, int64_t count, const int64_t* period, const double* A,
                                       const double* S, const int64_t* p, const durables_sim_options* options,
                                       double* error, double* c, int32_t* kind) {
    durables_sim_options o;
    const int checked = checkSimulationInputs(model, value, c_rule, i_rule, options, o);
    if (checked != DURABLES_OK) return checked;
    if (model->numRentGrid > 0 && o.search == DURABLES_SIM_CONTINUOUS)
        return fail(DURABLES_ERROR_HOUSING, "the continuous search is not available with renting");
    if (count < 0 || count > householdLimit) return fail(DURABLES_ERROR_HOUSEHOLDS, "count must be 0 .. 2^62");
    if (count > 0 && (period == nullptr || A == nullptr || S == nullptr || p == nullptr))
        return fail(DURABLES_ERROR_NULL_POINTER, period == nullptr ? "period is NULL"
                                                 : A == nullptr    ? "A is NULL"
                                                 : S == nullptr    ? "S is NULL"
                                                                   : "p is NULL");
    const durables_model& m = *model;
    if (m.survival != nullptr)
        for (int64_t t = 0; t + 1 < m.numTstates; ++t)
            if (m.survival[t] != 1)
                return fail(DURABLES_ERROR_END_OF_LIFE, "survival[" + std::to_string(t) +
                                                            "] is not 1: the Euler errors are defined without "
                                                            "survival risk only");
    for (int64_t k = 0; k < count; ++k) {
        const std::string which = "point " + std::to_string(k) + ": ";
        if (period[k] < 0 || period[k] > m.numTstates - 2)
            return fail(DURABLES_ERROR_HOUSEHOLDS, which + "period = " + std::to_string(period[k]) +
                                                       " is not a decision period (0 .. numTstates - 2)");
        if (!std::isfinite(A[k])) return fail(DURABLES_ERROR_HOUSEHOLDS, which + "A is not finite");
        if (!std::isfinite(S[k]) || S[k] < 0) return fail(DURABLES_ERROR_HOUSEHOLDS, which + "S must be finite and >= 0");
        if (p[k] < 0 || p[k] >= m.numPIstates)
            return fail(DURABLES_ERROR_HOUSEHOLDS, which + "p = " + std::to_string(p[k]) +
                                                       " is outside 0 .. numPIstates - 1");
    }
    const RawArguments raw = rawArguments(m);
    const SolveSettings settings = convertSettings(raw);
    try {
        const Model built = builtModel(m, raw, settings);
        SimulationSetup setup = simulationSetup(m, built, settings, value, c_rule, i_rule, o);
        const EulerPoints points{count, period, A, S, p};
        const EulerOutputs out{error, c, kind};
        const SolveOutcome outcome = eulerErrors(setup, points, out, control(o.threads, o.progress, o.progress_user));
        if (outcome == SolveOutcome::cancelled) return fail(DURABLES_CANCELLED, "the Euler errors were cancelled");
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory during the Euler errors");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure during the Euler errors");
    }
}

DURABLES_API int durables_random_words(uint64_t seed, uint64_t period, uint64_t stream, int64_t first,
                                       int64_t count, uint64_t* out) {
    lastError.clear();
    if (first < 0 || count < 0 || count > householdLimit - first)
        return fail(DURABLES_ERROR_HOUSEHOLDS, "first and count must be >= 0 with first + count <= 2^62");
    if (count > 0 && out == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "out is NULL");
    for (int64_t k = 0; k < count; ++k) {
        const RandomBlock b = householdBlock(seed, uint64_t(first + k), period, stream);
        for (int w = 0; w < 4; ++w) out[4 * k + w] = b.word[w];
    }
    return DURABLES_OK;
}

DURABLES_API int durables_format_csv(const durables_column* columns, int32_t num_columns, int64_t rows, char* out,
                                     int64_t capacity, int64_t* written) {
    lastError.clear();
    if (written == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "written is NULL");
    *written = 0;
    if (num_columns < 0 || rows < 0 || capacity < 0)
        return fail(DURABLES_ERROR_COUNT, "num_columns, rows and capacity must be >= 0");
    if (num_columns > 0 && columns == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "columns is NULL");
    if (capacity > 0 && out == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "out is NULL");
    std::vector<CsvColumn> table;
    try {
        table.resize(static_cast<std::size_t>(num_columns));
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory for the columns");
    }
    for (int32_t c = 0; c < num_columns; ++c) {
        const int kind = columns[c].kind;
        if (kind != DURABLES_COLUMN_DOUBLE && kind != DURABLES_COLUMN_INT32 && kind != DURABLES_COLUMN_INT64 &&
            kind != DURABLES_COLUMN_SHORTEST)
            return fail(DURABLES_ERROR_COUNT, "column " + std::to_string(c) + " has the unknown kind " +
                                                  std::to_string(kind));
        if (rows > 0 && columns[c].data == nullptr)
            return fail(DURABLES_ERROR_NULL_POINTER, "the data of column " + std::to_string(c) + " is NULL");
        const CsvColumn::Kind as = kind == DURABLES_COLUMN_DOUBLE   ? CsvColumn::doubles
                                   : kind == DURABLES_COLUMN_INT32  ? CsvColumn::int32s
                                   : kind == DURABLES_COLUMN_INT64  ? CsvColumn::int64s
                                                                    : CsvColumn::shortestDoubles;
        table[std::size_t(c)] = CsvColumn{columns[c].data, as, columns[c].empty};
    }
    const int64_t bytes = formatCsvRows(table.data(), num_columns, rows, out, capacity);
    if (bytes < 0)
        return fail(DURABLES_ERROR_COUNT, "the rows do not fit in capacity " + std::to_string(capacity) +
                                              " (give DURABLES_CSV_ROW_BYTES(num_columns) a row)");
    *written = bytes;
    return DURABLES_OK;
}

DURABLES_API void durables_default_dist_options(durables_dist_options* options) {
    if (options == nullptr) return;
    options->threads = 0;
    options->progress = nullptr;
    options->progress_user = nullptr;
}

DURABLES_API int durables_distribution(const durables_model* model, const double* value, const double* c_rule,
                                       const double* i_rule, const double* initial,
                                       const durables_dist_options* options, durables_dist_moments* moments,
                                       double* states) {
    lastError.clear();
    const int valid = durables_validate(model);
    if (valid != DURABLES_OK) return valid;
    durables_dist_options defaults;
    durables_default_dist_options(&defaults);
    const durables_dist_options& o = options != nullptr ? *options : defaults;
    if (o.threads < 0) return fail(DURABLES_ERROR_OPTIONS, "threads is negative");
    if (value == nullptr) return fail(DURABLES_ERROR_SOLUTION, "value is NULL");
    if (model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_SOLUTION, std::string(c_rule == nullptr ? "c_rule" : "i_rule") +
                                                 " is NULL: the distribution moves by the solved rules");
    if (moments == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "moments is NULL");
    if (initial == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "initial is NULL");
    const durables_model& m = *model;
    for (int64_t r = 0; r < m.numPIstates; ++r)
        if (!movable(m.transitionM + r * m.numPIstates, m.numPIstates))
            return fail(DURABLES_ERROR_DISTRIBUTION,
                        "transitionM row " + std::to_string(r) + " has an entry that is negative or not finite");
    if (!movable(m.TSprobabilities, m.numTSvals))
        return fail(DURABLES_ERROR_DISTRIBUTION, "TSprobabilities has an entry that is negative or not finite");
    const int64_t numStates = m.numAstates * m.numSstates * m.numPIstates;
    double total = 0;
    for (int64_t k = 0; k < numStates; ++k) {
        if (!(initial[k] >= 0) || !std::isfinite(initial[k]))
            return fail(DURABLES_ERROR_DISTRIBUTION, "initial mass of state " + std::to_string(k) +
                                                         " is negative or not finite");
        total += initial[k];
    }
    if (!(total > 0) || !std::isfinite(total))
        return fail(DURABLES_ERROR_DISTRIBUTION, "the initial mass must have a positive, finite sum");

    const RawArguments raw = rawArguments(m);
    const SolveSettings settings = convertSettings(raw);
    try {
        const Model built = builtModel(m, raw, settings);
        SimulationSetup setup;
        setup.model = &built;
        setup.iZero = settings.IdecZeroIndex;
        setup.endOfLife = endOfLife(m);
        setup.value = value;
        setup.cRule = c_rule;
        setup.iRule = i_rule;
        DistributionOutputs out;
        out.mass = moments->mass;
        out.A = moments->A;
        out.S = moments->S;
        out.c = moments->c;
        out.income = moments->income;
        out.adjust = moments->adjust;
        out.floor = moments->floor;
        out.infeasible = moments->infeasible;
        out.assetsBelow = moments->a_below;
        out.assetsAbove = moments->a_above;
        out.stockAbove = moments->s_above;
        out.incomes = moments->incomes;
        out.states = states;
        const SolveOutcome outcome =
            moveDistribution(setup, initial, out, control(o.threads, o.progress, o.progress_user));
        if (outcome == SolveOutcome::cancelled) return fail(DURABLES_CANCELLED, "the distribution was cancelled");
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory while moving the distribution");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure while moving the distribution");
    }
}

// durables_budget and durables_budget_rented: rented NULL refuses a renter's choice.
static int budgetOfChoices(const durables_model* model, int64_t count, const double* A, const double* S,
                           const int64_t* p, const int64_t* t, const double* c, const double* i,
                           const int32_t* option, const double* rented, double* savings, double* asset_floor,
                           double* fixed_cost, double* s_next, double* income, double* a_next) {
    lastError.clear();
    const int valid = durables_validate(model);
    if (valid != DURABLES_OK) return valid;
    const durables_model& m = *model;
    if (count < 0 || count > householdLimit / m.numTSvals)
        return fail(DURABLES_ERROR_CHOICES, "count = " + std::to_string(count) +
                                                " is invalid: it must be >= 0 with count x numTSvals <= 2^62");
    if (count > 0) {
        const struct {
            const char* name;
            const void* pointer;
        } inputs[] = {{"A", A}, {"S", S}, {"p", p}, {"t", t}, {"c", c}, {"i", i}, {"option", option}};
        for (const auto& in : inputs)
            if (in.pointer == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, std::string(in.name) + " is NULL");
    }
    const auto rentIndex = [&](double h) {
        for (int64_t k = 0; k < m.numRentGrid; ++k)
            if (m.rent_grid[k] == h) return int(k);
        return -1;
    };
    for (int64_t k = 0; k < count; ++k) {
        const std::string which = "choice " + std::to_string(k) + ": ";
        if (p[k] < 0 || p[k] >= m.numPIstates)
            return fail(DURABLES_ERROR_CHOICES, which + "p = " + std::to_string(p[k]) + " is outside 0 .. " +
                                                    std::to_string(m.numPIstates - 1));
        if (t[k] < 0 || t[k] > m.numTstates - 2)
            return fail(DURABLES_ERROR_CHOICES, which + "t = " + std::to_string(t[k]) +
                                                    " is not a decision period, 0 .. numTstates - 2 (" +
                                                    std::to_string(m.numTstates - 2) + ")");
        if (option[k] < DURABLES_OPTION_KEEP || option[k] > DURABLES_OPTION_SELL_OUT ||
            (option[k] == DURABLES_OPTION_SELL_OUT && (m.numRentGrid == 0 || S[k] == 0)))
            return fail(DURABLES_ERROR_CHOICES, which + "option = " + std::to_string(option[k]) +
                                                    " is not a durables_option" +
                                                    (option[k] == DURABLES_OPTION_SELL_OUT
                                                         ? " of this choice (selling out needs renting and S > 0)"
                                                         : ""));
        // A renter's budget depends on the quantity it rents (docs/model.md, "Renting").
        if (m.numRentGrid > 0 && S[k] == 0 && option[k] != DURABLES_OPTION_INFEASIBLE) {
            if (rented == nullptr)
                return fail(DURABLES_ERROR_HOUSING, which + "a renter's (S = 0) budget needs the quantity it rents: "
                                                            "call durables_budget_rented");
            if (rentIndex(rented[k]) < 0)
                return fail(DURABLES_ERROR_CHOICES, which + "rented = " + std::to_string(rented[k]) +
                                                        " is not a quantity of rent_grid");
        }
    }
    const RawArguments raw = rawArguments(m);
    try {
        const Model built = builtModel(m, raw, convertSettings(raw));
        const int numTSvals = int(m.numTSvals);
        for (int64_t k = 0; k < count; ++k) {
            const int T = int(built.Tstates(int(t[k])));  // as the period's searches take it
            const bool renter = isRenter(built, S[k]);
            const int h = renter && option[k] != DURABLES_OPTION_INFEASIBLE ? rentIndex(rented[k]) : 0;
            const Tenure tenure = renter ? rentedTenure(built, h) : Tenure{};
            const bool sellOut = option[k] == DURABLES_OPTION_SELL_OUT;
            const ChoiceBudget b = choiceBudget(built, A[k], S[k], c[k], i[k],
                                                option[k] == DURABLES_OPTION_ADJUST || sellOut, T,
                                                built.priceOf(int(p[k])), tenure, sellOut);
            const double y = incomeOf(built, T + 1, int(p[k]));
            if (savings != nullptr) savings[k] = b.savings;
            if (asset_floor != nullptr) asset_floor[k] = b.floor;
            if (fixed_cost != nullptr) fixed_cost[k] = b.fixedCost;
            if (s_next != nullptr) s_next[k] = b.Snext;
            if (income != nullptr) income[k] = y;
            // A period without income risk: every multiplier 1 (withoutIncomeRisk).
            const bool riskless = built.risklessAt(T);
            if (a_next != nullptr)
                for (int j = 0; j < numTSvals; ++j)
                    a_next[k * numTSvals + j] = nextAssets(built, b.savings, (riskless ? 1.0 : built.TSvals.data[j]) * y);
        }
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory");
    }
}

DURABLES_API int durables_budget(const durables_model* model, int64_t count, const double* A, const double* S,
                                 const int64_t* p, const int64_t* t, const double* c, const double* i,
                                 const int32_t* option, double* savings, double* asset_floor, double* fixed_cost,
                                 double* s_next, double* income, double* a_next) {
    return budgetOfChoices(model, count, A, S, p, t, c, i, option, nullptr, savings, asset_floor, fixed_cost, s_next,
                           income, a_next);
}

DURABLES_API int durables_budget_rented(const durables_model* model, int64_t count, const double* A,
                                        const double* S, const int64_t* p, const int64_t* t, const double* c,
                                        const double* i, const int32_t* option, const double* rented,
                                        double* savings, double* asset_floor, double* fixed_cost, double* s_next,
                                        double* income, double* a_next) {
    lastError.clear();
    if (count > 0 && rented == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "rented is NULL");
    return budgetOfChoices(model, count, A, S, p, t, c, i, option, rented, savings, asset_floor, fixed_cost, s_next,
                           income, a_next);
}

DURABLES_API int durables_rented_rule(const durables_model* model, const double* value, const double* c_rule,
                                      const double* i_rule, double* rented) {
    lastError.clear();
    const int valid = durables_validate(model);
    if (valid != DURABLES_OK) return valid;
    if (value == nullptr) return fail(DURABLES_ERROR_SOLUTION, "value is NULL");
    if (model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_SOLUTION, std::string(c_rule == nullptr ? "c_rule" : "i_rule") +
                                                 " is NULL: the rented quantities follow the solved rules");
    if (rented == nullptr && model->numTstates > 1) return fail(DURABLES_ERROR_NULL_POINTER, "rented is NULL");
    const durables_model& m = *model;
    const RawArguments raw = rawArguments(m);
    const SolveSettings settings = convertSettings(raw);
    try {
        const Model built = builtModel(m, raw, settings);
        SimulationSetup setup;
        setup.model = &built;
        setup.iZero = settings.IdecZeroIndex;
        setup.endOfLife = endOfLife(m);
        setup.value = value;
        setup.cRule = c_rule;
        setup.iRule = i_rule;
        rentedRule(setup, rented);
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure while finding the rented quantities");
    }
}

DURABLES_API const char* durables_status_message(int status) {
    switch (status) {
        case DURABLES_OK: return "success";
        case DURABLES_ERROR_NULL_POINTER: return "a required pointer is NULL";
        case DURABLES_ERROR_COUNT: return "a count is out of range";
        case DURABLES_ERROR_TOO_LARGE: return "the model is too large";
        case DURABLES_ERROR_WINDOW: return "a search window is negative";
        case DURABLES_ERROR_IDEC_ZERO_INDEX: return "IdecZeroIndex is outside Idec";
        case DURABLES_ERROR_SETTING: return "PIgrowthStop, Hikestart or AfloorFnVersion is out of range";
        case DURABLES_ERROR_TSTATES: return "a Tstates value is not finite or out of range";
        case DURABLES_ERROR_GRID: return "Astates, Sstates or Cdec is not finite or not in non-decreasing order";
        case DURABLES_ERROR_OPTIONS: return "the options are invalid";
        case DURABLES_CANCELLED: return "the solve was cancelled";
        case DURABLES_ERROR_OUT_OF_MEMORY: return "out of memory";
        case DURABLES_ERROR_INTERNAL: return "internal failure";
        case DURABLES_ERROR_END_OF_LIFE: return "a survival probability or a terminal value is invalid";
        case DURABLES_ERROR_HOUSEHOLDS: return "the households or the probabilities to draw from are invalid";
        case DURABLES_ERROR_SOLUTION: return "the solution to simulate from is missing";
        case DURABLES_ERROR_DISTRIBUTION: return "the initial mass or a probability row is invalid";
        case DURABLES_ERROR_CHOICES: return "a choice's count, income state, period or option is out of range";
        case DURABLES_ERROR_HOUSING: return "the renting fields or prices are invalid";
        default: return "unknown status";
    }
}

DURABLES_API const char* durables_last_error(void) { return lastError.c_str(); }

DURABLES_API const char* durables_version(void) { return DURABLES_VERSION_STRING; }

DURABLES_API int durables_usable_cpus(void) { return usableCpus(); }

}  // extern "C"
