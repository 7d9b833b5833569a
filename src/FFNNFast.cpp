// The chunked training and mean-loss path of a plain FFNN.
//
// Reference: FFNN.cpp's generic path (trainEpochsGeneric and the loop in
// sumOfLosses, through calculateFeedForward, calculateBackPropagation and
// lossFunction) is the algorithm and the fallback; this file computes
// exactly the same values, only for a chunk of samples at once, and is
// otherwise the same. tests/fastpath_test.cpp trains networks of several
// shapes, rules, batch sizes and penalties through both paths from one
// engine state and requires every buffer, the engine and the mean loss to
// agree bit for bit; the fingerprint test repeats that across builds.
//
// Within an epoch the weights do not change, so a chunk of chunkSize
// samples is drawn first and passed forward and backward together, the
// loops over the sample index innermost, so that several samples fill one
// SIMD register. Through a run the weights, biases and their companions
// live in contiguous parameter blocks (copyParameters takes them from the
// matrices at the start and gives them back at the end). One chunk's way
// through the buffers (shapes are units x chunkSize, unit-major, sample s
// at column s):
//
//   1. draws     defineInputs writes the chunk's inputs into chunkZ[0] row 0
//                and its targets into chunkT row 0 (the other input and
//                teacher rows hold their constant values, fillConstantInputs),
//                its draws of dist(mt) made in blocks (BlockDraws, between
//                beginBlockDraws and endBlockDraws, which brings mt past them);
//   2. forward   feedForwardChunk fills chunkU[l], chunkZ[l] and chunkG[l]
//                (the hidden derivative as 1.0 or 0.0; all 1.0 in the output
//                layer) layer after layer; a 1-H-1 network keeps its hidden
//                values in registers and fills the output's only
//                (feedForwardOneHidden);
//   3. backward  backPropagateChunk writes chunkD[L] = output - teacher,
//                hiddenDeltasChunk the hidden chunkD[l], and adds factor *
//                gradient of every sample, in sample order, into the sums
//                sumW and sumB, a row at a time over the layer's input read
//                sample-major from chunkZT (1-H-1 networks:
//                accumulateOneHidden, forming the hidden values again across
//                lanes, every sum in registers);
//   4. sums back the sums are the parameter block that dLdW_sum and
//                dLdB_sum were copied into, and go back with the rest;
//   5. update    at the end of each epoch applyRule, shared with the
//                reference path's updateW and updateB, runs once over all
//                parameter blocks, and the sums are cleared;
//   6. kept      the last epoch's last chunk takes the full forward pass,
//                and after it keepChunkSample leaves input, teacher, U, Z,
//                output, deltaN and delta holding the last sample's values,
//                as the reference path leaves them.
// The mean loss runs steps 1 and 2, then lossChunk and the sum in sample
// order (sumOfLossesFast).
//
// Exact because every value is computed by the same operations in the same
// order as the reference: each forward sum starts at 0.0 and adds
// W[l][i][k] * Z[l][k] in ascending k, then the bias; each gradient sum adds
// factor * gradient in sample order; products keep their order
// ((delta * Z) * g'). The derivative is multiplied in as the 1.0 or 0.0 the
// reference gets back from the activation derivatives rather than branched
// on, so an inf or NaN product times 0.0 still gives NaN; only the output
// derivative's 1.0 is left out, as x * 1.0 is x. Lanes past the chunk's
// last sample compute on stale values and are never read. Only the type
// FFNN itself comes here, so no override can be bypassed.
#include <cassert>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "FFNN.h"

namespace {

// One SIMD register of doubles (AVX: four, else SSE2: two); each lane
// computes exactly what a scalar double would. A tile is four registers.
#ifdef __AVX__
constexpr int lanes = 4;
#else
constexpr int lanes = 2;
#endif
typedef double Lanes __attribute__((vector_size(lanes * sizeof(double))));
typedef double Pair __attribute__((vector_size(2 * sizeof(double))));
constexpr int tile = 4 * lanes;

Lanes loadLanes(const double* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void storeLanes(double* p, Lanes v) { std::memcpy(p, &v, sizeof v); }

int paddedToLanes(int units) { return (units + lanes - 1) / lanes * lanes; }

// sums[e] += factor * ((d[s] * z[s * stride + e]) * g[s]) for e < count, s
// < n in sample order, the count sums side by side in V vectors held in
// registers through the chunk; with a bias, *bias takes the element after
// them, whose z is 1.0 (lanes past those compute on padding and are never
// stored).
template <int V>
void sumRowInLanes(const double* d, const double* g, const double* z, int stride, double* sums, int count,
                   double* bias, int n, double factor) {
    double held[V * lanes] = {};
    for (int e = 0; e < count; e++) held[e] = sums[e];
    if (bias) held[count] = *bias;
    Lanes acc[V];
    for (int v = 0; v < V; v++) acc[v] = loadLanes(held + v * lanes);
    for (int s = 0; s < n; s++) {
        const double ds = d[s], gs = g[s];
        const double* zs = z + s * stride;
        for (int v = 0; v < V; v++) acc[v] += factor * ((ds * loadLanes(zs + v * lanes)) * gs);
    }
    for (int v = 0; v < V; v++) storeLanes(held + v * lanes, acc[v]);
    for (int e = 0; e < count; e++) sums[e] = held[e];
    if (bias) *bias = held[count];
}

// delta[i][s] = sum over ascending j, from 0.0, of (dNext[j][s] * w[j][i])
// * gNext[j][s] for units i0 .. i0+I-1, two vectors of samples at a time,
// so that each load of dNext and gNext serves I units (rows of C doubles).
constexpr int deltaUnits = 4;
template <int I>
void hiddenDeltaBlock(const double* dNext, const double* gNext, const double* w, int units, int nextUnits, int i0,
                      double* delta, int C, int padded) {
    for (int s0 = 0; s0 < padded; s0 += 2 * lanes) {
        Lanes sum[I][2] = {};
        for (int j = 0; j < nextUnits; j++) {
            const double* d = dNext + j * C + s0;
            const double* g = gNext + j * C + s0;
            const Lanes d0 = loadLanes(d), d1 = loadLanes(d + lanes), g0 = loadLanes(g), g1 = loadLanes(g + lanes);
            for (int m = 0; m < I; m++) {
                const double wm = w[j * units + i0 + m];
                sum[m][0] += (d0 * wm) * g0;
                sum[m][1] += (d1 * wm) * g1;
            }
        }
        for (int m = 0; m < I; m++) {
            storeLanes(delta + (i0 + m) * C + s0, sum[m][0]);
            storeLanes(delta + (i0 + m) * C + s0 + lanes, sum[m][1]);
        }
    }
}

constexpr int rowVectors = 9;  // vectors of one row's sums carried through a chunk

void sumRow(const double* d, const double* g, const double* z, int stride, double* sums, int count, double* bias,
            int n, double factor) {
    switch ((count + (bias ? 1 : 0) + lanes - 1) / lanes) {
        case 1: sumRowInLanes<1>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 2: sumRowInLanes<2>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 3: sumRowInLanes<3>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 4: sumRowInLanes<4>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 5: sumRowInLanes<5>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 6: sumRowInLanes<6>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 7: sumRowInLanes<7>(d, g, z, stride, sums, count, bias, n, factor); break;
        case 8: sumRowInLanes<8>(d, g, z, stride, sums, count, bias, n, factor); break;
        default: sumRowInLanes<rowVectors>(d, g, z, stride, sums, count, bias, n, factor); break;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Buffers and who comes here

namespace {

// What glibc's malloc takes for a request of n bytes: a header word, 16-byte
// granules, 32 at least; requests from 128 KiB up are mapped in whole pages.
double allocationBytes(double n) {
    if (n >= 131072) return std::ceil((n + 16) / 4096) * 4096;
    return std::max(32.0, std::ceil((n + 8) / 16) * 16);
}

}  // namespace

double matrixAllocationBytes(double rows, double cols) {
    return allocationBytes(8 * rows) + rows * allocationBytes(8 * cols);
}

// init()'s matrices and the block below, as allocateChunkBuffers sizes it
// (the transposed rows padded to the widest vectors).
double FFNN::memoryBytes(const std::vector<int>& units) {
    const size_t layers = units.size();
    double bytes = sizeof(FFNN) + 4096;  // the object, its small arrays and pointers
    double unitCount = 0, weights = 0, transposed = 0;
    for (size_t l = 0; l < layers; l++) {
        unitCount += units[l];
        bytes += 3 * matrixAllocationBytes(units[l], 1);  // Z, U, delta
    }
    for (size_t l = 0; l + 1 < layers; l++) {
        const double r = units[l + 1], c = units[l];
        // W, B and their companions (parameterBuffers)
        bytes += parameterBufferCount * (matrixAllocationBytes(r, c) + matrixAllocationBytes(r, 1));
        weights += r * (c + 1);
        transposed += std::ceil((c + 1) / 8) * 8 * chunkSize;
    }
    const double C = chunkSize, outputs = layers > 0 ? units.back() : 0;
    bytes += allocationBytes(8 * (unitCount * 4 * C + parameterBlocks * weights + outputs * C + C + transposed));
    return bytes;
}

// One zeroed block, cut into the rows declared in FFNN.h.
void FFNN::allocateChunkBuffers() {
    const int last = layerNum - 1;
    const int weightLayers = layerNum > 1 ? layerNum - 1 : 0;
    size_t units = 0, weights = 0;
    for (int l = 0; l <= last; l++) units += static_cast<size_t>(structure[l]);
    for (int l = 0; l < weightLayers; l++)
        weights += static_cast<size_t>(structure[l + 1]) * static_cast<size_t>(structure[l] + 1);
    const size_t C = chunkSize;
    const size_t outputs = static_cast<size_t>(structure[last]);
    size_t transposed = 0;
    for (int l = 0; l < weightLayers; l++) transposed += static_cast<size_t>(paddedToLanes(structure[l] + 1)) * C;
    const size_t total = units * (4 * C) + parameterBlocks * weights + outputs * C + C + transposed;
    chunkStore.reset(new double[total]());
    chunkRows.reset(new double*[static_cast<size_t>(9 * layerNum)]);
    chunkU = &chunkRows[0];
    chunkZ = &chunkRows[static_cast<size_t>(layerNum)];
    chunkG = &chunkRows[static_cast<size_t>(2 * layerNum)];
    chunkD = &chunkRows[static_cast<size_t>(3 * layerNum)];
    sumW = &chunkRows[static_cast<size_t>(4 * layerNum)];
    sumB = &chunkRows[static_cast<size_t>(5 * layerNum)];
    fastW = &chunkRows[static_cast<size_t>(6 * layerNum)];
    fastB = &chunkRows[static_cast<size_t>(7 * layerNum)];
    chunkZT = &chunkRows[static_cast<size_t>(8 * layerNum)];
    double* next = chunkStore.get();
    auto take = [&next](size_t n) { double* p = next; next += n; return p; };
    for (int l = 0; l <= last; l++) {
        const size_t n = static_cast<size_t>(structure[l]) * C;
        chunkU[l] = take(n);
        chunkZ[l] = take(n);
        chunkG[l] = take(n);
        chunkD[l] = take(n);
    }
    // Each parameter block holds, layer after layer, W[l] row-major, then B[l].
    parameterCount = static_cast<int>(weights);
    for (double*& block : parameters) block = take(weights);
    for (int l = 0, offset = 0; l < weightLayers; l++) {
        fastW[l] = parameters[0] + offset;
        sumW[l] = parameters[parameterBlocks - 1] + offset;
        offset += structure[l + 1] * structure[l];
        fastB[l] = parameters[0] + offset;
        sumB[l] = parameters[parameterBlocks - 1] + offset;
        offset += structure[l + 1];
    }
    chunkT = take(outputs * C);
    chunkLoss = take(C);
    for (int l = 0; l < weightLayers; l++) {
        // Each sample's row ends in the constant input 1.0 of the biases.
        const int stride = paddedToLanes(structure[l] + 1);
        chunkZT[l] = take(static_cast<size_t>(stride) * C);
        for (size_t s = 0; s < C; s++) chunkZT[l][s * static_cast<size_t>(stride) + static_cast<size_t>(structure[l])] = 1.0;
    }
    assert(next == chunkStore.get() + total);
    // The output derivative is 1.0 everywhere.
    for (size_t e = 0; e < outputs * C; e++) chunkG[last][e] = 1.0;
}

bool FFNN::takesFastPath() const { return typeid(*this) == typeid(FFNN) && layerNum > 1; }

bool FFNN::isOneHidden() const { return layerNum == 3 && structure[0] == 1 && structure[2] == 1; }

// The first count of parameterBuffers (W, the rules' state, dLdW_sum, each
// with its B companion) into their parameter blocks, or back.
void FFNN::copyParameters(int count, bool toMatrices) {
    for (int b = 0; b < count; b++) {
        Matrix* const weightSide = (this->*parameterBuffers[b].weights).get();
        Matrix* const biasSide = (this->*parameterBuffers[b].biases).get();
        for (int l = 0; l < layerNum - 1; l++) {
            const int rows = structure[l + 1], cols = structure[l];
            double* w = parameters[b] + (fastW[l] - parameters[0]);
            double* bias = parameters[b] + (fastB[l] - parameters[0]);
            for (int j = 0; j < rows; j++) {
                double* row = weightSide[l][j];
                for (int k = 0; k < cols; k++) {
                    if (toMatrices)
                        row[k] = w[j * cols + k];
                    else
                        w[j * cols + k] = row[k];
                }
                if (toMatrices)
                    biasSide[l][j][0] = bias[j];
                else
                    bias[j] = biasSide[l][j][0];
            }
        }
    }
}

// ---------------------------------------------------------------------------
// 1. Draws

void FFNN::beginBlockDraws() {
    blockDraws.start(mt);
    drawingInBlocks = true;
}

void FFNN::endBlockDraws() {
    blockDraws.finish(mt);
    drawingInBlocks = false;
}

void FFNN::drawUniforms(double* u, int n) {
    if (drawingInBlocks) {
        blockDraws.uniforms(u, n, dist.a(), dist.b());
        return;
    }
    for (int s = 0; s < n; s++) u[s] = dist(mt);
}

// Input units other than 0 and teacher units other than 0 keep their values
// throughout, as defineInput writes only element 0.
void FFNN::fillConstantInputs() {
    const int last = layerNum - 1;
    for (int i = 1; i < structure[0]; i++)
        for (int s = 0; s < chunkSize; s++) chunkZ[0][i * chunkSize + s] = input[i];
    for (int i = 1; i < structure[last]; i++)
        for (int s = 0; s < chunkSize; s++) chunkT[i * chunkSize + s] = teacher[i];
}

// ---------------------------------------------------------------------------
// 2. Forward

void FFNN::feedForwardChunk(int n) {
    static_assert(chunkSize % tile == 0, "chunks hold whole tiles");
    const int C = chunkSize;
    const int padded = (n + tile - 1) / tile * tile;
    for (int l = 0; l < layerNum - 1; l++) {
        const int rows = structure[l + 1], cols = structure[l];
        const bool isOutput = l == layerNum - 2;
        const double* zIn = chunkZ[l];
        for (int i = 0; i < rows; i++) {
            const double* w = fastW[l] + i * cols;
            const double b = fastB[l][i];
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

// 1-H-1: the output of each sample directly, the hidden values formed as
// feedForwardChunk forms them but left in registers: chunkU and chunkZ of
// the output only.
void FFNN::feedForwardOneHidden(int n) {
    const int padded = (n + tile - 1) / tile * tile;
    const int hidden = structure[1];
    const double* w0 = fastW[0];
    const double* b0 = fastB[0];
    const double* w1 = fastW[1];
    const double b1 = fastB[1][0];
    for (int s0 = 0; s0 < padded; s0 += tile) {
        Lanes z0[4], sum[4] = {};
        for (int v = 0; v < 4; v++) z0[v] = loadLanes(chunkZ[0] + s0 + v * lanes);
        for (int k = 0; k < hidden; k++) {
            for (int v = 0; v < 4; v++) {
                const Lanes x = (Lanes{} + w0[k] * z0[v]) + b0[k];
                sum[v] += w1[k] * (x >= 0 ? x : Lanes{});
            }
        }
        for (int v = 0; v < 4; v++) {
            const Lanes u = sum[v] + b1;
            storeLanes(chunkU[2] + s0 + v * lanes, u);
            storeLanes(chunkZ[2] + s0 + v * lanes, u);
        }
    }
}

// ---------------------------------------------------------------------------
// 3. Backward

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
    // Every sum takes factor * gradient of each sample in sample order: a
    // row's weight sums side by side in lanes over its inputs, read
    // sample-major (chunkZT), and its bias sum in the lane after them, over
    // the constant input 1.0 (factor * ((d * 1.0) * g) is factor * (d * g)).
    for (int l = 0; l < L; l++) {
        const int rows = structure[l + 1], cols = structure[l];
        const int stride = paddedToLanes(cols + 1);
        for (int k = 0; k < cols; k++)
            for (int s = 0; s < n; s++) chunkZT[l][s * stride + k] = chunkZ[l][k * C + s];
        for (int j = 0; j < rows; j++) {
            const double* d = chunkD[l + 1] + j * C;
            const double* g = chunkG[l + 1] + j * C;
            for (int k0 = 0; k0 <= cols; k0 += rowVectors * lanes) {
                const bool withBias = cols + 1 - k0 <= rowVectors * lanes;
                const int count = withBias ? cols - k0 : rowVectors * lanes;
                sumRow(d, g, chunkZT[l] + k0, stride, sumW[l] + j * cols + k0, count, withBias ? &sumB[l][j] : nullptr,
                       n, factor);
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
        const int units = structure[a];
        int i = 0;
        for (; i + deltaUnits <= units; i += deltaUnits)
            hiddenDeltaBlock<deltaUnits>(chunkD[a + 1], chunkG[a + 1], fastW[a], units, structure[a + 1], i,
                                         chunkD[a], C, padded);
        for (; i < units; i++)
            hiddenDeltaBlock<1>(chunkD[a + 1], chunkG[a + 1], fastW[a], units, structure[a + 1], i, chunkD[a], C,
                                padded);
    }
}

// 1-H-1: with one input and one output every sum of a hidden unit's block
// of lanes takes one vector per sample, so the hidden values are formed
// again unit-across-lanes, by the operations of feedForwardChunk and
// backPropagateChunk, from the sample's scalars: u = (0.0 + W[0][j][0] *
// z0) + B[0][j], delta = 0.0 + (delta2 * W[1][0][j]) * g2. Each block's
// sums stay in registers through the chunk, in sample order. The output
// derivative g2 is the identity's 1.0, and x * 1.0 is x for every double
// arithmetic gives (NaN and infinities included), so it is left out.
// With feedForwardOneHidden, against the general path (full forward pass,
// hiddenDeltasChunk, the row sums): training 12.8-14.1 instead of 30.6-36.6
// ns a sample for 1-10-1 and 95-101 instead of 284-300 for 1-100-1; the
// mean loss 11.4-12.1 instead of 15.1-16.4 and 30-32 instead of 79-83
// (ffnn_bench train/ and eval/, the two builds alternated three times,
// medians of 3 each).
template <typename V, int B>
void FFNN::accumulateHiddenBlock(int j0, int count, int n, double factor, bool withOutputBias) {
    constexpr int width = sizeof(V) / sizeof(double);
    const double* z0 = chunkZ[0];
    const double* d2 = chunkD[2];
    V w0[B] = {}, b0[B] = {}, w1[B] = {}, sumW0[B] = {}, sumB0[B] = {}, sumW1[B] = {};
    for (int m = 0; m < count; m++) {
        w0[m / width][m % width] = fastW[0][j0 + m];
        b0[m / width][m % width] = fastB[0][j0 + m];
        w1[m / width][m % width] = fastW[1][j0 + m];
        sumW0[m / width][m % width] = sumW[0][j0 + m];
        sumB0[m / width][m % width] = sumB[0][j0 + m];
        sumW1[m / width][m % width] = sumW[1][j0 + m];
    }
    double outputBias = withOutputBias ? sumB[1][0] : 0.0;
    for (int s = 0; s < n; s++) {
        if (withOutputBias) outputBias += factor * d2[s];
        for (int k = 0; k < B; k++) {
            const V x = (V{} + w0[k] * z0[s]) + b0[k];
            const V z1 = x >= 0 ? x : V{};
            const V g1 = x >= 0 ? V{} + 1.0 : V{};
            const V d1 = V{} + d2[s] * w1[k];
            sumW0[k] += factor * ((d1 * z0[s]) * g1);
            sumB0[k] += factor * (d1 * g1);
            sumW1[k] += factor * (d2[s] * z1);
        }
    }
    if (withOutputBias) sumB[1][0] = outputBias;
    for (int m = 0; m < count; m++) {
        sumW[0][j0 + m] = sumW0[m / width][m % width];
        sumB[0][j0 + m] = sumB0[m / width][m % width];
        sumW[1][j0 + m] = sumW1[m / width][m % width];
    }
}

void FFNN::accumulateOneHidden(int n, double factor) {
    const int hidden = structure[1];
    // Up to three vectors of units per pass over the samples; the first
    // pass also adds the output bias's sum (a chain of one add a sample,
    // hidden among the vector work).
    constexpr int pass = 3 * lanes;
    int j0 = 0;
    for (; hidden - j0 > 2 * lanes; j0 += pass)
        accumulateHiddenBlock<Lanes, 3>(j0, hidden - j0 < pass ? hidden - j0 : pass, n, factor, j0 == 0);
    if (hidden - j0 > lanes)
        accumulateHiddenBlock<Lanes, 2>(j0, hidden - j0, n, factor, j0 == 0);
    else if (hidden - j0 > 2)
        accumulateHiddenBlock<Lanes, 1>(j0, hidden - j0, n, factor, j0 == 0);
    else if (hidden - j0 > 0)
        accumulateHiddenBlock<Pair, 1>(j0, hidden - j0, n, factor, j0 == 0);
    if (hidden == 0)
        for (int s = 0; s < n; s++) sumB[1][0] += factor * chunkD[2][s];
}

// ---------------------------------------------------------------------------
// 4-5. The epoch loop: sums back, update

void FFNN::trainEpochsFast() {
    const int n = batch_size;
    // As in the backward pass; an epoch without samples never uses it.
    const double factor = n > 0 ? 1.0 / n : 0.0;
    int lastChunk = 0;  // samples in the chunk trained last
    const bool draws = iterations > 0 && n > 0;
    const bool oneHidden = isOneHidden();
    if (iterations <= 0) return;
    fillConstantInputs();
    copyParameters(parameterBlocks, false);
    if (draws) beginBlockDraws();
    for (int i = 1; i <= iterations; i++) {
        for (int done = 0; done < n; done += lastChunk) {
            lastChunk = n - done < chunkSize ? n - done : chunkSize;
            // keepChunkSample reads the last sample's hidden values in the chunk buffers.
            const bool kept = i == iterations && done + lastChunk == n;
            defineInputs(chunkZ[0], chunkT, lastChunk);
            if (oneHidden && !kept)
                feedForwardOneHidden(lastChunk);
            else
                feedForwardChunk(lastChunk);
            backPropagateChunk(lastChunk, factor);
        }
        // The 1-H-1 sums keep their hidden deltas in registers; the last
        // sample's are stored for keepChunkSample, before the weights move.
        if (i == iterations && oneHidden && lastChunk > 0) hiddenDeltasChunk(lastChunk);
        // updateW and updateB: the rule on every element, then the sums cleared.
        applyRule(typeOfLearning, {eta, mu, rho}, parameters[0], sumW[0], &parameters[1], parameterCount);
        for (int e = 0; e < parameterCount; e++) sumW[0][e] = 0.0;
    }
    if (draws) endBlockDraws();
    copyParameters(parameterBlocks - 1, true);
    reset_dLdW();
    reset_dLdB();
    if (lastChunk > 0) keepChunkSample(lastChunk - 1, true);
}

// ---------------------------------------------------------------------------
// 6. The last sample kept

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

// ---------------------------------------------------------------------------
// The mean loss: draws, forward, then the losses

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
    copyParameters(1, false);
    if (count > 0) beginBlockDraws();
    for (int done = 0; done < count; done += n) {
        n = count - done < chunkSize ? count - done : chunkSize;
        defineInputs(chunkZ[0], chunkT, n);
        // keepChunkSample reads the last sample's hidden values in the chunk buffers.
        if (isOneHidden() && done + n < count)
            feedForwardOneHidden(n);
        else
            feedForwardChunk(n);
        lossChunk(n);
        for (int s = 0; s < n; s++) sum = sum + chunkLoss[s];
    }
    if (count > 0) endBlockDraws();
    if (n > 0) keepChunkSample(n - 1, false);
    return sum;
}
