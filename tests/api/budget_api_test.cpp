// durables_budget: the budget of given choices has the bits the simulation
// records for them; refused calls name the problem and write nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "durables/durables.h"
#include "robustness/robustness_support.h"

namespace {

// Compares the bytes, so 0.0 and -0.0 count as different and a NaN equals a NaN of the same bits;
// == would decide both cases the other way.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A simulated panel of every field the budget reproduces, period-major.
struct Panel {
    std::size_t cells;
    std::vector<double> A, S, c, i, income, savings, a_next, s_next;
    std::vector<std::int32_t> p, option, shock;
    // Value-initialised, so a panel field the constructor doesn't set stays NULL.
    durables_panel view{};

    // Each vector gets its full size n before its data() is taken. The view holds bare pointers
    // into these vectors, so resizing one of them later, or copying the Panel, would leave the
    // view pointing at the wrong buffer.
    explicit Panel(std::size_t n)
        : cells(n), A(n), S(n), c(n), i(n), income(n), savings(n), a_next(n), s_next(n), p(n), option(n), shock(n) {
        view.A = A.data();
        view.S = S.data();
        view.c = c.data();
        view.i = i.data();
        view.income = income.data();
        view.savings = savings.data();
        view.a_next = a_next.data();
        view.s_next = s_next.data();
        view.p = p.data();
        view.option = option.data();
        view.shock = shock.data();
    }
};

// Households from every asset point, stock and income state, in full and
// local search, with and without the collateral constraint: keep, adjust,
// fallback and infeasible choices, next assets on and off the grid.
TEST(BudgetApi, ChoicesOfASimulationGetItsBudgetBitForBit) {
    for (const double afloor : {0.0, 1.0})
        for (const int search : {DURABLES_SIM_FULL, DURABLES_SIM_LOCAL}) {
            SCOPED_TRACE(testing::Message() << "AfloorFnVersion " << afloor << ", search " << search);
            HostModel host = richModel(6, 1);
            host.AfloorFnVersion = afloor;
            const Results solved = solveThroughApi(host);
            ASSERT_EQ(solved.status, DURABLES_OK);
            const durables_model m = apiModel(host);
            std::vector<double> A0, S0;
            std::vector<std::int64_t> p0;
            for (double a : host.Astates)
                for (double s : {0.0, 0.7, 2.0, 6.0})
                    for (std::int64_t p = 0; p < 3; ++p) {
                        // The shift of 0.3 moves each household away from the asset point it is
                        // built from, so the simulation has to price states between grid points.
                        A0.push_back(a + 0.3);
                        S0.push_back(s);
                        p0.push_back(p);
                    }
            // The last time state takes no decision, so there is one decision period fewer than
            // there are Tstates.
            const std::size_t households = A0.size(), periods = host.Tstates.size() - 1;
            Panel panel(households * periods);
            durables_sim_options options;
            durables_default_sim_options(&options);
            options.search = search;
            options.threads = 2;
            ASSERT_EQ(durables_simulate(&m, solved.value.data(), solved.crule.data(), solved.irule.data(), 0,
                                        std::int64_t(households), A0.data(), S0.data(), p0.data(), 11, &options,
                                        &panel.view, nullptr),
                      DURABLES_OK);

            const std::size_t n = panel.cells, nTS = host.TSvals.size();
            std::vector<std::int64_t> p(n), t(n);
            for (std::size_t k = 0; k < n; ++k) {
                // The panel records p as 32-bit integers while the budget call reads 64-bit ones,
                // so the values are widened one by one.
                p[k] = panel.p[k];
                // Cells are period-major: all households of period 0 come first, then all of
                // period 1. With 10 households, cell 23 is household 3 in period 2, as 23 / 10 =
                // 2.
                t[k] = std::int64_t(k / households);
            }
            // The budget returns next assets for each possible shock of a choice, so a_next needs
            // nTS entries per cell where the panel holds one.
            std::vector<double> savings(n), floor(n), fixed(n), s_next(n), income(n), a_next(n * nTS);
            ASSERT_EQ(durables_budget(&m, std::int64_t(n), panel.A.data(), panel.S.data(), p.data(), t.data(),
                                      panel.c.data(), panel.i.data(), panel.option.data(), savings.data(),
                                      floor.data(), fixed.data(), s_next.data(), income.data(), a_next.data()),
                      DURABLES_OK);
            // Cells counted by option code. The loop at the end requires codes 0 to 2 to have
            // occurred, so the bit comparisons cannot pass merely because one of these choices was
            // missing from the sample.
            int optionsSeen[4] = {};
            for (std::size_t k = 0; k < n; ++k) {
                ++optionsSeen[panel.option[k]];
                ASSERT_TRUE(sameBits(savings[k], panel.savings[k])) << k;
                ASSERT_TRUE(sameBits(s_next[k], panel.s_next[k])) << k;
                ASSERT_TRUE(sameBits(income[k], panel.income[k])) << k;
                // Of the cell's nTS next assets, only the one for the shock the simulation drew
                // has a recorded counterpart. With nTS = 3, cell 2 and shock 1 give index 7.
                ASSERT_TRUE(sameBits(a_next[k * nTS + std::size_t(panel.shock[k])], panel.a_next[k])) << k;
                const bool adjust = panel.option[k] == DURABLES_OPTION_ADJUST;
                // Only an adjuster pays the fixed cost, which is proportional to the stock held
                // before the choice; the other options must report exactly 0.
                EXPECT_EQ(fixed[k], adjust ? host.FDC_multiplier * panel.S[k] : 0.0);
                EXPECT_TRUE(savings[k] >= floor[k]) << k;
            }
            for (int o = 0; o < 3; ++o) EXPECT_GT(optionsSeen[o], 0) << "option " << o;  // keep, adjust, fallback
        }
}

// A valid call with two choices, which each refusal case then spoils in one place. The host must
// be declared before the model, because members are initialised in declaration order and the model
// is built from the host.
struct BudgetCall {
    HostModel host = richModel(4, 1);
    durables_model model = apiModel(host);
    std::vector<double> A = {1, 2}, S = {0.5, 1}, c = {0.1, 0.35}, i = {0, 1};
    std::vector<std::int64_t> p = {0, 2}, t = {0, 2};
    std::vector<std::int32_t> option = {DURABLES_OPTION_KEEP, DURABLES_OPTION_ADJUST};
    std::int64_t count = 2;
    // Both outputs start at -9, the mark untouched() looks for. a_next has room for two choices
    // times three shocks.
    std::vector<double> savings = std::vector<double>(2, -9), a_next = std::vector<double>(2 * 3, -9);

    // Passes NULL for the four outputs between savings and a_next, so a successful run also shows
    // that those may be left out.
    int run(const double* a = nullptr) {
        return durables_budget(&model, count, a != nullptr ? a : A.data(), S.data(), p.data(), t.data(), c.data(),
                               i.data(), option.data(), savings.data(), nullptr, nullptr, nullptr, nullptr,
                               a_next.data());
    }
    bool untouched() const {
        for (double v : savings)
            if (v != -9) return false;
        for (double v : a_next)
            if (v != -9) return false;
        return true;
    }
};

TEST(BudgetApi, RefusedCallsNameTheProblemAndWriteNothing) {
    // Each message is only the part the error text must contain. The count of 2^61 times 3 shocks
    // is about 6.9e18 elements, which still fits an int64, but 8 bytes for each would not; the
    // refusal must also come before the two-element inputs are read that far.
    const struct {
        const char* what;
        std::function<void(BudgetCall&)> change;
        int status;
        const char* message;
    } cases[] = {
        {"income state too large", [](BudgetCall& b) { b.p[1] = 3; }, DURABLES_ERROR_CHOICES,
         "choice 1: p = 3 is outside 0 .. 2"},
        {"the last period", [](BudgetCall& b) { b.t[0] = 3; }, DURABLES_ERROR_CHOICES,
         "choice 0: t = 3 is not a decision period"},
        {"negative period", [](BudgetCall& b) { b.t[1] = -1; }, DURABLES_ERROR_CHOICES, "choice 1: t = -1"},
        {"unknown option", [](BudgetCall& b) { b.option[0] = 4; }, DURABLES_ERROR_CHOICES, "choice 0: option = 4"},
        {"negative count", [](BudgetCall& b) { b.count = -1; }, DURABLES_ERROR_CHOICES, "count = -1"},
        {"count beyond the outputs' index", [](BudgetCall& b) { b.count = std::int64_t(1) << 61; },
         DURABLES_ERROR_CHOICES, "count x numTSvals"},
        {"invalid model", [](BudgetCall& b) { b.host.Cdec[1] = 0; }, DURABLES_ERROR_GRID, "Cdec"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        BudgetCall call;
        k.change(call);
        // The change may have edited the host, as the Cdec case does, so the model is built again
        // before the call.
        call.model = apiModel(call.host);
        EXPECT_EQ(call.run(), k.status);
        EXPECT_NE(std::string(durables_last_error()).find(k.message), std::string::npos) << durables_last_error();
        EXPECT_TRUE(call.untouched());
    }
    // All outputs are NULL here too, yet the error must name A, the missing input.
    BudgetCall noAssets;
    EXPECT_EQ(durables_budget(&noAssets.model, 2, nullptr, noAssets.S.data(), noAssets.p.data(), noAssets.t.data(),
                              noAssets.c.data(), noAssets.i.data(), noAssets.option.data(), nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr),
              DURABLES_ERROR_NULL_POINTER);
    EXPECT_STREQ(durables_last_error(), "A is NULL");
    BudgetCall ok;
    EXPECT_EQ(ok.run(), DURABLES_OK);
    // Shows that a successful call does overwrite the marks, without which the untouched() checks
    // above would prove little.
    EXPECT_FALSE(ok.untouched());
    // Choice 0 by hand (docs/model.md): keep in period 0 (T = 20), income
    // of period 21 in state 0 before the hike, savings A - c.
    const double y = std::exp(0.0 + (0.02 * 21 + (-0.2 + 0.1)));
    // Assets 1 less consumption 0.1 leave 0.9. At the return of 1.02 that is 0.918, to which each
    // shock adds its multiple of y.
    const double savings = 1 - (0.1 + 0.0);
    EXPECT_EQ(ok.savings[0], savings);
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(ok.a_next[j], 1.02 * savings + ok.host.TSvals[j] * y);
}

}  // namespace
