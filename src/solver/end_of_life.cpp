/*
 * Checks the arrays of an EndOfLife and describes the first bad element in the returned text, or
 * returns an empty string; an array that is not given passes.
 */
#include "solver/end_of_life.h"

#include <charconv>
#include <cmath>

namespace {

std::string number(double v) {
    char buffer[40];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    return std::string(buffer, result.ptr);
}

}  // namespace

std::string checkEndOfLife(const EndOfLife& e, int numAstates, int numSstates, int numPIstates, int numTstates) {
    if (e.survival != nullptr)
        for (int t = 0; t + 1 < numTstates; ++t) {
            const double s = e.survival[t];
            // Negated so that NaN, which fails both comparisons, is rejected too.
            if (!(s >= 0 && s <= 1))
                return "survival element " + std::to_string(t) + " = " + number(s) +
                       " is invalid: a survival probability must be a number from 0 to 1";
        }
    if (e.terminalValue != nullptr) {
        const std::size_t n = std::size_t(numAstates) * std::size_t(numSstates) * std::size_t(numPIstates);
        // Infinite values pass; only NaN is refused.
        for (std::size_t k = 0; k < n; ++k)
            if (std::isnan(e.terminalValue[k]))
                return "terminal_value element " + std::to_string(k) + " is NaN";
    }
    return "";
}
