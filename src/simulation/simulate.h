#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "model/budget.h"
#include "model/model.h"
#include "solver/decision.h"
#include "solver/end_of_life_rows.h"
#include "solver/fast_search.h"
#include "solver/solve_control.h"

// Households simulated forward from a solution (docs/model.md, "Simulating
// households"): in each period every household takes the decision of
// decideState at its own assets and stock, priced by the fast search on the
// continuation the solve used, then moves on with its drawn income state and
// shock.

// The option a household took.
enum HouseholdOption : std::int32_t {
    optionKeep = 0,
    optionAdjust = 1,
    optionFallback = 2,    // keep, replaced by the fallback
    optionInfeasible = 3,  // nothing feasible: the fallback's choice is carried out
    optionSellOut = 4,     // the whole stock sold: a renter next period (docs/model.md, "Renting")
};

// Flags of a household-period, one bit each.
enum HouseholdFlag : std::int32_t {
    flagAtFloor = 1,         // the next consumption level up would not be affordable, or savings were set to the floor
    flagAssetsBelow = 2,     // next assets below the asset grid
    flagAssetsAbove = 4,     // next assets above the asset grid
    flagStockAbove = 8,      // next stock above the stock grid
    flagInfeasible = 16,     // no option feasible
};

// Caller-owned outputs, each periods x households (period-major: household k
// of the call in period t at t * count + k); any may be nullptr.
struct PanelBuffers {
    double *A = nullptr, *S = nullptr, *c = nullptr, *i = nullptr, *income = nullptr, *savings = nullptr,
           *nextA = nullptr, *nextS = nullptr, *value = nullptr;
    double* rented = nullptr;  // the quantity a renter rents; 0 for an owner
    std::int32_t *p = nullptr, *shock = nullptr, *option = nullptr, *flags = nullptr;
};

struct SimulationSetup {
    const Model* model = nullptr;
    int cWindowDown = 0, cWindowUp = 0, iWindowDown = 0, iWindowUp = 0, iZero = 0;
    EndOfLife endOfLife;
    // The solve's value (numAstates x numSstates x numPIstates x numTstates)
    // and its rules (one period fewer), as levels: needed by local search;
    // the full search, when given them, prices them first to find its
    // bounds' level sooner (the same results, less work).
    const double* value = nullptr;
    const double* cRule = nullptr;
    const double* iRule = nullptr;
    bool local = false;         // search the windows around the rules of the bracketing grid states
    bool continuous = false;    // the full search refined as the continuous solve refines (not with local, nor renting)
    bool continuousInvestment = false;  // with continuous: the investment refined too (SolveControl::continuousInvestment)
    bool compareLocal = false;  // local: also search in full and count where the choices differ
    // The adjust search starts from the keep value (the same decisions, less
    // work); tests: false, from the infeasible value.
    bool adjustFromKeep = true;
    // The full search of households of one period with the same stock and
    // income state, bit for bit, decided one after another, keeps their
    // layouts and carries row bounds from one to the next (the same
    // decisions, less work; docs/pruning.md, "Carried row bounds"); tests:
    // false, every household searched afresh.
    bool shareRuns = true;
    bool checkBounds = false;  // tests: count priced values above their bound (SimulationStats::boundViolations)
    std::uint64_t seed = 0;
};

struct Households {
    std::int64_t first = 0, count = 0;  // household indices first .. first + count - 1
    const double* A = nullptr;          // initial assets, stocks and income states, by household
    const double* S = nullptr;
    const std::int64_t* p = nullptr;
};

struct SimulationStats {
    std::int64_t householdPeriods = 0;
    std::int64_t infeasible = 0;
    std::int64_t localCompared = 0;  // household-periods searched both ways
    std::int64_t localDiffers = 0;   // of those, where option, c or i differ
    std::int64_t candidates = 0;     // candidate choices priced
    std::int64_t rows = 0;           // investment rows searched (expectation runs)
    std::int64_t pruned = 0;         // candidate choices skipped by their bounds
    std::int64_t slopeSkipped = 0;   // of those, by the slope bound
    std::int64_t inRuns = 0;         // household-periods decided in a run (SimulationSetup::shareRuns)
    std::int64_t carriedRows = 0;    // rows skipped by a bound carried from a richer household of the run
    std::int64_t boundViolations = 0;  // with checkBounds: skipped or priced values above their bound (never expected)
};

// The decision of a household, with indices into Cdec and Idec of what it
// carries out.
struct HouseholdDecision {
    StateDecision state;
    HouseholdOption option;
    int c, i;
    double cLevel;       // the consumption carried out: Cdec[c], or the continuous search's level
    bool atCap = false;  // continuous: the level is the largest the budget affords
    // Continuous investment: the investment carried out, off the grid; NaN:
    // the level of i.
    double iLevel = std::numeric_limits<double>::quiet_NaN();
};

// The windows of a decision. Full: keep and adjust. Local: keep, and for
// each investment I in iLo .. iHi the consumptions rowCLo[I] .. rowCHi[I]
// (empty when rowCLo[I] > rowCHi[I]; iLo > iHi: adjust not searched).
struct DecisionWindows {
    OptionWindow keep = {};
    OptionWindow adjust = {};
    int iLo = 0, iHi = -1;
};

// A thread's working storage.
struct SimulationWorkspace {
    SearchWorkspace search;
    std::vector<double> utility;  // utility(Cdec[c], S) by c, where a search reads it
    std::vector<double> utilityCeiling;  // full search: its running maxima (SearchPoint::utilityCeiling)
    std::vector<double> utilitySlopes;   // full search: its slopes (SearchPoint::utilitySlopes)
    std::vector<int> rowCLo, rowCHi;  // local search: consumption range by investment
    std::vector<std::int64_t> runs;  // full search: the run keys of the households of a share (households.cpp)
    // The stock and model of which utility, utilityCeiling and
    // utilitySlopes hold the full search's rows (nullptr: none), and whether
    // the slopes fall strictly.
    const Model* fullRowsModel = nullptr;
    double fullRowsStock = 0;
    bool fullRowsSlopes = false;
    SimulationStats stats;
};

// The shared data of one period of a simulation.
class PeriodSimulator {
public:
    explicit PeriodSimulator(const SimulationSetup& setup);
    void initWorkspace(SimulationWorkspace& ws) const;

    // Prepares period t (0 .. numTstates - 2): the continuation rows from
    // V(t+1), as the solve forms them, the rules, and the incomes of period
    // T + 1. On any one thread: only arithmetic (the incomes' exp ran in the
    // constructor).
    void setPeriod(int t);
    std::size_t numStates() const {
        return std::size_t(tables.numAstates) * std::size_t(tables.numSstates) * std::size_t(tables.numPIstates);
    }

    // The decision at assets A, stock S, income state p. nearest: the index
    // of the grid state nearest (A, S) in state p, when the caller has it
    // (-1: the full search finds it; local search does not use it). run:
    // for the full search, a key (0 or more) the caller gives only to
    // households of this period with the same S and p, bit for bit, and to
    // no other decision on ws (SearchPoint::runKey); -1: none.
    HouseholdDecision decide(SimulationWorkspace& ws, double A, double S, int p, bool local, int nearest = -1,
                             std::int64_t run = -1) const;

    // One period of household h (global index): decision, draws, transition;
    // writes element `at` of the panel's fields and the next state. nearest
    // and run as for decide.
    void step(SimulationWorkspace& ws, std::uint64_t household, std::size_t at, const PanelBuffers& panel,
              double& A, double& S, int& p, int nearest = -1, std::int64_t run = -1) const;

    // What a decision at (A, S) in state p carries out, as the search priced it: the
    // stock carried forward, the savings (the floor when nothing is
    // affordable) and the flags of the budget (at the floor, nothing
    // feasible, stock above its grid).
    struct CarriedOut {
        double Snext, savings;
        std::int32_t flags;
        double rented;  // a renter's rented quantity; 0 for an owner
    };
    CarriedOut carryOut(const HouseholdDecision& h, double A, double S, int p) const;
    // The investment level h carries out at stock S.
    double investmentOf(const HouseholdDecision& h, double S) const {
        return std::isnan(h.iLevel) ? investmentLevel(model, S, h.i) : h.iLevel;
    }
    // Next assets for shock j from savings, in income state p.
    double nextAssets(double savings, int j, int p) const {
        return ::nextAssets(model, savings, law().TSvals.data[j] * incomes[std::size_t(p)]);
    }
    // The transitions and shocks of the period set: the model's, or in a
    // period without income risk those of withoutIncomeRisk (docs/model.md,
    // "Retirement").
    const Model& law() const { return risklessNow ? *riskless : model; }
    // The income of the period (received next period) in income state p.
    double periodIncome(int p) const { return incomes[std::size_t(p)]; }
    // The solved rule of grid state `state` (the value's layout, less the
    // period) in the period set, as a decision (needs the rules). With
    // renting, a renter's rented quantity is the one its rule rents
    // (renterRule) and an owner's sale of the whole stock is optionSellOut.
    HouseholdDecision ruleDecision(std::size_t state) const;
    int period() const { return t; }
    const Model& modelOf() const { return model; }

    int periods() const { return numTstates - 1; }
    int numAstates() const { return tables.numAstates; }
    // The grid point nearest x (the ends outside the grid).
    static int nearestIndex(const matrix& grid, double x);
    int numSstates() const { return tables.numSstates; }

private:
    void readStates(int t, std::size_t begin, std::size_t end);
    void finishPeriod(int t);
    void recoverRented();
    int renterRule(int a, int p, int c, int i, double solvedValue);
    void localWindow(int c, int i, OptionWindow& w) const;
    bool lowestAdjustPriced(double A, double S, int p) const;
    void localWindows(SimulationWorkspace& ws, double A, double S, int p, DecisionWindows& w) const;
    int cIndexOf(double level) const;
    int iIndexOf(double level) const;

    // The tables of the period's search: the model's, or in a period
    // without income risk those of withoutIncomeRisk (docs/model.md, "Retirement").
    const SearchTables& searched() const { return risklessNow ? risklessTables : tables; }

    SimulationSetup setup;
    const Model& model;
    SearchTables tables;
    std::optional<Model> riskless;  // withoutIncomeRisk(model), when some period is without risk
    SearchTables risklessTables;
    bool risklessNow = false;
    std::vector<double> consumptionPowers;  // pow(Cdec[c], 1 - theta)
    std::vector<double> rows;     // continuation of the current period
    std::vector<double> incomes;  // by income state, of the current period
    std::vector<double> periodIncomes;  // by period, then income state
    // The rule of each grid state in the period as indices into Cdec and
    // Idec; -1 where the state has no feasible choice. Local search centres
    // its windows on them; the full search prices them first (a seed for
    // its bounds, which never changes a result).
    std::vector<int> ruleC, ruleI;
    // With renting: the rented quantity of a renter's rule (index into
    // rent_grid; -1 elsewhere) and whether an owner's rule sells out, of
    // the period set; and the storage of the searches that find the first.
    std::vector<int> ruleRented;
    std::vector<char> ruleSellsOut;
    SearchWorkspace rentedSearch;
    std::vector<std::pair<double, int>> idecSorted;  // for iIndexOf
    int numTstates;
    int t = 0;
    bool refinementBound = false;  // continuous: refinementBoundHolds in the present period
};

// Simulates households from period 0 to numTstates - 2 on `threads` threads
// (the results do not depend on it). Cancelled when control's callback asks
// after a period; the periods done are written.
SolveOutcome simulateHouseholds(const SimulationSetup& setup, const Households& households,
                                const PanelBuffers& panel, const SolveControl& control, SimulationStats* stats);
