// CSV lines: every double as printf's "%.17g", NaN empty, integers in
// decimal, and a buffer one byte short refused.
#include "runtime/csv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "durables/durables.h"

namespace {

// The longest finite result has 24 characters, as in -2.2250738585072014e-308, so 64 bytes are
// ample.
std::string printed(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

// Gives the formatter a buffer of exactly the stated capacity and cuts the text to the returned
// length. A negative return becomes "refused", which lets one string comparison cover both
// outcomes.
std::string format(const std::vector<CsvColumn>& columns, std::int64_t rows, std::int64_t capacity) {
    std::string out(static_cast<std::size_t>(capacity), '\0');
    const std::int64_t n = formatCsvRows(columns.data(), int(columns.size()), rows, out.data(), capacity);
    return n < 0 ? "refused" : out.substr(0, std::size_t(n));
}

}  // namespace

TEST(Csv, DoublesAsPrintfAndIntegersInDecimal) {
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> d = {0.0, -0.0, 0.1, 1e16, 1e-5, 123456789012345678.0, 5e-324, -2.2250738585072014e-308,
                             std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), inf, -inf,
                             std::nan(""), 1.0 / 3.0, 100.0};
    // The fixed seed makes each run test the same values.
    std::mt19937_64 rng(3);
    for (int k = 0; k < 5000; ++k) {
        // Random bit patterns, not random numbers in a range, spread over all exponents and both
        // signs. About one in 2048 has the exponent of infinities and NaNs, so NaNs with unusual
        // payloads can occur too and must also give an empty cell.
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        d.push_back(v);
    }
    const std::int64_t n = std::int64_t(d.size());
    std::vector<std::int32_t> i32(d.size());
    std::vector<std::int64_t> i64(d.size());
    for (std::size_t k = 0; k < d.size(); ++k) {
        // The smallest integer comes first because its magnitude does not fit in its own signed
        // type, so a formatter that simply negates it would overflow.
        i32[k] = k == 0 ? std::numeric_limits<std::int32_t>::min() : std::int32_t(rng());
        i64[k] = k == 0 ? std::numeric_limits<std::int64_t>::min() : std::int64_t(rng());
    }
    const std::vector<CsvColumn> columns = {
        {d.data(), CsvColumn::doubles}, {i32.data(), CsvColumn::int32s}, {i64.data(), CsvColumn::int64s}};
    std::string expected;
    for (std::size_t k = 0; k < d.size(); ++k)
        expected += (std::isnan(d[k]) ? std::string() : printed(d[k])) + "," + std::to_string(i32[k]) + "," +
                    std::to_string(i64[k]) + "\n";
    // The capacity is the public per-row bound for three columns times the number of rows, so this
    // also checks that the bound is large enough for these values.
    EXPECT_EQ(format(columns, n, n * DURABLES_CSV_ROW_BYTES(3)), expected);
    // Exactly the bytes needed fit; one fewer is refused.
    const auto exact = std::int64_t(expected.size());
    EXPECT_EQ(format(columns, n, exact), expected);
    EXPECT_EQ(format(columns, n, exact - 1), "refused");
    // No rows in a buffer of no bytes is a success of length 0, not a refusal.
    EXPECT_EQ(format(columns, 0, 0), "");
    EXPECT_EQ(format({}, 2, 2), "\n\n");  // rows of no columns are empty lines
}

TEST(Csv, ShortestDoublesAsPythonReprAndEmptyCells) {
    // (Python's repr of each, the reference: python/tests/test_formats.py
    // compares it on random doubles.)
    const double inf = std::numeric_limits<double>::infinity();
    const double d[] = {0.0, -0.0, 0.1, 1e16, 1e15, 1e-4, 1e-5, 123456789012345678.0, 5e-324, 1.5, -2.5e-7,
                        1.7976931348623157e308, inf, -inf, std::nan(""), 100.0, 0.00012345678901234567};
    // The switch to an exponent is covered on both sides: 1e15 is written out but 1e16 is not, and
    // 0.0001 is written out but 1e-05 is not. Whole numbers keep a trailing ".0".
    const char* repr[] = {"0.0", "-0.0", "0.1", "1e+16", "1000000000000000.0", "0.0001", "1e-05",
                          "1.2345678901234568e+17", "5e-324", "1.5", "-2.5e-07", "1.7976931348623157e+308",
                          "inf", "-inf", "nan", "100.0", "0.00012345678901234567"};
    const std::int64_t n = std::int64_t(std::size(d));
    std::vector<std::uint8_t> empty(std::size_t(n), 0);
    // Marks row 2 as empty in the second column only, so the value 0.1 there gives the line "0.1,"
    // with nothing after the comma.
    empty[2] = 1;
    // The same data in both styles shows how they differ: NaN is "nan" in the first column and an
    // empty cell in the second, and without the mark 0.1 would be "0.1" and "0.10000000000000001".
    const std::vector<CsvColumn> columns = {{d, CsvColumn::shortestDoubles}, {d, CsvColumn::doubles, empty.data()}};
    std::string expected;
    for (std::int64_t k = 0; k < n; ++k)
        expected += std::string(repr[k]) + "," + (k == 2 || std::isnan(d[k]) ? "" : printed(d[k])) + "\n";
    EXPECT_EQ(format(columns, n, n * DURABLES_CSV_ROW_BYTES(2)), expected);
    EXPECT_EQ(format(columns, n, std::int64_t(expected.size()) - 1), "refused");
}

// After one good call, each case spoils one argument and expects its status, a telling part of the
// message and a written count of 0.
TEST(Csv, TheCApiChecksItsArguments) {
    const double d[] = {1.5, 2.5};
    durables_column good[] = {{d, DURABLES_COLUMN_DOUBLE, nullptr}};
    durables_column unknown[] = {{d, 7, nullptr}};
    durables_column missing[] = {{nullptr, DURABLES_COLUMN_DOUBLE, nullptr}};
    char out[64];
    std::int64_t written = -1;
    EXPECT_EQ(durables_format_csv(good, 1, 2, out, sizeof out, &written), DURABLES_OK);
    EXPECT_EQ(std::string(out, std::size_t(written)), "1.5\n2.5\n");
    const struct {
        const durables_column* columns;
        std::int32_t numColumns;
        // The good column needs 8 bytes, "1.5\n2.5\n", so the case with capacity 7 is short by
        // exactly one.
        std::int64_t rows, capacity;
        // Whether a real pointer is passed for these two arguments; false passes NULL.
        bool out, written;
        int status;
        const char* message;
    } cases[] = {
        {good, 1, 2, 64, true, false, DURABLES_ERROR_NULL_POINTER, "written is NULL"},
        {good, 1, -1, 64, true, true, DURABLES_ERROR_COUNT, "must be >= 0"},
        {nullptr, 1, 2, 64, true, true, DURABLES_ERROR_NULL_POINTER, "columns is NULL"},
        {good, 1, 2, 64, false, true, DURABLES_ERROR_NULL_POINTER, "out is NULL"},
        {unknown, 1, 2, 64, true, true, DURABLES_ERROR_COUNT, "unknown kind 7"},
        {missing, 1, 2, 64, true, true, DURABLES_ERROR_NULL_POINTER, "column 0 is NULL"},
        {good, 1, 2, 7, true, true, DURABLES_ERROR_COUNT, "do not fit in capacity 7"},
    };
    for (const auto& c : cases) {
        // Reset to a value no call should leave behind, so that the 0 checked below must come from
        // this call.
        written = -1;
        EXPECT_EQ(durables_format_csv(c.columns, c.numColumns, c.rows, c.out ? out : nullptr, c.capacity,
                                      c.written ? &written : nullptr),
                  c.status)
            << c.message;
        // The message is read before another library call can replace it, and only a part is
        // compared, so the rest of the wording is free to change.
        EXPECT_NE(std::string(durables_last_error()).find(c.message), std::string::npos) << durables_last_error();
        if (c.written) {
            EXPECT_EQ(written, 0) << c.message;
        }
    }
    EXPECT_EQ(durables_format_csv(missing, 1, 0, nullptr, 0, &written), DURABLES_OK);  // no rows: no data read
}
