/*
 * Checks the matrix container through its constructors, copying, assignment, vector access and
 * stream output, often comparing the raw data block with what the call operators return. Elements
 * lie row by row, which the printed 2 x 2 square makes visible. One-argument access on a wrong
 * shape ends the process instead of throwing, so that case is a death test. The last case turns to
 * the size calculation behind an allocation.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "containers/allocation.h"
#include "containers/matrix.h"

namespace {

std::string printed(const matrix& m) {
    std::ostringstream os;
    os << m;
    return os.str();
}

// Stored row by row, (0, 2) is element 2 and (1, 0) is element 3 of 1 2 1 2 1 2, hence the 1 and
// the 2.
TEST(Matrix, CyclicConstructorRepeatsValuesInStorageOrder) {
    const double values[] = {1, 2};
    const matrix m(2, 3, values, 2);
    const double expected[] = {1, 2, 1, 2, 1, 2};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(m.data[k], expected[k]) << k;
    EXPECT_EQ(m(0u, 2u), 1);
    EXPECT_EQ(m(1u, 0u), 2);

    const double many[] = {7, 8, 9, 10, 11};
    // With more values than elements the surplus, here 10 and 11, is ignored.
    const matrix shorter(1, 3, many, 5);
    EXPECT_EQ(shorter(2), 9);
    const matrix one(3, 1, many, 1);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(one(k), 7);
}

TEST(Matrix, ConstructorsZeroOrFill) {
    const matrix shaped(2, 2);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(shaped.data[k], 0);
    const matrix filled(1, 3, 2.5);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(filled(k), 2.5);
    const matrix empty;
    EXPECT_EQ(empty.rows, 0u);
    EXPECT_EQ(empty.cols, 0u);
    EXPECT_NE(empty.data, nullptr);
}

TEST(Matrix, CopiesAreDeep) {
    matrix a(3, 1, 1.0);
    matrix b(a);
    b(0) = 5;
    EXPECT_EQ(a(0), 1);
    EXPECT_NE(a.data, b.data);
}

TEST(Matrix, AssignmentTakesShapeAndNewBlock) {
    const double values[] = {1, 2, 3};
    const matrix row(1, 3, values, 3);
    matrix column(3, 1, 0.0);
    column = row;
    EXPECT_EQ(column.rows, 1u);
    EXPECT_EQ(column.cols, 3u);
    EXPECT_NE(column.data, row.data);
    EXPECT_EQ(column(2), 3);

    double* block = column.data;
    // The reference makes this a self-assignment, which must keep the block: releasing it before
    // the copy would lose the values.
    matrix& self = column;
    column = self;
    EXPECT_EQ(column.data, block);
    EXPECT_EQ(column(1), 2);
}

TEST(Matrix, VectorAccessAcceptsOneRowOrOneColumn) {
    matrix single(1, 1, 4.0);
    EXPECT_EQ(single(0), 4);
    matrix noRows(0, 1), noCols(1, 0);
    EXPECT_EQ(&noRows(0), noRows.data);  // passes the shape test; nothing may be read
    EXPECT_EQ(&noCols(0), noCols.data);
}

TEST(MatrixDeathTest, VectorAccessOnTwoByThreeEndsTheProcess) {
    matrix m(2, 3, 1.0);
    EXPECT_EXIT(m(0), testing::ExitedWithCode(1), "^tmperror, matrix::\\(\\)\n$");
}

TEST(Matrix, PrintsRowsWithTrailingBlanks) {
    const double values[] = {1.5, 2};
    EXPECT_EQ(printed(matrix(2, 1, values, 2)), "\n1.5 \n2 \n");
    const double square[] = {0.9, 0.1, 0.2, 0.8};
    EXPECT_EQ(printed(matrix(2, 2, square, 4)), "\n0.9 0.1 \n0.2 0.8 \n");
    EXPECT_EQ(printed(matrix()), "\nNull Matrix\n");
    EXPECT_EQ(printed(matrix(0, 3)), "\nNull Matrix\n");
    EXPECT_EQ(printed(matrix(3, 0)), "\nNull Matrix\n");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// On a 64-bit host the product is 2^65 - 8, too large for size_t; blockBytes answers SIZE_MAX,
// which operator new cannot supply, so it throws.
TEST(Matrix, ImpossibleSizeFailsInsteadOfShortBlock) {
    // 2^32 - 1 elements of 8 bytes: the allocation must fail or be complete,
    // never shorter. On 64-bit hosts this is 32 GiB.
    EXPECT_EQ(blockBytes(SIZE_MAX / 4, 8), SIZE_MAX);
    EXPECT_THROW((void)::operator new(blockBytes(SIZE_MAX / 4, 8)), std::bad_alloc);
}
#endif

}  // namespace
