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
// SIMD register. The passes over a chunk are the kernels of one
// instruction-set level (FastKernels.cpp, compiled per level; Kernels.h),
// taken by init(): their vector width sets the chunk size and the padding
// of chunkZT, so a network keeps the level it was set up with. Through a run the weights, biases and their companions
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
//   2. forward   feedForward fills chunkU[l], chunkZ[l] and chunkG[l]
//                (the hidden derivative as 1.0 or 0.0; all 1.0 in the output
//                layer) layer after layer; a 1-H-1 network keeps its hidden
//                values in registers and fills the output's only
//                (feedForwardOneHidden);
//   3. backward  backPropagate writes chunkD[L] = output - teacher,
//                hiddenDeltas the hidden chunkD[l], and adds factor *
//                gradient of every sample, in sample order, into the sums
//                sumW and sumB, a row at a time over the layer's input read
//                sample-major from chunkZT (1-H-1 networks:
//                accumulateOneHidden, forming the hidden values again across
//                lanes, every sum in registers);
//   4. sums back the sums are the parameter block that dLdW_sum and
//                dLdB_sum were copied into, and go back with the rest;
//   5. update    at the end of each epoch the whole gradient's transform
//                (transformGradient, on the sums block, in the block order
//                the reference path visits too), then applyRule, shared
//                with the reference path's updateW and updateB, runs once
//                over all parameter blocks, and the sums are cleared;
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

#include "network/FFNN.h"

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
// for the kernels this machine runs; a rule program's store and uniforms as
// useRuleProgram allocates them, a target formula's workspace as
// useTargetFormula does.
double FFNN::memoryBytes(const std::vector<int>& units, const RuleProgram* program,
                         const language::Program* targetFormula) {
    const size_t layers = units.size();
    const double C = kernels().chunkSize, lanes = kernels().lanes;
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
        transposed += std::ceil((c + 1) / lanes) * lanes * C;
    }
    const double outputs = layers > 0 ? units.back() : 0;
    bytes += allocationBytes(8 * (unitCount * 4 * C + parameterBlocks * weights + outputs * C + C + transposed));
    // A workspace: the object and its three arrays.
    auto workspaceBytes = [](const language::Program& p) {
        return allocationBytes(sizeof(language::Workspace)) + 3 * 32 +
               allocationBytes(8 * static_cast<double>(p.workspaceDoubles()));
    };
    if (program != nullptr) {
        bytes += allocationBytes(8 * weights * (program->stateCount() + 1));  // the states and the bias mask
        bytes += allocationBytes(8 * static_cast<double>(program->uniformCount()));
        bytes += workspaceBytes(program->program());
    }
    if (targetFormula != nullptr) bytes += workspaceBytes(*targetFormula);
    return bytes;
}

// One zeroed block, cut into the rows declared in FFNN.h.
void FFNN::allocateChunkBuffers() {
    kernelSet = &kernels();
    chunkSize = kernelSet->chunkSize;
    const int lanes = kernelSet->lanes;
    auto paddedToLanes = [lanes](int units) { return (units + lanes - 1) / lanes * lanes; };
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
// 2-3. Forward and backward: the kernels (FastKernels.cpp)

ChunkBuffers FFNN::chunkBuffers() const {
    return ChunkBuffers{layerNum, structure.get(), chunkSize, chunkU, chunkZ, chunkG, chunkD, chunkZT,
                        chunkT,   fastW,           fastB,     sumW,   sumB};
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
    const Kernels& k = *kernelSet;
    const ChunkBuffers c = chunkBuffers();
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
                k.feedForwardOneHidden(c, lastChunk);
            else
                k.feedForward(c, lastChunk);
            k.backPropagate(c, lastChunk, factor);
        }
        // The 1-H-1 sums keep their hidden deltas in registers; the last
        // sample's are stored for keepChunkSample, before the weights move.
        if (i == iterations && oneHidden && lastChunk > 0) k.hiddenDeltas(c, lastChunk);
        // The epoch's update as FFNN.h orders it: the whole gradient's
        // transform, then updateW and updateB (the rule on every element,
        // then the sums cleared), then Adam's count.
        GradientView gradient;
        gradient.block = sumW[0];
        gradient.count = parameterCount;
        transformGradient(gradient);
        if (typeOfLearning == programRule) {
            fillProgramUniforms(ruleCoefficients(), gradientNorm(gradient));
            applyProgram(parameters[0], sumW[0], 0, parameterCount);
        } else {
            applyRule(static_cast<UpdateRule>(typeOfLearning), ruleCoefficients(), parameters[0], sumW[0],
                      &parameters[1], parameterCount);
        }
        countUpdate();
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
    const ChunkBuffers c = chunkBuffers();
    fillConstantInputs();
    copyParameters(1, false);
    if (count > 0) beginBlockDraws();
    for (int done = 0; done < count; done += n) {
        n = count - done < chunkSize ? count - done : chunkSize;
        defineInputs(chunkZ[0], chunkT, n);
        // keepChunkSample reads the last sample's hidden values in the chunk buffers.
        if (isOneHidden() && done + n < count)
            kernelSet->feedForwardOneHidden(c, n);
        else
            kernelSet->feedForward(c, n);
        lossChunk(n);
        for (int s = 0; s < n; s++) sum = sum + chunkLoss[s];
    }
    if (count > 0) endBlockDraws();
    if (n > 0) keepChunkSample(n - 1, false);
    return sum;
}
