/*
 * Checks the raw doubles and vectors of one solve and turns accepted scalars into ints. The field
 * table is expanded into an array of member pointers parallel to modelFields, so validateArguments
 * can loop over field indices and select fields by rule. Order matters there: counts are checked
 * first because later steps use them as vector lengths and index limits. checkHousing and
 * convertSettings rely on that validation, since casting a NaN or an out-of-range double to int is
 * undefined behaviour.
 */
#include "entry/arguments.h"

#include <charconv>
#include <cmath>

namespace {

// The largest 32-bit int. A double holds it exactly, so comparing a truncated count with it
// involves no rounding.
constexpr double maxCount = 2147483647.0;
constexpr double settingLimit = 1000000.0;

// Where each field of modelFields is held in RawArguments (outputs nowhere).
struct Member {
    // At most one of the two pointers is set: scalar for counts, settings and reals, vector for
    // arrays, and neither for outputs.
    double RawArguments::*scalar;
    const double* RawArguments::*vector;
};
constexpr Member members[] = {
#define DURABLES_COUNT(name, argument, against, rule) {&RawArguments::name, nullptr},
#define DURABLES_VECTOR(name, argument, against, rule) {nullptr, &RawArguments::name},
#define DURABLES_SETTING(name, argument, against, rule) {&RawArguments::name, nullptr},
#define DURABLES_REAL(name, argument, against, rule) {&RawArguments::name, nullptr},
#define DURABLES_OUTPUT(name, argument, against, rule) {nullptr, nullptr},
#include "model/model_fields.def"
};
// Outputs keep a placeholder entry so that one index addresses the same field in both arrays; an
// entry missing from either would shift every later field.
static_assert(std::size(members) == std::size(modelFields));

// The field must be a scalar one: for a vector or an output the member pointer is null, and
// reading through it is undefined. vector() has the mirrored precondition, and length() needs a
// scalar at againstFields[field].
double scalar(const RawArguments& a, int field) { return a.*members[field].scalar; }
const double* vector(const RawArguments& a, int field) { return a.*members[field].vector; }
// The count a field is checked against, truncated.
int length(const RawArguments& a, int field) { return int(std::trunc(scalar(a, againstFields[field]))); }

bool has(int field, FieldRule rule) { return modelFields[field].rule == rule; }

// The shortest text that reads back as the same double.
std::string number(double v) {
    // The shortest form of a double takes at most 24 characters, so the conversion cannot run out
    // of room. to_chars writes no terminator, which is why the string is built from the end
    // pointer.
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

// A whole-number field's value as the caller gave it.
std::string shown(const ExactIntegers* exact, int field, double v) {
    // Above 2^53 neighbouring integers share a double: 9007199254740993 would be printed as
    // 9007199254740992 without the exact value.
    return exact != nullptr ? std::to_string((*exact)[std::size_t(field)]) : number(v);
}

ValidationResult failure(int field, InputError error, const std::string& what) {
    ValidationResult r;
    r.error = error;
    r.argument = modelFields[field].argument;
    r.name = modelFields[field].name;
    r.detail = what;
    return r;
}

bool countOk(double v, double minimum) {
    // The truncated value is what gets compared: with minimum 1, 0.9 fails and 1.9 passes as 1,
    // while 2147483647.9 still fits. With minimum 0, -0.5 passes because it truncates to zero.
    return std::isfinite(v) && std::trunc(v) >= minimum && std::trunc(v) <= maxCount;
}

// Product of whole counts, stopping once it exceeds the limit.
bool productWithinLimit(std::initializer_list<double> counts) {
    double product = 1;
    for (double c : counts) {
        product *= std::trunc(c);
        // Stopping here keeps the running product at or below 2^31 before the next factor, so it
        // never grows far. For example, 50000 x 50000 = 2500000000 is rejected.
        if (product > maxCount) return false;
    }
    return true;
}

bool settingOk(double v) {
    // Both ends are inclusive after truncation, so 1000000.5 passes as 1000000 and 1000001 fails.
    return std::isfinite(v) && std::trunc(v) >= -settingLimit && std::trunc(v) <= settingLimit;
}

ValidationResult checkSortedGrid(int field, const double* grid, int n) {
    // An empty grid passes, and so do equal neighbours.
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(grid[i]))
            return failure(field, InputError::grid,
                           "element " + std::to_string(i) + " = " + number(grid[i]) + " is not finite");
        // The previous element was found finite in the last pass, so this comparison never meets a
        // NaN, which would make it false and hide a break in the order.
        if (i > 0 && grid[i] < grid[i - 1])
            return failure(field, InputError::grid,
                           "element " + std::to_string(i) + " = " + number(grid[i]) +
                               " is below the element before it (" + number(grid[i - 1]) +
                               "): the grid must be in non-decreasing order");
    }
    return {};
}

}  // namespace

// Each group of checks walks the fields of its rule in table order.
ValidationResult validateArguments(const RawArguments& a, IndexBase base, const ExactIntegers* exact) {
    for (int f = 0; f < numModelFields; ++f) {
        if (has(f, FieldRule::atLeastOne) && !countOk(scalar(a, f), 1))
            return failure(f, InputError::count,
                           "= " + shown(exact, f, scalar(a, f)) +
                               " is invalid: a count must be finite, at least 1 and at most 2147483647 after truncation");
        if (has(f, FieldRule::atLeastZero) && !countOk(scalar(a, f), 0))
            return failure(f, InputError::count,
                           "= " + shown(exact, f, scalar(a, f)) +
                               " is invalid: a length must be finite, at least 0 and at most 2147483647 after truncation");
    }

    if (!productWithinLimit({a.numAstates, a.numSstates, a.numPIstates, a.numTstates}))
        return failure(fieldIndex("numAstates"), InputError::tooLarge,
                       "= " + shown(exact, fieldIndex("numAstates"), a.numAstates) +
                           " is invalid: numAstates x numSstates x numPIstates x numTstates exceeds 2147483647");
    // Transition matrices are built with numPIstates squared elements, so the square has its own
    // limit: 46340 passes (2147395600) and 46341 does not (2147488281).
    if (!productWithinLimit({a.numPIstates, a.numPIstates}))
        return failure(fieldIndex("numPIstates"), InputError::tooLarge,
                       "= " + shown(exact, fieldIndex("numPIstates"), a.numPIstates) + " is invalid: numPIstates x numPIstates exceeds 2147483647");
    if (!productWithinLimit({a.numCdecs, a.numTSvals}))
        return failure(fieldIndex("numTSvals"), InputError::tooLarge,
                       "= " + shown(exact, fieldIndex("numTSvals"), a.numTSvals) + " is invalid: numCdecs x numTSvals exceeds 2147483647");

    // There is no upper limit here because convertSettings cuts a window to its grid before
    // casting; a window of 1e12 is therefore valid.
    for (int f = 0; f < numModelFields; ++f)
        if (has(f, FieldRule::window) && (!std::isfinite(scalar(a, f)) || std::trunc(scalar(a, f)) < 0))
            return failure(f, InputError::window,
                           "= " + shown(exact, f, scalar(a, f)) + " is invalid: a window must be finite and at least 0 after truncation");

    for (int f = 0; f < numModelFields; ++f) {
        if (!has(f, FieldRule::indexFromOne)) continue;
        const double index = scalar(a, f);
        const double count = std::trunc(scalar(a, againstFields[f]));
        const char* countName = modelFields[f].against;
        // One is subtracted before truncating, exactly as convertSettings does, so the index
        // tested is the index used. With a count of 5, 3.7 becomes 2 and passes, while 6 becomes 5
        // and exceeds the last index, 4.
        const double zeroBased = std::trunc(index - 1.0);
        if (!std::isfinite(index) || zeroBased < 0 || zeroBased > count - 1) {
            if (base == IndexBase::fromOne)
                return failure(f, InputError::idecZeroIndex,
                               "= " + shown(exact, f, index) + " is invalid: it must lie between 1 and " + countName + " (" +
                                   number(count) + ")");
            // The subtraction affects only the double: exact integers already hold the index as
            // the caller counts it.
            return failure(f, InputError::idecZeroIndex,
                           "= " + shown(exact, f, index - 1.0) + " is invalid: it must lie between 0 and " + countName +
                               " - 1 (" + number(count - 1) + ")");
        }
    }

    for (int f = 0; f < numModelFields; ++f)
        if (has(f, FieldRule::bounded) && !settingOk(scalar(a, f)))
            return failure(f, InputError::setting,
                           "= " + shown(exact, f, scalar(a, f)) + " is invalid: it must be a number from -1000000 to 1000000");

    for (int f = 0; f < numModelFields; ++f) {
        if (!has(f, FieldRule::settingEach)) continue;
        const double* values = vector(a, f);
        // The length is the truncated count, so a count of 5.9 reads elements 0 to 4, and a count
        // of 0 reads nothing.
        for (int i = 0, n = length(a, f); i < n; ++i)
            if (!settingOk(values[i]))
                return failure(f, InputError::tstates,
                               "element " + std::to_string(i) + " = " + number(values[i]) +
                                   " is invalid: it must be a number from -1000000 to 1000000");
    }

    for (int f = 0; f < numModelFields; ++f)
        if (has(f, FieldRule::sortedGrid)) {
            // Grids come last, and the first bad one ends the walk with its own field and element
            // in the result.
            ValidationResult r = checkSortedGrid(f, vector(a, f), length(a, f));
            if (!r.valid()) return r;
        }
    return {};
}

std::string checkHousing(const RawArguments& a) {
    // A null price means none was given. The test below is written as a negation so that a NaN
    // fails it too.
    if (a.price != nullptr)
        for (int p = 0; p < int(a.numPIstates); ++p)
            if (!(std::isfinite(a.price[p]) && a.price[p] > 0))
                return "price element " + std::to_string(p) + " = " + number(a.price[p]) +
                       " is invalid: a price must be finite and > 0";
    const int n = int(a.numRentGrid);
    // Without a rent grid, the rent and the shape of the stock grid are not examined, and
    // rent_grid is not read.
    if (n == 0) return "";
    for (int k = 0; k < n; ++k)
        if (!(std::isfinite(a.rent_grid[k]) && a.rent_grid[k] > 0))
            return "rent_grid element " + std::to_string(k) + " = " + number(a.rent_grid[k]) +
                   " is invalid: a rented quantity must be finite and > 0";
    if (!(std::isfinite(a.rent) && a.rent >= 0))
        return "rent = " + number(a.rent) + " is invalid: the rent per unit must be finite and >= 0";
    // The count is tested first so that Sstates[1] is read only when there are at least two
    // stocks.
    if (a.numSstates < 2 || a.Sstates[0] != 0 || !(a.Sstates[1] > 0))
        return "Sstates must start with 0 (the renter's stock) and then an owned stock above 0 when rent_grid is given";
    return "";
}

SolveSettings convertSettings(const RawArguments& a) {
    SolveSettings s;
    // Every count and bounded setting truncated (validated: it fits an int).
#define DURABLES_COUNT(name, argument, against, rule) s.name = int(a.name);
// Windows and IdecZeroIndex are left out of this expansion: a window may exceed an int, and the
// index needs its shift. Both are assigned below.
#define DURABLES_SETTING(name, argument, against, rule) \
    if constexpr (FieldRule::rule == FieldRule::bounded) s.name = int(a.name);
#include "model/model_fields.def"
    // A window wider than its grid covers the whole grid, as clipping makes it.
    auto window = [](double w, int count) { return std::trunc(w) > count ? count : int(w); };
    // The grid counts must already be set by the expansion above. With 50 grid points, a window of
    // 1e12 becomes 50 and one of 3.9 becomes 3.
    s.cWindowDown = window(a.cWindowDown, s.numCdecs);
    s.cWindowUp = window(a.cWindowUp, s.numCdecs);
    s.iWindowDown = window(a.iWindowDown, s.numIdecs);
    s.iWindowUp = window(a.iWindowUp, s.numIdecs);
    s.IdecZeroIndex = int(a.IdecZeroIndex - 1.0);
    return s;
}
