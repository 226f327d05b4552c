/*
 * Converts the C structs of the API into the solver's own argument types and keeps the error text
 * that failing calls leave behind. The entry points first check probability rows with drawable or
 * movable, then turn the model into RawArguments, build a Model from them and run it under the
 * SolveControl made here. The error text is separate for each thread, so calls on different
 * threads do not overwrite each other's message.
 */
#include "api/api_support.h"

#include <cmath>

#include "runtime/cpu_allotment.h"

namespace capi {

thread_local std::string lastError;

int fail(int status, const std::string& message) {
    lastError = message;
    return status;
}

// A whole-number setting as the export receives it.
static double fromApi(std::int64_t whole, FieldRule rule) {
    return rule == FieldRule::indexFromOne ? double(whole) + 1.0 : double(whole);
}

RawArguments rawArguments(const durables_model& m) {
    RawArguments raw;
#define DURABLES_COUNT(name, argument, against, rule) raw.name = double(m.name);
#define DURABLES_VECTOR(name, argument, against, rule) raw.name = m.name;
#define DURABLES_SETTING(name, argument, against, rule) raw.name = fromApi(m.name, FieldRule::rule);
#define DURABLES_REAL(name, argument, against, rule) raw.name = m.name;
#include "model/model_fields.def"
    return raw;
}

EndOfLife endOfLife(const durables_model& m) { return EndOfLife{m.terminal_value, m.survival}; }

RisklessIncome risklessIncome(const durables_model& m) {
    // The matrix is passed on only when some period is riskless. The cast to int loses nothing
    // once durables_validate has held the field within 0 .. 1000000.
    return RisklessIncome{int(m.riskless_income_from), m.riskless_income_from > 0 ? m.riskless_transitionM : nullptr};
}

Model builtModel(const durables_model& m, const RawArguments& raw, const SolveSettings& settings) {
    Model built = buildModel(raw, settings);
    setRisklessIncome(built, risklessIncome(m));
    return built;
}

SolveControl control(int threads, durables_progress_fn progress, void* user) {
    SolveControl c;
    // A threads of 0, the default of the options, becomes the number of usable CPUs.
    c.threads = threads > 0 ? threads : usableCpus();
    c.onPeriodDone = progress;
    c.user = user;
    return c;
}

bool drawable(const double* p, std::int64_t n) {
    double sum = 0;
    for (std::int64_t k = 0; k < n; ++k) {
        // Written as !(p >= 0) rather than p < 0 so that a NaN, which fails every comparison, is
        // refused too.
        if (!(p[k] >= 0) || !std::isfinite(p[k])) return false;
        sum += p[k];
    }
    // An empty or all-zero row sums to 0 and is refused here, while movable accepts both.
    return sum > 0;
}

bool movable(const double* p, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k)
        if (!(p[k] >= 0) || !std::isfinite(p[k])) return false;
    return true;
}

}  // namespace capi
