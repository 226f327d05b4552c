#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "containers/array.h"

namespace {

matrix vec(std::initializer_list<double> values) {
    std::vector<double> v(values);
    return matrix(std::uint32_t(v.size()), 1, v.data(), std::uint32_t(v.size()));
}

TEST(Array, PositionIsLastDimensionFastest) {
    Array a;
    a.allocator(vec({2, 3, 4}));
    for (int k = 0; k < 24; ++k) a.data[k] = k;
    EXPECT_EQ(a.value(vec({1, 2, 3})), 23);
    a.fix(2, 3);
    EXPECT_EQ(a.value(vec({1, 2})), 23);
    EXPECT_EQ(a.numFree, 2);
    a.fix(2, 1);  // already fixed: only the index moves
    EXPECT_EQ(a.numFree, 2);
    EXPECT_EQ(a.value(vec({1, 2})), 21);
}

TEST(Array, IndicesTruncateTowardZero) {
    Array a;
    a.allocator(vec({3, 3}));
    for (int k = 0; k < 9; ++k) a.data[k] = k;
    EXPECT_EQ(a.value(vec({2.9, -0.5})), 6);
    const double row[] = {1, 2};
    EXPECT_EQ(a.value(matrix(1, 2, row, 2)), 5);  // a row vector serves too
}

TEST(Array, IntAccessSetsOnlyTheFirstFreeDimension) {
    Array a;
    a.allocator(vec({2, 3}));
    for (int k = 0; k < 6; ++k) a.data[k] = k;
    a.fix(0, 1);
    EXPECT_EQ(a.value(2), 5);
    a.freeAll();
    EXPECT_EQ(a.indices[1], 2);  // indices survive freeAll
    EXPECT_EQ(a.value(0), 2);    // sets dimension 0 only
    a.fix(0, 1);
    a.fix(1, 1);
    EXPECT_EQ(a.value(0), 4);  // nothing free: nothing stored
    EXPECT_EQ(a.firstFreeLength(), 0);
    matrix notVector(2, 2, 0.0);
    EXPECT_EQ(a.value(notVector), 4);  // all fixed: the index vector is not read
}

TEST(Array, ZeroDimensionsAndEmptySizes) {
    Array plain;
    plain.data[0] = 7;
    EXPECT_EQ(plain.value(0), 7);
    Array none;
    none.allocator(matrix(1, 0));
    EXPECT_EQ(none.numDims, 0);
    none.data[0] = 3;
    EXPECT_EQ(none.value(vec({})), 3);
    Array zeroSized;
    zeroSized.allocator(vec({0, 4}));
    EXPECT_EQ(zeroSized.firstFreeLength(), 0);
}

TEST(Array, AllocatorAgainDiscardsAndFreesAll) {
    Array a;
    a.allocator(vec({2, 2}));
    a.data[3] = 9;
    a.fix(0, 1);
    a.allocator(vec({2, 2}));
    EXPECT_EQ(a.numFree, 2);
    EXPECT_EQ(a.data[3], 0);
    EXPECT_EQ(a.indices[0], 0);
    const int sizes[] = {4, 5};
    a.allocator(sizes, 2);
    EXPECT_EQ(a.firstFreeLength(), 4);
}

TEST(Array, InitializerWrapsWithoutOwning) {
    std::vector<double> buffer(6, 1.0);
    {
        Array a;
        a.initializer(buffer.data(), vec({2, 3}));
        EXPECT_FALSE(a.safeToDeleteData);
        EXPECT_EQ(a.indices[0], -1);
        a.ref(vec({1, 2})) = 4;
    }
    EXPECT_EQ(buffer[5], 4);  // still the caller's, and intact
}

TEST(ArrayDeathTest, OwnershipAndShapeErrorsEndTheProcess) {
    std::vector<double> buffer(4);
    const struct {
        const char* name;
        void (*run)(double*);
        const char* message;
    } cases[] = {
        {"allocator on a view",
         [](double* b) {
             Array a;
             a.initializer(b, vec({4}));
             a.allocator(vec({4}));
         },
         "^Array::allocator: !safeToDeleteData, can't allocate\\.\n$"},
        {"int allocator on a view",
         [](double* b) {
             Array a;
             a.initializer(b, vec({4}));
             const int sizes[] = {4};
             a.allocator(sizes, 1);
         },
         "^Array::allocator: !safeToDeleteData, can't allocate\\.\n$"},
        {"second initializer",
         [](double* b) {
             Array a;
             a.initializer(b, vec({4}));
             a.initializer(b, vec({4}));
         },
         "^Array::initializer: !safeToDeleteData, can't initialize with new pointer\\.\n$"},
        {"allocator from a matrix",
         [](double*) {
             Array a;
             a.allocator(matrix(2, 2, 1.0));
         },
         "^Array::Array\\(matrix\\): argument not a vector\n$"},
        {"initializer from a matrix",
         [](double* b) {
             Array a;
             a.initializer(b, matrix(2, 2, 1.0));
         },
         "^tmperror, matrix::\\(\\)\n$"},
        {"index matrix not a vector",
         [](double*) {
             Array a;
             a.allocator(vec({2, 2}));
             a.value(matrix(2, 2, 0.0));
         },
         "^tmperror, matrix::\\(\\)\n$"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EXIT(c.run(buffer.data()), testing::ExitedWithCode(1), c.message);
    }
}

TEST(Array, Interpolate2WeightsAndCodes) {
    Array a;
    a.allocator(vec({2, 2, 3}));
    // values at (i, j) for the free dimensions 0 and 1, dimension 2 fixed at 1
    a.fix(2, 1);
    a.ref(vec({0, 0})) = 8;
    a.ref(vec({0, 1})) = 16;
    a.ref(vec({1, 0})) = 32;
    a.ref(vec({1, 1})) = 64;
    const double expected = 8 * ((1 - 0.25) * (1 - 0.5)) + 16 * ((1 - 0.25) * 0.5) +
                            32 * ((1 - 0.5) * 0.25) + 64 * (0.25 * 0.5);
    EXPECT_EQ(a.interpolate2(0, 1, 0, 1, 0.25, 0.5), expected);
    EXPECT_EQ(a.interpolate2(0, 1, 0, 1, -2, -2), 64);
    EXPECT_EQ(a.interpolate2(0, 1, 0, 1, -2, 0), 32);
    const double marker = -std::numeric_limits<double>::max();
    EXPECT_EQ(a.interpolate2(7, 9, 11, 13, -1, 0.5), marker);  // reads nothing
    EXPECT_EQ(a.interpolate2(0, 1, 0, 1, 0.5, -1), marker);
    EXPECT_EQ(a.interpolate2(0, 1, 0, 1, -0.5, 0), 8 * 1.5 + 32 * -0.5);  // other negatives are numbers
}

}  // namespace
