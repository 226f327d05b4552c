/* The C API used from plain C. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "durables/durables.h"

/* Failed checks are counted rather than ending the program, so one run reports them all; main
   turns the count into the exit status. */
static int failures = 0;

/* The do-while wrapper makes the macro a single statement, usable after an unbraced for as main
   does. A failure prints the condition's own text and execution goes on. */
#define CHECK(cond)                                                        \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                    \
        }                                                                  \
    } while (0)

static const double Tstates[] = {20, 21, 22, 23};
static const double Astates[] = {-1, 0, 1, 2, 4, 6};
static const double Sstates[] = {0.5, 1, 2, 3};
static const double PIstates[] = {-0.1, 0.1};
/* Read row by row, 0.9 + 0.1 and 0.2 + 0.8 each sum to 1. */
static const double transitionM[] = {0.9, 0.1, 0.2, 0.8};
static const double Cdec[] = {0.2, 0.4, 0.6, 0.8, 1.0, 1.5};
static const double Idec[] = {-1, 0, 0.5, 1};
static const double TSvals[] = {0.9, 1.1};
static const double TSprobabilities[] = {0.5, 0.5};

/* Returns the struct by value, with pointers into the file's static arrays. These live for the
   whole program, so each caller gets a model it can spoil without changing the next one. */
static durables_model smallModel(void) {
    durables_model m;
    /* Clears the fields not assigned below, so optional pointers are NULL and optional numbers 0. */
    memset(&m, 0, sizeof m);
    m.Tstates = Tstates; m.numTstates = 4;
    m.Astates = Astates; m.numAstates = 6;
    m.Sstates = Sstates; m.numSstates = 4;
    m.PIstates = PIstates; m.numPIstates = 2;
    m.Cdec = Cdec; m.numCdecs = 6;
    m.Idec = Idec; m.numIdecs = 4;
    m.TSvals = TSvals; m.numTSvals = 2;
    m.TSprobabilities = TSprobabilities;
    m.transitionM = transitionM;
    m.wageHike = NULL; m.wageHikeLength = 0;
    m.cWindowDown = 1; m.cWindowUp = 1; m.iWindowDown = 1; m.iWindowUp = 1;
    /* Zero-based here: Idec[1] is the zero investment. The exported getDecisionRulesGAUSS counts
       the same index from 1. */
    m.IdecZeroIndex = 1;
    m.downpaymentR = 0.2; m.delta = 0.1; m.R = 1.02; m.PIgrowthR = 0.01;
    m.PIgrowthStop = 40; m.Hikestart = 0; m.incomeLevelAtHike = 0;
    m.theta = 0.3; m.rho = 2; m.beta = 0.95; m.FDC_multiplier = 0.05;
    m.AfloorFnVersion = 0; m.lnIncomeLevel = 0;
    return m;
}

/* Counts its calls through the user pointer, which must point to an int, and asks to stop once a
   period is done. */
static int stopAfterOne(void* user, int64_t done, int64_t total) {
    int* calls = (int*)user;
    ++*calls;
    (void)total;
    return done >= 1;
}

int main(void) {
    durables_model m = smallModel();
    /* Six assets, four stocks and two income states make 48 states: 48 x 4 time states = 192
       values and 48 x 3 decision periods = 144 rules. */
    double value[192], crule[144], irule[144];
    durables_options options;
    int calls = 0, i;

    {
        char expected[32];
        snprintf(expected, sizeof expected, "%d.%d.%d", DURABLES_VERSION_MAJOR, DURABLES_VERSION_MINOR,
                 DURABLES_VERSION_PATCH);
        /* Ties the version reported by the linked library to the header's three numbers, and the
           next check ties it to the header's string, so a header and library that disagree are
           caught. */
        CHECK(strcmp(durables_version(), expected) == 0);
        CHECK(strcmp(durables_version(), DURABLES_VERSION_STRING) == 0);
    }
    CHECK(durables_usable_cpus() >= 1);
    CHECK(durables_value_length(&m) == 192);
    CHECK(durables_rule_length(&m) == 144);
    CHECK(durables_validate(&m) == DURABLES_OK);

    durables_default_options(&options);
    CHECK(options.threads == 0 && options.dump_path == NULL && options.progress == NULL);
    CHECK(durables_solve(&m, &options, value, crule, irule) == DURABLES_OK);
    CHECK(strcmp(durables_last_error(), "") == 0);
    /* Time is the fastest index, so elements 3, 7, 11 and so on belong to the last time state.
       Their value is 0 because the model gives no terminal_value. */
    for (i = 0; i < 192; i += 4) CHECK(value[i + 3] == 0);
    /* A rule of -1 marks a state without a feasible choice; otherwise consumption is at least the
       smallest level, 0.2. */
    for (i = 0; i < 144; ++i) CHECK(crule[i] == -1 || crule[i] >= 0.2);

    /* Invalid inputs: a status, a message naming the field, buffers untouched. */
    {
        durables_model bad = smallModel();
        double untouched = -12345;
        /* Replaces a solved value by a mark that must survive every refused call in this block. It
           is checked after the first refusal and again at the end. */
        value[0] = untouched;
        /* With four investments the valid indices are 0 to 3, so 4 is the first one past the end. */
        bad.IdecZeroIndex = 4;
        CHECK(durables_solve(&bad, NULL, value, crule, irule) == DURABLES_ERROR_IDEC_ZERO_INDEX);
        CHECK(strstr(durables_last_error(), "IdecZeroIndex") != NULL);
        CHECK(value[0] == untouched);
        bad = smallModel();
        bad.numAstates = 0;
        CHECK(durables_solve(&bad, NULL, value, crule, irule) == DURABLES_ERROR_COUNT);
        /* The length functions have no status to return, so -1 stands for an invalid model. */
        CHECK(durables_value_length(&bad) == -1);
        bad = smallModel();
        bad.Cdec = NULL;
        CHECK(durables_solve(&bad, NULL, value, crule, irule) == DURABLES_ERROR_NULL_POINTER);
        CHECK(strstr(durables_last_error(), "Cdec") != NULL);
        bad = smallModel();
        bad.iWindowUp = -1;
        CHECK(durables_solve(&bad, NULL, value, crule, irule) == DURABLES_ERROR_WINDOW);
        bad = smallModel();
        bad.Hikestart = 2000000;
        CHECK(durables_solve(&bad, NULL, value, crule, irule) == DURABLES_ERROR_SETTING);
        CHECK(durables_solve(NULL, NULL, value, crule, irule) == DURABLES_ERROR_NULL_POINTER);
        CHECK(durables_solve(&m, NULL, NULL, crule, irule) == DURABLES_ERROR_NULL_POINTER);
        /* This -1 stays in options after the block, which is why the defaults are loaded again
           before the cancellation check. */
        options.threads = -1;
        CHECK(durables_solve(&m, &options, value, crule, irule) == DURABLES_ERROR_OPTIONS);
        CHECK(value[0] == untouched);
    }

    /* Messages show int64 values digit for digit, beyond what a double holds. */
    {
        /* 9007199254740993 is 2^53 + 1, which a double would round to ...992. 3000000000 does not
           fit a 32-bit int, and 10^18 would show a switch to exponent notation. */
        static const struct {
            int64_t value;
            const char* message;
        } cases[] = {
            {INT64_MAX, "numAstates = 9223372036854775807 is invalid"},
            {INT64_MIN, "numAstates = -9223372036854775808 is invalid"},
            {INT64_C(9007199254740993), "numAstates = 9007199254740993 is invalid"},
            {INT64_C(1000000000000000000), "numAstates = 1000000000000000000 is invalid"},
            {INT64_C(3000000000), "numAstates = 3000000000 is invalid"},
            {-5, "numAstates = -5 is invalid"},
        };
        size_t k;
        for (k = 0; k < sizeof cases / sizeof cases[0]; ++k) {
            durables_model bad = smallModel();
            bad.numAstates = cases[k].value;
            CHECK(durables_validate(&bad) == DURABLES_ERROR_COUNT);
            /* Compares only the beginning, as the message may continue with the reason after "is
               invalid". */
            CHECK(strncmp(durables_last_error(), cases[k].message, strlen(cases[k].message)) == 0);
        }
        durables_model bad = smallModel();
        bad.iWindowDown = INT64_MIN + 1;
        CHECK(durables_validate(&bad) == DURABLES_ERROR_WINDOW);
        CHECK(strstr(durables_last_error(), "iWindowDown = -9223372036854775807 is invalid") != NULL);
        bad = smallModel();
        bad.IdecZeroIndex = INT64_MAX;
        CHECK(durables_validate(&bad) == DURABLES_ERROR_IDEC_ZERO_INDEX);
        CHECK(strstr(durables_last_error(), "IdecZeroIndex = 9223372036854775807 is invalid") != NULL);
        bad = smallModel();
        bad.PIgrowthStop = INT64_MIN;
        CHECK(durables_validate(&bad) == DURABLES_ERROR_SETTING);
        CHECK(strstr(durables_last_error(), "PIgrowthStop = -9223372036854775808 is invalid") != NULL);
        bad = smallModel();
        bad.riskless_income_from = -1;
        CHECK(durables_validate(&bad) == DURABLES_ERROR_SETTING);
        CHECK(strstr(durables_last_error(), "riskless_income_from = -1 is invalid") != NULL);
        bad.riskless_income_from = INT64_C(1000001);
        CHECK(durables_validate(&bad) == DURABLES_ERROR_SETTING);
    }

    /* The message belongs to the latest call: a success clears it, a NULL model names itself. */
    {
        durables_model bad = smallModel();
        bad.numCdecs = 0;
        /* The failing length query must set the message just as a failing solve does. */
        CHECK(durables_rule_length(&bad) == -1);
        CHECK(strstr(durables_last_error(), "numCdecs") != NULL);
        /* Looking up a status text is not a model call, so the numCdecs message must be the same
           before and after it. */
        CHECK(strcmp(durables_status_message(DURABLES_ERROR_COUNT), "a count is out of range") == 0);
        CHECK(strstr(durables_last_error(), "numCdecs") != NULL); /* other functions leave it */
        CHECK(durables_validate(&m) == DURABLES_OK);
        CHECK(strcmp(durables_last_error(), "") == 0);
        CHECK(durables_value_length(NULL) == -1);
        CHECK(strcmp(durables_last_error(), "model is NULL") == 0);
        CHECK(durables_solve(&m, NULL, value, crule, irule) == DURABLES_OK);
        CHECK(strcmp(durables_last_error(), "") == 0);
    }

    /* Cancellation through the progress callback. */
    durables_default_options(&options);
    /* A nonzero return from the callback ends the solve. The count of exactly one call below shows
       that it isn't called again after asking to stop. */
    options.progress = stopAfterOne;
    options.progress_user = &calls;
    CHECK(durables_solve(&m, &options, value, crule, irule) == DURABLES_CANCELLED);
    CHECK(calls == 1);

    CHECK(strcmp(durables_status_message(DURABLES_OK), "success") == 0);
    /* A code outside the known set still yields a text that can be printed. */
    CHECK(strcmp(durables_status_message(9999), "unknown status") == 0);

    if (failures == 0) printf("c_api_test: all checks passed\n");
    /* A test runner sees only this exit status, so any failed check must make it nonzero. */
    return failures == 0 ? 0 : 1;
}
