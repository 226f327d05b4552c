// durables_simulate and the end-of-life fields through the C API: refused
// calls write nothing, the fields left NULL change no bit of the solve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "durables/durables.h"
#include "robustness/robustness_support.h"

namespace {

// Each optional field is given the value that should change nothing: terminal values of 0,
// survival of 1, a borrowing rate equal to R and a price of 1. Bit equality then shows that the
// code paths these fields switch on do the same arithmetic as the plain ones.
TEST(EndOfLifeApi, FieldsLeftNullOrNeutralGiveTheExportsBits) {
    const HostModel host = richModel(6, 1);
    const Results exported = solveThroughExport(host);
    ASSERT_EQ(exported.status, 0);
    EXPECT_TRUE(sameResults(exported, solveThroughApi(host)));

    durables_model m = apiModel(host);
    // Terminal values need one entry per state, which is the value count divided by the number of
    // time states. Survival needs one per decision period. The model keeps only pointers, so these
    // vectors must outlive the solve.
    std::vector<double> zeros(host.valueCount() / host.Tstates.size(), 0.0), ones(host.Tstates.size() - 1, 1.0);
    m.terminal_value = zeros.data();
    m.survival = ones.data();
    m.R_borrow = host.R;  // the borrowing rate given as R
    const std::vector<double> one(host.PIstates.size(), 1.0);
    m.price = one.data();  // one price, 1, in every state
    Results r;
    // NaN marks an element the solve fails to write.
    r.value.assign(host.valueCount(), std::nan(""));
    r.crule.assign(host.ruleCount(), std::nan(""));
    r.irule.assign(host.ruleCount(), std::nan(""));
    ASSERT_EQ(durables_solve(&m, nullptr, r.value.data(), r.crule.data(), r.irule.data()), DURABLES_OK);
    EXPECT_TRUE(sameResults(exported, r));
}

TEST(EndOfLifeApi, InvalidSurvivalIsRefusedBeforeAnyWrite) {
    const HostModel host = richModel(4, 1);
    durables_model m = apiModel(host);
    // Three entries for the three decision periods of a model with four time states. The second is
    // out of range, and the message counts from 0, so it reports element 1.
    const double survival[] = {0.9, -0.1, 1};
    m.survival = survival;
    // One vector serves as both rule buffers, which works here only because the call must be
    // refused before it writes.
    std::vector<double> value(host.valueCount(), -5), rule(host.ruleCount(), -5);
    EXPECT_EQ(durables_solve(&m, nullptr, value.data(), rule.data(), rule.data()), DURABLES_ERROR_END_OF_LIFE);
    EXPECT_NE(std::string(durables_last_error()).find("survival element 1"), std::string::npos);
    for (double v : value) ASSERT_EQ(v, -5);
}

// Renting fields and prices that cannot be used (or a price with
// retirement without income risk) are refused, naming the field, before any write.
TEST(HousingApi, UnfitRentingIsRefusedBeforeAnyWrite) {
    // named is both the trace label and the text the error must contain; its element numbers start
    // at 0. The two cases that test only the price leave the rent grid empty, so their Sstates may
    // start at 0.5 without causing the refusal. price and risklessFrom have defaults so that the
    // renting cases can omit them.
    const struct {
        std::vector<double> rentGrid, Sstates;
        double rent;
        const char* named;
        std::vector<double> price = {};
        std::int64_t risklessFrom = 0;
    } cases[] = {
        {{0.5, 0}, {0, 0.5, 1}, 0.1, "rent_grid element 1"},
        {{0.5, std::nan("")}, {0, 0.5, 1}, 0.1, "rent_grid element 1"},
        {{1}, {0, 0.5, 1}, -0.1, "rent = -0.1"},
        {{1}, {0, 0.5, 1}, std::numeric_limits<double>::infinity(), "rent = inf"},
        {{1}, {0.5, 1}, 0.1, "Sstates must start with 0"},
        {{1}, {0}, 0.1, "Sstates must start with 0"},
        {{1}, {0, 0, 1}, 0.1, "Sstates must start with 0"},
        {{}, {0.5, 1}, 0, "price element 1", {1, 0, 2}},
        {{}, {0.5, 1}, 0, "price element 2", {1, 2, std::nan("")}},
        // A period without income risk would hold the price still (no riskless_transitionM).
        {{1}, {0, 0.5, 1}, 0.1, "price together with riskless_income_from = 21 needs riskless_transitionM",
         {1, 2, 1}, 21},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.named);
        HostModel host = rentingModel(3, 1);
        host.rent_grid = k.rentGrid;
        // The stock grid's length differs between the cases, so the result buffers below are sized
        // only after the host has been changed.
        host.Sstates = k.Sstates;
        host.rent = k.rent;
        host.price = k.price;
        durables_model m = apiModel(host);
        m.riskless_income_from = k.risklessFrom;
        std::vector<double> value(host.valueCount(), -5), rule(host.ruleCount(), -5);
        EXPECT_EQ(durables_solve(&m, nullptr, value.data(), rule.data(), rule.data()), DURABLES_ERROR_HOUSING);
        EXPECT_NE(std::string(durables_last_error()).find(k.named), std::string::npos) << durables_last_error();
        for (double v : value) ASSERT_EQ(v, -5);
    }
}

// Price risk with retirement without income risk: the C API solves the
// model the drivers solve, its riskless transition checked row by row.
TEST(HousingApi, PriceRiskThroughRetirementTakesTheRisklessTransition) {
    // Two prices with a 2 x 2 transition, whose rows 0.7, 0.3 and 0.4, 0.6 each sum to 1, are
    // combined with the model's income states.
    HostModel host = withPriceRisk(richModel(6, 1), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6});
    // The horizon starts at 20, so 23 falls inside it: the earlier periods have income risk and
    // the later ones don't, and one solve covers both transitions.
    host.risklessIncomeFrom = 23;
    Results driven;
    driven.value.assign(host.valueCount(), 0);
    driven.crule.assign(host.ruleCount(), 0);
    driven.irule.assign(host.ruleCount(), 0);
    SolveControl control;
    control.threads = 2;
    // Runs the driver directly on the host, without the C API's translation of the model, to get
    // the expected results.
    ASSERT_EQ(solveWithDriver(host, control, driven.value.data(), driven.crule.data(), driven.irule.data()),
              SolveOutcome::completed);
    EXPECT_TRUE(sameResults(driven, solveThroughApi(host)));

    for (const double bad : {-0.1, std::nan("")}) {
        // Works on a copy, so each bad value is tried alone and the host stays valid.
        HostModel unfit = host;
        // A negative entry and a NaN are tried because a NaN fails every comparison, so a plain
        // "less than 0" test would let it through. Element 7 lies in row 1 when a row has six
        // entries, for three income states times two prices: 7 = 6 + 1.
        unfit.risklessTransitionM[7] = bad;
        const durables_model m = apiModel(unfit);
        std::vector<double> value(host.valueCount(), -5), rule(host.ruleCount(), -5);
        EXPECT_EQ(durables_solve(&m, nullptr, value.data(), rule.data(), rule.data()), DURABLES_ERROR_SETTING);
        EXPECT_NE(std::string(durables_last_error()).find("riskless_transitionM row 1"), std::string::npos)
            << durables_last_error();
        for (double v : value) ASSERT_EQ(v, -5);
    }
}

// With renting: households simulated in full from every grid state of a
// full solve at prices other than 1 take the solve's rules, and the rented
// quantity of each rule (durables_rented_rule) is theirs; their records are
// the budget of their choices (durables_budget_rented), bit for bit; the
// distribution moves the same model. durables_budget refuses a renter's
// choice, which needs the rented quantity.
TEST(HousingApi, RentedRuleAndBudgetAreTheSimulationsRecords) {
    HostModel host = withPriceRisk(rentingModel(4, 1), {0.8, 1.25}, {0.7, 0.3, 0.4, 0.6});
    host.risklessIncomeFrom = 22;
    host.R_borrow = 1.25;
    // Windows as wide as the grids let the solve consider each choice. The simulation searches in
    // full, so narrower windows could give rules that differ from its decisions.
    host.cWindowDown = host.cWindowUp = double(host.Cdec.size());
    host.iWindowDown = host.iWindowUp = double(host.Idec.size());
    const Results solved = solveThroughApi(host);
    ASSERT_EQ(solved.status, DURABLES_OK);
    const durables_model m = apiModel(host);
    std::vector<double> rented(host.ruleCount(), -5);
    // Derives the rented quantities from a finished solve, so it needs the values and both rules
    // as input.
    ASSERT_EQ(durables_rented_rule(&m, solved.value.data(), solved.crule.data(), solved.irule.data(), rented.data()),
              DURABLES_OK);

    const std::size_t nA = host.Astates.size(), nS = host.Sstates.size(), nP = host.PIstates.size();
    // One household per grid state. The panel covers decision periods only, one fewer than the
    // time states.
    const std::size_t n = nA * nS * nP, periods = host.Tstates.size() - 1;
    std::vector<double> A(n), S(n);
    std::vector<std::int64_t> p(n);
    for (std::size_t k = 0; k < n; ++k) {
        // The state number has p as its fastest digit, then the stock, then assets. With nS = 5
        // and nP = 6, state 47 has asset index 47 / 30 = 1, stock index 7 % 5 = 2 and p = 5; going
        // back, 30 + 12 + 5 = 47.
        A[k] = host.Astates[k / (nS * nP)];
        S[k] = host.Sstates[k / nP % nS];
        p[k] = std::int64_t(k % nP);
    }
    std::vector<double> pA(n * periods), pS(n * periods), c(n * periods), i(n * periods), savings(n * periods),
        nextA(n * periods), nextS(n * periods), rent(n * periods);
    std::vector<std::int32_t> pp(n * periods), shock(n * periods), option(n * periods);
    durables_panel panel;
    // Fields not assigned below stay NULL, and the call must then leave them out.
    std::memset(&panel, 0, sizeof panel);
    panel.A = pA.data(), panel.S = pS.data(), panel.p = pp.data(), panel.c = c.data(), panel.i = i.data();
    panel.savings = savings.data(), panel.a_next = nextA.data(), panel.s_next = nextS.data();
    panel.rented = rent.data(), panel.shock = shock.data(), panel.option = option.data();
    // The options are NULL, which selects the defaults, among them the full search the comparison
    // relies on.
    ASSERT_EQ(durables_simulate(&m, solved.value.data(), solved.crule.data(), solved.irule.data(), 0, std::int64_t(n),
                                A.data(), S.data(), p.data(), 3, nullptr, &panel, nullptr),
              DURABLES_OK);
    int renters = 0, buyers = 0, sellOuts = 0;
    for (std::size_t k = 0; k < n; ++k) {  // period 0: on the grid states
        const bool feasible = option[k] != DURABLES_OPTION_INFEASIBLE;
        // Two layouts meet here. The panel is period-major, so its first n cells are period 0,
        // while the rules have time as the fastest index, so state k in period 0 is at k *
        // periods. An infeasible state is stored as -1 in the rule, whatever the panel holds.
        ASSERT_EQ(feasible ? c[k] : -1, solved.crule[k * periods]) << k;
        EXPECT_EQ(feasible ? rent[k] : 0, rented[k * periods]) << k;
        // Counts the feasible households that start without a stock, whether they go on renting or
        // buy. Buyers are the part of them that adjusts.
        renters += S[k] == 0 && feasible;
        buyers += S[k] == 0 && option[k] == DURABLES_OPTION_ADJUST;
        sellOuts += option[k] == DURABLES_OPTION_SELL_OUT;
    }
    // Without these three the comparisons could pass on a sample in which renting, buying or
    // selling out never happened.
    EXPECT_GT(renters, 0);
    EXPECT_GT(buyers, 0);
    EXPECT_GT(sellOuts, 0);
    for (std::size_t k = 0; k < n * periods; ++k) {
        // A household that enters a period with a stock rents nothing, in any period and whatever
        // it chooses.
        if (pS[k] > 0) {
            EXPECT_EQ(rent[k], 0) << k;
        }
    }

    const std::size_t cells = n * periods, nJ = host.TSvals.size();
    // The panel's p is 32-bit and the budget call takes 64-bit values, so the range constructor
    // widens them.
    std::vector<std::int64_t> t(cells), p64(pp.begin(), pp.end());
    // n households per period, so the quotient is the period of the cell.
    for (std::size_t k = 0; k < cells; ++k) t[k] = std::int64_t(k / n);
    std::vector<double> gotSavings(cells), gotNextS(cells), gotNextA(cells * nJ);
    // Takes the recorded choices, the rented quantity included, and returns the budget they imply.
    // The fixed cost, the floor and income aren't compared here, so their pointers are NULL.
    ASSERT_EQ(durables_budget_rented(&m, std::int64_t(cells), pA.data(), pS.data(), p64.data(), t.data(), c.data(),
                                     i.data(), option.data(), rent.data(), gotSavings.data(), nullptr, nullptr,
                                     gotNextS.data(), nullptr, gotNextA.data()),
              DURABLES_OK)
        << durables_last_error();
    const auto sameBits = [](double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (std::size_t k = 0; k < cells; ++k) {
        // A household without a feasible choice has no budget to compare.
        if (option[k] == DURABLES_OPTION_INFEASIBLE) continue;
        EXPECT_TRUE(sameBits(gotSavings[k], savings[k])) << k;
        EXPECT_TRUE(sameBits(gotNextS[k], nextS[k])) << k;
        // The budget gives next assets for all nJ shocks of a cell, and the recorded shock picks
        // the one the household received.
        EXPECT_TRUE(sameBits(gotNextA[k * nJ + std::size_t(shock[k])], nextA[k])) << k;
    }

    // Same cells, but no argument for the rented quantity, so the call must refuse and its message
    // must point to the function that has one.
    EXPECT_EQ(durables_budget(&m, std::int64_t(cells), pA.data(), pS.data(), p64.data(), t.data(), c.data(), i.data(),
                              option.data(), gotSavings.data(), nullptr, nullptr, nullptr, nullptr, nullptr),
              DURABLES_ERROR_HOUSING);
    EXPECT_NE(std::string(durables_last_error()).find("durables_budget_rented"), std::string::npos);
    rent[0] = 0.3;  // not a quantity of the rent grid: refused, for a renter
    // The refusal is meant for a household without a stock, so cell 0 is confirmed to be one. The
    // call passes a count of 1, so only this choice can cause the error.
    ASSERT_EQ(pS[0], 0);
    EXPECT_EQ(durables_budget_rented(&m, 1, pA.data(), pS.data(), p64.data(), t.data(), c.data(), i.data(),
                                     option.data(), rent.data(), gotSavings.data(), nullptr, nullptr, nullptr, nullptr,
                                     nullptr),
              DURABLES_ERROR_CHOICES);

    // A mass of 1 on each state gives a total of n.
    std::vector<double> initial(n, 1.0), mass(periods, -9);
    durables_dist_moments moments;
    std::memset(&moments, 0, sizeof moments);
    moments.mass = mass.data();
    EXPECT_EQ(durables_distribution(&m, solved.value.data(), solved.crule.data(), solved.irule.data(), initial.data(),
                                    nullptr, &moments, nullptr),
              DURABLES_OK);
    // Moving the distribution from period to period must neither lose nor create mass, so the last
    // decision period still holds n. The tolerance grows with n, as the rounding of the sum does.
    EXPECT_NEAR(mass[periods - 1], double(n), 1e-9 * double(n));
}

// A valid simulation of three households that each refusal case spoils in one place. solved and
// model are both initialised from host, so host must stay the first member.
struct SimulationCall {
    HostModel host = richModel(5, 1);
    Results solved = solveThroughApi(host);
    durables_model model = apiModel(host);
    std::vector<double> A = {0.5, 2, 7}, S = {0, 1, 3.5};
    std::vector<std::int64_t> p = {0, 1, 2};
    std::int64_t first = 0;
    // Turned off, these make run() pass NULL for the value or for both rules.
    bool withValue = true, withRules = true;
    durables_sim_options options;
    // Three households times the four decision periods of a model with five time states, filled
    // with the mark that untouched() looks for.
    std::vector<double> a_next = std::vector<double>(3 * 4, -9);
    std::vector<std::int32_t> option = std::vector<std::int32_t>(3 * 4, -9);
    durables_panel panel;

    SimulationCall() {
        durables_default_sim_options(&options);
        options.threads = 2;
        // Clears the panel, so run() requests only the two fields it sets.
        std::memset(&panel, 0, sizeof panel);
    }
    // Points the panel at the vectors just before the call, so it refers to this object's current
    // buffers.
    int run() {
        panel.a_next = a_next.data();
        panel.option = option.data();
        return durables_simulate(&model, withValue ? solved.value.data() : nullptr,
                                 withRules ? solved.crule.data() : nullptr, withRules ? solved.irule.data() : nullptr, first,
                                 std::int64_t(A.size()), A.data(), S.data(), p.data(), 5, &options, &panel,
                                 nullptr);
    }
    bool untouched() const {
        for (double v : a_next)
            if (v != -9) return false;
        for (std::int32_t v : option)
            if (v != -9) return false;
        return true;
    }
};

TEST(SimulateApi, RefusedCallsNameTheProblemAndWriteNothing) {
    // Households are reported by their number in the whole population: with first = 10, the third
    // entry is household 12. Entries 3 to 5 of transitionM form row 1 of the 3 x 3 matrix, and
    // setting them all to 0 leaves nothing to draw from.
    const struct {
        const char* what;
        std::function<void(SimulationCall&)> change;
        int status;
        const char* message;
    } cases[] = {
        {"asset not finite", [](SimulationCall& c) { c.A[1] = std::nan(""); }, DURABLES_ERROR_HOUSEHOLDS,
         "household 1: A is not finite"},
        {"negative stock", [](SimulationCall& c) { c.S[2] = -1; }, DURABLES_ERROR_HOUSEHOLDS, "household 2: S"},
        {"income state too large", [](SimulationCall& c) { c.p[0] = 3; }, DURABLES_ERROR_HOUSEHOLDS,
         "household 0: p = 3 is outside 0 .. numPIstates - 1 (2)"},
        {"household index of a range", [](SimulationCall& c) { c.first = 10, c.p[2] = -1; },
         DURABLES_ERROR_HOUSEHOLDS, "household 12: p = -1"},
        {"negative first", [](SimulationCall& c) { c.first = -1; }, DURABLES_ERROR_HOUSEHOLDS, "first = -1"},
        {"no value", [](SimulationCall& c) { c.withValue = false; }, DURABLES_ERROR_SOLUTION, "value is NULL"},
        {"local without rules", [](SimulationCall& c) { c.options.search = DURABLES_SIM_LOCAL, c.withRules = false; },
         DURABLES_ERROR_SOLUTION, "c_rule is NULL"},
        {"unknown search", [](SimulationCall& c) { c.options.search = 7; }, DURABLES_ERROR_OPTIONS, "search"},
        {"negative threads", [](SimulationCall& c) { c.options.threads = -2; }, DURABLES_ERROR_OPTIONS, "threads"},
        {"transition row without mass",
         [](SimulationCall& c) { c.host.transitionM[3] = c.host.transitionM[4] = c.host.transitionM[5] = 0; },
         DURABLES_ERROR_HOUSEHOLDS, "transitionM row 1"},
        {"negative shock probability", [](SimulationCall& c) { c.host.TSprobabilities[0] = -0.25; },
         DURABLES_ERROR_HOUSEHOLDS, "TSprobabilities"},
        {"invalid model", [](SimulationCall& c) { c.host.Cdec[1] = 0; }, DURABLES_ERROR_GRID, "Cdec"},
        {"continuous with renting",
         [](SimulationCall& c) { c.host = rentingModel(5, 1), c.options.search = DURABLES_SIM_CONTINUOUS; },
         DURABLES_ERROR_HOUSING, "the continuous search is not available with renting"},
        {"continuous investment with renting",
         [](SimulationCall& c) {
             // The solution still belongs to the earlier host, whose sizes may differ, so the call
             // has to refuse the combination before it reads the values.
             c.host = rentingModel(5, 1), c.options.search = DURABLES_SIM_CONTINUOUS_INVESTMENT;
         },
         DURABLES_ERROR_HOUSING, "the continuous search is not available with renting"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        SimulationCall call;
        k.change(call);
        // Built again from the changed host, as the earlier model describes the host it was made
        // from.
        call.model = apiModel(call.host);
        EXPECT_EQ(call.run(), k.status);
        EXPECT_NE(std::string(durables_last_error()).find(k.message), std::string::npos) << durables_last_error();
        EXPECT_TRUE(call.untouched());
    }
    SimulationCall huge;  // a count whose panel could not be indexed
    // 2^61 households times 4 decision periods are 2^63 cells, above the limit of 2^62 and too
    // many for an int64. The check must come before the three-element inputs are read. The rules
    // are NULL, which the full search allows.
    EXPECT_EQ(durables_simulate(&huge.model, huge.solved.value.data(), nullptr, nullptr, 0, std::int64_t(1) << 61,
                                huge.A.data(), huge.S.data(), huge.p.data(), 5, &huge.options, &huge.panel, nullptr),
              DURABLES_ERROR_HOUSEHOLDS);
    EXPECT_NE(std::string(durables_last_error()).find("exceeds 2^62"), std::string::npos);
    SimulationCall ok;
    EXPECT_EQ(ok.run(), DURABLES_OK);
    // Confirms that an accepted call overwrites the marks, so the checks for unwritten buffers
    // mean something.
    EXPECT_FALSE(ok.untouched());
}

// Through the C API: a solve with DURABLES_SEARCH_FULL, then one household
// on every grid state in period 0; its decision has the solve's bits.
TEST(SimulateApi, GridStatesOfAFullSearchSolveAreReproduced) {
    const HostModel host = richModel(6, 1);
    durables_options solveOptions;
    durables_default_options(&solveOptions);
    // The full search ignores the model's narrow windows, so the solve considers the same choices
    // as the simulation's default search.
    solveOptions.search = DURABLES_SEARCH_FULL;
    solveOptions.threads = 3;
    const Results solved = solveThroughApi(host, &solveOptions);
    ASSERT_EQ(solved.status, DURABLES_OK);
    const durables_model m = apiModel(host);
    const std::size_t nA = host.Astates.size(), nS = host.Sstates.size(), nP = host.PIstates.size();
    const std::size_t nT = host.Tstates.size(), n = nA * nS * nP;
    std::vector<double> A(n), S(n);
    std::vector<std::int64_t> p(n);
    for (std::size_t state = 0; state < n; ++state) {
        // State numbers run through p fastest, then stocks, then assets, the order in which the
        // solve lays out its results.
        A[state] = host.Astates[state / (nS * nP)];
        S[state] = host.Sstates[state / nP % nS];
        p[state] = std::int64_t(state % nP);
    }
    std::vector<double> value(n * (nT - 1)), c(n * (nT - 1)), i(n * (nT - 1));
    std::vector<std::int32_t> option(n * (nT - 1));
    durables_panel panel;
    std::memset(&panel, 0, sizeof panel);
    // Only the decisions and the value are recorded; the other fields stay NULL.
    panel.value = value.data();
    panel.c = c.data();
    panel.i = i.data();
    panel.option = option.data();
    ASSERT_EQ(durables_simulate(&m, solved.value.data(), nullptr, nullptr, 0, std::int64_t(n), A.data(), S.data(),
                                p.data(), 1, nullptr, &panel, nullptr),
              DURABLES_OK);
    for (std::size_t state = 0; state < n; ++state) {
        const bool feasible = option[state] != DURABLES_OPTION_INFEASIBLE;
        // Rules have nT - 1 entries per state and values have nT, with time fastest in both, so
        // period 0 of a state is at state * (nT - 1) here and at state * nT in the value below.
        const double cWant = solved.crule[state * (nT - 1)], iWant = solved.irule[state * (nT - 1)];
        // Compared as bytes, and for infeasible states too: the simulated value must be the
        // solve's own there as well.
        ASSERT_EQ(std::memcmp(&value[state], &solved.value[state * nT], sizeof(double)), 0) << state;
        // The rule marks an infeasible state with -1, so that is expected in place of whatever the
        // panel recorded.
        ASSERT_EQ(feasible ? c[state] : -1.0, cWant) << state;
        ASSERT_EQ(feasible ? i[state] : -1.0, iWant) << state;
    }

    // Given the rules, the full search prices them first: only its work may
    // change. On the grid states and between them, over every period.
    for (double shift : {0.0, 0.37}) {
        SCOPED_TRACE(shift);
        std::vector<double> A2 = A, S2 = S;
        for (std::size_t h = 0; h < n; ++h) {
            // Shift 0 keeps the households on the grid, while 0.37 changes both assets and stocks.
            // Each keeps its income state.
            A2[h] += shift;
            S2[h] += shift;
        }
        // Index 0 holds the run without rules and index 1 the run with them.
        std::vector<double> values[2], cs[2], is[2];
        for (int withRules = 0; withRules < 2; ++withRules) {
            // Both runs start from the same zeros, so a cell that neither run writes compares
            // equal in the memcmp below.
            values[withRules].assign(n * (nT - 1), 0.0);
            cs[withRules].assign(n * (nT - 1), 0.0);
            is[withRules].assign(n * (nT - 1), 0.0);
            durables_panel out;
            std::memset(&out, 0, sizeof out);
            out.value = values[withRules].data();
            out.c = cs[withRules].data();
            out.i = is[withRules].data();
            ASSERT_EQ(durables_simulate(&m, solved.value.data(), withRules ? solved.crule.data() : nullptr,
                                        withRules ? solved.irule.data() : nullptr, 0, std::int64_t(n), A2.data(),
                                        S2.data(), p.data(), 1, nullptr, &out, nullptr),
                      DURABLES_OK);
        }
        // The byte count covers all periods, not just the first, so a difference that appears only
        // later in the lives is found too.
        const std::size_t bytes = n * (nT - 1) * sizeof(double);
        EXPECT_EQ(std::memcmp(values[0].data(), values[1].data(), bytes), 0);
        EXPECT_EQ(std::memcmp(cs[0].data(), cs[1].data(), bytes), 0);
        EXPECT_EQ(std::memcmp(is[0].data(), is[1].data(), bytes), 0);
    }
}

// Counts its calls in the int behind the user pointer and stops at the first one, since the count
// is then already 1. The distribution test uses it as well.
int stopAfterOne(void* calls, std::int64_t, std::int64_t) { return ++*static_cast<int*>(calls) >= 1; }

TEST(SimulateApi, CancellationKeepsThePeriodsDone) {
    SimulationCall call;
    int calls = 0;
    call.options.progress = stopAfterOne;
    call.options.progress_user = &calls;
    EXPECT_EQ(call.run(), DURABLES_CANCELLED);
    // The panel is period-major with three households, so cells 0 to 2 are period 0 and must be
    // written, while cells 3 to 11 must still hold the mark.
    for (std::size_t h = 0; h < 3; ++h) {
        EXPECT_NE(call.option[h], -9);
        for (std::size_t t = 1; t < 4; ++t) EXPECT_EQ(call.option[t * 3 + h], -9);
    }
}

TEST(SimulateApi, RandomWordsAreTheSimulationsOwn) {
    // Four words per household: all covers households 0 to 4, and part covers only 3 and 4.
    std::vector<std::uint64_t> all(4 * 5), part(4 * 2);
    ASSERT_EQ(durables_random_words(9, 3, 0, 0, 5, all.data()), DURABLES_OK);
    ASSERT_EQ(durables_random_words(9, 3, 0, 3, 2, part.data()), DURABLES_OK);
    // Household 3 starts at word 3 x 4 = 12. Equality means a household's words depend on its
    // number and not on the range asked for, so a population simulated in pieces draws the same
    // words.
    EXPECT_TRUE(std::equal(part.begin(), part.end(), all.begin() + 12));
    EXPECT_EQ(durables_random_words(9, 3, 0, -1, 2, part.data()), DURABLES_ERROR_HOUSEHOLDS);
    EXPECT_EQ(durables_random_words(9, 3, 0, 0, 2, nullptr), DURABLES_ERROR_NULL_POINTER);
}

// durables_euler_errors refuses a bad point or option before writing, and
// a household whose next choices are all its own is priced: a finite error
// or one of the kinds that have none.
TEST(EulerApi, BadPointsAreRefusedAndGoodOnesPriced) {
    const HostModel host = richModel(5, 1);
    durables_options solveOptions;
    durables_default_options(&solveOptions);
    // The points are evaluated with the continuous search below, so the solve uses the matching
    // one.
    solveOptions.search = DURABLES_SEARCH_CONTINUOUS;
    const Results solved = solveThroughApi(host, &solveOptions);
    ASSERT_EQ(solved.status, DURABLES_OK);
    const durables_model m = apiModel(host);
    durables_sim_options options;
    durables_default_sim_options(&options);
    options.search = DURABLES_SIM_CONTINUOUS;
    const std::vector<double> A = {0.5, 2, 7}, S = {0.5, 1, 3.5};
    const std::vector<std::int64_t> p = {0, 1, 2};
    // Each case spoils one input: a period, the first household's assets or the search. With five
    // time states the decision periods are 0 to 3, so 5 and -1 lie outside on either side.
    const struct {
        std::vector<std::int64_t> period;
        double A0;
        int search;
        int status;
        const char* message;
    } cases[] = {
        {{0, 5, 1}, 0.5, DURABLES_SIM_CONTINUOUS, DURABLES_ERROR_HOUSEHOLDS, "not a decision period"},
        {{0, -1, 1}, 0.5, DURABLES_SIM_CONTINUOUS, DURABLES_ERROR_HOUSEHOLDS, "point 1: period"},
        {{0, 1, 2}, std::nan(""), DURABLES_SIM_CONTINUOUS, DURABLES_ERROR_HOUSEHOLDS, "point 0: A is not finite"},
        {{0, 1, 2}, 0.5, 9, DURABLES_ERROR_OPTIONS, "search"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.message);
        // A fresh copy of the assets and fresh marks for each case, so no case sees what the one
        // before it changed.
        std::vector<double> a = A, error(3, -7);
        a[0] = k.A0;
        options.search = k.search;
        // The consumption and kind outputs are NULL here, so the refusals must not depend on them.
        EXPECT_EQ(durables_euler_errors(&m, solved.value.data(), solved.crule.data(), solved.irule.data(), 3,
                                        k.period.data(), a.data(), S.data(), p.data(), &options, error.data(),
                                        nullptr, nullptr),
                  k.status);
        EXPECT_NE(std::string(durables_last_error()).find(k.message), std::string::npos) << durables_last_error();
        for (double e : error) EXPECT_EQ(e, -7);
    }
    // The last case left an unknown search in options, so it is set back before the valid call.
    options.search = DURABLES_SIM_CONTINUOUS;
    const std::vector<std::int64_t> period = {0, 1, 3};
    std::vector<double> error(3), c(3);
    std::vector<std::int32_t> kind(3);
    // The rules are NULL: the continuous search can price the points from the value alone.
    ASSERT_EQ(durables_euler_errors(&m, solved.value.data(), nullptr, nullptr, 3, period.data(), A.data(), S.data(),
                                    p.data(), &options, error.data(), c.data(), kind.data()),
              DURABLES_OK);
    EXPECT_EQ(kind[2], DURABLES_EULER_LAST_PERIOD);  // period 3 of 5: the last decision
    for (int k = 0; k < 3; ++k) {
        // The top-of-grid mark is a flag bit added to the kind, so it is removed before the kinds
        // are compared.
        const int base = kind[k] & ~DURABLES_EULER_TOP_OF_GRID;
        // Checks both directions: kinds up to DURABLES_EULER_ADJUST must come with a finite error
        // of at least 0, and the kinds above it must not.
        EXPECT_EQ(base <= DURABLES_EULER_ADJUST, std::isfinite(error[k]) && error[k] >= 0) << k;
    }
}

}  // namespace

// The distribution's counterpart of SimulationCall, spoiled in one place by each case. Here too
// host must come first, as the solution, the model and the buffer sizes are all taken from it.
struct DistributionCall {
    HostModel host = richModel(5, 1);
    Results solved = solveThroughApi(host);
    durables_model model = apiModel(host);
    // One entry per state of a single period, each 0.25. The total is therefore a quarter of the
    // number of states and not 1.
    std::vector<double> initial = std::vector<double>(host.valueCount() / host.Tstates.size(), 0.25);
    bool withValue = true, withRules = true;
    durables_dist_options options;
    // Mass has one entry for each of the four decision periods, while states is as long as the
    // value array and so includes the last time state.
    std::vector<double> mass = std::vector<double>(4, -9), states = std::vector<double>(host.valueCount(), -9);
    durables_dist_moments moments;

    DistributionCall() {
        durables_default_dist_options(&options);
        options.threads = 2;
        // Clears the moments, so that mass, which run() sets, is the only one requested.
        std::memset(&moments, 0, sizeof moments);
    }
    int run() {
        moments.mass = mass.data();
        return durables_distribution(&model, withValue ? solved.value.data() : nullptr,
                                     withRules ? solved.crule.data() : nullptr,
                                     withRules ? solved.irule.data() : nullptr, initial.data(), &options, &moments,
                                     states.data());
    }
    bool untouched() const {
        for (double v : mass)
            if (v != -9) return false;
        for (double v : states)
            if (v != -9) return false;
        return true;
    }
};

TEST(DistributionApi, RefusedCallsNameTheProblemAndWriteNothing) {
    // States are numbered from 0 in the messages. An initial distribution of zeros passes the
    // check of its entries and fails only on its sum. Entry 4 of the 3 x 3 transitionM is in row
    // 1.
    const struct {
        const char* what;
        std::function<void(DistributionCall&)> change;
        int status;
        const char* message;
    } cases[] = {
        {"negative mass", [](DistributionCall& c) { c.initial[4] = -1; }, DURABLES_ERROR_DISTRIBUTION,
         "initial mass of state 4"},
        {"mass not finite", [](DistributionCall& c) { c.initial[0] = std::nan(""); }, DURABLES_ERROR_DISTRIBUTION,
         "initial mass of state 0"},
        {"no mass", [](DistributionCall& c) { std::fill(c.initial.begin(), c.initial.end(), 0.0); },
         DURABLES_ERROR_DISTRIBUTION, "positive, finite sum"},
        {"no rules", [](DistributionCall& c) { c.withRules = false; }, DURABLES_ERROR_SOLUTION, "c_rule is NULL"},
        {"no value", [](DistributionCall& c) { c.withValue = false; }, DURABLES_ERROR_SOLUTION, "value is NULL"},
        {"negative threads", [](DistributionCall& c) { c.options.threads = -1; }, DURABLES_ERROR_OPTIONS, "threads"},
        {"transition entry not finite", [](DistributionCall& c) { c.host.transitionM[4] = INFINITY; },
         DURABLES_ERROR_DISTRIBUTION, "transitionM row 1"},
        {"invalid model", [](DistributionCall& c) { c.host.Cdec[1] = 0; }, DURABLES_ERROR_GRID, "Cdec"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        DistributionCall call;
        k.change(call);
        // Needed for the cases that edit the host; the others change only the call's own inputs.
        call.model = apiModel(call.host);
        EXPECT_EQ(call.run(), k.status);
        EXPECT_NE(std::string(durables_last_error()).find(k.message), std::string::npos) << durables_last_error();
        EXPECT_TRUE(call.untouched());
    }
    DistributionCall ok;
    EXPECT_EQ(ok.run(), DURABLES_OK);
    // Period 3 is the last decision period. Its mass must still be the initial total, so the
    // function neither loses mass on the way nor rescales it to 1.
    EXPECT_NEAR(ok.mass[3], 0.25 * double(ok.initial.size()), 1e-12);
    int calls = 0;
    DistributionCall cancelled;
    cancelled.options.progress = stopAfterOne;
    cancelled.options.progress_user = &calls;
    EXPECT_EQ(cancelled.run(), DURABLES_CANCELLED);
    // The callback stops the run after the first period, so that period's mass is kept and the
    // next entry still holds its mark.
    EXPECT_NE(cancelled.mass[0], -9);
    EXPECT_EQ(cancelled.mass[1], -9);
}
