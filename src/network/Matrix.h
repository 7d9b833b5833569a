// Dense matrix of doubles, the storage behind every numeric buffer of the
// networks and the ensemble.
//
// Storage is jagged: an array of `rows` row pointers, each row a separate
// array of `cols` doubles, so element (i, j) is m[i][j]. Every new or resized
// matrix is zero-filled and copies are always deep.
//
// Indices and shapes are the caller's promise; only the three free operators
// check shapes. The operations used on the per-sample path (operator[], set,
// multiplyMatries, add) are defined here so that they inline and allocate
// nothing.
#pragma once

#include <cassert>

class Matrix {
public:
    double** data;  // rows pointers, each to cols doubles
    int rows;       // number of rows, >= 0
    int cols;       // number of columns, >= 0

    Matrix();                    // 1 x 1, holding 0.0
    Matrix(int rows, int cols);  // rows x cols, all 0.0
    Matrix(const Matrix& m);     // deep copy
    ~Matrix();

    // Drops the old contents and takes the new shape, all 0.0.
    void resetSize(int rows, int cols);
    // Element (row, col) = value.
    void set(int row, int col, double value) { data[row][col] = value; }
    // Takes m's shape and a copy of its values.
    void copy(const Matrix& m);
    // copy(m); assigning a matrix to itself leaves it unchanged.
    Matrix& operator=(const Matrix& m);

    // Writable row, for the m[i][j] form of element access.
    double* operator[](int row) { return data[row]; }
    const double* operator[](int row) const { return data[row]; }
    // Reads element (row, col).
    double operator()(int row, int col) const { return data[row][col]; }
    double get(int row, int col) const { return data[row][col]; }

    Matrix clone() const;                     // a deep copy
    static Matrix transpose(const Matrix& m);  // m.cols x m.rows

    // dest = a x b, written into dest's existing storage; dest keeps its shape.
    // Needs a.cols == b.rows, dest at least a.rows x b.cols, dest not a or b.
    static Matrix& multiplyMatries(const Matrix& a, const Matrix& b, Matrix& dest);
    // this = this x m in place; m must be square with this->cols rows.
    Matrix& multiply(const Matrix& m);
    // this += m element-wise over m's shape.
    Matrix& add(const Matrix& m);

private:
    void allocate(int rows, int cols);  // fresh zeroed storage, shape set
    void release();                     // frees rows, then the row array
};

// Shape-checked products and element-wise sums. On a mismatch each writes a
// message line to standard output and returns Matrix().
Matrix operator*(const Matrix& a, const Matrix& b);
Matrix operator-(const Matrix& a, const Matrix& b);
Matrix operator+(const Matrix& a, const Matrix& b);

inline Matrix& Matrix::multiplyMatries(const Matrix& a, const Matrix& b, Matrix& dest) {
    assert(a.cols == b.rows && dest.rows >= a.rows && dest.cols >= b.cols);
    assert(&dest != &a && &dest != &b);
    const int n = b.rows;
    for (int i = 0; i < a.rows; i++) {
        const double* ai = a.data[i];
        double* di = dest.data[i];
        for (int j = 0; j < b.cols; j++) {
            double sum = 0.0;
            for (int k = 0; k < n; k++) sum += ai[k] * b.data[k][j];
            di[j] = sum;
        }
    }
    return dest;
}

inline Matrix& Matrix::add(const Matrix& m) {
    assert(m.rows <= rows && m.cols <= cols);
    for (int i = 0; i < m.rows; i++) {
        double* ti = data[i];
        const double* mi = m.data[i];
        for (int j = 0; j < m.cols; j++) ti[j] += mi[j];
    }
    return *this;
}
