// Helpers shared by the network tests: building a network by hand, walking
// its per-layer buffers, and the engine's uniform draw computed from raw
// mt19937 words.
#pragma once

#include <cstddef>
#include <functional>
#include <random>
#include <vector>

#include "network/FFNN.h"
#include "network/Matrix.h"

// A network forced onto the generic training path: a derived class, whose
// override calls the base rectifier, so results must not change.
struct GenericFFNN : FFNN {
    double activationFunction(double x) override { return FFNN::activationFunction(x); }
};

// Gives n its structure and runs init(), as the ensemble does.
inline void build(FFNN& n, const std::vector<int>& units) { n.init(static_cast<int>(units.size()), units.data()); }

// One draw of a uniform [0, 1) double from two engine words, x1 + x2 * 2^32
// over 2^64, the way the network's distribution must produce it.
inline double canonicalDraw(std::mt19937& raw) {
    const double x1 = static_cast<double>(raw());
    const double x2 = static_cast<double>(raw());
    return (x1 + x2 * 4294967296.0) / 18446744073709551616.0;
}

// Calls visit(l, i, j, m) for every element of m[l], l below count.
inline void forEachElement(const Matrix* m, int count,
                           const std::function<void(int, int, int, const Matrix&)>& visit) {
    for (int l = 0; l < count; l++)
        for (int i = 0; i < m[l].rows; i++)
            for (int j = 0; j < m[l].cols; j++) visit(l, i, j, m[l]);
}

// Sets every element of m[l], l below count, to value.
inline void fill(Matrix* m, int count, double value) {
    for (int l = 0; l < count; l++)
        for (int i = 0; i < m[l].rows; i++)
            for (int j = 0; j < m[l].cols; j++) m[l][i][j] = value;
}

// Makes every later update of n add step to each weight and bias: the
// momentum rule with mu 1 (no gradient term) over a history of step. Tests
// of the training loop use it to count the updates in the parameters.
inline void keepLastStep(FFNN& n, double step) {
    n.typeOfLearning = momentumRule;
    n.mu = 1.0;
    const int layers = n.layerNum - 1;
    for (Matrix* m : {n.deltaW.get(), n.deltaB.get(), n.deltaW_prev.get(), n.deltaB_prev.get()}) fill(m, layers, step);
}
