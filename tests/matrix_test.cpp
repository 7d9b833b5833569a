#include <gtest/gtest.h>

#include "Matrix.h"

TEST(Matrix, DefaultIsOneByOneZero) {
    Matrix m;
    EXPECT_EQ(m.rows, 1);
    EXPECT_EQ(m.cols, 1);
    EXPECT_EQ(m(0, 0), 0.0);
}
