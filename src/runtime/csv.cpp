// CSV lines at the speed of the disk: std::to_chars formats a double as
// printf's "%.17g" would (the C++ standard defines it so), or as its
// shortest round-trip digits, without a locale and without a call per cell
// into a scripting language.
#include "runtime/csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// The shortest digits of v laid out as Python's repr: fixed notation with
// at least one digit after the point when the decimal exponent is -4 to 15,
// otherwise d.ddde+XX with at least two exponent digits.
std::to_chars_result shortest(char* p, char* end, double v) {
    char text[40];
    char* t = text;
    if (std::isnan(v)) {
        t = std::strcpy(text, "nan") + 3;
    } else if (std::isinf(v)) {
        t = std::strcpy(text, v < 0 ? "-inf" : "inf") + (v < 0 ? 4 : 3);
    } else {
        char sci[32];
        const char* q = sci;
        const char* sciEnd = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;
        if (*q == '-') {
            *t++ = '-';
            ++q;
        }
        char digits[24];
        int n = 0;
        for (; *q != 'e'; ++q)
            if (*q != '.') digits[n++] = *q;
        int exponent = 0;
        std::from_chars(q + 1 + (q[1] == '+'), sciEnd, exponent);
        const int point = exponent + 1;  // v = 0.digits x 10^point
        if (point <= -4 || point > 16) {
            *t++ = digits[0];
            if (n > 1) {
                *t++ = '.';
                t = std::copy(digits + 1, digits + n, t);
            }
            *t++ = 'e';
            *t++ = exponent < 0 ? '-' : '+';
            const int e = std::abs(exponent);
            if (e < 10) *t++ = '0';
            t = std::to_chars(t, text + sizeof text, e).ptr;
        } else if (point <= 0) {
            *t++ = '0';
            *t++ = '.';
            t = std::fill_n(t, -point, '0');
            t = std::copy(digits, digits + n, t);
        } else if (point >= n) {
            t = std::copy(digits, digits + n, t);
            t = std::fill_n(t, point - n, '0');
            *t++ = '.';
            *t++ = '0';
        } else {
            t = std::copy(digits, digits + point, t);
            *t++ = '.';
            t = std::copy(digits + point, digits + n, t);
        }
    }
    const std::ptrdiff_t length = t - text;
    if (end - p < length) return {end, std::errc::value_too_large};
    return {std::copy(text, t, p), std::errc()};
}

}  // namespace

std::int64_t formatCsvRows(const CsvColumn* columns, int numColumns, std::int64_t rows, char* out,
                           std::int64_t capacity) {
    char* p = out;
    char* const end = out + capacity;
    for (std::int64_t r = 0; r < rows; ++r) {
        for (int c = 0; c < numColumns; ++c) {
            if (c > 0) {
                if (p == end) return -1;
                *p++ = ',';
            }
            const CsvColumn& column = columns[c];
            if (column.empty != nullptr && column.empty[r] != 0) continue;
            std::to_chars_result done{p, std::errc()};
            switch (column.kind) {
                case CsvColumn::doubles: {
                    const double v = static_cast<const double*>(column.data)[r];
                    if (!std::isnan(v)) done = std::to_chars(p, end, v, std::chars_format::general, 17);
                    break;
                }
                case CsvColumn::shortestDoubles:
                    done = shortest(p, end, static_cast<const double*>(column.data)[r]);
                    break;
                case CsvColumn::int32s:
                    done = std::to_chars(p, end, static_cast<const std::int32_t*>(column.data)[r]);
                    break;
                case CsvColumn::int64s:
                    done = std::to_chars(p, end, static_cast<const std::int64_t*>(column.data)[r]);
                    break;
            }
            if (done.ec != std::errc()) return -1;
            p = done.ptr;
        }
        if (p == end) return -1;
        *p++ = '\n';
    }
    return p - out;
}
