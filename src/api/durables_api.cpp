// The C API: casts and forwards to the solver core; no model logic here.
// The model, the solve and the library's own services; the computations on
// a solution are in simulation_api.cpp.
#include "durables/durables.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

#include "api/api_support.h"
#include "entry/arguments.h"
#include "entry/entry.h"
#include "runtime/cpu_allotment.h"
#include "runtime/csv.h"
#include "simulation/random.h"

// The validator's error kinds are the status codes it reports.
static_assert(int(InputError::count) == DURABLES_ERROR_COUNT);
static_assert(int(InputError::tooLarge) == DURABLES_ERROR_TOO_LARGE);
static_assert(int(InputError::window) == DURABLES_ERROR_WINDOW);
static_assert(int(InputError::idecZeroIndex) == DURABLES_ERROR_IDEC_ZERO_INDEX);
static_assert(int(InputError::setting) == DURABLES_ERROR_SETTING);
static_assert(int(InputError::tstates) == DURABLES_ERROR_TSTATES);
static_assert(int(InputError::grid) == DURABLES_ERROR_GRID);

using namespace capi;

namespace {

// The whole-number fields as given, for messages that show them exactly.
ExactIntegers exactIntegers(const durables_model& m) {
    ExactIntegers exact{};
// rawArguments turns these numbers into doubles, which cannot hold every whole number above 2^53:
// 9007199254740993 would be shown as 9007199254740992. Keeping the integers under their field
// index lets a message quote what the caller gave.
#define DURABLES_COUNT(name, argument, against, rule) exact[std::size_t(fieldIndex(#name))] = m.name;
#define DURABLES_SETTING(name, argument, against, rule) exact[std::size_t(fieldIndex(#name))] = m.name;
#include "model/model_fields.def"
    return exact;
}

// Vectors are read by the validation, so their pointers are checked first.
int checkPointers(const durables_model* model) {
    if (model == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "model is NULL");
    const durables_model& m = *model;
    // One row per vector field, generated from model_fields.def. An optional vector may be NULL, a
    // mayBeEmpty vector may be NULL as long as its count field is not positive, and a vector with
    // another rule is needed in all cases.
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

}  // namespace

extern "C" {

// Fills in what durables_solve uses when it is given no options. The 0 for threads is not a thread
// count: control later replaces it with the number of usable CPUs.
DURABLES_API void durables_default_options(durables_options* options) {
    if (options == nullptr) return;
    options->threads = 0;
    options->dump_path = nullptr;
    options->progress_log_path = nullptr;
    options->progress = nullptr;
    options->progress_user = nullptr;
    options->search = DURABLES_SEARCH_WINDOWED;
}

// Runs the checks in a fixed order and stops at the first failure, whose status is returned and
// whose message stays in lastError. Later checks lean on earlier ones: the pointers come before
// anything reads the vectors, and the counts are accepted before they are cast to int or used as
// loop bounds. The entry points that work on a model call this before they touch its fields.
DURABLES_API int durables_validate(const durables_model* model) {
    lastError.clear();
    const int pointers = checkPointers(model);
    if (pointers != DURABLES_OK) return pointers;
    const ExactIntegers exact = exactIntegers(*model);
    // The indices are converted to count from 1 in the raw arguments, but IndexBase::fromZero
    // tells the validator that this caller counts from 0.
    const ValidationResult check = validateArguments(rawArguments(*model), IndexBase::fromZero, &exact);
    if (!check.valid()) return fail(int(check.error), std::string(check.name) + " " + check.detail);
    const std::string endCheck = checkEndOfLife(endOfLife(*model), int(model->numAstates), int(model->numSstates),
                                                int(model->numPIstates), int(model->numTstates));
    if (!endCheck.empty()) return fail(DURABLES_ERROR_END_OF_LIFE, endCheck);
    // The upper bound also keeps the later cast to int in risklessIncome exact.
    if (model->riskless_income_from < 0 || model->riskless_income_from > 1000000)
        return fail(DURABLES_ERROR_SETTING, "riskless_income_from = " + std::to_string(model->riskless_income_from) +
                                                " is invalid: it must lie within 0 .. 1000000 (0: income risk "
                                                "in every period)");
    const std::string housing = checkHousing(rawArguments(*model));
    if (!housing.empty()) return fail(DURABLES_ERROR_HOUSING, housing);
    // A NULL matrix is allowed and skips this loop. A given one is numPIstates rows of numPIstates
    // entries stored one after another, so with 3 income states row 2 starts at entry 6.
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
    // The whole model is validated on each call, because the product is meaningful only for
    // accepted counts. A caller that gets -1 finds the reason in durables_last_error.
    if (durables_validate(model) != DURABLES_OK) return -1;
    return model->numAstates * model->numSstates * model->numPIstates * model->numTstates;
}

DURABLES_API int64_t durables_rule_length(const durables_model* model) {
    if (durables_validate(model) != DURABLES_OK) return -1;
    // The rules have one period fewer than the value, since no decision is taken in the last one.
    // With 10 x 5 x 3 states and 4 periods the value has 600 entries and each rule 450.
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
    // The caller's options are read in place and not copied, and NULL selects the defaults filled
    // in above.
    const durables_options& o = options != nullptr ? *options : defaults;
    if (o.threads < 0) return fail(DURABLES_ERROR_OPTIONS, "threads is negative");
    if (o.search != DURABLES_SEARCH_WINDOWED && o.search != DURABLES_SEARCH_FULL &&
        o.search != DURABLES_SEARCH_CONTINUOUS && o.search != DURABLES_SEARCH_CONTINUOUS_INVESTMENT)
        return fail(DURABLES_ERROR_OPTIONS, "search is not DURABLES_SEARCH_WINDOWED, DURABLES_SEARCH_FULL, "
                                            "DURABLES_SEARCH_CONTINUOUS or DURABLES_SEARCH_CONTINUOUS_INVESTMENT");
    // Both continuous modes run as SearchMode::continuous below. What tells them apart is
    // solveControl.continuousInvestment, so a change to one of the modes has to keep the two
    // settings in step.
    const bool continuous =
        o.search == DURABLES_SEARCH_CONTINUOUS || o.search == DURABLES_SEARCH_CONTINUOUS_INVESTMENT;
    if (continuous && model->numRentGrid > 0)
        return fail(DURABLES_ERROR_HOUSING, "the continuous search is not available with renting");
    if (value == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "value is NULL");
    // With a single period the rules have length 0, so NULL is accepted for them.
    if (model->numTstates > 1 && (c_rule == nullptr || i_rule == nullptr))
        return fail(DURABLES_ERROR_NULL_POINTER, c_rule == nullptr ? "c_rule is NULL" : "i_rule is NULL");

    SolveControl solveControl = control(o.threads, o.progress, o.progress_user);
    solveControl.progressLogPath = o.progress_log_path;
    solveControl.continuousInvestment = o.search == DURABLES_SEARCH_CONTINUOUS_INVESTMENT;
    // No exception may leave an extern "C" function towards a C caller, so whatever the solve
    // throws ends here as a status. bad_alloc is caught first to keep running out of memory apart
    // from other failures.
    try {
        const SolveOutcome outcome =
            runFromArguments(raw, convertSettings(raw), value, c_rule, i_rule, o.dump_path, solveControl,
                             o.search == DURABLES_SEARCH_FULL         ? SearchMode::full
                             : continuous                             ? SearchMode::continuous
                                                                      : SearchMode::windowed,
                             endOfLife(*model), risklessIncome(*model));
        // A cancelled solve is reported through fail as well, so lastError is set although nothing
        // went wrong.
        if (outcome == SolveOutcome::cancelled) return fail(DURABLES_CANCELLED, "the solve was cancelled");
        return DURABLES_OK;
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory during the solve");
    } catch (...) {
        return fail(DURABLES_ERROR_INTERNAL, "internal failure during the solve");
    }
}

DURABLES_API int durables_random_words(uint64_t seed, uint64_t period, uint64_t stream, int64_t first,
                                       int64_t count, uint64_t* out) {
    lastError.clear();
    // The limit is compared with householdLimit - first because first + count could overflow. The
    // tests for negative values must come first: they keep the subtraction itself in range. With
    // first = 2^62 only count = 0 passes.
    if (first < 0 || count < 0 || count > householdLimit - first)
        return fail(DURABLES_ERROR_HOUSEHOLDS, "first and count must be >= 0 with first + count <= 2^62");
    if (count > 0 && out == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "out is NULL");
    for (int64_t k = 0; k < count; ++k) {
        // The block is asked for by the household's own number first + k, not by its place in this
        // call. The four words of household first + k fill out[4k] .. out[4k + 3], so out needs 4
        // x count entries; k = 2 fills 8 .. 11.
        const RandomBlock b = householdBlock(seed, uint64_t(first + k), period, stream);
        for (int w = 0; w < 4; ++w) out[4 * k + w] = b.word[w];
    }
    return DURABLES_OK;
}

DURABLES_API int durables_format_csv(const durables_column* columns, int32_t num_columns, int64_t rows, char* out,
                                     int64_t capacity, int64_t* written) {
    lastError.clear();
    // written is set to 0 before the other arguments are checked, so a call that fails later
    // leaves a count of 0 and not an old value.
    if (written == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "written is NULL");
    *written = 0;
    if (num_columns < 0 || rows < 0 || capacity < 0)
        return fail(DURABLES_ERROR_COUNT, "num_columns, rows and capacity must be >= 0");
    if (num_columns > 0 && columns == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "columns is NULL");
    if (capacity > 0 && out == nullptr) return fail(DURABLES_ERROR_NULL_POINTER, "out is NULL");
    std::vector<CsvColumn> table;
    try {
        // num_columns was found to be >= 0 above. A negative count would become a huge size in
        // this cast.
        table.resize(static_cast<std::size_t>(num_columns));
    } catch (const std::bad_alloc&) {
        return fail(DURABLES_ERROR_OUT_OF_MEMORY, "out of memory for the columns");
    }
    // The columns are checked and translated in one pass, and no text is written until the last of
    // them is accepted.
    for (int32_t c = 0; c < num_columns; ++c) {
        const int kind = columns[c].kind;
        if (kind != DURABLES_COLUMN_DOUBLE && kind != DURABLES_COLUMN_INT32 && kind != DURABLES_COLUMN_INT64 &&
            kind != DURABLES_COLUMN_SHORTEST)
            return fail(DURABLES_ERROR_COUNT, "column " + std::to_string(c) + " has the unknown kind " +
                                                  std::to_string(kind));
        // A column may have NULL data when there are no rows to read from it.
        if (rows > 0 && columns[c].data == nullptr)
            return fail(DURABLES_ERROR_NULL_POINTER, "the data of column " + std::to_string(c) + " is NULL");
        // The last branch stands for DURABLES_COLUMN_SHORTEST alone, because the check above has
        // turned away unknown kinds. A new kind has to be added in both places, or it would be
        // formatted as a shortest double.
        const CsvColumn::Kind as = kind == DURABLES_COLUMN_DOUBLE   ? CsvColumn::doubles
                                   : kind == DURABLES_COLUMN_INT32  ? CsvColumn::int32s
                                   : kind == DURABLES_COLUMN_INT64  ? CsvColumn::int64s
                                                                    : CsvColumn::shortestDoubles;
        table[std::size_t(c)] = CsvColumn{columns[c].data, as, columns[c].empty};
    }
    const int64_t bytes = formatCsvRows(table.data(), num_columns, rows, out, capacity);
    // A negative result means that out was too small. written then still holds 0, even if part of
    // out has been filled.
    if (bytes < 0)
        return fail(DURABLES_ERROR_COUNT, "the rows do not fit in capacity " + std::to_string(capacity) +
                                              " (give DURABLES_CSV_ROW_BYTES(num_columns) a row)");
    *written = bytes;
    return DURABLES_OK;
}

// Gives the general meaning of a status as a string literal, which stays valid for the life of the
// library. The details of one particular failure, such as the field and its value, are in
// durables_last_error.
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

// The pointer leads into the calling thread's lastError. It holds until that thread's next call
// that clears or sets the message, so a caller that wants to keep the text must copy it first.
DURABLES_API const char* durables_last_error(void) { return lastError.c_str(); }

DURABLES_API const char* durables_version(void) { return DURABLES_VERSION_STRING; }

// This is the number that control uses when a caller leaves threads at 0.
DURABLES_API int durables_usable_cpus(void) { return usableCpus(); }

}  // extern "C"
