// Trains networks from the default seed with fixed samples and prints every
// weight, bias and update history as the hex bits of its double, one value a
// line. Builds with different optimisation levels and instruction sets must
// print the same bytes; a test compares two such builds.
//
// Training goes through learnNetworkOnce and updateW/updateB, which neither
// reseed the engine nor read the clock. The samples are drawn from the
// network's own engine, continuing from where init left it. A second part
// trains through trainEpochs and measures sumOfLosses, the fast path of a
// plain FFNN with its block draws, so that builds and kernel levels
// (FFNN_FORCE_ISA) are compared on it too.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "network/FFNN.h"

namespace {

void printBits(const char* name, int l, const Matrix& m) {
    for (int i = 0; i < m.rows; i++)
        for (int j = 0; j < m.cols; j++) {
            std::uint64_t bits;
            const double value = m(i, j);
            std::memcpy(&bits, &value, sizeof bits);
            std::printf("%s[%d](%d,%d) %016llx\n", name, l, i, j, static_cast<unsigned long long>(bits));
        }
}

// A network of units learning by rule, with the trainer's fixed settings.
void setUp(FFNN& n, const std::vector<int>& units, int rule, double lambda, int batch) {
    n.init(static_cast<int>(units.size()), units.data());
    n.typeOfLearning = rule;
    n.eta = 0.05;
    n.mu = 0.5;
    n.rho = 0.7;
    n.lambda = lambda;
    n.batch_size = batch;
}

void fingerprint(const std::vector<int>& units, int rule) {
    FFNN n;
    setUp(n, units, rule, 0.0, 4);  // no penalty, as a new network has

    const int inputs = units.front(), outputs = units.back();
    std::vector<double> in(static_cast<size_t>(inputs)), teach(static_cast<size_t>(outputs));
    for (int epoch = 0; epoch < 300; epoch++) {
        for (int s = 0; s < n.batch_size; s++) {
            for (double& x : in) x = n.dist(n.mt) * 2 - 0.5;
            for (int o = 0; o < outputs; o++) teach[static_cast<size_t>(o)] = f(in[0]) - 0.5 * o * in.back();
            n.learnNetworkOnce(in.data(), teach.data());
        }
        n.updateW();
        n.updateB();
    }

    std::printf("# structure");
    for (int u : units) std::printf(" %d", u);
    std::printf(", rule %d\n", rule);
    for (int l = 0; l + 1 < n.layerNum; l++) {
        // The parameters and the rules' state (parameterBuffers), sums and gradient left out.
        for (int b = 0; b < 1 + ruleStateCount; b++) {
            printBits(parameterBuffers[b].weightName, l, (n.*parameterBuffers[b].weights)[l]);
            printBits(parameterBuffers[b].biasName, l, (n.*parameterBuffers[b].biases)[l]);
        }
    }
    for (int l = 0; l < n.layerNum; l++) {
        printBits("U", l, n.U[l]);
        printBits("Z", l, n.Z[l]);
    }
}

void printBits(const char* name, double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    std::printf("%s %016llx\n", name, static_cast<unsigned long long>(bits));
}

// Epochs through the fast path, from the engine as init left it; batches
// of 37 leave a part chunk at every level.
void fastFingerprint(const std::vector<int>& units, int rule, double lambda) {
    FFNN n;
    setUp(n, units, rule, lambda, 37);
    n.iterations = 40;
    n.trainEpochs();
    n.trainEpochs();
    const double loss = n.sumOfLosses(300);
    std::printf("# fast path, structure");
    for (int u : units) std::printf(" %d", u);
    std::printf(", rule %d, lambda %g\n", rule, lambda);
    printBits("sumOfLosses", loss);
    for (int l = 0; l + 1 < n.layerNum; l++) {
        printBits("W", l, n.W[l]);
        printBits("deltaW", l, n.deltaW[l]);
        printBits("rW", l, n.rW[l]);
        printBits("B", l, n.B[l]);
        printBits("deltaB", l, n.deltaB[l]);
        printBits("rB", l, n.rB[l]);
    }
    for (int l = 0; l < n.layerNum; l++) {
        printBits("U", l, n.U[l]);
        printBits("Z", l, n.Z[l]);
    }
    printBits("next draw", n.dist(n.mt));
}

}  // namespace

int main() {
    for (const std::vector<int>& units : {std::vector<int>{1, 10, 1}, std::vector<int>{2, 5, 4, 3}})
        for (int rule = 0; rule < ruleCount; rule++) fingerprint(units, rule);
    for (const std::vector<int>& units :
         {std::vector<int>{1, 10, 1}, std::vector<int>{1, 25, 1}, std::vector<int>{2, 5, 4, 3}, std::vector<int>{1, 17, 35, 71, 2}})
        for (int rule = 0; rule < ruleCount; rule++) fastFingerprint(units, rule, rule == 2 ? 0.01 : 0.0);
    return 0;
}
