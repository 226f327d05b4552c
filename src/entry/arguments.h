#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "model/model_fields.h"

// The inputs of one solve as the export receives them: vectors as pointers,
// every count, window and integer setting as a double still to be truncated
// (IdecZeroIndex counted from 1). One member per input of model_fields.def;
// a field the export does not pass keeps its zero.
// Argument numbers in messages are the export's (1-based).
struct RawArguments {
#define DURABLES_COUNT(name, argument, against, rule) double name = 0;
#define DURABLES_VECTOR(name, argument, against, rule) const double* name = nullptr;
#define DURABLES_SETTING(name, argument, against, rule) double name = 0;
#define DURABLES_REAL(name, argument, against, rule) double name = 0;
#include "model/model_fields.def"
};

// Kinds of invalid input; the values are the C API's status codes.
enum class InputError {
    none = 0,
    count = 2,
    tooLarge = 3,
    window = 4,
    idecZeroIndex = 5,
    setting = 6,
    tstates = 7,
    grid = 8,
};

struct ValidationResult {
    InputError error = InputError::none;
    int argument = 0;       // 1-based export argument of the first failure; 0 when valid or C API only
    const char* name = "";  // the failing field
    std::string detail;     // what is wrong, after the field's name; one line
    bool valid() const { return error == InputError::none; }
};

// How IdecZeroIndex is shown in messages: as the caller counts it.
enum class IndexBase { fromOne, fromZero };

// A caller's whole-number fields as it gave them, by position in
// modelFields (IdecZeroIndex as the caller counts it), so that a message
// shows a value that a double cannot hold (above 2^53) digit for digit.
using ExactIntegers = std::array<int64_t, numModelFields>;

// Checks the counts, element counts, windows, IdecZeroIndex, integer
// settings and the vectors, in that order; stops at the first failure.
// Without exact integers, messages show the doubles as given.
ValidationResult validateArguments(const RawArguments& args, IndexBase base,
                                   const ExactIntegers* exact = nullptr);

// "" when the housing fields of validated arguments (docs/model.md,
// "Renting", "House-price risk") are acceptable, else what is wrong,
// naming the field: prices finite and > 0 where given; with a
// rent grid, its quantities finite and > 0, rent finite and >= 0, and the
// stock grid 0 (the renter) then at least one owned stock above 0.
std::string checkHousing(const RawArguments& args);

// The counts and integer settings after truncation, one member per count
// and setting of model_fields.def, with each window no wider than its grid
// and IdecZeroIndex counted from 0.
struct SolveSettings {
#define DURABLES_COUNT(name, argument, against, rule) int name = 0;
#define DURABLES_SETTING(name, argument, against, rule) int name = 0;
#include "model/model_fields.def"
};

// Only for arguments that passed validateArguments.
SolveSettings convertSettings(const RawArguments& args);
