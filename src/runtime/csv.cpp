// CSV lines at the speed of the disk: std::to_chars formats a double as
// printf's "%.17g" would (the C++ standard defines it so) without a locale
// and without a call per cell into a scripting language.
#include "runtime/csv.h"

#include <charconv>
#include <cmath>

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
            std::to_chars_result done{p, std::errc()};
            switch (columns[c].kind) {
                case CsvColumn::doubles: {
                    const double v = static_cast<const double*>(columns[c].data)[r];
                    if (!std::isnan(v)) done = std::to_chars(p, end, v, std::chars_format::general, 17);
                    break;
                }
                case CsvColumn::int32s:
                    done = std::to_chars(p, end, static_cast<const std::int32_t*>(columns[c].data)[r]);
                    break;
                case CsvColumn::int64s:
                    done = std::to_chars(p, end, static_cast<const std::int64_t*>(columns[c].data)[r]);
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
