// Trains networks from the default seed with fixed samples and prints every
// weight, bias and companion buffer (parameterBuffers) as the hex bits of its double, one value a
// line. Builds with different optimisation levels and instruction sets must
// print the same bytes; a test compares two such builds.
//
// Training goes through learnNetworkOnce and updateW/updateB, which neither
// reseed the engine nor read the clock. The samples are drawn from the
// network's own engine, continuing from where init left it.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "FFNN.h"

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

void fingerprint(const std::vector<int>& units, int rule) {
    FFNN n;
    n.init(static_cast<int>(units.size()), units.data());
    n.typeOfLearning = rule;
    n.eta = 0.05;
    n.mu = 0.5;
    n.rho = 0.7;
    n.batch_size = 4;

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
        for (const ParameterBuffers& p : parameterBuffers) printBits(p.weightName, l, (n.*p.weights)[l]);
        for (const ParameterBuffers& p : parameterBuffers) printBits(p.biasName, l, (n.*p.biases)[l]);
    }
    for (int l = 0; l < n.layerNum; l++) {
        printBits("U", l, n.U[l]);
        printBits("Z", l, n.Z[l]);
    }
}

}  // namespace

int main() {
    for (const std::vector<int>& units : {std::vector<int>{1, 10, 1}, std::vector<int>{2, 5, 4, 3}})
        for (int rule = 0; rule < ruleCount; rule++) fingerprint(units, rule);
    return 0;
}
