#pragma once

#include <cstdint>

// One column of a table written as CSV: rows elements of its kind, and
// optionally one flag per row that writes an empty cell in its place.
struct CsvColumn {
    enum Kind { doubles, int32s, int64s, shortestDoubles };
    const void* data;
    Kind kind;
    const std::uint8_t* empty = nullptr;  // nullptr: no empty cells but NaN doubles
};

// The most bytes one cell takes: "-2.2250738585072014e-308",
// "-0.00012345678901234567" and "-9223372036854775808" fit in 24, the
// separator after it is the 25th.
constexpr std::int64_t csvCellBytes = 25;

// Rows 0 .. rows - 1 as CSV lines into out[0 .. capacity): cells in column
// order separated by ',', every row ended by '\n'. doubles: printf's
// "%.17g" in the C locale, NaN as an empty cell; shortestDoubles: the
// shortest digits that read back to the same double, laid out as Python's
// repr of a float (NaN "nan", infinities "inf" and "-inf"); integers in
// decimal. Both forms read back to the same double. Returns the bytes
// written, or -1 when they do not fit (out then holds a partial line: not
// a result).
std::int64_t formatCsvRows(const CsvColumn* columns, int numColumns, std::int64_t rows, char* out,
                           std::int64_t capacity);
