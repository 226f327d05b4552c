#pragma once

#include <cstdint>

#include "containers/matrix.h"

// N-dimensional block of doubles, last dimension fastest. Each dimension is
// free or fixed at an index; elements are reached through the free
// dimensions only. The Array owns its block (allocator) or wraps a caller's
// buffer that it never frees (initializer).
class Array {
public:
    bool safeToDeleteData;
    std::int32_t numDims;
    int* dims;
    double* data;
    unsigned char* isFree;
    std::int32_t numFree;
    int* indices;

    Array();
    ~Array();
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    void release();
    void allocator(const matrix& sizes);
    void allocator(const int* sizes, int count);
    void initializer(double* buffer, const matrix& sizes);

    void fix(int d, int v) {
        if (isFree[d] == 1) --numFree;
        isFree[d] = 0;
        indices[d] = v;
    }
    void freeAll() {
        numFree = numDims;
        for (int d = 0; d < numDims; ++d) isFree[d] = 1;
    }

    // Position of the element at the current indices (signed 32-bit arithmetic,
    // formed without overflow traps).
    std::int32_t position() const {
        std::uint32_t pos = 0;
        std::uint32_t stride = 1;
        for (int d = numDims - 1; d >= 0; --d) {
            pos += std::uint32_t(indices[d]) * stride;
            stride *= std::uint32_t(dims[d]);
        }
        return std::int32_t(pos);
    }

    double& ref(const matrix& idx) {
        int k = 0;
        for (int d = 0; d < numDims; ++d) {
            if (isFree[d] == 1) {
                indices[d] = int(idx(k));
                ++k;
            }
        }
        return data[position()];
    }
    double value(const matrix& idx) { return ref(idx); }

    double& ref(int i) {
        for (int d = 0; d < numDims; ++d) {
            if (isFree[d] == 1) {
                indices[d] = i;
                break;
            }
        }
        return data[position()];
    }
    double value(int i) { return ref(i); }

    int firstFreeLength() const {
        for (int d = 0; d < numDims; ++d)
            if (isFree[d] == 1) return dims[d];
        return 0;
    }

    // Bilinear interpolation over the two free dimensions; w = -1 marks a
    // value below the grid (gives the below-grid marker), w = -2 above it
    // (taken as weight 1).
    double interpolate2(std::uint32_t lo1, std::uint32_t hi1, std::uint32_t lo2, std::uint32_t hi2,
                        double w1, double w2);
};
