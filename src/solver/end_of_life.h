#pragma once

#include <cstddef>
#include <string>

// The optional end of life of the C API (docs/model.md, "End of life"): a
// value for the last period and survival probabilities. The export never
// gives them; with neither given the solve is the plain backward induction.
struct EndOfLife {
    // numAstates x numSstates x numPIstates, state (a, s, p) at
    // (a * numSstates + s) * numPIstates + p: the value of the last period.
    // nullptr: 0.
    const double* terminalValue = nullptr;
    // numTstates - 1 probabilities: survival[t] of living from period t to t + 1.
    // nullptr: 1.
    const double* survival = nullptr;

    bool given() const { return terminalValue != nullptr || survival != nullptr; }
};

// "" when the arrays are acceptable for a model of these counts, else what
// is wrong: a survival probability not in [0, 1] (or not finite), or a
// terminal value that is NaN.
std::string checkEndOfLife(const EndOfLife& endOfLife, int numAstates, int numSstates, int numPIstates,
                           int numTstates);

// The value of the last period at state (a, s, p): the terminal value, or 0.
inline double terminalValueAt(const EndOfLife& endOfLife, std::size_t state) {
    return endOfLife.terminalValue != nullptr ? endOfLife.terminalValue[state] : 0.0;
}
