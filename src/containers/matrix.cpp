/*
 * Creates, copies, frees and prints matrices that each own one heap block. The filling
 * constructors delegate to the sized one, which allocates length() zeroed elements, and then
 * overwrite them in storage order.
 */
#include "containers/matrix.h"

#include "containers/allocation.h"

matrix::matrix() : rows(0), cols(0), data(allocateBlock<double>(1)) {}

matrix::matrix(std::uint32_t r, std::uint32_t c)
    : rows(r), cols(c), data(allocateBlock<double>(std::uint32_t(r * c))) {}

matrix::matrix(std::uint32_t r, std::uint32_t c, double value) : matrix(r, c) {
    const std::uint32_t n = length();
    for (std::uint32_t k = 0; k < n; ++k) data[k] = value;
}

matrix::matrix(std::uint32_t r, std::uint32_t c, const double* values, std::uint32_t count)
    : matrix(r, c) {
    const std::uint32_t n = length();
    std::uint32_t position = 0;
    for (std::uint32_t k = 0; k < n; ++k) {
        data[k] = values[position];
        // Wraps after the last source value: with count 2 and four elements, values 0, 1, 0, 1 are
        // read.
        if (position == count - 1)
            position = 0;
        else
            ++position;
    }
}

matrix::matrix(const matrix& other) : matrix(other.rows, other.cols) {
    const std::uint32_t n = length();
    for (std::uint32_t k = 0; k < n; ++k) data[k] = other.data[k];
}

matrix& matrix::operator=(const matrix& other) {
    // Self-assignment would otherwise free the block before copying from it.
    if (this == &other) return *this;
    rows = other.rows;
    cols = other.cols;
    freeBlock(data);
    // The allocation below can throw; a null pointer then keeps the destructor from freeing the
    // old block twice.
    data = nullptr;
    data = allocateBlock<double>(length());
    const std::uint32_t n = length();
    for (std::uint32_t k = 0; k < n; ++k) data[k] = other.data[k];
    return *this;
}

matrix::~matrix() { freeBlock(data); }

std::ostream& operator<<(std::ostream& os, const matrix& m) {
    os << "\n";
    if (m.rows == 0 || m.cols == 0) {
        os << "Null Matrix\n";
        return os;
    }
    for (std::uint32_t r = 0; r < m.rows; ++r) {
        for (std::uint32_t c = 0; c < m.cols; ++c) os << m.data[r * m.cols + c] << " ";
        os << std::endl;
    }
    return os;
}
