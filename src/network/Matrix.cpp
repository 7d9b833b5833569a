#include "network/Matrix.h"

#include <cstddef>
#include <iostream>
#include <new>

#include "base/Texts.h"

Matrix::Matrix() { allocate(1, 1); }

Matrix::Matrix(int rows, int cols) { allocate(rows, cols); }

Matrix::Matrix(const Matrix& m) {
    allocate(m.rows, m.cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) data[i][j] = m.data[i][j];
}

Matrix::~Matrix() { release(); }

void Matrix::allocate(int rows_, int cols_) {
    // A negative count fails like any other allocation.
    if (rows_ < 0 || cols_ < 0) throw std::bad_array_new_length();
    data = new double*[static_cast<size_t>(rows_)];
    int done = 0;
    try {
        for (; done < rows_; done++) data[done] = new double[static_cast<size_t>(cols_)]();
    } catch (...) {
        for (int i = 0; i < done; i++) delete[] data[i];
        delete[] data;
        data = nullptr;
        rows = cols = 0;
        throw;
    }
    rows = rows_;
    cols = cols_;
}

void Matrix::release() {
    for (int i = 0; i < rows; i++) delete[] data[i];
    delete[] data;
    data = nullptr;
    rows = 0;
    cols = 0;
}

void Matrix::resetSize(int rows_, int cols_) {
    release();
    allocate(rows_, cols_);
}

void Matrix::copy(const Matrix& m) {
    if (&m == this) return;
    resetSize(m.rows, m.cols);
    for (int i = 0; i < rows; i++)
        for (int j = 0; j < cols; j++) data[i][j] = m.data[i][j];
}

Matrix& Matrix::operator=(const Matrix& m) {
    copy(m);
    return *this;
}

Matrix Matrix::clone() const {
    Matrix result(rows, cols);
    result.copy(*this);
    return result;
}

Matrix Matrix::transpose(const Matrix& m) {
    Matrix result(m.cols, m.rows);
    for (int i = 0; i < m.cols; i++)
        for (int j = 0; j < m.rows; j++) result.data[i][j] = m.data[j][i];
    return result;
}

Matrix& Matrix::multiply(const Matrix& m) {
    assert(m.rows == cols && m.cols == cols);
    // Each row's products are formed from the row as it was before the call.
    double* rowResult = new double[static_cast<size_t>(m.cols)];
    for (int i = 0; i < rows; i++) {
        for (int j = 0; j < m.cols; j++) {
            double sum = 0.0;
            for (int k = 0; k < m.rows; k++) sum += data[i][k] * m.data[k][j];
            rowResult[j] = sum;
        }
        for (int j = 0; j < m.cols; j++) data[i][j] = rowResult[j];
    }
    delete[] rowResult;
    return *this;
}

namespace {

Matrix mismatch(const char* message) {
    std::cout << message << std::endl;
    return Matrix();
}

}  // namespace

Matrix operator*(const Matrix& a, const Matrix& b) {
    if (a.cols != b.rows) return mismatch(FFNN_CONSOLE_TEXT(productMismatch));
    Matrix result(a.rows, b.cols);
    for (int i = 0; i < a.rows; i++)
        for (int j = 0; j < b.cols; j++) {
            double sum = 0.0;
            for (int k = 0; k < a.cols; k++) sum += a.data[i][k] * b.data[k][j];
            result.data[i][j] = sum;
        }
    return result;
}

Matrix operator-(const Matrix& a, const Matrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return mismatch(FFNN_CONSOLE_TEXT(differenceMismatch));
    Matrix result(a.rows, a.cols);
    for (int i = 0; i < a.rows; i++)
        for (int j = 0; j < a.cols; j++) result.data[i][j] = a.data[i][j] - b.data[i][j];
    return result;
}

Matrix operator+(const Matrix& a, const Matrix& b) {
    if (a.rows != b.rows || a.cols != b.cols) return mismatch(FFNN_CONSOLE_TEXT(sumMismatch));
    Matrix result(a.rows, a.cols);
    for (int i = 0; i < a.rows; i++)
        for (int j = 0; j < a.cols; j++) result.data[i][j] = a.data[i][j] + b.data[i][j];
    return result;
}
