#include "containers/array.h"

#include <limits>

#include "containers/allocation.h"

namespace {
// A negative count asks for an impossible size, so the allocation fails.
std::size_t blockCount(std::int32_t n) {
    return n < 0 ? std::numeric_limits<std::size_t>::max() : std::size_t(n);
}
}  // namespace

Array::Array()
    : safeToDeleteData(true),
      numDims(0),
      dims(allocateBlock<int>(1)),
      data(allocateBlock<double>(1)),
      isFree(allocateBlock<unsigned char>(1)),
      numFree(0),
      indices(allocateBlock<int>(1)) {}

Array::~Array() { release(); }

void Array::release() {
    if (safeToDeleteData) freeBlock(data);
    freeBlock(dims);
    freeBlock(isFree);
    freeBlock(indices);
}

namespace {

// Steps shared by both forms of allocator, after the release and the
// checks: owned blocks for count dimensions whose sizes sizeAt gives.
template <class SizeAt>
void shapeOwned(Array& array, int count, SizeAt sizeAt) {
    // The blocks were just released; clear the pointers so that a failed
    // allocation below leaves nothing to be freed twice.
    array.data = nullptr;
    array.dims = nullptr;
    array.isFree = nullptr;
    array.indices = nullptr;
    array.numDims = array.numFree = count;
    array.isFree = allocateBlock<unsigned char>(blockCount(count));
    array.indices = allocateBlock<int>(blockCount(count));
    array.dims = allocateBlock<int>(blockCount(count));
    std::uint32_t product = 1;
    for (int d = 0; d < count; ++d) {
        array.isFree[d] = 1;
        array.dims[d] = sizeAt(d);
        array.indices[d] = 0;
        product *= std::uint32_t(array.dims[d]);
    }
    array.data = allocateBlock<double>(blockCount(std::int32_t(product)));
}

}  // namespace

void Array::allocator(const matrix& sizes) {
    release();
    if (!safeToDeleteData) fatalError("Array::allocator: !safeToDeleteData, can't allocate.\n");
    if (sizes.rows != 1 && sizes.cols != 1) fatalError("Array::Array(matrix): argument not a vector\n");
    shapeOwned(*this, std::int32_t(sizes.length()), [&](int d) { return int(sizes.data[d]); });
}

void Array::allocator(const int* sizes, int count) {
    release();
    if (!safeToDeleteData) fatalError("Array::allocator: !safeToDeleteData, can't allocate.\n");
    shapeOwned(*this, count, [&](int d) { return sizes[d]; });
}

void Array::initializer(double* buffer, const matrix& sizes) {
    release();
    if (!safeToDeleteData)
        fatalError("Array::initializer: !safeToDeleteData, can't initialize with new pointer.\n");
    dims = nullptr;
    isFree = nullptr;
    indices = nullptr;
    data = buffer;
    safeToDeleteData = false;
    numDims = numFree = std::int32_t(sizes.length());
    dims = allocateBlock<int>(blockCount(numDims));
    isFree = allocateBlock<unsigned char>(blockCount(numDims));
    indices = allocateBlock<int>(blockCount(numDims));
    for (int d = 0; d < numDims; ++d) {
        dims[d] = int(sizes(d));
        isFree[d] = 1;
        indices[d] = -1;
    }
}

double Array::interpolate2(std::uint32_t lo1, std::uint32_t hi1, std::uint32_t lo2, std::uint32_t hi2,
                           double w1, double w2) {
    const double belowGrid = -std::numeric_limits<double>::max();
    if (w1 == -1) return belowGrid;
    if (w1 == -2) w1 = 1;
    if (w2 == -1) return belowGrid;
    if (w2 == -2) w2 = 1;

    // The corners are read through the first two free dimensions, as an
    // index vector would place them.
    int first = 0;
    while (first < numDims && isFree[first] != 1) ++first;
    int second = first + 1;
    while (second < numDims && isFree[second] != 1) ++second;
    auto corner = [&](std::uint32_t i1, std::uint32_t i2) {
        indices[first] = int(i1);
        indices[second] = int(i2);
        return data[position()];
    };
    const double vLoLo = corner(lo1, lo2);
    const double vLoHi = corner(lo1, hi2);
    const double vHiLo = corner(hi1, lo2);
    const double vHiHi = corner(hi1, hi2);

    double r = vLoLo * ((1 - w1) * (1 - w2));
    r = vLoHi * ((1 - w1) * w2) + r;
    r = vHiLo * ((1 - w2) * w1) + r;
    r = vHiHi * (w1 * w2) + r;
    return r;
}
