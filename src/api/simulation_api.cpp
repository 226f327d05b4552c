// The C API's computations on a solution: households simulated, the Euler
// errors, the distribution, the rented quantities of the rules, and the
// budget of given choices. Casts, checks and forwards to src/simulation/.
#include "durables/durables.h"

#include <cmath>
#include <cstdint>
#include <new>
#include <string>

#include "api/api_support.h"
#include "model/budget.h"
#include "simulation/distribution.h"
#include "simulation/euler.h"
#include "simulation/simulate.h"

using namespace capi;

extern "C" {

// Sets the defaults that checkSimulationInputs also uses when a caller passes no options: the full
// search without the comparison against the local one.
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
    // The callers pass o uninitialised, so both branches must fill it before the first option is
    // read.
    if (options != nullptr) o = *options;
    else durables_default_sim_options(&o);
    if (o.threads < 0) return fail(DURABLES_ERROR_OPTIONS, "threads is negative");
    if (o.search != DURABLES_SIM_FULL && o.search != DURABLES_SIM_LOCAL && o.search != DURABLES_SIM_CONTINUOUS &&
        o.search != DURABLES_SIM_CONTINUOUS_INVESTMENT)
        return fail(DURABLES_ERROR_OPTIONS, "search is not DURABLES_SIM_FULL, DURABLES_SIM_LOCAL, "
                                            "DURABLES_SIM_CONTINUOUS or DURABLES_SIM_CONTINUOUS_INVESTMENT");
    // Only the investment mode is refused here. durables_simulate and durables_euler_errors refuse
    // DURABLES_SIM_CONTINUOUS with renting themselves, after this function has returned.
    if (o.search == DURABLES_SIM_CONTINUOUS_INVESTMENT && model->numRentGrid > 0)
        return fail(DURABLES_ERROR_HOUSING, "the continuous search is not available with renting");
    if (value == nullptr) return fail(DURABLES_ERROR_SOLUTION, "value is NULL");
    // Only the local search requires the rules at this point, so the other searches get past this
    // check with NULL rules. With a single period there are no rules, and NULL is accepted for the
    // local search too.
    if (o.search == DURABLES_SIM_LOCAL && model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_SOLUTION, std::string(c_rule == nullptr ? "c_rule" : "i_rule") +
                                                 " is NULL: local search needs the solved rules");
    return DURABLES_OK;
}

// What every computation on a solution reads of it: the built model and the solved arrays.
static SimulationSetup solvedSetup(const durables_model& m, const Model& built, const SolveSettings& settings,
                                   const double* value, const double* c_rule, const double* i_rule) {
    SimulationSetup setup;
    // The setup keeps the address of built, so the Model must outlive it. The callers declare both
    // in the same block, the Model first.
    setup.model = &built;
    setup.iZero = settings.IdecZeroIndex;
    setup.endOfLife = endOfLife(m);
    setup.value = value;
    setup.cRule = c_rule;
    setup.iRule = i_rule;
    return setup;
}

// What a simulation and the Euler errors read besides: the search and its windows.
static SimulationSetup simulationSetup(const durables_model& m, const Model& built, const SolveSettings& settings,
                                       const double* value, const double* c_rule, const double* i_rule,
                                       const durables_sim_options& o) {
    // The distribution and the rented quantities stop at solvedSetup, because they follow the
    // solved rules and have no search to choose.
    SimulationSetup setup = solvedSetup(m, built, settings, value, c_rule, i_rule);
    setup.cWindowDown = settings.cWindowDown;
    setup.cWindowUp = settings.cWindowUp;
    setup.iWindowDown = settings.iWindowDown;
    setup.iWindowUp = settings.iWindowUp;
    setup.local = o.search == DURABLES_SIM_LOCAL;
    setup.continuousInvestment = o.search == DURABLES_SIM_CONTINUOUS_INVESTMENT;
    // The investment mode counts as continuous too, so this line has to follow the one that sets
    // continuousInvestment. DURABLES_SIM_FULL leaves local, continuous and continuousInvestment
    // all false.
    setup.continuous = o.search == DURABLES_SIM_CONTINUOUS || setup.continuousInvestment;
    return setup;
}

// Checks the model, the options, the solution and then each household before the Model is built,
// so a call refused for its input has written nothing to panel or stats. Only then are the
// arguments converted and passed to simulateHouseholds.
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
    // Compared by subtraction so that first + count cannot overflow; the tests for negative values
    // keep the subtraction in range.
    if (first < 0 || count < 0 || count > householdLimit - first)
        return fail(DURABLES_ERROR_HOUSEHOLDS, "first = " + std::to_string(first) + " and count = " +
                                                   std::to_string(count) +
                                                   " are invalid: both must be >= 0 with first + count <= 2^62");
    const int64_t periods = model->numTstates - 1;
    // Bounds the number of household-periods without forming the product, which could overflow.
    // With 5 Tstates there are 4 periods, so count may be at most 2^60. The test for periods > 0
    // avoids a division by zero when the model has a single period.
    if (periods > 0 && count > householdLimit / periods)
        return fail(DURABLES_ERROR_HOUSEHOLDS, "count = " + std::to_string(count) +
                                                   " is invalid: count x (numTstates - 1) exceeds 2^62");
    // Without households the starting arrays are not read and may be NULL.
    if (count > 0 && (A == nullptr || S == nullptr || p == nullptr))
        return fail(DURABLES_ERROR_NULL_POINTER, A == nullptr ? "A is NULL" : S == nullptr ? "S is NULL" : "p is NULL");
    const durables_model& m = *model;
    // The rows need a positive sum but not a sum of 1. The message names the first row that fails,
    // counted from 0.
    for (int64_t r = 0; r < m.numPIstates; ++r)
        if (!drawable(m.transitionM + r * m.numPIstates, m.numPIstates))
            return fail(DURABLES_ERROR_HOUSEHOLDS, "transitionM row " + std::to_string(r) +
                                                       " cannot be drawn from: its entries must be finite and >= 0 "
                                                       "with a positive sum");
    if (!drawable(m.TSprobabilities, m.numTSvals))
        return fail(DURABLES_ERROR_HOUSEHOLDS,
                    "TSprobabilities cannot be drawn from: its entries must be finite and >= 0 with a positive sum");
    for (int64_t k = 0; k < count; ++k) {
        // Messages use the household's own number, not its place in the arrays: with first = 1000
        // the entry k = 3 is reported as household 1003.
        const std::string which = "household " + std::to_string(first + k) + ": ";
        // A may be negative, so only its finiteness is checked. S must also be >= 0.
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
        // Any nonzero compare_local turns the comparison on.
        setup.compareLocal = o.compare_local != 0;
        setup.seed = seed;
        // The arrays are indexed from 0 within this call, while first carries the number of the
        // first household.
        const Households households{first, count, A, S, p};
        // The results go straight into the caller's panel. Some names differ between the two
        // structs: a_next is nextA here and s_next is nextS, so a new column must be paired by
        // meaning.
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
        // The counts are copied before the outcome is looked at, so a cancelled simulation still
        // hands back what simulateHouseholds counted. After an exception stats keeps its old
        // content.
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

// Takes freely chosen points, each with its own period and state, instead of households followed
// through time. As in durables_simulate, the points are all checked before the Model is built, so
// error, c and kind are untouched when a point is refused.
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
    // A NULL survival passes without a check. Otherwise each entry that precedes a later period
    // must be exactly 1, and a NaN fails as well. The entry of the last period is not looked at:
    // with 4 periods the loop reads entries 0 .. 2.
    if (m.survival != nullptr)
        for (int64_t t = 0; t + 1 < m.numTstates; ++t)
            if (m.survival[t] != 1)
                return fail(DURABLES_ERROR_END_OF_LIFE, "survival[" + std::to_string(t) +
                                                            "] is not 1: the Euler errors are defined without "
                                                            "survival risk only");
    for (int64_t k = 0; k < count; ++k) {
        const std::string which = "point " + std::to_string(k) + ": ";
        // The last period has no decision and hence no Euler error. With 4 Tstates the periods 0,
        // 1 and 2 are accepted; with a single one the upper bound is -1 and each point is refused.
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
        // Both structs are filled by position, so the order here must follow the order of their
        // members.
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

// There is no search to set, unlike in the simulation options, because the distribution moves by
// the solved rules.
DURABLES_API void durables_default_dist_options(durables_dist_options* options) {
    if (options == nullptr) return;
    options->threads = 0;
    options->progress = nullptr;
    options->progress_user = nullptr;
}

// Moves a mass over the grid states forward by the solved rules, where durables_simulate follows
// single households. The model, the rules and the initial mass are all checked before the Model is
// built, so a refused call leaves moments and states as they were.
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
    // The rules are needed here whenever the model has a decision period, while the simulation's
    // check asks for them only with the local search.
    if (model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_SOLUTION, std::string(c_rule == nullptr ? "c_rule" : "i_rule") +
                                                 " is NULL: the distribution moves by the solved rules");
    if (moments == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "moments is NULL");
    if (initial == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "initial is NULL");
    const durables_model& m = *model;
    // movable asks less than the drawable of the simulation: a row of zeros passes here, although
    // durables_simulate would refuse it.
    for (int64_t r = 0; r < m.numPIstates; ++r)
        if (!movable(m.transitionM + r * m.numPIstates, m.numPIstates))
            return fail(DURABLES_ERROR_DISTRIBUTION,
                        "transitionM row " + std::to_string(r) + " has an entry that is negative or not finite");
    if (!movable(m.TSprobabilities, m.numTSvals))
        return fail(DURABLES_ERROR_DISTRIBUTION, "TSprobabilities has an entry that is negative or not finite");
    // The initial mass covers the states of one period, so numTstates is left out: 10 x 5 x 3
    // states need 150 entries.
    const int64_t numStates = m.numAstates * m.numSstates * m.numPIstates;
    double total = 0;
    for (int64_t k = 0; k < numStates; ++k) {
        // The negated comparison also catches a NaN, which would otherwise spread into the total.
        if (!(initial[k] >= 0) || !std::isfinite(initial[k]))
            return fail(DURABLES_ERROR_DISTRIBUTION, "initial mass of state " + std::to_string(k) +
                                                         " is negative or not finite");
        total += initial[k];
    }
    // Finite entries can still add up to infinity, so the total is tested again. It need not be 1,
    // but an all-zero mass is refused.
    if (!(total > 0) || !std::isfinite(total))
        return fail(DURABLES_ERROR_DISTRIBUTION, "the initial mass must have a positive, finite sum");

    const RawArguments raw = rawArguments(m);
    const SolveSettings settings = convertSettings(raw);
    try {
        const Model built = builtModel(m, raw, settings);
        const SimulationSetup setup = solvedSetup(m, built, settings, value, c_rule, i_rule);
        // The moments go straight into the caller's arrays. The names differ in places, such as
        // a_below and assetsBelow or s_above and stockAbove, so they are paired one by one.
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
        // states is a separate argument and not part of moments, and it is passed on without a
        // check.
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
    // a_next holds numTSvals entries for each choice, so the limit applies to the product.
    // Dividing avoids an overflow: with 4 values count may be at most 2^60. The division reads
    // numTSvals, so it has to come after the validation.
    if (count < 0 || count > householdLimit / m.numTSvals)
        return fail(DURABLES_ERROR_CHOICES, "count = " + std::to_string(count) +
                                                " is invalid: it must be >= 0 with count x numTSvals <= 2^62");
    if (count > 0) {
        // The pointers are held as const void* so that arrays of doubles and of integers fit in
        // one table. The first NULL one, in this order, is the one reported.
        const struct {
            const char* name;
            const void* pointer;
        } inputs[] = {{"A", A}, {"S", S}, {"p", p}, {"t", t}, {"c", c}, {"i", i}, {"option", option}};
        for (const auto& in : inputs)
            if (in.pointer == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, std::string(in.name) + " is NULL");
    }
    // Finds a quantity by exact equality, without a tolerance, so a caller must pass the very
    // double stored in rent_grid: 0.1 + 0.2 does not find an entry of 0.3. Of equal entries the
    // lowest index wins, and a NaN matches nothing and gives -1.
    const auto rentIndex = [&](double h) {
        for (int64_t k = 0; k < m.numRentGrid; ++k)
            if (m.rent_grid[k] == h) return int(k);
        return -1;
    };
    // All choices are checked in this first loop and computed in a second one, so a bad choice
    // late in the list leaves the outputs unwritten.
    for (int64_t k = 0; k < count; ++k) {
        const std::string which = "choice " + std::to_string(k) + ": ";
        if (p[k] < 0 || p[k] >= m.numPIstates)
            return fail(DURABLES_ERROR_CHOICES, which + "p = " + std::to_string(p[k]) + " is outside 0 .. " +
                                                    std::to_string(m.numPIstates - 1));
        // The last period has no decision, so with 4 Tstates t may be 0, 1 or 2.
        if (t[k] < 0 || t[k] > m.numTstates - 2)
            return fail(DURABLES_ERROR_CHOICES, which + "t = " + std::to_string(t[k]) +
                                                    " is not a decision period, 0 .. numTstates - 2 (" +
                                                    std::to_string(m.numTstates - 2) + ")");
        // The range test takes DURABLES_OPTION_KEEP as the lowest option and
        // DURABLES_OPTION_SELL_OUT as the highest, so a new option must lie between them or the
        // test must change. Selling out is further refused when the model has no renting or when S
        // is 0 and there is nothing to sell.
        if (option[k] < DURABLES_OPTION_KEEP || option[k] > DURABLES_OPTION_SELL_OUT ||
            (option[k] == DURABLES_OPTION_SELL_OUT && (m.numRentGrid == 0 || S[k] == 0)))
            return fail(DURABLES_ERROR_CHOICES, which + "option = " + std::to_string(option[k]) +
                                                    " is not a durables_option" +
                                                    (option[k] == DURABLES_OPTION_SELL_OUT
                                                         ? " of this choice (selling out needs renting and S > 0)"
                                                         : ""));
        // A renter's budget depends on the quantity it rents (docs/model.md, "Renting").
        if (m.numRentGrid > 0 && S[k] == 0 && option[k] != DURABLES_OPTION_INFEASIBLE) {
            // This is where a call through durables_budget ends for a renter, since it passes no
            // quantities. An infeasible choice is exempt, and rented[k] of an owner is not
            // checked.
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
        // The Model is built once for all choices, after the checks, so that a refused call does
        // not pay for it.
        const Model built = builtModel(m, raw, convertSettings(raw));
        const int numTSvals = int(m.numTSvals);
        for (int64_t k = 0; k < count; ++k) {
            // t[k] counts from 0, while T is the Tstates value found there, cut to a whole number.
            // The two differ in general, so T and not t[k] must go to the budget, the income and
            // the riskless test.
            const int T = int(built.Tstates(int(t[k])));  // as the period's searches take it
            const bool renter = isRenter(built, S[k]);
            // An infeasible choice has no rented quantity to look up, so a renter with one is
            // budgeted at index 0 of the grid. An owner also gets 0, but it goes unused because
            // the owner's tenure is the default one.
            const int h = renter && option[k] != DURABLES_OPTION_INFEASIBLE ? rentIndex(rented[k]) : 0;
            const Tenure tenure = renter ? rentedTenure(built, h) : Tenure{};
            const bool sellOut = option[k] == DURABLES_OPTION_SELL_OUT;
            // Selling out is passed as an adjustment as well as through its own flag, so both
            // arguments are true for it.
            const ChoiceBudget b = choiceBudget(built, A[k], S[k], c[k], i[k],
                                                option[k] == DURABLES_OPTION_ADJUST || sellOut, T,
                                                built.priceOf(int(p[k])), tenure, sellOut);
            // The income is that of the following period, T + 1, but at the income state p[k] of
            // the current one. The assets computed below build on it.
            const double y = incomeOf(built, T + 1, int(p[k]));
            // Each output may be NULL, which skips it, so a caller can ask for the savings alone.
            if (savings != nullptr) savings[k] = b.savings;
            if (asset_floor != nullptr) asset_floor[k] = b.floor;
            if (fixed_cost != nullptr) fixed_cost[k] = b.fixedCost;
            if (s_next != nullptr) s_next[k] = b.Snext;
            if (income != nullptr) income[k] = y;
            // A period without income risk: every multiplier 1 (withoutIncomeRisk).
            const bool riskless = built.risklessAt(T);
            // The entries of one choice lie together: with 3 TSvals choice 2 fills a_next[6] ..
            // a_next[8]. In a riskless period the numTSvals entries are still all written and are
            // equal, so the layout does not depend on the period.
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
    // The NULL stands for rented, so a model with renting can still use this call for choices with
    // S > 0.
    return budgetOfChoices(model, count, A, S, p, t, c, i, option, nullptr, savings, asset_floor, fixed_cost, s_next,
                           income, a_next);
}

DURABLES_API int durables_budget_rented(const durables_model* model, int64_t count, const double* A,
                                        const double* S, const int64_t* p, const int64_t* t, const double* c,
                                        const double* i, const int32_t* option, const double* rented,
                                        double* savings, double* asset_floor, double* fixed_cost, double* s_next,
                                        double* income, double* a_next) {
    // The message is cleared here as well, because the check below runs before budgetOfChoices
    // does its own clearing.
    lastError.clear();
    // The array is required as soon as there is a choice, even if none of them is a renter's.
    if (count > 0 && rented == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "rented is NULL");
    return budgetOfChoices(model, count, A, S, p, t, c, i, option, rented, savings, asset_floor, fixed_cost, s_next,
                           income, a_next);
}

// Finds the rented quantities that belong to a solution by rebuilding the Model and following the
// solved rules. It takes no options, so a caller can set neither a thread count nor a progress
// callback to cancel it.
DURABLES_API int durables_rented_rule(const durables_model* model, const double* value, const double* c_rule,
                                      const double* i_rule, double* rented) {
    lastError.clear();
    const int valid = durables_validate(model);
    if (valid != DURABLES_OK) return valid;
    if (value == nullptr) return fail(DURABLES_ERROR_SOLUTION, "value is NULL");
    if (model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_SOLUTION, std::string(c_rule == nullptr ? "c_rule" : "i_rule") +
                                                 " is NULL: the rented quantities follow the solved rules");
    // With a single period there is no decision to report on, so rented may be NULL, as the two
    // rules may.
    if (rented == nullptr && model->numTstates > 1) return fail(DURABLES_ERROR_NULL_POINTER, "rented is NULL");
    const durables_model& m = *model;
    const RawArguments raw = rawArguments(m);
    const SolveSettings settings = convertSettings(raw);
    try {
        const Model built = builtModel(m, raw, settings);
        const SimulationSetup setup = solvedSetup(m, built, settings, value, c_rule, i_rule);
        // rentedRule gives back no outcome that is looked at here, so a failure shows only as an
        // exception, caught below.
        rentedRule(setup, rented);
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure while finding the rented quantities");
    }
}
}  // extern "C"
