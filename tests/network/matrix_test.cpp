#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "base/Texts.h"
#include "network/Matrix.h"
#include "../cout_capture.h"

namespace {

// rows x cols with element (i, j) = base + 10 i + j, so every cell differs.
Matrix numbered(int rows, int cols, double base = 1.0) {
    Matrix m(rows, cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) m[i][j] = base + 10 * i + j;
    return m;
}

Matrix fromRows(const std::vector<std::vector<double>>& values) {
    Matrix m(static_cast<int>(values.size()), static_cast<int>(values[0].size()));
    for (int i = 0; i < m.rows; i++)
        for (int j = 0; j < m.cols; j++) m[i][j] = values[i][j];
    return m;
}

void expectEqual(const Matrix& actual, const Matrix& expected) {
    ASSERT_EQ(actual.rows, expected.rows);
    ASSERT_EQ(actual.cols, expected.cols);
    for (int i = 0; i < expected.rows; i++)
        for (int j = 0; j < expected.cols; j++) EXPECT_EQ(actual(i, j), expected(i, j)) << "at " << i << "," << j;
}

void expectZero(const Matrix& m, int rows, int cols) { expectEqual(m, Matrix(rows, cols)); }

}  // namespace

static_assert(std::is_copy_constructible_v<Matrix> && std::is_copy_assignable_v<Matrix>,
              "matrices are copied by design");

TEST(Matrix, ConstructionIsZeroFilled) {
    expectZero(Matrix(), 1, 1);
    expectZero(Matrix(3, 4), 3, 4);
    Matrix defaults[3];
    for (const Matrix& m : defaults) expectZero(m, 1, 1);
}

// Every way of copying gives a deep copy of the source's shape, whatever
// shape the target had.
TEST(Matrix, CopiesAreDeepAndTakeTheSourceShape) {
    const std::vector<std::pair<const char*, std::function<Matrix(const Matrix&)>>> ways = {
        {"copy construction", [](const Matrix& s) { return Matrix(s); }},
        {"assignment", [](const Matrix& s) { Matrix t; t = s; return t; }},
        {"copy", [](const Matrix& s) { Matrix t(5, 7); t.copy(s); return t; }},
        {"clone", [](const Matrix& s) { return s.clone(); }},
    };
    for (const auto& [name, way] : ways) {
        SCOPED_TRACE(name);
        Matrix source = numbered(3, 2);
        Matrix target = way(source);
        expectEqual(target, numbered(3, 2));
        for (int i = 0; i < 3; i++) EXPECT_NE(target.data[i], source.data[i]);
        source[0][0] = -1.0;
        source[2][1] = -2.0;
        expectEqual(target, numbered(3, 2));
    }
}

TEST(Matrix, SelfAssignmentLeavesTheMatrixUnchanged) {
    Matrix m = numbered(3, 2);
    const Matrix& alias = m;
    m = alias;
    expectEqual(m, numbered(3, 2));
    m.copy(alias);
    expectEqual(m, numbered(3, 2));
}

TEST(Matrix, ResetSizeZeroesEvenWithTheSameShape) {
    Matrix m = numbered(2, 3);
    m.resetSize(2, 3);
    expectZero(m, 2, 3);
    m = numbered(2, 3);
    m.resetSize(4, 1);
    expectZero(m, 4, 1);
}

TEST(Matrix, TransposeSwapsIndicesAndLeavesTheSource) {
    const Matrix m = numbered(2, 3);
    const Matrix t = Matrix::transpose(m);
    ASSERT_EQ(t.rows, 3);
    ASSERT_EQ(t.cols, 2);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++) EXPECT_EQ(t(i, j), m(j, i));
    expectEqual(m, numbered(2, 3));
}

TEST(Matrix, MultiplyMatriesOverwritesOnlyTheProductBlockOfDest) {
    const Matrix a = fromRows({{1, 2, 3}, {-4, 5, 0.5}});
    const Matrix b = fromRows({{2, -1}, {0.25, 3}, {-2, 4}});
    Matrix dest(3, 3);
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) dest[i][j] = 99.0 + i + j;
    double* const row0 = dest.data[0];

    Matrix& result = Matrix::multiplyMatries(a, b, dest);

    EXPECT_EQ(&result, &dest);
    EXPECT_EQ(dest.data[0], row0);
    ASSERT_EQ(dest.rows, 3);
    ASSERT_EQ(dest.cols, 3);
    const Matrix expected = fromRows({{-3.5, 17}, {-7.75, 21}, {101, 102}});
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 2; j++) EXPECT_EQ(dest(i, j), expected(i, j)) << i << "," << j;
    for (int i = 0; i < 3; i++) EXPECT_EQ(dest(i, 2), 101.0 + i);
}

TEST(Matrix, MultiplyInPlaceByPermutationAndIdentity) {
    Matrix m = fromRows({{1, 2}, {3, 4}});
    m.multiply(fromRows({{0, 1}, {1, 0}}));
    expectEqual(m, fromRows({{2, 1}, {4, 3}}));
    m.multiply(fromRows({{1, 0}, {0, 1}}));
    expectEqual(m, fromRows({{2, 1}, {4, 3}}));
    // Each row is computed from its values before the call.
    m.multiply(fromRows({{1, 1}, {1, 0}}));
    expectEqual(m, fromRows({{3, 2}, {7, 4}}));
}

TEST(Matrix, AddWalksTheArgumentShape) {
    Matrix m = numbered(2, 3);
    m.add(fromRows({{0.5}, {-1}}));
    Matrix expected = numbered(2, 3);
    expected[0][0] += 0.5;
    expected[1][0] -= 1;
    expectEqual(m, expected);
}

// The three checked operators: results when the shapes fit, and on a
// mismatch the exact Shift_JIS message line and a 1 x 1 zero matrix.
TEST(Matrix, FreeOperatorsCheckShapes) {
    const std::string product =
        "\x8d\x73\x97\xf1\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xaa\x90\xcf\x82\xc9\x91\xce\x89\x9e\x82\xb5\x82\xc4\x82"
        "\xa2\x82\xdc\x82\xb9\x82\xf1\n";
    const std::string difference =
        "\x8d\x73\x97\xf1\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xaa\x8d\xb7\x82\xc9\x91\xce\x89\x9e\x82\xb5\x82\xc4\x82"
        "\xa2\x82\xdc\x82\xb9\x82\xf1\n";
    const std::string sum =
        "\x8d\x73\x97\xf1\x82\xcc\x83\x54\x83\x43\x83\x59\x82\xaa\x98\x61\x82\xc9\x91\xce\x89\x9e\x82\xb5\x82\xc4\x82"
        "\xa2\x82\xdc\x82\xb9\x82\xf1\n";
    using Op = std::function<Matrix(const Matrix&, const Matrix&)>;
    const Op times = [](const Matrix& a, const Matrix& b) { return a * b; };
    const Op minus = [](const Matrix& a, const Matrix& b) { return a - b; };
    const Op plus = [](const Matrix& a, const Matrix& b) { return a + b; };
    struct Case {
        const char* name;
        Op op;
        Matrix a, b;
        std::string message;
        Matrix expected;
    };
    const std::vector<Case> cases = {
        {"2x3 * 3x2", times, numbered(2, 3), fromRows({{1, 0}, {0, 1}, {2, -1}}), "",
         fromRows({{7, -1}, {37, -1}})},
        {"2x3 * 3x4", times, numbered(2, 3), numbered(3, 4), "",
         fromRows({{86, 92, 98, 104}, {416, 452, 488, 524}})},
        {"2x3 * 2x3", times, numbered(2, 3), numbered(2, 3), product, Matrix()},
        {"2x2 - 2x2", minus, numbered(2, 2), numbered(2, 2, 0.5), "", fromRows({{0.5, 0.5}, {0.5, 0.5}})},
        {"2x2 - 3x2", minus, numbered(2, 2), numbered(3, 2), difference, Matrix()},
        {"2x2 - 2x3", minus, numbered(2, 2), numbered(2, 3), difference, Matrix()},
        {"2x2 + 2x2", plus, numbered(2, 2), numbered(2, 2, 0.5), "", fromRows({{1.5, 3.5}, {21.5, 23.5}})},
        {"2x2 + 2x3", plus, numbered(2, 2), numbered(2, 3), sum, Matrix()},
        {"2x2 + 3x2", plus, numbered(2, 2), numbered(3, 2), sum, Matrix()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Matrix a = c.a, b = c.b;
        Matrix result;
        std::string printed;
        {
            CoutCapture capture;
            result = c.op(a, b);
            printed = capture.text();
        }
        EXPECT_EQ(printed, c.message);
        expectEqual(result, c.expected);
        expectEqual(a, c.a);
        expectEqual(b, c.b);
    }
}

TEST(Matrix, EmptyMatricesCopyAssignAndMultiply) {
    const Matrix empty(0, 0);
    EXPECT_EQ(empty.rows, 0);
    EXPECT_EQ(empty.cols, 0);
    Matrix copied(empty);
    Matrix assigned = numbered(2, 2);
    assigned = empty;
    expectZero(copied, 0, 0);
    expectZero(assigned, 0, 0);
    expectZero(empty.clone(), 0, 0);
    expectZero(Matrix::transpose(Matrix(0, 3)), 3, 0);
    assigned = numbered(2, 2);
    expectEqual(assigned, numbered(2, 2));

    CoutCapture capture;
    expectZero(empty * empty, 0, 0);
    expectZero(Matrix(2, 0) * Matrix(0, 3), 2, 3);
    expectZero(empty + empty, 0, 0);
    EXPECT_EQ(capture.text(), "");
}

// With the console in UTF-8 the same message comes in UTF-8.
TEST(Matrix, MismatchMessageFollowsTheConsoleEncoding) {
    texts::consoleUtf8 = true;
    std::string printed;
    {
        CoutCapture capture;
        (void)(numbered(2, 3) * numbered(2, 3));
        printed = capture.text();
    }
    texts::consoleUtf8 = false;
    EXPECT_EQ(printed, "\u884c\u5217\u306e\u30b5\u30a4\u30ba\u304c\u7a4d\u306b\u5bfe\u5fdc\u3057\u3066\u3044\u307e\u305b\u3093\n");
}
