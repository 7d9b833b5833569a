// The chunk passes of FFNNFast.cpp's fast path: forward, backward and the
// gradient sums over a chunk of samples, the sample index innermost so
// that the samples fill the lanes of a vector. Compiled once per
// instruction-set level (Lanes.h gives the width: 2, 4 or 8 doubles), each
// time in the namespace FFNN_KERNEL_NAMESPACE; Kernels.cpp picks one.
//
// Reference: FFNN.cpp's generic path, which these must match bit for bit
// at every width; FFNNFast.cpp's opening comment gives the buffers and
// why the order of the operations is the reference's.
// tests/fastpath_test.cpp compares the two at every level the build has
// and the processor supports.
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cmath>
#include <type_traits>

#include "kernels/Kernels.h"
#include "kernels/Lanes.h"
#include "problems/Targets.h"

namespace FFNN_KERNEL_NAMESPACE {

namespace {

// A tile is four vectors of samples; a chunk holds whole tiles.
constexpr int tile = 4 * lanes;
constexpr int chunkSize = 4 * tile < 64 ? 64 : 4 * tile;
static_assert(chunkSize % tile == 0, "chunks hold whole tiles");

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

// The row tile: vectors of one row's sums carried through a chunk.
constexpr int rowVectors = 9;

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

bool isOneHidden(const ChunkBuffers& c) { return c.layerNum == 3 && c.structure[0] == 1 && c.structure[2] == 1; }

// v where the mask is set, else +0.0 (the bits of v and'ed with the mask's).
template <typename V, typename M>
V where(M mask, V v) {
    return reinterpret_cast<V>(reinterpret_cast<M>(v) & mask);
}

// 1-H-1: with one input and one output every sum of a hidden unit's block
// of lanes takes one vector per sample, so the hidden values are formed
// again unit-across-lanes, by the operations of feedForward and
// backPropagate, from the sample's scalars: u = (0.0 + W[0][j][0] * z0) +
// B[0][j], delta = 0.0 + (delta2 * W[1][0][j]) * g2. Each block's sums
// stay in registers through the chunk, in sample order. The output
// derivative g2 is the identity's 1.0, and x * 1.0 is x for every double
// arithmetic gives (NaN and infinities included), so it is left out.
// Units j0 .. j0+count-1 in B vectors V.
// With feedForwardOneHidden, against the general path (full forward pass,
// hiddenDeltas, the row sums), at four lanes: training 12.8-14.1 instead
// of 30.6-36.6 ns a sample for 1-10-1 and 95-101 instead of 284-300 for
// 1-100-1; the mean loss 11.4-12.1 instead of 15.1-16.4 and 30-32 instead
// of 79-83 (ffnn_bench train/ and eval/, the two builds alternated three
// times, medians of 3 each).
//
// Short (a chunk whose products are all finite, see shortSumsHold): a
// unit whose u is negative adds factor * ((d * z0) * 0.0), factor * (d *
// 0.0) and factor * (delta2 * 0.0) to its sums, zeros of either sign, and a
// sum that is not -0.0 stays what it is when a zero is added (a sum that
// starts at +0.0 never becomes -0.0: only -0.0 + -0.0 gives -0.0). So the
// sums take the products where u >= 0, where g1 is 1.0 and multiplying by
// it changes nothing, and +0.0 elsewhere (an and with the comparison's
// mask, no selection on the sum's chain). The 0.0 + that opens u and delta
// turns only a -0.0 into +0.0, and a zero there gives zero products: the
// same sums. Two multiplications, two additions and two selections a
// vector fewer, for three ands off the sums' chains; the same bits. With a
// lane to spare, the output bias's sum rides in it (below).
template <typename V, int B, bool isShort>
void accumulateHiddenBlock(const ChunkBuffers& c, int j0, int count, int n, double factor, bool withOutputBias) {
    constexpr int width = sizeof(V) / sizeof(double);
    const double* z0 = c.Z[0];
    const double* d2 = c.D[2];
    // (Cleared a vector at a time: the compiler clears arrays with a string
    // instruction, slow to start.)
    V w0[B], b0[B], w1[B], sumW0[B], sumB0[B], sumW1[B];
    for (int k = 0; k < B; k++) w0[k] = b0[k] = w1[k] = sumW0[k] = sumB0[k] = sumW1[k] = V{};
    for (int m = 0; m < count; m++) {
        w0[m / width][m % width] = c.W[0][j0 + m];
        b0[m / width][m % width] = c.B[0][j0 + m];
        w1[m / width][m % width] = c.W[1][j0 + m];
        sumW0[m / width][m % width] = c.sumW[0][j0 + m];
        sumB0[m / width][m % width] = c.sumB[0][j0 + m];
        sumW1[m / width][m % width] = c.sumW[1][j0 + m];
    }
    // Short, with a lane to spare: the output bias's sum in the lane after
    // the units' bias sums, as a unit with W[0] 0.0, B[0] 1.0 and W[1] 1.0,
    // whose u is 1.0 and whose delta is delta2 * 1.0: it adds factor *
    // delta2 a sample, as the scalar sum does, and stays off the stack.
    const bool biasInLane = isShort && withOutputBias && count < B * width;
    const bool scalarBias = withOutputBias && !biasInLane;
    if (biasInLane) {
        b0[count / width][count % width] = 1.0;
        w1[count / width][count % width] = 1.0;
        sumB0[count / width][count % width] = c.sumB[1][0];
    }
    double outputBias = scalarBias ? c.sumB[1][0] : 0.0;
    for (int s = 0; s < n; s++) {
        if (scalarBias) outputBias += factor * d2[s];
        for (int k = 0; k < B; k++) {
            if constexpr (isShort) {
                // d1 is +0.0 where u < 0, so that the products of the first
                // two sums are zeros there, as the selection gives.
                const V x = w0[k] * z0[s] + b0[k];
                const auto on = x >= 0;
                const V d1 = where(on, d2[s] * w1[k]);
                sumW0[k] += factor * (d1 * z0[s]);
                sumB0[k] += factor * d1;
                sumW1[k] += where(on, factor * (d2[s] * x));
            } else {
                const V x = (V{} + w0[k] * z0[s]) + b0[k];
                const V z1 = x >= 0 ? x : V{};
                const V g1 = x >= 0 ? V{} + 1.0 : V{};
                const V d1 = V{} + d2[s] * w1[k];
                sumW0[k] += factor * ((d1 * z0[s]) * g1);
                sumB0[k] += factor * (d1 * g1);
                sumW1[k] += factor * (d2[s] * z1);
            }
        }
    }
    if (biasInLane) c.sumB[1][0] = sumB0[count / width][count % width];
    if (scalarBias) c.sumB[1][0] = outputBias;
    for (int m = 0; m < count; m++) {
        c.sumW[0][j0 + m] = sumW0[m / width][m % width];
        c.sumB[0][j0 + m] = sumB0[m / width][m % width];
        c.sumW[1][j0 + m] = sumW1[m / width][m % width];
    }
}

// The last count <= W units in one vector of the narrowest width that
// holds them (8, 4 or 2 doubles), and the output bias's lane when the
// short sums take it.
template <int W, bool isShort>
void accumulateHiddenTail(const ChunkBuffers& c, int j0, int count, int n, double factor, bool withOutputBias) {
    if constexpr (W > 2) {
        const int used = count + (isShort && withOutputBias ? 1 : 0);
        if (used <= W / 2) return accumulateHiddenTail<W / 2, isShort>(c, j0, count, n, factor, withOutputBias);
    }
    accumulateHiddenBlock<typename DoublesOf<W>::type, 1, isShort>(c, j0, count, n, factor, withOutputBias);
}

// Short, with the output bias: units 0 .. lanes-1 in one vector a sample,
// as accumulateHiddenBlock takes them, and the rest, r units and the output
// bias's lane (r + 1 at most half a vector), for two samples in one vector:
// the rest's lane i of the block is lanes 2i (sample s) and 2i + 1 (sample
// s + 1). The products of both samples are formed at once; each sum adds
// the first sample's (even lanes), then the second's moved onto them
// (swappedPairs): the same additions in the same order, and half the
// multiplications of a vector of its own per sample. The odd lanes of the
// sums add both samples' products and are never stored.
void accumulatePairedTail(const ChunkBuffers& c, int n, double factor) {
    const int r = c.structure[1] - lanes;
    assert(r >= 1 && 2 * (r + 1) <= lanes);
    const double* z0 = c.Z[0];
    const double* d2 = c.D[2];
    const Lanes w0 = loadLanes(c.W[0]), b0 = loadLanes(c.B[0]), w1 = loadLanes(c.W[1]);
    Lanes sumW0 = loadLanes(c.sumW[0]), sumB0 = loadLanes(c.sumB[0]), sumW1 = loadLanes(c.sumW[1]);
    // The rest's parameters twice, each sum once (even lanes); the output
    // bias's lane as in accumulateHiddenBlock: W[0] 0.0, B[0] 1.0, W[1] 1.0.
    // (Cleared a vector at a time: the compiler's clearing of the array is
    // a string instruction, slow to start.)
    alignas(sizeof(Lanes)) double held[6][lanes];
    for (auto& row : held) storeLanes(row, Lanes{});
    for (int i = 0; i < r; i++) {
        for (int h = 0; h < 2; h++) {
            held[0][2 * i + h] = c.W[0][lanes + i];
            held[1][2 * i + h] = c.B[0][lanes + i];
            held[2][2 * i + h] = c.W[1][lanes + i];
        }
        held[3][2 * i] = c.sumW[0][lanes + i];
        held[4][2 * i] = c.sumB[0][lanes + i];
        held[5][2 * i] = c.sumW[1][lanes + i];
    }
    held[1][2 * r] = held[1][2 * r + 1] = 1.0;
    held[2][2 * r] = held[2][2 * r + 1] = 1.0;
    held[4][2 * r] = c.sumB[1][0];
    const Lanes tw0 = loadLanes(held[0]), tb0 = loadLanes(held[1]), tw1 = loadLanes(held[2]);
    Lanes tsumW0 = loadLanes(held[3]), tsumB0 = loadLanes(held[4]), tsumW1 = loadLanes(held[5]);
    auto sample = [&](double zs, double ds) {
        const Lanes x = w0 * zs + b0;
        const auto on = x >= 0;
        const Lanes d1 = ds * w1;
        sumW0 += where(on, factor * (d1 * zs));
        sumB0 += where(on, factor * d1);
        sumW1 += where(on, factor * (ds * x));
    };
    int s = 0;
    for (; s + 2 <= n; s += 2) {
        sample(z0[s], d2[s]);
        sample(z0[s + 1], d2[s + 1]);
        const Lanes zp = repeatedPair(z0 + s), dp = repeatedPair(d2 + s);
        const Lanes x = tw0 * zp + tb0;
        const auto on = x >= 0;
        const Lanes d1 = dp * tw1;
        const Lanes pW0 = where(on, factor * (d1 * zp)), pB0 = where(on, factor * d1),
                    pW1 = where(on, factor * (dp * x));
        tsumW0 += pW0;
        tsumB0 += pB0;
        tsumW1 += pW1;
        tsumW0 += swappedPairs(pW0);
        tsumB0 += swappedPairs(pB0);
        tsumW1 += swappedPairs(pW1);
    }
    if (s < n) {
        sample(z0[s], d2[s]);
        const Lanes x = tw0 * z0[s] + tb0;
        const auto on = x >= 0;
        const Lanes d1 = d2[s] * tw1;
        tsumW0 += where(on, factor * (d1 * z0[s]));
        tsumB0 += where(on, factor * d1);
        tsumW1 += where(on, factor * (d2[s] * x));
    }
    storeLanes(c.sumW[0], sumW0);
    storeLanes(c.sumB[0], sumB0);
    storeLanes(c.sumW[1], sumW1);
    storeLanes(held[3], tsumW0);
    storeLanes(held[4], tsumB0);
    storeLanes(held[5], tsumW1);
    for (int i = 0; i < r; i++) {
        c.sumW[0][lanes + i] = held[3][2 * i];
        c.sumB[0][lanes + i] = held[4][2 * i];
        c.sumW[1][lanes + i] = held[5][2 * i];
    }
    c.sumB[1][0] = held[4][2 * r];
}

template <bool isShort>
void accumulateHidden(const ChunkBuffers& c, int n, double factor) {
    const int hidden = c.structure[1];
    int j0 = 0;
    if constexpr (vectorRegisters < 32) {
        // Sixteen registers hold one vector's three sums, its three
        // parameters and the temporaries, not two: with more, a sum would
        // live on the stack, its chain a store and a load a sample. So one
        // vector of units a pass over the samples, the output bias's sum in
        // the last, in the lane after the units' when there is one to spare.
        for (; hidden - j0 > lanes; j0 += lanes)
            accumulateHiddenBlock<Lanes, 1, isShort>(c, j0, lanes, n, factor, false);
        if (hidden - j0 > 0)
            accumulateHiddenTail<lanes, isShort>(c, j0, hidden - j0, n, factor, true);
        if (hidden == 0)
            for (int s = 0; s < n; s++) c.sumB[1][0] += factor * c.D[2][s];
        return;
    }
    // Up to three vectors of units per pass over the samples; the first
    // pass also adds the output bias's sum (a chain of one add a sample,
    // hidden among the vector work).
    constexpr int pass = 3 * lanes;
    for (; hidden - j0 > 2 * lanes; j0 += pass)
        accumulateHiddenBlock<Lanes, 3, isShort>(c, j0, hidden - j0 < pass ? hidden - j0 : pass, n, factor, j0 == 0);
    if (isShort && j0 == 0 && hidden > lanes && 2 * (hidden - lanes + 1) <= lanes)
        accumulatePairedTail(c, n, factor);
    else if (hidden - j0 > lanes)
        accumulateHiddenBlock<Lanes, 2, isShort>(c, j0, hidden - j0, n, factor, j0 == 0);
    else if (hidden - j0 > 0)
        accumulateHiddenTail<lanes, isShort>(c, j0, hidden - j0, n, factor, j0 == 0);
    if (hidden == 0)
        for (int s = 0; s < n; s++) c.sumB[1][0] += factor * c.D[2][s];
}

// |x|, the sign bit cleared (one and; NaN stays NaN).
typedef std::int64_t Bits __attribute__((vector_size(sizeof(Lanes))));
Lanes magnitude(Lanes x) { return reinterpret_cast<Lanes>(reinterpret_cast<Bits>(x) & INT64_MAX); }
double magnitude(double x) { return std::fabs(x); }

bool isNegativeZero(double x) {
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits == 0x8000000000000000u;
}

// The 1-H-1 sums of a chunk: delta2 = output - teacher for its n samples,
// then the sums, short when that gives the same bits: the magnitudes of the
// deltas2, of the inputs and of W[1] each summing to less than 2^300 (so
// every term is below it, none is NaN, every delta and every delta * z0 is
// finite and their products with 0.0 are zeros), no hidden sum -0.0, and
// factor at most 1. The magnitudes are summed as delta2 is formed, in
// chains of one addition a vector.
void accumulateOneHidden(const ChunkBuffers& c, int n, double factor) {
    constexpr double bound = 0x1p300;
    const double* z = c.Z[2];
    const double* t = c.T;
    const double* z0 = c.Z[0];
    double* d = c.D[2];
    Lanes deltas{}, inputs{};
    int s = 0;
    for (; s + lanes <= n; s += lanes) {
        const Lanes ds = loadLanes(z + s) - loadLanes(t + s);
        storeLanes(d + s, ds);
        deltas += magnitude(ds);
        inputs += magnitude(loadLanes(z0 + s));
    }
    double deltaSum = 0.0, inputSum = 0.0;
    for (int i = 0; i < lanes; i++) {
        deltaSum += deltas[i];
        inputSum += inputs[i];
    }
    for (; s < n; s++) {
        d[s] = z[s] - t[s];
        deltaSum += magnitude(d[s]);
        inputSum += magnitude(z0[s]);
    }
    const int hidden = c.structure[1];
    double weightSum = 0.0;
    int negativeZeros = 0;
    const double *w1 = c.W[1], *sumW0 = c.sumW[0], *sumB0 = c.sumB[0], *sumW1 = c.sumW[1];
    for (int j = 0; j < hidden; j++) {
        weightSum += magnitude(w1[j]);
        negativeZeros += int{isNegativeZero(sumW0[j])} + int{isNegativeZero(sumB0[j])} + int{isNegativeZero(sumW1[j])};
    }
    if (negativeZeros == 0 && factor <= 1.0 && deltaSum < bound && inputSum < bound && weightSum < bound)
        accumulateHidden<true>(c, n, factor);
    else
        accumulateHidden<false>(c, n, factor);
}

}  // namespace

// ---------------------------------------------------------------------------
// Forward

void feedForward(const ChunkBuffers& c, int n) {
    const int C = c.chunkSize;
    assert(C % tile == 0 && n <= C);
    const int padded = (n + tile - 1) / tile * tile;
    for (int l = 0; l < c.layerNum - 1; l++) {
        const int rows = c.structure[l + 1], cols = c.structure[l];
        const bool isOutput = l == c.layerNum - 2;
        const double* zIn = c.Z[l];
        for (int i = 0; i < rows; i++) {
            const double* w = c.W[l] + i * cols;
            const double b = c.B[l][i];
            double* u = c.U[l + 1] + i * C;
            double* z = c.Z[l + 1] + i * C;
            double* g = c.G[l + 1] + i * C;  // hidden derivative; the output one stays 1.0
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
// feedForward forms them but left in registers: U and Z of the output only.
// The hidden value is u > 0 ? u : 0.0 (positivePart) with u = W[0]
// z0 + B[0], where the reference takes u >= 0 ? u : 0.0 with u = (0.0 +
// W[0] z0) + B[0]: the two u differ only when W[0] z0 and B[0] are both
// -0.0 (-0.0 here, +0.0 there), and both hidden values are then +0.0, so
// every bit is the reference's (NaN gives 0.0 in both). Lanes past the
// chunk's end are computed a vector at a time, not to the end of a tile.
void feedForwardOneHidden(const ChunkBuffers& c, int n) {
    const int hidden = c.structure[1];
    const double* w0 = c.W[0];
    const double* b0 = c.B[0];
    const double* w1 = c.W[1];
    const double b1 = c.B[1][0];
    int s0 = 0;
    auto outputs = [&](auto vectors) {
        constexpr int V = decltype(vectors)::value;
        Lanes z0[V], sum[V] = {};
        for (int v = 0; v < V; v++) z0[v] = loadLanes(c.Z[0] + s0 + v * lanes);
        for (int k = 0; k < hidden; k++) {
            for (int v = 0; v < V; v++) {
                const Lanes x = w0[k] * z0[v] + b0[k];
                sum[v] += w1[k] * positivePart(x);
            }
        }
        for (int v = 0; v < V; v++) {
            const Lanes u = sum[v] + b1;
            storeLanes(c.U[2] + s0 + v * lanes, u);
            storeLanes(c.Z[2] + s0 + v * lanes, u);
        }
    };
    for (; s0 + tile <= n; s0 += tile) outputs(std::integral_constant<int, 4>{});
    for (; s0 < n; s0 += lanes) outputs(std::integral_constant<int, 1>{});
}

// ---------------------------------------------------------------------------
// Backward

void backPropagate(const ChunkBuffers& c, int n, double factor) {
    const int C = c.chunkSize;
    const int L = c.layerNum - 1;
    // With one input and one output, the sums form the hidden deltas
    // themselves (and delta[L] as they go).
    if (isOneHidden(c)) {
        accumulateOneHidden(c, n, factor);
        return;
    }
    const int padded = (n + tile - 1) / tile * tile;
    // delta[L] = output - teacher, per sample.
    for (int i = 0; i < c.structure[L]; i++)
        for (int s = 0; s < padded; s += lanes)
            storeLanes(c.D[L] + i * C + s, loadLanes(c.Z[L] + i * C + s) - loadLanes(c.T + i * C + s));
    hiddenDeltas(c, n);
    // Every sum takes factor * gradient of each sample in sample order: a
    // row's weight sums side by side in lanes over its inputs, read
    // sample-major (ZT), and its bias sum in the lane after them, over the
    // constant input 1.0 (factor * ((d * 1.0) * g) is factor * (d * g)).
    for (int l = 0; l < L; l++) {
        const int rows = c.structure[l + 1], cols = c.structure[l];
        const int stride = paddedToLanes(cols + 1);
        for (int k = 0; k < cols; k++)
            for (int s = 0; s < n; s++) c.ZT[l][s * stride + k] = c.Z[l][k * C + s];
        for (int j = 0; j < rows; j++) {
            const double* d = c.D[l + 1] + j * C;
            const double* g = c.G[l + 1] + j * C;
            for (int k0 = 0; k0 <= cols; k0 += rowVectors * lanes) {
                const bool withBias = cols + 1 - k0 <= rowVectors * lanes;
                const int count = withBias ? cols - k0 : rowVectors * lanes;
                sumRow(d, g, c.ZT[l] + k0, stride, c.sumW[l] + j * cols + k0, count,
                       withBias ? &c.sumB[l][j] : nullptr, n, factor);
            }
        }
    }
}

// delta[a][i] = sum over ascending j of (delta[a+1][j] * W[a][j][i]) *
// g'[a+1][j], from 0.0, for the hidden layers. Per sample, in lanes.
void hiddenDeltas(const ChunkBuffers& c, int n) {
    const int C = c.chunkSize;
    const int L = c.layerNum - 1;
    const int padded = (n + tile - 1) / tile * tile;
    for (int a = L - 1; a >= 1; a--) {
        const int units = c.structure[a];
        int i = 0;
        for (; i + deltaUnits <= units; i += deltaUnits)
            hiddenDeltaBlock<deltaUnits>(c.D[a + 1], c.G[a + 1], c.W[a], units, c.structure[a + 1], i, c.D[a], C,
                                         padded);
        for (; i < units; i++)
            hiddenDeltaBlock<1>(c.D[a + 1], c.G[a + 1], c.W[a], units, c.structure[a + 1], i, c.D[a], C, padded);
    }
}

// The sine's polynomial has no branch, so the compiler runs this loop in the
// level's widest vectors; every lane does what the scalar code does.
void sineSamples(double* x, double* t, int n, double low, double width) {
    for (int s = 0; s < n; s++) {
        x[s] = x[s] * width + low;
        t[s] = targets::sine(x[s]);
    }
}

// The built-in parabola's samples in the level's vectors too: in the
// baseline's two lanes they were a twentieth of a 1-10-1 run.
void parabolaSamples(double* x, double* t, int n, double low, double width) {
    for (int s = 0; s < n; s++) {
        x[s] = x[s] * width + low;
        t[s] = targets::parabola(x[s]);
    }
}

void inputSamples(double* x, int n, double low, double width) {
    for (int s = 0; s < n; s++) x[s] = x[s] * width + low;
}

// A data target's draws: the indices first, a vector of conversions at a
// time (a draw is below 1, so u * count is below 2^63 and the signed
// conversion truncates as the unsigned one does), then the points gathered.
void pointSamples(const double* u, double* x, double* t, int n, const double* px, const double* py,
                  std::size_t count) {
    const double c = static_cast<double>(count);
    const std::int64_t last = static_cast<std::int64_t>(count) - 1;
    std::int64_t index[chunkSize];
    for (int done = 0; done < n; done += chunkSize) {
        const int m = n - done < chunkSize ? n - done : chunkSize;
        for (int s = 0; s < m; s++) {
            const std::int64_t i = static_cast<std::int64_t>(u[done + s] * c);
            index[s] = i < last ? i : last;
        }
        for (int s = 0; s < m; s++) {
            x[done + s] = px[index[s]];
            t[done + s] = py[index[s]];
        }
    }
}

extern const Kernels table = {levelName,     lanes,        chunkSize, feedForward, feedForwardOneHidden,
                              backPropagate, hiddenDeltas, untemperBlock, nextBlock, previousBlock, fromWords,
                              sineSamples,   parabolaSamples, inputSamples, pointSamples};

}  // namespace FFNN_KERNEL_NAMESPACE
