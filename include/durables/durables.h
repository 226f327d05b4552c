/*
 * durables: C API of the life-cycle durable-goods solver.
 *
 * One call of durables_solve solves one finite-horizon model by backward
 * induction and fills three buffers that the caller owns. The library keeps
 * no state between calls, reads no environment variable and no files but
 * the kernel's account of the CPUs it may use (for threads = 0, see
 * durables_usable_cpus), and never writes outside the buffers it is
 * given. Every function may be called from several threads at once, on
 * different buffers.
 *
 * Layout of the result buffers (last index fastest, C order):
 *   value  : numAstates x numSstates x numPIstates x numTstates
 *            element (a, s, p, t) at ((a*numSstates + s)*numPIstates + p)*numTstates + t
 *   c_rule : numAstates x numSstates x numPIstates x (numTstates - 1)
 *   i_rule : the same shape as c_rule
 * The rules hold levels of Cdec and Idec (not indices), and -1 in a state
 * where no choice is feasible; such a state has the value
 * -1.7976931348623157e308 (minus the largest finite double).
 *
 * This header is plain C and may be included from C and C++.
 *
 * Compatibility: the structs below are fixed within one major version
 * (DURABLES_VERSION_MAJOR, the soname's number, libdurables_api.so.MAJOR).
 * Any change of a public struct's size or layout, or of a function's
 * signature, raises the major version and the soname; minor versions only
 * add functions and status codes. A program built against one version runs
 * with every later library of the same major version.
 */
#ifndef DURABLES_DURABLES_H
#define DURABLES_DURABLES_H

#include <stdint.h>

#include "durables/version.h"

#if defined(_WIN32)
#  if defined(DURABLES_BUILDING_API)
#    define DURABLES_API __declspec(dllexport)
#  elif defined(DURABLES_STATIC)
#    define DURABLES_API
#  else
#    define DURABLES_API __declspec(dllimport)
#  endif
#else
#  define DURABLES_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * One model. Every pointer is read only and must hold at least the number
 * of doubles its count gives; the library copies what it needs and keeps
 * no pointer after the call. The meaning of each quantity is given in
 * docs/model.md.
 */
typedef struct durables_model {
    const double* Tstates;  int64_t numTstates;   /* time-state value of each period, >= 1 periods */
    const double* Astates;  int64_t numAstates;   /* asset grid, non-decreasing */
    const double* Sstates;  int64_t numSstates;   /* durable-stock grid, non-decreasing */
    const double* PIstates; int64_t numPIstates;  /* log permanent-income states */
    const double* Cdec;     int64_t numCdecs;     /* consumption choices, non-decreasing */
    const double* Idec;     int64_t numIdecs;     /* durable investments, sales first */
    const double* TSvals;   int64_t numTSvals;    /* transitory-shock multipliers */
    const double* TSprobabilities;                /* numTSvals probabilities */
    const double* transitionM;                    /* numPIstates x numPIstates, row by row:
                                                     [r*numPIstates + c] = P(state c next | state r now) */
    const double* wageHike; int64_t wageHikeLength; /* log-income increments from Hikestart; length may be 0
                                                       (then wageHike may be NULL) */

    int64_t cWindowDown, cWindowUp;  /* consumption indices searched below / above the previous choice, >= 0 */
    int64_t iWindowDown, iWindowUp;  /* investment indices searched below / above the previous choice, >= 0 */
    int64_t IdecZeroIndex;           /* index of the no-purchase choice in Idec, counted from 0 */

    double  downpaymentR;      /* down-payment ratio of the collateral constraint */
    double  delta;             /* depreciation rate of the durable stock */
    double  R;                 /* gross return on savings */
    double  PIgrowthR;         /* growth of log income per period */
    int64_t PIgrowthStop;      /* period from which log income stops growing */
    int64_t Hikestart;         /* first period of the wage hike */
    double  incomeLevelAtHike; /* carried into the parameter dump only */
    double  theta;             /* weight of the durable stock in utility */
    double  rho;               /* curvature of utility (1: logarithmic) */
    double  beta;              /* discount factor */
    double  FDC_multiplier;    /* fixed adjustment cost per unit of current durable stock */
    int64_t AfloorFnVersion;   /* 0: collateral constraint; any other value: no liquidity constraint */
    double  lnIncomeLevel;     /* constant added to log income */

    /* End of life (docs/model.md, "End of life"); NULL = not given. A new
       major version may add fields at the end of this struct (3.0 added the
       ones below): clear it (memset or = {0}) before setting the fields you
       use, so that every field you leave alone keeps its neutral zero. */
    const double* terminal_value; /* numAstates x numSstates x numPIstates, state (a, s, p) at
                                     (a*numSstates + s)*numPIstates + p: the value of the last
                                     period in place of 0; no NaN */
    const double* survival;       /* numTstates - 1 probabilities from 0 to 1: survival[t] of living
                                     from period t to period t + 1 (NULL: 1) */

    /* Retirement (docs/model.md, "Retirement"): 0 = income risk in every period; k >= 1 (at most 1e6):
       a decision period with T + 1 >= k (T its truncated Tstates value) draws no transitory shock (the
       income arrives times 1) and keeps its income state. */
    int64_t riskless_income_from;
    /* Housing (docs/model.md); 0 = not used. */
    double  R_borrow;             /* gross rate on negative savings; 0: R */
    const double* rent_grid;      /* numRentGrid quantities a renter may rent, each > 0 (docs/model.md,
                                     "Renting"); then Sstates[0] must be 0, the renter's stock */
    int64_t numRentGrid;          /* 0: no renting (rent_grid may be NULL) */
    double  rent;                 /* rent per unit rented and period, >= 0 (at price 1) */
    const double* price;          /* numPIstates prices of the durable, each > 0, one per exogenous state
                                     (docs/model.md, "House-price risk"); NULL: 1 in every state */
    /* Since 4.0 (the field last added). The exogenous transition of a period without income risk,
       numPIstates x numPIstates row by row as transitionM, each row finite, >= 0 with a positive sum;
       NULL: the identity (every state kept). With price risk it keeps the income part and moves the
       price part (docs/model.md, "House-price risk"): price together with riskless_income_from needs
       it. Read only when riskless_income_from > 0. */
    const double* riskless_transitionM;
} durables_model;

/*
 * Called on the solving thread after each period is finished, with the
 * number of periods solved so far and the number to solve in all
 * (numTstates - 1). Return 0 to go on, nonzero to stop the solve.
 */
typedef int (*durables_progress_fn)(void* user, int64_t periods_done, int64_t periods_total);

/* How the choice grids are searched (docs/model.md, "Search modes"). */
typedef enum durables_search {
    DURABLES_SEARCH_WINDOWED = 0, /* the model's windows around the previous period's choices */
    DURABLES_SEARCH_FULL = 1,     /* every period the whole grids, as if every window were as wide as its grid */
    DURABLES_SEARCH_CONTINUOUS = 2, /* full, then each decision's consumption refined between the grid levels:
                                       the rules hold continuous levels, every value at least the full
                                       search's (since 3.0) */
    DURABLES_SEARCH_CONTINUOUS_INVESTMENT = 3 /* continuous, the adjust option's investment refined off Idec
                                                 too, jointly with consumption (i_rule then holds levels
                                                 between those of Idec; since 4.0) */
} durables_search;

typedef struct durables_options {
    int threads;                   /* worker threads; 0: durables_usable_cpus(). The results are the same bits for every count. */
    const char* dump_path;         /* parameter dump written before the solve; NULL: none */
    const char* progress_log_path; /* progress log appended to (never through a symbolic link); NULL: none */
    durables_progress_fn progress; /* NULL: no callback */
    void* progress_user;           /* passed to progress unchanged */
    int search;                    /* a durables_search value */
} durables_options;

/* Status codes. Every invalid input is refused before any buffer or file is touched. */
typedef enum durables_status {
    DURABLES_OK = 0,
    DURABLES_ERROR_NULL_POINTER = 1,     /* model, a needed vector or a result buffer is NULL */
    DURABLES_ERROR_COUNT = 2,            /* a count is below its minimum or above 2^31 - 1 */
    DURABLES_ERROR_TOO_LARGE = 3,        /* an element count (value buffer, transitionM, candidates x shocks) exceeds 2^31 - 1 */
    DURABLES_ERROR_WINDOW = 4,           /* a search window is negative */
    DURABLES_ERROR_IDEC_ZERO_INDEX = 5,  /* IdecZeroIndex outside 0 .. numIdecs - 1 */
    DURABLES_ERROR_SETTING = 6,          /* PIgrowthStop, Hikestart or AfloorFnVersion outside -1e6 .. 1e6, or riskless_income_from outside 0 .. 1e6 */
    DURABLES_ERROR_TSTATES = 7,          /* a Tstates value not finite or outside -1e6 .. 1e6 */
    DURABLES_ERROR_GRID = 8,             /* Astates, Sstates or Cdec not finite or not in non-decreasing order */
    DURABLES_ERROR_OPTIONS = 9,          /* negative thread count, or an unknown search mode */
    DURABLES_CANCELLED = 10,             /* the progress callback asked to stop */
    DURABLES_ERROR_OUT_OF_MEMORY = 11,   /* working storage could not be allocated */
    DURABLES_ERROR_INTERNAL = 12,        /* any other failure inside the library */
    DURABLES_ERROR_END_OF_LIFE = 13,     /* a survival probability outside 0 .. 1 or a terminal value that is NaN */
    DURABLES_ERROR_HOUSEHOLDS = 14,      /* durables_simulate: an initial state, the household range or a
                                            probability row that cannot be drawn from */
    DURABLES_ERROR_SOLUTION = 15,        /* durables_simulate: the value (or, for local search, a rule) is NULL;
                                            durables_distribution: the value or a rule is NULL */
    DURABLES_ERROR_DISTRIBUTION = 16,    /* durables_distribution: the initial mass or a probability row is invalid */
    DURABLES_ERROR_CHOICES = 17,         /* durables_budget: a count, income state, period or option out of range (since 3.0) */
    DURABLES_ERROR_HOUSING = 18          /* rent_grid, rent or Sstates unfit for renting (docs/model.md, "Renting"),
                                            a price not finite and > 0, price with riskless_income_from but no
                                            riskless_transitionM, or with renting: the continuous search or a
                                            renter's choice in durables_budget (since 3.0) */
} durables_status;

/* Fills *options with the defaults: durables_usable_cpus() threads, no dump, no progress log, no
   callback, windowed search. */
DURABLES_API void durables_default_options(durables_options* options);

/*
 * Solves the model. value must hold durables_value_length(model) doubles,
 * c_rule and i_rule durables_rule_length(model) doubles each (they may be
 * NULL when that length is 0). options may be NULL for the defaults.
 * Returns DURABLES_OK, or a status code; on an invalid input nothing is
 * written anywhere and durables_last_error() names the field.
 * On DURABLES_CANCELLED the last period of value is 0, the periods solved
 * before the stop are complete, and every earlier period of the three
 * buffers is left as it was. On DURABLES_ERROR_OUT_OF_MEMORY and
 * DURABLES_ERROR_INTERNAL the buffers may be partly written.
 */
DURABLES_API int durables_solve(const durables_model* model, const durables_options* options,
                                double* value, double* c_rule, double* i_rule);

/* Checks the model as durables_solve does, without solving. Returns a status code. */
DURABLES_API int durables_validate(const durables_model* model);

/* Element counts of the result buffers; -1 when the counts of the model are invalid. */
DURABLES_API int64_t durables_value_length(const durables_model* model);
DURABLES_API int64_t durables_rule_length(const durables_model* model);

/* ---------------------------------------------------------------------
 * Simulating households (docs/model.md, "Simulating households").
 *
 * Households h = first .. first + count - 1 start in period 0 at the given
 * assets, stock and income state and live through the decision periods
 * t = 0 .. numTstates - 2. In each period a household takes the solve's
 * decision at its own assets and stock, on the continuation of the solved
 * value, then draws its next income state and transitory shock from the
 * counter-based random numbers of (seed, h, t): a household's path is the
 * same whichever range, call, thread count or machine simulates it.
 * ------------------------------------------------------------------- */

/* How the choices of a household are searched. */
typedef enum durables_sim_search {
    DURABLES_SIM_FULL = 0,  /* the whole choice grids (the last decision period: investments up to IdecZeroIndex) */
    DURABLES_SIM_LOCAL = 1, /* the model's windows around the solved rules of the grid states that bracket (A, S) */
    DURABLES_SIM_CONTINUOUS = 2, /* the full search refined as DURABLES_SEARCH_CONTINUOUS refines it: the search of a
                                    continuous solve (c is then a level, not a point of Cdec; since 3.0) */
    DURABLES_SIM_CONTINUOUS_INVESTMENT = 3 /* refined as DURABLES_SEARCH_CONTINUOUS_INVESTMENT refines it (i is
                                              then a level too; since 4.0) */
} durables_sim_search;

/* The option a household took (panel field option). */
typedef enum durables_option {
    DURABLES_OPTION_KEEP = 0,       /* no purchase */
    DURABLES_OPTION_ADJUST = 1,     /* a purchase or sale, fixed cost paid */
    DURABLES_OPTION_FALLBACK = 2,   /* keep replaced by the fallback: lowest consumption, no purchase */
    DURABLES_OPTION_INFEASIBLE = 3, /* nothing feasible; the fallback's choice is carried out */
    DURABLES_OPTION_SELL_OUT = 4    /* renting: the whole stock sold, i = -(1 - delta) S; a renter next period */
} durables_option;

/* Bits of the panel field flags. */
#define DURABLES_FLAG_AT_FLOOR     1  /* the next consumption level up was unaffordable, or savings were set to the floor */
#define DURABLES_FLAG_ASSETS_BELOW 2  /* next assets a_next below the asset grid */
#define DURABLES_FLAG_ASSETS_ABOVE 4  /* next assets above the asset grid */
#define DURABLES_FLAG_STOCK_ABOVE  8  /* next stock s_next above the stock grid */
#define DURABLES_FLAG_INFEASIBLE  16  /* no option was feasible */

/*
 * Where a simulation writes. Every pointer is NULL (that field is not
 * recorded) or a caller-owned buffer of (numTstates - 1) x count elements,
 * period-major: household first + k in period t at t*count + k (so that a
 * period's households are written side by side; in C order the buffer is
 * a periods x households matrix).
 * Period t has the time-state value T = Tstates[t] truncated. Levels are of
 * the model's own units; c and i are levels of Cdec and Idec.
 */
typedef struct durables_panel {
    double*  A;        /* assets at the start of the period */
    double*  S;        /* durable stock at the start of the period */
    int32_t* p;        /* income state */
    double*  c;        /* consumption */
    double*  i;        /* durable investment: Idec[IdecZeroIndex] (no purchase) unless option is ADJUST */
    int32_t* option;   /* a durables_option value */
    double*  income;   /* income y received next period: the solve's income of period T + 1 in state p */
    int32_t* shock;    /* transitory shock index j drawn for next period */
    double*  savings;  /* A - c - i - fixed cost, or the asset floor when nothing was affordable */
    double*  a_next;   /* R * savings + TSvals[j] * income: the assets of period t + 1 */
    double*  s_next;   /* the stock of period t + 1 */
    double*  value;    /* the value of the decision (-1.7976931348623157e308 when infeasible) */
    int32_t* flags;    /* DURABLES_FLAG_* bits */
    /* Added in 3.0 (a new major version may add fields at the end): clear the
       struct before setting the fields you use. */
    double*  rented;   /* renting: the quantity a renter (S = 0) rents this period; 0 for an owner */
} durables_panel;

typedef struct durables_sim_options {
    int threads;                   /* worker threads; 0: durables_usable_cpus(). The results are the same bits for every count. */
    int search;                    /* a durables_sim_search value */
    int compare_local;             /* with DURABLES_SIM_LOCAL: nonzero also searches in full and counts differences */
    durables_progress_fn progress; /* called after each period with (periods done, numTstates - 1); NULL: none */
    void* progress_user;
} durables_sim_options;

/* What a simulation did (every field written on DURABLES_OK and DURABLES_CANCELLED). */
typedef struct durables_sim_stats {
    int64_t household_periods; /* decisions taken */
    int64_t infeasible;        /* of them, with no feasible option */
    int64_t local_compared;    /* decisions also searched in full (compare_local) */
    int64_t local_differs;     /* of those, where option, c or i differ from the full search */
} durables_sim_stats;

/* Fills *options with the defaults: durables_usable_cpus() threads, full search, no comparison, no callback. */
DURABLES_API void durables_default_sim_options(durables_sim_options* options);

/*
 * Simulates households first .. first + count - 1 of a solution of model.
 * The lengths read are set by model's counts alone, never by the arrays: pass arrays solved for
 * this very model (a caller holding a saved solution checks its arrays against the model's
 * counts first; nothing here can tell a shorter array).
 *   model         : as for durables_solve: every vector at its count, transitionM numPIstates^2,
 *                   terminal_value numAstates x numSstates x numPIstates, survival numTstates - 1
 *   value         : the solve's value, durables_value_length(model) doubles
 *                   (numAstates x numSstates x numPIstates x numTstates, state (a, s, p) of period t
 *                   at ((a*numSstates + s)*numPIstates + p)*numTstates + t), solved with the same
 *                   end-of-life fields
 *   c_rule, i_rule: the solve's rules, durables_rule_length(model) doubles each (numTstates - 1
 *                   periods, the same layout); needed by local search; the full search may take
 *                   NULL, and given them it only works less
 *   A, S          : count doubles each: initial assets and stocks, finite, S >= 0
 *   p             : count int64 initial income states, 0 .. numPIstates - 1
 *   first         : index of the first household, >= 0, with first + count <= 2^62 and
 *                   count x (numTstates - 1) <= 2^62
 *   seed          : key of the random numbers
 *   options       : NULL for the defaults
 *   panel         : the outputs (a NULL field is not recorded), each written at (numTstates - 1) x
 *                   count elements, period-major ([t*count + h]); may not be NULL itself
 *   stats         : NULL, or filled
 * Every row of transitionM and TSprobabilities must have finite, non-negative entries and a
 * positive sum (the draws need it; the solve does not). Returns DURABLES_OK or a status code; on an
 * invalid input nothing is written and durables_last_error() names what is wrong. On
 * DURABLES_CANCELLED the periods before the stop are written, the later ones left as they were.
 */
DURABLES_API int durables_simulate(const durables_model* model, const double* value, const double* c_rule,
                                   const double* i_rule, int64_t first, int64_t count, const double* A,
                                   const double* S, const int64_t* p, uint64_t seed,
                                   const durables_sim_options* options, durables_panel* panel,
                                   durables_sim_stats* stats);

/*
 * Euler-equation errors of a solution (docs/model.md, "Euler-equation errors")
 * at count points: decision period period[k] (0 .. numTstates - 2), assets
 * A[k], stock S[k] (finite, >= 0) and income state p[k]. The decision at a
 * point and at each of its next states (every income state and shock of
 * positive probability) is the simulation's, with options->search (NULL:
 * the defaults); value, c_rule and i_rule as for durables_simulate. Writes,
 * for each point, any of the outputs that is not NULL:
 *   error : |1 - c~/c|, with c~ the consumption whose marginal utility
 *           equals beta R times the expected marginal utility of the next
 *           choices; NaN where kind is not KEEP or ADJUST
 *   c     : the consumption of the decision
 *   kind  : a DURABLES_EULER_* value, plus DURABLES_EULER_TOP_OF_GRID when
 *           c is the largest of Cdec
 * Survival probabilities below 1 are refused (DURABLES_ERROR_END_OF_LIFE).
 * Returns DURABLES_OK or a status code; on an invalid input nothing is written.
 * Since 3.0.
 */
#define DURABLES_EULER_KEEP        0  /* defined; the household keeps */
#define DURABLES_EULER_ADJUST      1  /* defined; the household adjusts */
#define DURABLES_EULER_AT_FLOOR    2  /* savings at the floor (or the fallback): no error */
#define DURABLES_EULER_LAST_PERIOD 3  /* the last decision period: no error */
#define DURABLES_EULER_UNDEFINED   4  /* nothing feasible here or at a next state, zero c or S, or theta = 1 */
#define DURABLES_EULER_TOP_OF_GRID 8  /* added to KEEP or ADJUST: c is the top of Cdec */
DURABLES_API int durables_euler_errors(const durables_model* model, const double* value, const double* c_rule,
                                       const double* i_rule, int64_t count, const int64_t* period,
                                       const double* A, const double* S, const int64_t* p,
                                       const durables_sim_options* options, double* error, double* c,
                                       int32_t* kind);

/*
 * The random numbers of the simulation, for callers that draw more of their
 * own (the Python package's initial states): for households first ..
 * first + count - 1, the four 64-bit words of the Philox4x64-10 block of the
 * counter (household, period, stream, 0) under the key (seed, 0), into
 * out[4k .. 4k+3]. Stream 0 is the simulation's own: word 0 draws the next
 * income state, word 1 the shock. A uniform in [0, 1) is (word >> 11) * 2^-53.
 * Returns DURABLES_OK, or DURABLES_ERROR_NULL_POINTER / DURABLES_ERROR_HOUSEHOLDS.
 */
DURABLES_API int durables_random_words(uint64_t seed, uint64_t period, uint64_t stream, int64_t first,
                                       int64_t count, uint64_t* out);

/* ---------------------------------------------------------------------
 * Distributions without simulation noise (docs/model.md, "Distributions
 * without simulation noise").
 *
 * A mass over the grid states of period 0 is moved forward through the
 * decision periods with the solved rules: each state's mass takes the
 * state's rule, carried out as a household carries it out (savings, floor,
 * stock), and its next assets and stock are split between the grid points
 * that bracket them with linear weights, for every shock and next income
 * state by their probabilities. Next assets below or above the asset grid,
 * and a next stock above the stock grid, go to the edge point and are
 * counted. The moments are exact for this law of motion: no random numbers.
 * ------------------------------------------------------------------- */

typedef struct durables_dist_options {
    int threads;                   /* worker threads; 0: durables_usable_cpus(). The results are the same bits for every count. */
    durables_progress_fn progress; /* called after each period with (periods done, numTstates - 1); NULL: none */
    void* progress_user;
} durables_dist_options;

/*
 * Where a distribution's moments go. Every pointer is NULL (not recorded) or
 * a caller-owned buffer of numTstates - 1 doubles, one per decision period,
 * except incomes. Means and shares are over the period's mass.
 */
typedef struct durables_dist_moments {
    double* mass;         /* the total mass of the period (the initial total, up to rounding) */
    double* A;            /* mean assets at the start of the period */
    double* S;            /* mean stock */
    double* c;            /* mean consumption */
    double* income;       /* mean income received next period */
    double* adjust;       /* share that adjusts */
    double* floor;        /* share at the asset floor (DURABLES_FLAG_AT_FLOOR) */
    double* infeasible;   /* share with nothing feasible */
    double* a_below;      /* share moved to the lowest asset point: next assets below the grid */
    double* a_above;      /* share moved to the highest asset point: next assets above the grid */
    double* s_above;      /* share moved to the highest stock point: next stock above the grid */
    double* incomes;      /* (numTstates - 1) x numPIstates: the income received next period in each income state */
} durables_dist_moments;

/* Fills *options with the defaults: durables_usable_cpus() threads, no callback. Since 3.0. */
DURABLES_API void durables_default_dist_options(durables_dist_options* options);

/*
 * Moves the initial mass through the decision periods of a solution of model.
 *   value, c_rule, i_rule: the solve's results (durables_value_length and durables_rule_length doubles;
 *                          the same end-of-life fields)
 *   initial  : numAstates x numSstates x numPIstates masses of period 0, state (a, s, p) at
 *              (a*numSstates + s)*numPIstates + p; finite, >= 0, with a positive sum (need not be 1)
 *   options  : NULL for the defaults
 *   moments  : the outputs (a NULL field is not recorded); may not be NULL itself
 *   states   : NULL, or durables_value_length(model) doubles: the mass of every state and period, in
 *              the value's layout (period numTstates - 1 included)
 * Every row of transitionM and TSprobabilities must have finite entries >= 0. Returns DURABLES_OK or a
 * status code; on an invalid input nothing is written and durables_last_error() names what is wrong.
 * On DURABLES_CANCELLED the periods before the stop are written, the later ones left as they were.
 * Since 3.0.
 */
DURABLES_API int durables_distribution(const durables_model* model, const double* value, const double* c_rule,
                                       const double* i_rule, const double* initial,
                                       const durables_dist_options* options, durables_dist_moments* moments,
                                       double* states);
/*
 * The budget of given choices (docs/model.md, "Choices" and "Income") by
 * the solver's own functions: the numbers that a solve prices and a
 * simulation records for them, bit for bit. Choice k is taken at assets
 * A[k] and stock S[k], in income state p[k] (0 .. numPIstates - 1) and
 * decision period t[k] (0 .. numTstates - 2), with consumption c[k] and
 * investment i[k] (levels) under option[k], a durables_option: the fixed
 * cost is paid for DURABLES_OPTION_ADJUST (and DURABLES_OPTION_SELL_OUT) alone; with renting a renter's
 * choice (S = 0) needs durables_budget_rented. Each output is NULL (not
 * written) or holds count doubles; a_next holds count x numTSvals, choice
 * k and shock j at k*numTSvals + j:
 *   savings     : A - c - i - fixed cost, or the asset floor when that is not affordable (the fallback)
 *   asset_floor : the asset floor of the next stock in period t
 *   fixed_cost  : FDC_multiplier * S for ADJUST, else 0
 *   s_next      : the next stock, (1 - delta) * S + i raised to Sstates[0] (a sale below the
 *                 grid is no choice; its numbers are formed all the same)
 *   income      : the income y of period T + 1 in state p, T = Tstates[t] truncated
 *   a_next      : R * savings + TSvals[j] * y, the next assets under shock j (the rate of the savings:
 *                 R_borrow on debts; TSvals[j] is 1 in a period without income risk)
 * Returns DURABLES_OK or a status code; on an invalid input nothing is
 * written and durables_last_error() names what is wrong. Since 3.0.
 */
DURABLES_API int durables_budget(const durables_model* model, int64_t count, const double* A, const double* S,
                                 const int64_t* p, const int64_t* t, const double* c, const double* i,
                                 const int32_t* option, double* savings, double* asset_floor, double* fixed_cost,
                                 double* s_next, double* income, double* a_next);
/*
 * durables_budget with renting (docs/model.md, "Renting"): rented[k] is the
 * quantity choice k rents when it is a renter's (S[k] = 0; one of rent_grid,
 * read for every option but DURABLES_OPTION_INFEASIBLE), ignored for an
 * owner's. A renter's budget pays the rent, and for DURABLES_OPTION_ADJUST
 * (a purchase) the fixed cost on what it buys; an owner's
 * DURABLES_OPTION_SELL_OUT sells the whole stock (i[k] = -(1 - delta) S[k])
 * and pays the fixed cost. durables_budget is this call without rented: it
 * refuses a renter's choice (DURABLES_ERROR_HOUSING). Since 4.0.
 */
DURABLES_API int durables_budget_rented(const durables_model* model, int64_t count, const double* A,
                                        const double* S, const int64_t* p, const int64_t* t, const double* c,
                                        const double* i, const int32_t* option, const double* rented,
                                        double* savings, double* asset_floor, double* fixed_cost, double* s_next,
                                        double* income, double* a_next);

/*
 * The quantity the solved rule of each grid state rents (docs/model.md,
 * "Renting"): rented holds durables_rule_length(model) doubles in the rules'
 * layout, a renter's (the stock Sstates[0] = 0) rented quantity, 0 for an
 * owner's state, where nothing is feasible, and without renting. The rules
 * hold consumption and investment only; the quantity is the one whose
 * search of the rule's choice gives the solved value, found by the solve's
 * own search. value, c_rule, i_rule: the solve's results (the same
 * end-of-life fields). Returns DURABLES_OK or a status code; on an invalid
 * input nothing is written. Since 4.0.
 */
DURABLES_API int durables_rented_rule(const durables_model* model, const double* value, const double* c_rule,
                                      const double* i_rule, double* rented);

/* A fixed English sentence for a status code; never NULL. */
DURABLES_API const char* durables_status_message(int status);

/* A column of a table for durables_format_csv: rows elements of its kind. */
typedef enum durables_column_kind {
    DURABLES_COLUMN_DOUBLE = 0,   /* printf's "%.17g" (reads back to the same double); NaN: an empty cell */
    DURABLES_COLUMN_INT32 = 1,    /* int32_t, in decimal */
    DURABLES_COLUMN_INT64 = 2,    /* int64_t, in decimal */
    DURABLES_COLUMN_SHORTEST = 3  /* double, the shortest digits that read back to it, laid out as
                                     Python's repr of a float ("0.1", "1e-05", "nan", "-inf") */
} durables_column_kind;

typedef struct durables_column {
    const void* data;
    int kind;              /* a durables_column_kind value */
    const uint8_t* empty;  /* NULL, or one flag per row: nonzero writes an empty cell in place of the value */
} durables_column;

/* The most bytes a row of that many columns takes in durables_format_csv. */
#define DURABLES_CSV_ROW_BYTES(columns) (25 * (int64_t)(columns) + 1)

/*
 * Writes rows 0 .. rows - 1 of a table as CSV lines into out[0 .. capacity):
 * the cells of a row in column order, separated by ",", each row ended by
 * "\n"; no header and no terminating NUL. *written receives the bytes
 * written. Returns DURABLES_OK; DURABLES_ERROR_NULL_POINTER (columns, a
 * column's data, out or written NULL where needed) or DURABLES_ERROR_COUNT
 * (a negative count, an unknown kind, or lines that do not fit in capacity:
 * give DURABLES_CSV_ROW_BYTES(columns) a row) with nothing usable in out.
 * Since 3.0.
 */
DURABLES_API int durables_format_csv(const durables_column* columns, int32_t num_columns, int64_t rows, char* out,
                                     int64_t capacity, int64_t* written);

/*
 * The message of the latest call on this thread of durables_solve,
 * durables_validate, durables_value_length, durables_rule_length,
 * durables_simulate, durables_distribution, durables_euler_errors, durables_random_words,
 * durables_budget or durables_format_csv: what was wrong when it failed, ""
 * when it succeeded (or before any such call). The other functions leave it
 * as it is. Valid until the next such call on the thread.
 */
DURABLES_API const char* durables_last_error(void);

/* The library's version as "MAJOR.MINOR.PATCH" (DURABLES_VERSION_STRING of the
   headers it was built with); compare its major with DURABLES_VERSION_MAJOR. */
DURABLES_API const char* durables_version(void);

/* The threads that threads = 0 stands for: the CPUs this process may use,
   its CPU affinity (taskset, a batch scheduler's binding) capped by a cgroup
   CPU quota where one is set (a container's; the quota over its period,
   rounded up), at least 1. Read from the kernel at each call. Since 3.0. */
DURABLES_API int durables_usable_cpus(void);

#ifdef __cplusplus
}
#endif

#endif /* DURABLES_DURABLES_H */
