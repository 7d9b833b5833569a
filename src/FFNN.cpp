// The network itself, read top to bottom: buffers and initial weights,
// the forward pass, the loss, backpropagation, the update rules and the
// training loop. A plain FFNN trains and sums its losses through the chunked
// form in FFNNFast.cpp, which must match this code bit for bit.
#include "FFNN.h"

#include <cmath>
#include <cstdint>

FFNN::FFNN()
    : initialized(false),
      layerNum(0),
      iterations(1000),
      batch_size(1),
      eta(0.1),
      typeOfLearning(0),
      mu(0.7),
      rho(0.5),
      lambda(0.0),
      beta1(0.9),
      beta2(0.999),
      epsilon(1e-8),
      weightFactor(1.0),
      biasFactor(1.0),
      mt(),
      dist(0.0, 1.0) {}

FFNN::~FFNN() = default;

// ---------------------------------------------------------------------------
// Structure and initialisation

void FFNN::init(int layers, const int* units) {
    layerNum = layers;
    // The network keeps its own copy, so the caller's array need not outlive the call.
    structure.reset(new int[static_cast<size_t>(layers)]);
    for (int l = 0; l < layers; l++) structure[l] = units[l];
    init();
}

void FFNN::init() {
    const int last = layerNum - 1;
    const int weightLayers = layerNum > 1 ? layerNum - 1 : 0;
    auto matrices = [](int n) { return std::unique_ptr<Matrix[]>(new Matrix[static_cast<size_t>(n)]); };

    W = matrices(weightLayers);
    dLdW = matrices(weightLayers);
    dLdW_sum = matrices(weightLayers);
    deltaW = matrices(weightLayers);
    deltaW_prev = matrices(weightLayers);
    rW = matrices(weightLayers);
    rW_prev = matrices(weightLayers);
    mW = matrices(weightLayers);
    vW = matrices(weightLayers);
    Z = matrices(layerNum);
    U = matrices(layerNum);
    delta = matrices(layerNum);
    B = matrices(weightLayers);
    dLdB = matrices(weightLayers);
    dLdB_sum = matrices(weightLayers);
    deltaB = matrices(weightLayers);
    deltaB_prev = matrices(weightLayers);
    rB = matrices(weightLayers);
    rB_prev = matrices(weightLayers);
    mB = matrices(weightLayers);
    vB = matrices(weightLayers);

    for (int l = 0; l <= last; l++) {
        Z[l].resetSize(structure[l], 1);
        U[l].resetSize(structure[l], 1);
        delta[l].resetSize(structure[l], 1);
    }
    for (int l = 0; l < weightLayers; l++) {
        const int r = structure[l + 1], c = structure[l];
        for (Matrix* m : {&W[l], &dLdW[l], &dLdW_sum[l], &deltaW[l], &deltaW_prev[l], &rW[l], &rW_prev[l], &mW[l], &vW[l]})
            m->resetSize(r, c);
        for (Matrix* m : {&B[l], &dLdB[l], &dLdB_sum[l], &deltaB[l], &deltaB_prev[l], &rB[l], &rB_prev[l], &mB[l], &vB[l]})
            m->resetSize(r, 1);
    }

    // Uniform over [-limit, limit) with limit = sqrt(6 / fan-in).
    for (int l = 0; l < weightLayers; l++) {
        const double limit = std::sqrt(6.0 / structure[l]);
        for (int i = 0; i < W[l].rows; i++)
            for (int j = 0; j < W[l].cols; j++) W[l][i][j] = ((dist(mt) - 0.5) * 2) * limit;
    }
    // Hidden biases likewise; the output layer's biases start at 0.
    for (int l = 0; l < weightLayers; l++) {
        const double limit = std::sqrt(6.0 / structure[l]);
        for (int i = 0; i < B[l].rows; i++)
            B[l][i][0] = (l == layerNum - 2) ? 0.0 : ((dist(mt) - 0.5) * 2) * limit;
    }

    // Zeroed: defineInput writes only element 0 of input and teacher.
    input.reset(new double[static_cast<size_t>(structure[0])]());
    output.reset(new double[static_cast<size_t>(structure[last])]());
    teacher.reset(new double[static_cast<size_t>(structure[last])]());
    deltaN.reset(new double[static_cast<size_t>(structure[last])]());

    allocateChunkBuffers();
    initialized = true;
}

void FFNN::setW(const Matrix* w) {
    // Values are copied into the existing rows, so the matrices stay allocated as they are. The
    // fast path reloads its parameter blocks from W and B at the start of each run and so picks up
    // the change.
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < structure[l + 1]; i++)
            for (int j = 0; j < structure[l]; j++) W[l][i][j] = w[l][i][j];
}

void FFNN::setB(const Matrix* b) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < structure[l + 1]; i++) B[l][i][0] = b[l][i][0];
}

void FFNN::adoptFactor(double weightFactor_, double biasFactor_) {
    // Only the latest factors are stored, while the scaling compounds: two calls with 0.5 leave
    // the weights at a quarter and weightFactor at 0.5.
    weightFactor = weightFactor_;
    biasFactor = biasFactor_;
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < W[l].rows; i++)
            for (int j = 0; j < W[l].cols; j++) W[l][i][j] *= weightFactor;
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < B[l].rows; i++) B[l][i][0] *= biasFactor;
}

// ---------------------------------------------------------------------------
// Forward pass, activations and loss

double FFNN::activationFunction(double x) { return x >= 0 ? x : 0.0; }
// The comparison must match the rectifier's, so that 0 counts as active in both. A NaN fails it
// and gives 0.0 in both.
double FFNN::activationFunction_derivative(double x) { return x >= 0 ? 1.0 : 0.0; }
double FFNN::activationFunction_output(double x) { return x; }
double FFNN::activationFunction_output_derivative(double) { return 1.0; }

void FFNN::activationFunction(const Matrix& u, Matrix& z, bool isOutput) {
    for (int i = 0; i < u.rows; i++)
        for (int j = 0; j < u.cols; j++)
            z[i][j] = isOutput ? activationFunction_output(u[i][j]) : activationFunction(u[i][j]);
}

void FFNN::setInput(const double* x) {
    for (int i = 0; i < structure[0]; i++) input[i] = x[i];
}

void FFNN::getOutput(double* y) {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[last]; i++) y[i] = Z[last][i][0];
}

void FFNN::calculateFeedForward() {
    for (int i = 0; i < structure[0]; i++) Z[0][i][0] = input[i];
    for (int l = 0; l < layerNum - 1; l++) {
        Matrix::multiplyMatries(W[l], Z[l], U[l + 1]).add(B[l]);
        // The last weight layer, l == layerNum - 2, feeds the output layer and takes the output
        // activation. With three layers, l = 0 is hidden and l = 1 is output.
        activationFunction(U[l + 1], Z[l + 1], l == layerNum - 2);
    }
    getOutput(output.get());
}

void FFNN::calculateNeuralNetwork(const double* x, double* y) {
    const int last = layerNum - 1;
    // x is read in full before y is written, so both may point to the same array.
    for (int i = 0; i < structure[0]; i++) input[i] = x[i];
    calculateFeedForward();
    for (int i = 0; i < structure[last]; i++) y[i] = output[i];
}

void FFNN::setLearningData(const double* x, const double* t) {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[0]; i++) input[i] = x[i];
    for (int i = 0; i < structure[last]; i++) teacher[i] = t[i];
}

double FFNN::lossFunction() {
    const int last = layerNum - 1;
    double sum = 0.0;
    for (int i = 0; i < structure[last]; i++) {
        const double d = output[i] - teacher[i];
        sum = sum + 0.5 * (d * d);
    }
    // The penalty covers weights but not biases. With output 3, teacher 1, lambda 0.1 and weights
    // -2 and 1, the loss is 2 + 0.2 + 0.1 = 2.3.
    if (lambda > 0 && layerNum > 1) {
        for (int l = 0; l < layerNum - 1; l++)
            for (int i = 0; i < W[l].rows; i++)
                for (int j = 0; j < W[l].cols; j++) sum = sum + lambda * std::fabs(W[l][i][j]);
    }
    return sum;
}

void FFNN::setDeltaN() {
    const int last = layerNum - 1;
    // This is the derivative of 0.5 * d * d from lossFunction; a derived class that replaces the
    // error term there has to replace this as well.
    for (int i = 0; i < structure[last]; i++) deltaN[i] = output[i] - teacher[i];
}

// ---------------------------------------------------------------------------
// Backpropagation and gradient accumulation

void FFNN::calculateBackPropagation() {
    const int L = layerNum - 1;
    // Relies on a forward pass for the current sample, since output, U and Z are read from here
    // on.
    setDeltaN();
    for (int i = 0; i < structure[L]; i++) delta[L][i][0] = deltaN[i];

    // delta[a] = W[a]^T (delta[a+1] * g'(U[a+1])), one layer at a time.
    for (int a = L - 1; a >= 1; a--) {
        // delta is taken with respect to Z, so the derivative of the layer above is applied here.
        // For deltas 2 and -1, weights 0.5 and 3 and derivatives 1 and 0, the sum is 1 + 0 = 1.
        // Layer 0 gets no delta, as no weights lead into it.
        for (int i = 0; i < structure[a]; i++) {
            double sum = 0.0;
            for (int j = 0; j < structure[a + 1]; j++)
                sum += delta[a + 1][j][0] * W[a][j][i] * layerDerivative(a + 1, U[a + 1][j][0]);
            delta[a][i][0] = sum;
        }
    }
    // The product is formed as (delta * Z) * derivative; the fast path uses the same grouping, and
    // another could round differently.
    for (int l = 0; l < L; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++)
                dLdW[l][j][k] = delta[l + 1][j][0] * Z[l][k][0] * layerDerivative(l + 1, U[l + 1][j][0]);
    for (int l = 0; l < L; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            dLdB[l][j][0] = delta[l + 1][j][0] * layerDerivative(l + 1, U[l + 1][j][0]);

    // Scaling each sample by 1 / batch_size makes the sums a mean once the batch is complete: 4
    // samples add 0.25 of their gradient each. batch_size must be positive here; the training loop
    // never reaches this line when it is 0.
    const double factor = 1.0 / batch_size;
    add_dLdB(factor);
    add_dLdW(factor);
}

void FFNN::reset_dLdW() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++) dLdW[l][j][k] = dLdW_sum[l][j][k] = 0.0;
}

void FFNN::add_dLdW(double factor) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++) dLdW_sum[l][j][k] += factor * dLdW[l][j][k];
}

void FFNN::update_dLdW() {
    // Overwrites the last sample's gradient with the accumulated one, which is what the rule
    // reads.
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++) dLdW[l][j][k] = dLdW_sum[l][j][k];
}

void FFNN::reset_dLdB() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) dLdB[l][j][0] = dLdB_sum[l][j][0] = 0.0;
}

void FFNN::add_dLdB(double factor) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) dLdB_sum[l][j][0] += factor * dLdB[l][j][0];
}

void FFNN::update_dLdB() {
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++) dLdB[l][j][0] = dLdB_sum[l][j][0];
}

// ---------------------------------------------------------------------------
// Update rules

// One rule step per element: w weight, g batch-mean gradient, d step,
// p previous step, r squared-gradient accumulator, q its previous value,
// m and v Adam's moments.
void FFNN::applyRule(double* w, double* g, double* d, double* p, double* r, double* q, double* m, double* v, int n) {
    // Adam's bias corrections 1 - beta^n for this update, n = adamCount + 1.
    const double c1 = 1 - beta1Power * beta1, c2 = 1 - beta2Power * beta2;
    for (int e = 0; e < n; e++) {
        const double s = d[e];
        switch (typeOfLearning) {
            case 0:
                d[e] = (-eta) * g[e];
                break;
            case 1:
                d[e] = mu * p[e] - ((1 - mu) * eta) * g[e];
                break;
            case 2: {
                const double t = r[e] < 1 ? 1.0 : 0.0;
                d[e] = mu * p[e] - ((1 - mu) * eta / std::sqrt(t + r[e])) * g[e];
                r[e] = r[e] + g[e] * g[e];
                break;
            }
            case 3: {
                const double rOld = r[e];
                r[e] = rho * q[e] + ((1 - rho) * g[e]) * g[e];
                const double t = r[e] < 1 ? 1.0 : 0.0;
                d[e] = mu * p[e] - ((1 - mu) * eta / std::sqrt(t + r[e])) * g[e];
                q[e] = rOld;
                break;
            }
            case 4:
                m[e] = beta1 * m[e] + (1 - beta1) * g[e];
                v[e] = beta2 * v[e] + (1 - beta2) * g[e] * g[e];
                d[e] = ((-eta) * (m[e] / c1)) / (std::sqrt(v[e] / c2) + epsilon);
                break;
            default:
                break;
        }
        w[e] = w[e] + d[e];
        p[e] = s;
    }
}

void FFNN::updateW() {
    update_dLdW();
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            applyRule(W[l][j], dLdW[l][j], deltaW[l][j], deltaW_prev[l][j], rW[l][j], rW_prev[l][j], mW[l][j], vW[l][j],
                      structure[l]);
    reset_dLdW();
}

void FFNN::updateB() {
    update_dLdB();
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            applyRule(B[l][j], dLdB[l][j], deltaB[l][j], deltaB_prev[l][j], rB[l][j], rB_prev[l][j], mB[l][j], vB[l][j], 1);
    reset_dLdB();
    countAdamUpdate();
}

void FFNN::countAdamUpdate() {
    if (typeOfLearning != 4) return;
    adamCount++;
    beta1Power = beta1Power * beta1;
    beta2Power = beta2Power * beta2;
}

// ---------------------------------------------------------------------------
// Training loop

void FFNN::learnNetwork() {
    const std::uint32_t seed = trainingSeed();
    learnCount++;
    mt.seed(seed);
    trainEpochs();
    after_learning();
}

void FFNN::trainEpochs() {
    if (takesFastPath())
        trainEpochsFast();
    else
        trainEpochsGeneric();
}

void FFNN::trainEpochsGeneric() {
    for (int i = 1; i <= iterations; i++) {
        for (int j = 1; j <= batch_size; j++) {
            defineInput();
            calculateFeedForward();
            calculateBackPropagation();
            after_batch(i, j);
        }
        updateW();
        updateB();
        after_epoch(i);
    }
}

double FFNN::sumOfLosses(int count) {
    if (takesFastPath()) return sumOfLossesFast(count);
    // Losses are added one by one from 0.0, since regrouping floating-point additions could change
    // the last bits. A count of 0 gives 0.0 and draws nothing.
    double sum = 0.0;
    for (int n = 0; n < count; n++) {
        defineInput();
        calculateFeedForward();
        sum = sum + lossFunction();
    }
    return sum;
}

void FFNN::learnNetworkOnce() {
    // Each call adds one sample's share to the sums; batch_size calls followed by updateW and
    // updateB make a full update.
    calculateFeedForward();
    calculateBackPropagation();
}

void FFNN::learnNetworkOnce(double* in, double* teach) {
    setLearningData(in, teach);
    learnNetworkOnce();
}

// A plain FFNN may skip these calls on the fast path because they do nothing; overriding them
// takes a derived class, which runs the generic loop.
void FFNN::after_batch(int, int) {}
void FFNN::after_epoch(int) {}
void FFNN::after_learning() {}
