#pragma once

// The model's fields as data, from model_fields.def: for code that walks
// the fields (the validator, the hosts' argument files, the tests). Code
// that names a field's member expands model_fields.def itself.

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>

enum class FieldKind { count, vector, setting, real, output };

enum class FieldRule {
    unchecked,
    atLeastOne,    // count: finite, 1 .. 2^31 - 1 after truncation
    atLeastZero,   // count of a vector that may be empty: 0 .. 2^31 - 1
    settingEach,   // vector: every element a bounded setting
    sortedGrid,    // vector: finite and non-decreasing
    mayBeEmpty,    // vector: the C API accepts NULL while its count is 0
    optional,      // vector: the C API accepts NULL, not given, whatever its count
    squareMatrix,  // vector: count x count elements, row by row
    window,        // setting: finite and at least 0 after truncation
    indexFromOne,  // setting: an index within its count; the export counts it from 1, the C API from 0
    bounded,       // setting: finite, -1e6 .. 1e6 after truncation
    valueShape,    // output: the value buffer
    ruleShape,     // output: a decision-rule buffer
};

struct FieldInfo {
    const char* name;
    int argument;         // 1-based export argument; 0: C API only
    FieldKind kind;
    const char* against;  // "" for none
    FieldRule rule;
};

namespace fields_detail {
constexpr const char* orEmpty(const char* name) { return std::string_view(name) == "none" ? "" : name; }
}  // namespace fields_detail

inline constexpr FieldInfo modelFields[] = {
#define DURABLES_FIELD(name, argument, kind, against, rule) \
    {#name, argument, FieldKind::kind, fields_detail::orEmpty(#against), FieldRule::rule},
#include "model/model_fields.def"
};

inline constexpr int numModelFields = int(std::size(modelFields));
inline constexpr int numExportArguments = 39;

// Position of the field in modelFields, or -1.
constexpr int fieldIndex(std::string_view name) {
    for (int f = 0; f < numModelFields; ++f)
        if (name == modelFields[f].name) return f;
    return -1;
}

// The field of an export argument (1-based), or nullptr.
constexpr const FieldInfo* exportArgument(int argument) {
    for (const FieldInfo& f : modelFields)
        if (argument >= 1 && f.argument == argument) return &f;
    return nullptr;
}

// For each field, the position of its "against" field, or -1.
inline constexpr auto againstFields = [] {
    std::array<int, numModelFields> index{};
    for (int f = 0; f < numModelFields; ++f) index[std::size_t(f)] = fieldIndex(modelFields[f].against);
    return index;
}();

namespace fields_detail {
// The export's arguments are 1 .. 39, each once, in table order; every
// "against" names a field of the table.
constexpr bool wellFormed() {
    int next = 1;
    for (const FieldInfo& f : modelFields) {
        if (f.argument != 0 && f.argument != next++) return false;
        if (*f.against != '\0' && fieldIndex(f.against) < 0) return false;
        if ((f.kind == FieldKind::vector || f.kind == FieldKind::count) && *f.against == '\0') return false;
    }
    return next == numExportArguments + 1;
}
}  // namespace fields_detail
static_assert(fields_detail::wellFormed(), "model_fields.def: arguments out of order or an unknown 'against'");
