#include "FFNN.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <typeinfo>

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
      weightFactor(1.0),
      biasFactor(1.0),
      mt(),
      dist(0.0, 1.0) {}

FFNN::~FFNN() = default;

// ---------------------------------------------------------------------------
// Structure and initialisation

void FFNN::init(int layers, const int* units) {
    layerNum = layers;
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

    for (int l = 0; l <= last; l++) {
        Z[l].resetSize(structure[l], 1);
        U[l].resetSize(structure[l], 1);
        delta[l].resetSize(structure[l], 1);
    }
    for (int l = 0; l < weightLayers; l++) {
        const int r = structure[l + 1], c = structure[l];
        for (Matrix* m : {&W[l], &dLdW[l], &dLdW_sum[l], &deltaW[l], &deltaW_prev[l], &rW[l], &rW_prev[l]})
            m->resetSize(r, c);
        for (Matrix* m : {&B[l], &dLdB[l], &dLdB_sum[l], &deltaB[l], &deltaB_prev[l], &rB[l], &rB_prev[l]})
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

    // Fast-path buffers (see FFNN.h), one zeroed block cut into rows.
    size_t units = 0, weights = 0;
    for (int l = 0; l <= last; l++) units += static_cast<size_t>(structure[l]);
    for (int l = 0; l < weightLayers; l++)
        weights += static_cast<size_t>(structure[l + 1]) * static_cast<size_t>(structure[l] + 1);
    const size_t C = chunkSize;
    const size_t outputs = static_cast<size_t>(structure[last]);
    chunkStore.reset(new double[units * (4 * C) + weights + outputs * C + C + sumGroup * C]());
    chunkRows.reset(new double*[static_cast<size_t>(6 * layerNum)]);
    chunkU = &chunkRows[0];
    chunkZ = &chunkRows[static_cast<size_t>(layerNum)];
    chunkG = &chunkRows[static_cast<size_t>(2 * layerNum)];
    chunkD = &chunkRows[static_cast<size_t>(3 * layerNum)];
    sumW = &chunkRows[static_cast<size_t>(4 * layerNum)];
    sumB = &chunkRows[static_cast<size_t>(5 * layerNum)];
    double* next = chunkStore.get();
    auto take = [&next](size_t n) { double* p = next; next += n; return p; };
    for (int l = 0; l <= last; l++) {
        const size_t n = static_cast<size_t>(structure[l]) * C;
        chunkU[l] = take(n);
        chunkZ[l] = take(n);
        chunkG[l] = take(n);
        chunkD[l] = take(n);
    }
    for (int l = 0; l < weightLayers; l++) {
        sumW[l] = take(static_cast<size_t>(structure[l + 1]) * static_cast<size_t>(structure[l]));
        sumB[l] = take(static_cast<size_t>(structure[l + 1]));
    }
    chunkT = take(outputs * C);
    chunkLoss = take(C);
    chunkAddends = take(sumGroup * C);
    // The output derivative is 1.0 everywhere.
    for (size_t e = 0; e < outputs * C; e++) chunkG[last][e] = 1.0;
    initialized = true;
}

void FFNN::setW(const Matrix* w) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < structure[l + 1]; i++)
            for (int j = 0; j < structure[l]; j++) W[l][i][j] = w[l][i][j];
}

void FFNN::setB(const Matrix* b) {
    for (int l = 0; l < layerNum - 1; l++)
        for (int i = 0; i < structure[l + 1]; i++) B[l][i][0] = b[l][i][0];
}

void FFNN::adoptFactor(double weightFactor_, double biasFactor_) {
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
        activationFunction(U[l + 1], Z[l + 1], l == layerNum - 2);
    }
    getOutput(output.get());
}

void FFNN::calculateNeuralNetwork(const double* x, double* y) {
    const int last = layerNum - 1;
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
    if (lambda > 0 && layerNum > 1) {
        for (int l = 0; l < layerNum - 1; l++)
            for (int i = 0; i < W[l].rows; i++)
                for (int j = 0; j < W[l].cols; j++) sum = sum + lambda * std::fabs(W[l][i][j]);
    }
    return sum;
}

void FFNN::setDeltaN() {
    const int last = layerNum - 1;
    for (int i = 0; i < structure[last]; i++) deltaN[i] = output[i] - teacher[i];
}

// ---------------------------------------------------------------------------
// Backpropagation and gradient accumulation

void FFNN::calculateBackPropagation() {
    const int L = layerNum - 1;
    setDeltaN();
    for (int i = 0; i < structure[L]; i++) delta[L][i][0] = deltaN[i];

    // delta[a] = W[a]^T (delta[a+1] * g'(U[a+1])), one layer at a time.
    for (int a = L - 1; a >= 1; a--) {
        for (int i = 0; i < structure[a]; i++) {
            double sum = 0.0;
            for (int j = 0; j < structure[a + 1]; j++)
                sum += delta[a + 1][j][0] * W[a][j][i] * layerDerivative(a + 1, U[a + 1][j][0]);
            delta[a][i][0] = sum;
        }
    }
    for (int l = 0; l < L; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            for (int k = 0; k < structure[l]; k++)
                dLdW[l][j][k] = delta[l + 1][j][0] * Z[l][k][0] * layerDerivative(l + 1, U[l + 1][j][0]);
    for (int l = 0; l < L; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            dLdB[l][j][0] = delta[l + 1][j][0] * layerDerivative(l + 1, U[l + 1][j][0]);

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
// p previous step, r squared-gradient accumulator, q its previous value.
void FFNN::applyRule(double* w, double* g, double* d, double* p, double* r, double* q, int n) {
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
            applyRule(W[l][j], dLdW[l][j], deltaW[l][j], deltaW_prev[l][j], rW[l][j], rW_prev[l][j], structure[l]);
    reset_dLdW();
}

void FFNN::updateB() {
    update_dLdB();
    for (int l = 0; l < layerNum - 1; l++)
        for (int j = 0; j < structure[l + 1]; j++)
            applyRule(B[l][j], dLdB[l][j], deltaB[l][j], deltaB_prev[l][j], rB[l][j], rB_prev[l][j], 1);
    reset_dLdB();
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

void FFNN::learnNetworkOnce() {
    calculateFeedForward();
    calculateBackPropagation();
}

void FFNN::learnNetworkOnce(double* in, double* teach) {
    setLearningData(in, teach);
    learnNetworkOnce();
}

void FFNN::after_batch(int, int) {}
void FFNN::after_epoch(int) {}
void FFNN::after_learning() {}

// ---------------------------------------------------------------------------
// Fast path
//
// Exact because every value is computed by the same operations in the same
// order as above, only for several samples at once: each forward sum starts
// at 0.0 and adds W[l][i][k] * Z[l][k] in ascending k, then the bias; each
// gradient sum adds factor * gradient in sample order; products keep their
// order ((delta * Z) * g'). The derivative is multiplied in as the 1.0 or
// 0.0 the generic code gets back from the activation derivatives (chunkG,
// all 1.0 for the output layer) rather than branched on, so an inf or NaN
// product times 0.0 still gives NaN. Lanes past the chunk's last sample
// compute on stale values and are never read. Only the type FFNN itself
// comes here, so no override can be bypassed.

bool FFNN::takesFastPath() const { return typeid(*this) == typeid(FFNN) && layerNum > 1; }

bool FFNN::isOneHidden() const { return layerNum == 3 && structure[0] == 1 && structure[2] == 1; }

// Input units other than 0 and teacher units other than 0 keep their values
// throughout, as defineInput writes only element 0.
void FFNN::fillConstantInputs() {
    const int last = layerNum - 1;
    for (int i = 1; i < structure[0]; i++)
        for (int s = 0; s < chunkSize; s++) chunkZ[0][i * chunkSize + s] = input[i];
    for (int i = 1; i < structure[last]; i++)
        for (int s = 0; s < chunkSize; s++) chunkT[i * chunkSize + s] = teacher[i];
}

void FFNN::trainEpochsFast() {
    const int last = layerNum - 1;
    const int n = batch_size;
    // As in the backward pass; an epoch without samples never uses it.
    const double factor = n > 0 ? 1.0 / n : 0.0;
    int lastChunk = 0;  // samples in the chunk trained last
    fillConstantInputs();
    for (int i = 1; i <= iterations; i++) {
        for (int l = 0; l < last; l++) {
            const int rows = structure[l + 1], cols = structure[l];
            for (int j = 0; j < rows; j++) {
                for (int k = 0; k < cols; k++) sumW[l][j * cols + k] = dLdW_sum[l][j][k];
                sumB[l][j] = dLdB_sum[l][j][0];
            }
        }
        for (int done = 0; done < n; done += lastChunk) {
            lastChunk = n - done < chunkSize ? n - done : chunkSize;
            defineInputs(chunkZ[0], chunkT, lastChunk);
            feedForwardChunk(lastChunk);
            backPropagateChunk(lastChunk, factor);
        }
        // The 1-H-1 sums keep their hidden deltas in registers; the last
        // sample's are stored for keepChunkSample, before the weights move.
        if (i == iterations && isOneHidden() && lastChunk > 0) hiddenDeltasChunk(lastChunk);
        for (int l = 0; l < last; l++) {
            const int rows = structure[l + 1], cols = structure[l];
            for (int j = 0; j < rows; j++) {
                for (int k = 0; k < cols; k++) dLdW_sum[l][j][k] = sumW[l][j * cols + k];
                dLdB_sum[l][j][0] = sumB[l][j];
            }
        }
        updateW();
        updateB();
    }
    if (lastChunk > 0) keepChunkSample(lastChunk - 1, true);
}

namespace {

// One SIMD register of doubles (AVX: four, else SSE2: two); each lane
// computes exactly what a scalar double would. A tile is four registers.
#ifdef __AVX__
constexpr int lanes = 4;
#else
constexpr int lanes = 2;
#endif
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));
constexpr int tile = 4 * lanes;

Lanes loadLanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeLanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

void FFNN::feedForwardChunk(int n) {
    static_assert(chunkSize % tile == 0, "chunks hold whole tiles");
    const int C = chunkSize;
    const int padded = (n + tile - 1) / tile * tile;
    for (int l = 0; l < layerNum - 1; l++) {
        const int rows = structure[l + 1], cols = structure[l];
        const bool isOutput = l == layerNum - 2;
        const double* zIn = chunkZ[l];
        for (int i = 0; i < rows; i++) {
            const double* w = W[l][i];
            const double b = B[l][i][0];
            double* u = chunkU[l + 1] + i * C;
            double* z = chunkZ[l + 1] + i * C;
            double* g = chunkG[l + 1] + i * C;  // hidden derivative; the output one stays 1.0
            for (int s0 = 0; s0 < padded; s0 += tile) {
                // sum = 0.0; sum += W[l][i][k] * Z[l][k] in ascending k, per sample.
                Lanes sum[4] = {};
                for (int k = 0; k < cols; k++) {
                    const double wk = w[k];
                    const double* zk = zIn + k * C + s0;
                    for (int v = 0; v < 4; v++) sum[v] += wk * loadLanes(zk + v * lanes);
                }
                for (int v = 0; v < 4; v++) {
                    const Lanes x = sum[v] + b;
                    storeLanes(u + s0 + v * lanes, x);
                    if (isOutput) {
                        storeLanes(z + s0 + v * lanes, x);
                    } else {
                        storeLanes(z + s0 + v * lanes, x >= 0 ? x : Lanes{});
                        storeLanes(g + s0 + v * lanes, x >= 0 ? Lanes{} + 1.0 : Lanes{});
                    }
                }
            }
        }
    }
}

// delta[a][i] = sum over ascending j of (delta[a+1][j] * W[a][j][i]) *
// g'[a+1][j], from 0.0, for the hidden layers. Per sample, in lanes.
void FFNN::hiddenDeltasChunk(int n) {
    const int C = chunkSize;
    const int L = layerNum - 1;
    const int padded = (n + tile - 1) / tile * tile;
    for (int a = L - 1; a >= 1; a--) {
        for (int i = 0; i < structure[a]; i++) {
            for (int s0 = 0; s0 < padded; s0 += tile) {
                Lanes sum[4] = {};
                for (int j = 0; j < structure[a + 1]; j++) {
                    const double w = W[a][j][i];
                    const double* d = chunkD[a + 1] + j * C + s0;
                    const double* g = chunkG[a + 1] + j * C + s0;
                    for (int v = 0; v < 4; v++) sum[v] += (loadLanes(d + v * lanes) * w) * loadLanes(g + v * lanes);
                }
                for (int v = 0; v < 4; v++) storeLanes(chunkD[a] + i * C + s0 + v * lanes, sum[v]);
            }
        }
    }
}

void FFNN::backPropagateChunk(int n, double factor) {
    const int C = chunkSize;
    const int L = layerNum - 1;
    const int padded = (n + tile - 1) / tile * tile;
    // delta[L] = output - teacher, per sample.
    for (int i = 0; i < structure[L]; i++)
        for (int s = 0; s < padded; s += lanes)
            storeLanes(chunkD[L] + i * C + s, loadLanes(chunkZ[L] + i * C + s) - loadLanes(chunkT + i * C + s));
    // With one input and one output, the sums form the hidden deltas themselves.
    if (isOneHidden()) {
        accumulateOneHidden(n, factor);
        return;
    }
    hiddenDeltasChunk(n);
    // Every sum takes factor * gradient of each sample in sample order. The
    // addends of sumGroup elements are formed in lanes, then added
    // element by element, the groups' sums side by side in registers.
    for (int l = 0; l < L; l++) {
        const int rows = structure[l + 1], cols = structure[l];
        const int weights = rows * cols;
        const double* d = chunkD[l + 1];
        const double* g = chunkG[l + 1];
        const double* z = chunkZ[l];
        // Elements 0 .. weights-1 are W[l][j][k] at j * cols + k, then the biases.
        for (int e0 = 0; e0 < weights + rows; e0 += sumGroup) {
            const int count = e0 + sumGroup <= weights + rows ? sumGroup : weights + rows - e0;
            double acc[sumGroup] = {};
            for (int m = 0; m < count; m++) {
                const int e = e0 + m;
                double* addend = chunkAddends + m * C;
                if (e < weights) {
                    const double* dj = d + (e / cols) * C;
                    const double* gj = g + (e / cols) * C;
                    const double* zk = z + (e % cols) * C;
                    for (int s = 0; s < padded; s += lanes)
                        storeLanes(addend + s, factor * ((loadLanes(dj + s) * loadLanes(zk + s)) * loadLanes(gj + s)));
                    acc[m] = sumW[l][e];
                } else {
                    const double* dj = d + (e - weights) * C;
                    const double* gj = g + (e - weights) * C;
                    for (int s = 0; s < padded; s += lanes)
                        storeLanes(addend + s, factor * (loadLanes(dj + s) * loadLanes(gj + s)));
                    acc[m] = sumB[l][e - weights];
                }
            }
            for (int s = 0; s < n; s++)
                for (int m = 0; m < sumGroup; m++) acc[m] += chunkAddends[m * C + s];
            for (int m = 0; m < count; m++) {
                const int e = e0 + m;
                if (e < weights)
                    sumW[l][e] = acc[m];
                else
                    sumB[l][e - weights] = acc[m];
            }
        }
    }
}

void FFNN::lossChunk(int n) {
    const int C = chunkSize;
    const int last = layerNum - 1;
    for (int s = 0; s < n; s++) chunkLoss[s] = 0.0;
    for (int i = 0; i < structure[last]; i++) {
        const double* out = chunkZ[last] + i * C;
        const double* t = chunkT + i * C;
        for (int s = 0; s < n; s++) {
            const double d = out[s] - t[s];
            chunkLoss[s] = chunkLoss[s] + 0.5 * (d * d);
        }
    }
    if (lambda > 0 && layerNum > 1) {
        for (int l = 0; l < layerNum - 1; l++)
            for (int i = 0; i < W[l].rows; i++)
                for (int j = 0; j < W[l].cols; j++) {
                    const double penalty = lambda * std::fabs(W[l][i][j]);
                    for (int s = 0; s < n; s++) chunkLoss[s] = chunkLoss[s] + penalty;
                }
    }
}

// The sum, in sample order, of lossFunction() over count fresh samples,
// each drawn by defineInputs and passed forward.
double FFNN::sumOfLossesFast(int count) {
    double sum = 0.0;
    int n = 0;
    fillConstantInputs();
    for (int done = 0; done < count; done += n) {
        n = count - done < chunkSize ? count - done : chunkSize;
        defineInputs(chunkZ[0], chunkT, n);
        feedForwardChunk(n);
        lossChunk(n);
        for (int s = 0; s < n; s++) sum = sum + chunkLoss[s];
    }
    if (n > 0) keepChunkSample(n - 1, false);
    return sum;
}

// The members that the generic path leaves holding its last sample's values.
void FFNN::keepChunkSample(int s, bool withDelta) {
    const int C = chunkSize;
    const int last = layerNum - 1;
    input[0] = chunkZ[0][s];
    teacher[0] = chunkT[s];
    for (int i = 0; i < structure[0]; i++) Z[0][i][0] = chunkZ[0][i * C + s];
    for (int l = 1; l <= last; l++)
        for (int i = 0; i < structure[l]; i++) {
            U[l][i][0] = chunkU[l][i * C + s];
            Z[l][i][0] = chunkZ[l][i * C + s];
        }
    for (int i = 0; i < structure[last]; i++) output[i] = Z[last][i][0];
    if (!withDelta) return;
    for (int i = 0; i < structure[last]; i++) deltaN[i] = chunkD[last][i * C + s];
    for (int l = 1; l <= last; l++)
        for (int i = 0; i < structure[l]; i++) delta[l][i][0] = chunkD[l][i * C + s];
}

// 1-H-1: with one input and one output every sum of a hidden unit's block
// of lanes takes one vector per sample, so the hidden values are formed
// again unit-across-lanes, by the operations of feedForwardChunk and
// backPropagateChunk, from the sample's scalars: u = (0.0 + W[0][j][0] *
// z0) + B[0][j], delta = 0.0 + (delta2 * W[1][0][j]) * g2. Each block's
// sums stay in registers through the chunk, in sample order.
template <typename V>
void FFNN::accumulateHiddenBlock(int j0, int count, int n, double factor) {
    const double* z0 = chunkZ[0];
    const double* d2 = chunkD[2];
    const double* g2 = chunkG[2];
    V w0 = {}, b0 = {}, w1 = {}, sumW0 = {}, sumB0 = {}, sumW1 = {};
    for (int m = 0; m < count; m++) {
        w0[m] = W[0][j0 + m][0];
        b0[m] = B[0][j0 + m][0];
        w1[m] = W[1][0][j0 + m];
        sumW0[m] = sumW[0][j0 + m];
        sumB0[m] = sumB[0][j0 + m];
        sumW1[m] = sumW[1][j0 + m];
    }
    for (int s = 0; s < n; s++) {
        const V x = (V{} + w0 * z0[s]) + b0;
        const V z1 = x >= 0 ? x : V{};
        const V g1 = x >= 0 ? V{} + 1.0 : V{};
        const V d1 = V{} + (d2[s] * w1) * g2[s];
        sumW0 += factor * ((d1 * z0[s]) * g1);
        sumB0 += factor * (d1 * g1);
        sumW1 += factor * ((d2[s] * z1) * g2[s]);
    }
    for (int m = 0; m < count; m++) {
        sumW[0][j0 + m] = sumW0[m];
        sumB[0][j0 + m] = sumB0[m];
        sumW[1][j0 + m] = sumW1[m];
    }
}

namespace {
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
}  // namespace

void FFNN::accumulateOneHidden(int n, double factor) {
    const int hidden = structure[1];
    int j0 = 0;
    for (; hidden - j0 > 2; j0 += lanes)
        accumulateHiddenBlock<Lanes>(j0, hidden - j0 < lanes ? hidden - j0 : lanes, n, factor);
    if (j0 < hidden) accumulateHiddenBlock<Pair>(j0, hidden - j0, n, factor);
    const double* d2 = chunkD[2];
    const double* g2 = chunkG[2];
    double sumB1 = sumB[1][0];
    for (int s = 0; s < n; s++) sumB1 += factor * (d2[s] * g2[s]);
    sumB[1][0] = sumB1;
}
