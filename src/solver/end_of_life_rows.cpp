/*
 * Brings the end of life into value rows, turning the caller's order with income state fastest
 * into rows of adjacent assets. terminalRows fills rows with the terminal value, and mixSurvival
 * weighs rows in place with it, so it must run only once on the same values.
 */
#include "solver/end_of_life_rows.h"

namespace {

// Position in the (a, s, p) layout of the caller's arrays of the element at
// slot a of row (p, s).
inline std::size_t stateOf(const SearchTables& tables, int a, int s, int p) {
    return (std::size_t(a) * std::size_t(tables.numSstates) + std::size_t(s)) * std::size_t(tables.numPIstates) +
           std::size_t(p);
}

}  // namespace

void terminalRows(const SearchTables& tables, const EndOfLife& e, double* rows) {
    if (e.terminalValue == nullptr) return;
    const std::size_t length = std::size_t(tables.rowLength);
    for (int p = 0; p < tables.numPIstates; ++p)
        for (int s = 0; s < tables.numSstates; ++s) {
            double* row = rows + (std::size_t(p) * std::size_t(tables.numSstates) + std::size_t(s)) * length;
            for (int a = 0; a < tables.numAstates; ++a) row[a] = e.terminalValue[stateOf(tables, a, s, p)];
        }
}

void mixSurvival(const SearchTables& tables, const EndOfLife& e, int t, double* rows) {
    // The early return at 1 also avoids 0 times an infinite terminal value, which would be NaN.
    if (e.survival == nullptr || e.survival[t] == 1) return;
    const double alive = e.survival[t];
    const double dead = 1 - alive;
    const std::size_t length = std::size_t(tables.rowLength);
    for (int p = 0; p < tables.numPIstates; ++p)
        for (int s = 0; s < tables.numSstates; ++s) {
            double* row = rows + (std::size_t(p) * std::size_t(tables.numSstates) + std::size_t(s)) * length;
            for (int a = 0; a < tables.numAstates; ++a) {
                const double bequest = terminalValueAt(e, stateOf(tables, a, s, p));
                // With survival 0.9, a value of 10 and a terminal value of 5 this gives 9 + 0.5 =
                // 9.5.
                row[a] = alive * row[a] + dead * bequest;
            }
        }
}
