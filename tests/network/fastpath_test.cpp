// The fast path of a plain FFNN against the generic path: from the same
// engine state, a network trained through each must end bit for bit the
// same in every buffer, in the engine and in the mean loss, at every
// kernel level the build has and the processor supports (2, 4 and 8
// lanes; the others skip).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "kernels/Kernels.h"
#include "network/FFNN.h"
#include "kernel_levels.h"
#include "problems/Targets.h"
#include "test_networks.h"

namespace {

void build(FFNN& net, const std::vector<int>& units, int rule, int batch, double lambda) {
    ::build(net, units);
    net.iterations = 4;
    net.batch_size = batch;
    net.eta = 0.1;
    net.typeOfLearning = rule;
    net.mu = 0.5;
    net.rho = 0.7;
    net.lambda = lambda;
}

bool sameBits(const double* a, const double* b, int n) { return std::memcmp(a, b, sizeof(double) * n) == 0; }

// Every buffer of the two networks, compared bit for bit; names the first difference.
std::string firstDifference(FFNN& a, FFNN& b) {
    const int L = a.layerNum - 1;
    auto matrices = [&](const char* name, Matrix* x, Matrix* y, int count) -> std::string {
        for (int l = 0; l < count; l++)
            for (int i = 0; i < x[l].rows; i++)
                if (!sameBits(x[l][i], y[l][i], x[l].cols)) return std::string(name) + "[" + std::to_string(l) + "]";
        return "";
    };
    for (const ParameterBuffers& p : parameterBuffers) {
        std::string d = matrices(p.weightName, (a.*p.weights).get(), (b.*p.weights).get(), L);
        if (d.empty()) d = matrices(p.biasName, (a.*p.biases).get(), (b.*p.biases).get(), L);
        if (!d.empty()) return d;
    }
    for (const auto& m : {std::make_pair("U", &FFNN::U), std::make_pair("Z", &FFNN::Z), std::make_pair("delta", &FFNN::delta)}) {
        const std::string d = matrices(m.first, (a.*m.second).get(), (b.*m.second).get(), L + 1);
        if (!d.empty()) return d;
    }
    if (!sameBits(a.input.get(), b.input.get(), a.structure[0])) return "input";
    if (!sameBits(a.output.get(), b.output.get(), a.structure[L])) return "output";
    if (!sameBits(a.teacher.get(), b.teacher.get(), a.structure[L])) return "teacher";
    if (!sameBits(a.deltaN.get(), b.deltaN.get(), a.structure[L])) return "deltaN";
    if (!(a.mt == b.mt)) return "mt";
    if (a.adamCount.updates != b.adamCount.updates || !sameBits(&a.adamCount.beta1Power, &b.adamCount.beta1Power, 1) ||
        !sameBits(&a.adamCount.beta2Power, &b.adamCount.beta2Power, 1))
        return "Adam's update count";
    return "";
}

const auto& levels = kernelLevels;

#define SKIP_UNLESS_TAKEN(at, level) \
    if (!(at).taken) GTEST_SKIP() << "kernel level " << (level) << ": not built or not supported by this processor"

// The level a test asks for is the one its networks take, by its name and
// its lanes.
TEST(KernelLevels, EachIsTheOneNamed) {
    const int lanes[] = {2, 4, 8};
    for (size_t i = 0; i < std::size(levels); i++) {
        AtLevel at(levels[i]);
        if (!at.taken) continue;
        EXPECT_STREQ(kernels().level, levels[i]);
        EXPECT_EQ(kernels().lanes, lanes[i]) << levels[i];
    }
}

// The sine and parabola targets' samples come from the kernels: at every
// level the same bits as the scalar target, over inputs of both signs, past
// one period and near the sine's 2^51 bound.
TEST(TargetSamples, EveryLevelGivesTheScalarBits) {
    std::vector<double> u(1001);
    for (size_t s = 0; s < u.size(); s++) u[s] = static_cast<double>(s) / 1000;
    for (const char* level : levels) {
        SCOPED_TRACE(level);
        AtLevel at(level);
        if (!at.taken) continue;
        for (const auto& [low, width] : {std::pair{0.0, 1.0}, {-3.5, 7.25}, {2251799813685000.0, 500.0}}) {
            using Samples = void (*)(double*, double*, int, double, double);
            using Target = double (*)(double);
            for (const auto& [samples, target] : {std::pair<Samples, Target>{kernels().sineSamples, targets::sine},
                                                  {kernels().parabolaSamples, targets::parabola}}) {
                std::vector<double> x = u, t(u.size());
                samples(x.data(), t.data(), static_cast<int>(x.size()), low, width);
                for (size_t s = 0; s < u.size(); s++) {
                    const double xs = u[s] * width + low;
                    ASSERT_TRUE(sameBits(&x[s], &xs, 1)) << s;
                    const double ts = target(xs);
                    ASSERT_TRUE(sameBits(&t[s], &ts, 1)) << "x = " << xs;
                }
            }
        }
    }
}

// A data target's draws from the kernels: at every level the point
// min(floor(u * count), count - 1), in place over the draws, past a chunk's
// end, and at the largest draw below 1.
TEST(TargetSamples, EveryLevelPicksThePlainPathsPoint) {
    for (const char* level : levels) {
        SCOPED_TRACE(level);
        AtLevel at(level);
        if (!at.taken) continue;
        for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{1000}}) {
            std::vector<double> px(count), py(count);
            for (std::size_t i = 0; i < count; i++) px[i] = 0.5 + static_cast<double>(i), py[i] = -static_cast<double>(i);
            const int n = 2 * kernels().chunkSize + 3;
            std::vector<double> u(static_cast<std::size_t>(n));
            for (int s = 0; s < n; s++) u[s] = s % 5 == 4 ? std::nextafter(1.0, 0.0) : static_cast<double>(s) / n;
            std::vector<double> x = u, t(u.size());
            kernels().pointSamples(x.data(), x.data(), t.data(), n, px.data(), py.data(), count);
            for (int s = 0; s < n; s++) {
                std::size_t i = static_cast<std::size_t>(u[s] * static_cast<double>(count));
                i = i < count - 1 ? i : count - 1;
                ASSERT_EQ(x[s], px[i]) << "count " << count << ", draw " << s;
                ASSERT_EQ(t[s], py[i]) << "count " << count << ", draw " << s;
            }
        }
    }
}

using Case = std::tuple<const char*, std::vector<int>, int, int, double>;  // level, structure, rule, batch, lambda

class FastPath : public testing::TestWithParam<Case> {};

TEST_P(FastPath, MatchesGenericPathBitForBit) {
    const auto& [level, units, rule, batch, lambda] = GetParam();
    AtLevel at(level);
    SKIP_UNLESS_TAKEN(at, level);
    FFNN fast;
    GenericFFNN generic;
    build(fast, units, rule, batch, lambda);
    build(generic, units, rule, batch, lambda);
    // A sample outside the loop leaves sums that the first update takes in,
    // and makes every input and teacher unit non-zero.
    std::vector<double> in(units.front()), teach(units.back());
    for (size_t i = 0; i < in.size(); i++) in[i] = 0.25 + 0.5 * i;
    for (size_t i = 0; i < teach.size(); i++) teach[i] = -0.5 + 0.75 * i;
    fast.learnNetworkOnce(in.data(), teach.data());
    generic.learnNetworkOnce(in.data(), teach.data());

    fast.mt.seed(20240u);
    generic.mt.seed(20240u);
    for (int round = 0; round < 2; round++) {
        fast.trainEpochs();
        generic.trainEpochs();
        EXPECT_EQ(firstDifference(fast, generic), "") << "after training, round " << round;
        const double fastLoss = fast.getMeanLossValue(), genericLoss = generic.getMeanLossValue();
        EXPECT_TRUE(sameBits(&fastLoss, &genericLoss, 1)) << fastLoss << " vs " << genericLoss;
        EXPECT_EQ(firstDifference(fast, generic), "") << "after the mean loss, round " << round;
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, FastPath,
                         testing::Combine(testing::ValuesIn(levels),
                                          testing::Values(std::vector<int>{1, 10, 1}, std::vector<int>{1, 3, 1},
                                                          std::vector<int>{2, 5, 4, 3},
                                                          std::vector<int>{1, 32, 32, 1}),
                                          testing::Range(0, ruleCount), testing::Values(1, 7, 100),
                                          testing::Values(0.0, 0.01)));

// A row's sums run in tiles of nine vectors, its bias in the slot after
// its last weight: layers of 17, 35 and 71 inputs fill whole tiles with
// the bias at 2, 4 and 8 lanes (18, 36, 72 slots), layers of 18, 36 and 72
// leave the bias alone in a tile of its own. The 1-H-1 sums take one to
// three vectors of units and narrower tails (5, 9, 17, 25 hidden units);
// with eight lanes, 9 to 11 units take a vector a sample and the rest, with
// the output bias, two samples a vector (1 to 3 units, odd batches leaving
// one sample alone).
INSTANTIATE_TEST_SUITE_P(TileBoundaries, FastPath,
                         testing::Combine(testing::ValuesIn(levels),
                                          testing::Values(std::vector<int>{1, 17, 35, 71, 2},
                                                          std::vector<int>{18, 36, 72, 1}, std::vector<int>{1, 5, 1},
                                                          std::vector<int>{1, 9, 1}, std::vector<int>{1, 11, 1},
                                                          std::vector<int>{1, 12, 1}, std::vector<int>{1, 17, 1},
                                                          std::vector<int>{1, 25, 1}),
                                          testing::Values(0, 3), testing::Values(7, 100), testing::Values(0.0)));

TEST(FastPath, ZeroEpochsAndEmptyBatchesMatch) {
    for (const auto& [iterations, batch] : {std::make_pair(0, 100), std::make_pair(3, 0)}) {
        FFNN fast;
        GenericFFNN generic;
        build(fast, {1, 10, 1}, 1, batch, 0.0);
        build(generic, {1, 10, 1}, 1, batch, 0.0);
        fast.iterations = generic.iterations = iterations;
        fast.trainEpochs();
        generic.trainEpochs();
        EXPECT_EQ(firstDifference(fast, generic), "") << iterations << " epochs of " << batch;
    }
}

// The 1-H-1 kernels leave out products with the 0.0 of a negative hidden
// unit while every product in the chunk is finite and no sum is -0.0;
// otherwise they take every product, as the reference does. Networks that
// overflow to infinities and NaNs, and ones of signed zeros whose sums
// start at -0.0, must still match bit for bit at every level; so must
// hidden units at exactly zero, whose rectifier's derivative is 1.
TEST(FastPath, OverflowAndSignedZerosMatch) {
    struct Extreme {
        const char* name;
        double eta, weight, outputWeight, bias, oddBias, sum;  // oddBias: the hidden units 1, 3, ...
        int epochs;                                             // a round's
    };
    const Extreme cases[] = {{"overflow", 1e150, 1e100, 1e100, -1e100, -1e100, 0.0, 4},
                             {"large", 1.0, 1e200, 1e200, 1e200, 1e200, 0.0, 4},
                             {"signed zeros", 0.1, -0.0, -0.0, -0.0, -0.0, -0.0, 4},
                             {"sums at -0.0", 0.1, 0.5, 0.5, -0.25, -0.25, -0.0, 4},
                             // Small weights, half the units far on (their output overflows) and half far
                             // off: the deltas alone are infinite. One epoch a round: the next turns every
                             // buffer of either path into the same NaNs.
                             {"deltas overflow", 0.1, 0.5, 1.0, 1e308, -1e308, 0.0, 1},
                             // Every unit at u = 0 exactly, with the output's delta.
                             {"units at zero", 0.1, 0.0, 1.0, 0.0, 0.0, 0.0, 4}};
    for (const char* level : levels) {
        AtLevel at(level);
        if (!at.taken) continue;
        for (const Extreme& e : cases) {
            for (int hidden : {3, 10}) {
                SCOPED_TRACE(std::string(level) + ", " + e.name + ", 1-" + std::to_string(hidden) + "-1");
                FFNN fast;
                GenericFFNN generic;
                for (FFNN* net : {static_cast<FFNN*>(&fast), static_cast<FFNN*>(&generic)}) {
                    build(*net, {1, hidden, 1}, 0, 100, 0.0);
                    net->eta = e.eta;
                    net->iterations = e.epochs;
                    fill(net->W.get(), 1, e.weight);
                    fill(net->W.get() + 1, 1, e.outputWeight);
                    for (int j = 0; j < hidden; j++) net->B[0][j][0] = j % 2 == 0 ? e.bias : e.oddBias;
                    fill(net->dLdW_sum.get(), 2, e.sum);
                    fill(net->dLdB_sum.get(), 2, e.sum);
                    net->mt.seed(7u);
                }
                for (int round = 0; round < 3; round++) {
                    fast.trainEpochs();
                    generic.trainEpochs();
                    ASSERT_EQ(firstDifference(fast, generic), "") << "round " << round;
                    const double fastLoss = fast.getMeanLossValue(), genericLoss = generic.getMeanLossValue();
                    ASSERT_TRUE(sameBits(&fastLoss, &genericLoss, 1)) << fastLoss << " vs " << genericLoss;
                }
            }
        }
    }
}

// A transform of the whole gradient set in the one home both paths share
// (FFNN::gradientTransform) is applied alike: the gradient scaled by its
// squared norm, each element by its place in the view's order too, so that
// a path that visited W and B in another order, or skipped the transform,
// would differ.
void shrinkByNormInOrder(const RuleCoefficients&, const GradientView& gradient) {
    double sum = 0.0;
    gradient.forEach([&](double* g, int n) {
        for (int i = 0; i < n; i++) sum = sum + g[i] * g[i];
    });
    double k = 0.0;
    gradient.forEach([&](double* g, int n) {
        for (int i = 0; i < n; i++, k = k + 1.0) g[i] = g[i] / (1.0 + sum) * (1.0 + k / 64.0);
    });
}

std::string structureTrace(const std::vector<int>& units, int rule) {
    std::string s;
    for (const int u : units) s += (s.empty() ? "" : "-") + std::to_string(u);
    return s + ", rule " + std::to_string(rule);
}

TEST(FastPath, AppliesTheGradientTransformAsTheGenericPathDoes) {
    for (const auto& units : {std::vector<int>{1, 10, 1}, std::vector<int>{2, 5, 4, 3}})
        for (const int rule : {momentumRule, adamRule}) {
            SCOPED_TRACE(structureTrace(units, rule));
            FFNN fast, untransformed;
            GenericFFNN generic;
            for (FFNN* n : {&fast, &untransformed, static_cast<FFNN*>(&generic)}) {
                build(*n, units, rule, 7, 0.0);
                n->mt.seed(7u);
            }
            fast.gradientTransform = generic.gradientTransform = shrinkByNormInOrder;
            fast.trainEpochs();
            generic.trainEpochs();
            untransformed.trainEpochs();
            EXPECT_EQ(firstDifference(fast, generic), "");
            EXPECT_EQ(firstDifference(fast, untransformed), "W[0]") << "the transform was not applied";
        }
}

}  // namespace
