// The network's structure, initialisation, forward pass, activations and loss.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

#include "ensemble/FFNNs.h"
#include "network/FFNN.h"
#include "test_networks.h"

static_assert(!std::is_copy_constructible_v<FFNN> && !std::is_copy_assignable_v<FFNN>,
              "a copied network would release its buffers twice");
static_assert(!std::is_copy_constructible_v<FFNNs> && !std::is_copy_assignable_v<FFNNs>,
              "a copied ensemble would release its networks twice");

namespace {

struct Parameters {
    std::vector<Matrix> W, B;
};

// What init() draws for 1-10-1 from the default seed, to the bit: W[0] by
// rows, the single row of W[1], B[0] by rows; B[1] is 0.
const double kInitialW0[10] = {-1.7857906779672652, 1.6412002098719554,  2.296973592180831,   -1.3666485005991145,
                               -0.9397856842218778, 0.23133273290231574, -1.5266103066775851, 2.4146153869145723,
                               2.4321538492367747,  2.2912279019177011};
const double kInitialW1[10] = {0.34986821737775931,  0.74533192958042727, -0.60439957667956334, 0.46182360743915962,
                               -0.31444062465304351, -0.76718612704434253, -0.60036739015153817, 0.21652046178047438,
                               0.58626223492969864,  0.0056741959018589841};
const double kInitialB0[10] = {1.459546173833141,    -0.67951784191535747, -1.4112767859037294, 0.88847665891852357,
                               -0.4960779136277717,  1.1789259149278559,   -0.12365670584479538, -0.38169085193748459,
                               -1.5977278318983588, -0.97042352778799634};

// Checks that n's weights, layer by layer and row by row, and then its
// hidden biases are the successive uniform draws of a fresh engine, each
// spread over [-limit, limit) with limit = sqrt(6 / fan-in); that the output
// biases are 0; and that init() drew nothing more.
void expectDrawnInOrder(const FFNN& n) {
    std::mt19937 raw;
    const int weightLayers = n.layerNum - 1;
    auto expectDraw = [&raw, &n](const char* what, int l, int i, int j, double value) {
        const double limit = std::sqrt(6.0 / n.structure[l]);
        SCOPED_TRACE(::testing::Message() << what << "[" << l << "](" << i << "," << j << ")");
        EXPECT_GE(value, -limit);
        EXPECT_LT(value, limit);
        EXPECT_NEAR(value / limit / 2 + 0.5, canonicalDraw(raw), 1e-15);
    };
    forEachElement(n.W.get(), weightLayers,
                   [&](int l, int i, int j, const Matrix& m) { expectDraw("W", l, i, j, m(i, j)); });
    forEachElement(n.B.get(), weightLayers, [&](int l, int i, int j, const Matrix& m) {
        if (l == weightLayers - 1)
            EXPECT_EQ(m(i, j), 0.0) << "B[" << l << "](" << i << ")";
        else
            expectDraw("B", l, i, j, m(i, j));
    });
    std::mt19937 left = n.mt;
    EXPECT_EQ(left(), raw());
}

// FNV-1a over the bytes of every weight and then every bias, to pin the
// exact bits of a start where expectDrawnInOrder can only come within 1e-15.
std::uint64_t parameterBitsHash(const FFNN& n) {
    std::uint64_t hash = 14695981039346656037u;
    auto add = [&hash](int, int i, int j, const Matrix& m) {
        const double value = m(i, j);
        unsigned char bytes[sizeof value];
        std::memcpy(bytes, &value, sizeof value);
        for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211u;
    };
    forEachElement(n.W.get(), n.layerNum - 1, add);
    forEachElement(n.B.get(), n.layerNum - 1, add);
    return hash;
}

void expectSame(const Matrix& actual, const Matrix& expected, const char* what, int l) {
    ASSERT_EQ(actual.rows, expected.rows) << what << "[" << l << "]";
    ASSERT_EQ(actual.cols, expected.cols) << what << "[" << l << "]";
    for (int i = 0; i < expected.rows; i++)
        for (int j = 0; j < expected.cols; j++)
            EXPECT_EQ(actual(i, j), expected(i, j)) << what << "[" << l << "](" << i << "," << j << ")";
}

// Every buffer other than W and B, with the shape it must have.
struct Buffer {
    const char* name;
    const Matrix* m;
    int count;
    bool weightShaped;  // like W[l]; otherwise like B[l], or structure[l] x 1 for per-layer buffers
    bool perLayer;      // layerNum elements (Z, U, delta)
};

std::vector<Buffer> companions(const FFNN& n) {
    const int k = n.layerNum - 1;
    std::vector<Buffer> buffers;
    for (const ParameterBuffers& p : parameterBuffers) {
        if (p.weights == &FFNN::W) continue;
        buffers.push_back({p.weightName, (n.*p.weights).get(), k, true, false});
        buffers.push_back({p.biasName, (n.*p.biases).get(), k, false, false});
    }
    for (const Buffer& b : std::initializer_list<Buffer>{{"Z", n.Z.get(), n.layerNum, false, true},
                                                        {"U", n.U.get(), n.layerNum, false, true},
                                                        {"delta", n.delta.get(), n.layerNum, false, true}})
        buffers.push_back(b);
    return buffers;
}

}  // namespace

TEST(FFNN, ConstructionDefaults) {
    FFNN n;
    EXPECT_FALSE(n.initialized);
    EXPECT_EQ(n.iterations, 1000);
    EXPECT_EQ(n.batch_size, 1);
    EXPECT_EQ(n.eta, 0.1);
    EXPECT_EQ(n.typeOfLearning, 0);
    EXPECT_EQ(n.mu, 0.7);
    EXPECT_EQ(n.rho, 0.5);
    EXPECT_EQ(n.lambda, 0.0);
    EXPECT_EQ(n.weightFactor, 1.0);
    EXPECT_EQ(n.biasFactor, 1.0);
}

TEST(FFNNInit, DrawsFromTheDefaultSeedInOrder) {
    {
        FFNN n;
        build(n, {1, 10, 1});
        EXPECT_NEAR(n.W[0](0, 0), -1.79, 0.005);
        EXPECT_NEAR(n.W[0](1, 0), 1.64, 0.005);
        EXPECT_NEAR(n.W[1](0, 0), 0.35, 0.005);
        EXPECT_NEAR(n.B[0](0, 0), 1.46, 0.005);
        for (int i = 0; i < 10; i++) {
            EXPECT_EQ(n.W[0](i, 0), kInitialW0[i]) << "W[0](" << i << ",0)";
            EXPECT_EQ(n.W[1](0, i), kInitialW1[i]) << "W[1](0," << i << ")";
            EXPECT_EQ(n.B[0](i, 0), kInitialB0[i]) << "B[0](" << i << ")";
        }
        EXPECT_EQ(n.B[1](0, 0), 0.0);
    }
    // Weights layer by layer, row by row, then the hidden biases; the output
    // biases are 0 and draw nothing. Two networks start out identical.
    const struct {
        std::vector<int> structure;
        std::uint64_t bitsHash;
    } cases[] = {{{1, 10, 1}, 0x196c8acd9d301a1e}, {{2, 5, 4, 3}, 0x2e37eee58f39fc33}, {{3, 2}, 0x3e31a67fd2c3db8e}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.structure));
        FFNN first, second;
        build(first, c.structure);
        build(second, c.structure);
        EXPECT_TRUE(first.initialized && second.initialized);
        expectDrawnInOrder(first);
        EXPECT_EQ(parameterBitsHash(first), c.bitsHash);
        for (int l = 0; l + 1 < first.layerNum; l++) {
            expectSame(second.W[l], first.W[l], "W", l);
            expectSame(second.B[l], first.B[l], "B", l);
        }
        EXPECT_EQ(second.mt, first.mt);
    }
}

TEST(FFNNInit, EveryOtherBufferIsZeroAndShaped) {
    FFNN n;
    build(n, {2, 5, 4, 3});
    for (const Buffer& b : companions(n)) {
        for (int l = 0; l < b.count; l++) {
            const int rows = b.perLayer ? n.structure[l] : n.structure[l + 1];
            const int cols = b.weightShaped ? n.structure[l] : 1;
            expectSame(b.m[l], Matrix(rows, cols), b.name, l);
        }
    }
}

TEST(FFNNInit, OneLayerNetworkHasNoWeights) {
    FFNN n;
    build(n, {4});
    for (const Buffer& b : companions(n))
        if (b.perLayer) expectSame(b.m[0], Matrix(4, 1), b.name, 0);
    std::mt19937 raw;
    EXPECT_EQ(n.mt(), raw());  // nothing drawn
    n.setW(nullptr);
    n.setB(nullptr);
    n.adoptFactor(2.0, 3.0);
    EXPECT_EQ(n.weightFactor, 2.0);
    EXPECT_EQ(n.biasFactor, 3.0);

    const double in[4] = {0.5, -1.5, 2.0, -0.25};
    double out[4] = {};
    n.calculateNeuralNetwork(in, out);
    for (int i = 0; i < 4; i++) EXPECT_EQ(out[i], in[i]);
}

TEST(FFNNInit, AdoptFactorScalesTheCurrentValuesEachCall) {
    FFNN n, fresh;
    build(n, {1, 10, 1});
    build(fresh, {1, 10, 1});
    Parameters expected{{fresh.W[0], fresh.W[1]}, {fresh.B[0], fresh.B[1]}};
    for (int call = 0; call < 2; call++) {
        n.adoptFactor(2.0, 3.0);
        for (Matrix& w : expected.W)
            for (int i = 0; i < w.rows; i++)
                for (int j = 0; j < w.cols; j++) w[i][j] *= 2.0;
        for (Matrix& b : expected.B)
            for (int i = 0; i < b.rows; i++) b[i][0] *= 3.0;
        for (int l = 0; l < 2; l++) {
            expectSame(n.W[l], expected.W[l], "W", l);
            expectSame(n.B[l], expected.B[l], "B", l);
        }
    }
    EXPECT_EQ(n.B[1](0, 0), 0.0);
    EXPECT_EQ(n.weightFactor, 2.0);
    EXPECT_EQ(n.biasFactor, 3.0);
}

TEST(FFNNInit, SetWAndSetBCopyOnlyWeightsAndBiases) {
    FFNN target, source;
    build(target, {2, 5, 4, 3});
    build(source, {2, 5, 4, 3});
    source.adoptFactor(-0.5, 0.25);
    fill(source.B.get(), 3, 0.75);
    fill(target.deltaW.get(), 3, 7.0);
    fill(target.rB_prev.get(), 3, 8.0);

    target.setW(source.W.get());
    target.setB(source.B.get());

    for (int l = 0; l < 3; l++) {
        expectSame(target.W[l], source.W[l], "W", l);
        expectSame(target.B[l], source.B[l], "B", l);
    }
    for (const Buffer& b : companions(target)) {
        const double marker = b.m == target.deltaW.get() ? 7.0 : b.m == target.rB_prev.get() ? 8.0 : 0.0;
        forEachElement(b.m, b.count, [&](int l, int i, int j, const Matrix& m) {
            EXPECT_EQ(m(i, j), marker) << b.name << "[" << l << "](" << i << "," << j << ")";
        });
    }
}

TEST(FFNNForward, Activations) {
    FFNN n;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(n.activationFunction(-0.5), 0.0);
    EXPECT_EQ(n.activationFunction(0.0), 0.0);
    EXPECT_EQ(n.activationFunction(2.5), 2.5);
    EXPECT_EQ(n.activationFunction(nan), 0.0);
    EXPECT_EQ(n.activationFunction_derivative(0.0), 1.0);  // the kink passes the gradient
    EXPECT_EQ(n.activationFunction_derivative(3.0), 1.0);
    EXPECT_EQ(n.activationFunction_derivative(-1e-300), 0.0);
    EXPECT_EQ(n.activationFunction_derivative(nan), 0.0);
    EXPECT_EQ(n.activationFunction_output(-3.0), -3.0);
    EXPECT_EQ(n.activationFunction_output_derivative(-3.0), 1.0);
    EXPECT_EQ(n.activationFunction_output_derivative(nan), 1.0);
}

// Hand-set 1-10-1 networks: the hidden layer is rectified, the output is not.
TEST(FFNNForward, OneTenOneByHand) {
    struct Case {
        double w0, b0, w1, b1, in, out;
    };
    const Case cases[] = {
        {0.0, 0.0, 0.0, 0.0, 0.7, 0.0},
        {1.0, 0.0, 1.0, 0.5, 0.3, 3.5},
        {1.0, 0.0, 1.0, 0.5, -0.3, 0.5},   // every hidden unit cut to 0
        {1.0, 0.0, -1.0, 0.5, 0.3, -2.5},  // negative output kept
    };
    FFNN n;
    build(n, {1, 10, 1});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        fill(&n.W[0], 1, c.w0);
        fill(&n.B[0], 1, c.b0);
        fill(&n.W[1], 1, c.w1);
        fill(&n.B[1], 1, c.b1);
        n.teacher[0] = 11.0;
        n.deltaN[0] = 12.0;
        double out = -99.0;
        n.calculateNeuralNetwork(&c.in, &out);
        EXPECT_NEAR(out, c.out, 1e-12);
        EXPECT_EQ(n.output[0], out);
        EXPECT_EQ(n.input[0], c.in);
        EXPECT_EQ(n.teacher[0], 11.0);
        EXPECT_EQ(n.deltaN[0], 12.0);
    }
}

// Two inputs and outputs with distinct weights: W[l](i, j) weighs unit j of
// layer l for unit i of layer l + 1.
TEST(FFNNForward, WeightIndicesAndLayerBuffers) {
    FFNN n;
    build(n, {2, 2, 2});
    n.W[0][0][0] = 1;
    n.W[0][0][1] = 2;
    n.W[0][1][0] = -3;
    n.W[0][1][1] = 1;
    n.B[0][0][0] = 0.5;
    n.B[0][1][0] = 0.25;
    n.W[1][0][0] = 2;
    n.W[1][0][1] = 1;
    n.W[1][1][0] = -1;
    n.W[1][1][1] = 3;
    n.B[1][0][0] = 0;
    n.B[1][1][0] = -1;
    n.input[0] = 1;
    n.input[1] = 2;
    n.calculateFeedForward();
    EXPECT_EQ(n.Z[0](0, 0), 1.0);
    EXPECT_EQ(n.Z[0](1, 0), 2.0);
    EXPECT_EQ(n.U[1](0, 0), 5.5);
    EXPECT_EQ(n.U[1](1, 0), -0.75);
    EXPECT_EQ(n.Z[1](0, 0), 5.5);
    EXPECT_EQ(n.Z[1](1, 0), 0.0);
    EXPECT_EQ(n.U[2](0, 0), 11.0);
    EXPECT_EQ(n.U[2](1, 0), -6.5);
    EXPECT_EQ(n.output[0], 11.0);
    EXPECT_EQ(n.output[1], -6.5);
}

TEST(FFNNLoss, HalfSquaredErrorPlusL1OnWeightsOnly) {
    FFNN n;
    build(n, {1, 10, 1});
    n.B[1][0][0] = 0.5;
    double sumAbsW = 0.0;
    forEachElement(n.W.get(), 2, [&](int, int i, int j, const Matrix& m) { sumAbsW += std::fabs(m(i, j)); });
    n.output[0] = 2.0;
    n.teacher[0] = 1.0;
    EXPECT_EQ(n.lossFunction(), 0.5);
    EXPECT_EQ(n.lossFunction(), 0.5);  // no forward pass in between
    n.lambda = 0.01;
    EXPECT_NEAR(n.lossFunction(), 0.5 + 0.01 * sumAbsW, 1e-14);
    for (double off : {-0.01, std::numeric_limits<double>::quiet_NaN()}) {
        n.lambda = off;
        EXPECT_EQ(n.lossFunction(), 0.5);
    }
    n.lambda = 0.0;
    const double in = 0.3, teach = 4.0;
    n.setLearningData(&in, &teach);
    EXPECT_EQ(n.lossFunction(), 2.0);  // the old output against the new teacher
}

TEST(FFNNLoss, SetDeltaNIsOutputMinusTeacher) {
    FFNN n;
    build(n, {2, 3, 2});
    n.output[0] = 1.0;
    n.teacher[0] = 0.25;
    n.output[1] = -1.0;
    n.teacher[1] = 0.5;
    n.setDeltaN();
    EXPECT_EQ(n.deltaN[0], 0.75);
    EXPECT_EQ(n.deltaN[1], -1.5);
}
