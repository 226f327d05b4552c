#pragma once

#include <cstdint>
#include <ostream>

#include "containers/fatal.h"

// Two-dimensional block of doubles, row by row. Every copy is deep; data is
// never null (a default matrix holds one element that is never read).
class matrix {
public:
    std::uint32_t rows;
    std::uint32_t cols;
    double* data;

    matrix();
    matrix(std::uint32_t rows, std::uint32_t cols);
    matrix(std::uint32_t rows, std::uint32_t cols, double value);
    // Element k in storage order takes values[k mod count].
    matrix(std::uint32_t rows, std::uint32_t cols, const double* values, std::uint32_t count);
    matrix(const matrix& other);
    matrix& operator=(const matrix& other);
    ~matrix();

    // Element count, as an unsigned 32-bit product.
    std::uint32_t length() const { return rows * cols; }

    // Vector element access: valid only on one row or one column.
    double& operator()(int i) {
        if (cols != 1 && rows != 1) fatalError("tmperror, matrix::()\n");
        return data[i];
    }
    const double& operator()(int i) const {
        if (cols != 1 && rows != 1) fatalError("tmperror, matrix::()\n");
        return data[i];
    }

    // Access by row and column, unchecked.
    double& operator()(std::uint32_t r, std::uint32_t c) { return data[r * cols + c]; }
    const double& operator()(std::uint32_t r, std::uint32_t c) const { return data[r * cols + c]; }
};

std::ostream& operator<<(std::ostream& os, const matrix& m);
