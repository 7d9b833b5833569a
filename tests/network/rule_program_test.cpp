// Rule programs in the network: the built-in rules written as programs
// (rules/*.rule) move the weights as the rules do on both training paths at
// every kernel level; Lion and decoupled weight decay against updates
// computed by hand; norm(g) against a direct sum over the gradient; a
// schedule against its values at t = 1, T/2 and T; --eta-schedule's
// formula multiplies eta.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kernel_levels.h"
#include "network/FFNN.h"
#include "network/RuleProgram.h"
#include "test_networks.h"

namespace {

std::string ruleText(const std::string& file) {
    std::ifstream in(std::string(FFNN_SOURCE_DIR) + "/rules/" + file);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::shared_ptr<RuleProgram> compiled(const std::string& text) {
    RuleProgram::Made made = RuleProgram::compile(text, "test.rule", {"stages"});
    EXPECT_TRUE(made.program != nullptr) << made.error;
    return made.program;
}

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The first weight or bias in which a and b differ, "" when none.
std::string firstDifference(const FFNN& a, const FFNN& b) {
    for (int l = 0; l + 1 < a.layerNum; l++)
        for (int i = 0; i < a.W[l].rows; i++) {
            for (int j = 0; j < a.W[l].cols; j++)
                if (!sameBits(a.W[l][i][j], b.W[l][i][j])) return "W[" + std::to_string(l) + "]";
            if (!sameBits(a.B[l][i][0], b.B[l][i][0])) return "B[" + std::to_string(l) + "]";
        }
    return "";
}

void setUp(FFNN& net, const std::vector<int>& units, int rule) {
    build(net, units);
    net.iterations = 25;
    net.batch_size = 7;
    net.eta = 0.05;
    net.mu = 0.6;
    net.rho = 0.3;
    net.beta1 = 0.8;
    net.typeOfLearning = rule;
    net.totalUpdates = 50;
    net.stage = 1;
}

const char* const builtInFiles[ruleCount] = {"plain.rule", "momentum.rule", "accumulated-square.rule",
                                             "decaying-square.rule", "adam.rule"};

TEST(RulePrograms, BuiltInRulesAsProgramsOnBothPathsAtEveryLevel) {
    for (const char* level : kernelLevels) {
        AtLevel at(level);
        if (!at.taken) continue;
        for (const std::vector<int>& units : {std::vector<int>{1, 10, 1}, std::vector<int>{2, 5, 4, 3}})
            for (int rule = 0; rule < ruleCount; rule++) {
                SCOPED_TRACE(std::string(level) + ", rule " + std::to_string(rule) + ", " +
                             std::to_string(units.size()) + " layers");
                const std::shared_ptr<const RuleProgram> program = compiled(ruleText(builtInFiles[rule]));
                FFNN builtIn, fast;
                GenericFFNN generic;
                setUp(builtIn, units, rule);
                setUp(fast, units, programRule);
                setUp(generic, units, programRule);
                fast.useRuleProgram(program);
                generic.useRuleProgram(program);
                for (int round = 0; round < 2; round++) {
                    for (FFNN* net : {&builtIn, &fast, static_cast<FFNN*>(&generic)}) {
                        net->mt.seed(77u + round);
                        net->trainEpochs();
                    }
                    EXPECT_EQ(firstDifference(builtIn, fast), "") << "fast path, round " << round;
                    EXPECT_EQ(firstDifference(builtIn, generic), "") << "generic path, round " << round;
                }
                EXPECT_EQ(fast.updatesDone, 50);
            }
    }
}

// --- By hand -----------------------------------------------------------------------------------

// Runs program over the elements as the network does, t from 1 to updates.size().
struct HandRun {
    std::shared_ptr<RuleProgram> program;
    std::vector<double> w, isBias;
    std::vector<std::vector<double>> states;
    RuleCoefficients c;

    HandRun(const std::string& text, std::vector<double> weights, std::vector<double> bias)
        : program(compiled(text)), w(std::move(weights)), isBias(std::move(bias)) {
        states.assign(static_cast<size_t>(program->stateCount()), std::vector<double>(w.size(), 0.0));
    }
    void update(std::vector<double> g, double t, double T = 100) {
        language::Workspace ws(program->program());
        std::vector<double> u(program->uniformCount());
        double sum = 0.0;
        for (double x : g) sum = sum + x * x;
        program->fillUniforms(u.data(), c, t, T, 1, std::sqrt(sum));
        std::vector<double*> s;
        for (auto& state : states) s.push_back(state.data());
        program->apply(w.data(), g.data(), isBias.data(), s.data(), static_cast<int>(w.size()), u.data(), ws);
    }
};

TEST(RulePrograms, LionAgainstUpdatesByHand) {
    HandRun run(ruleText("lion.rule"), {0.5, -0.25, 1.0}, {0, 0, 1});
    const double lr = 0.01, b1 = 0.9, b2 = 0.99, wd = 0.1;
    run.program->paramValues = {lr, b1, b2, wd};
    std::vector<double> w = {0.5, -0.25, 1.0}, m = {0, 0, 0};
    const std::vector<std::vector<double>> gradients = {{0.2, -0.4, 0.0}, {-0.1, 0.3, 0.0}, {-0.5, 0.1, 0.05}};
    for (size_t t = 0; t < gradients.size(); t++) {
        const std::vector<double>& g = gradients[t];
        run.update(g, static_cast<double>(t + 1));
        for (size_t e = 0; e < w.size(); e++) {
            const double c = (1 - b1) * g[e] + b1 * m[e];
            const double sign = c > 0 ? 1.0 : c < 0 ? -1.0 : c;
            w[e] = w[e] - lr * (sign + wd * w[e]);
            m[e] = (1 - b2) * g[e] + b2 * m[e];
            EXPECT_TRUE(sameBits(run.w[e], w[e])) << "t " << t + 1 << ", element " << e << ": " << run.w[e] << " vs " << w[e];
            EXPECT_TRUE(sameBits(run.states[0][e], m[e])) << "m, t " << t + 1 << ", element " << e;
        }
    }
    // The third element's first gradient is 0: no sign, only the decay moved it.
    EXPECT_EQ(run.w.size(), 3u);
}

TEST(RulePrograms, DecoupledWeightDecayAgainstUpdatesByHand) {
    HandRun run(ruleText("adamw.rule"), {0.5, -2.0}, {0, 1});
    run.c.eta = 0.01;
    run.c.beta1 = 0.9;
    run.c.beta2 = 0.999;
    run.c.epsilon = 1e-8;
    const double wd = 0.05;
    run.program->paramValues = {wd};
    std::vector<double> w = {0.5, -2.0}, m = {0, 0}, v = {0, 0};
    double p1 = 1, p2 = 1;
    const std::vector<std::vector<double>> gradients = {{0.3, -0.2}, {0.1, 0.4}, {-0.2, 0.0}};
    for (size_t t = 0; t < gradients.size(); t++) {
        const std::vector<double>& g = gradients[t];
        run.update(g, static_cast<double>(t + 1));
        p1 = p1 * 0.9;
        p2 = p2 * 0.999;
        for (size_t e = 0; e < w.size(); e++) {
            m[e] = 0.9 * m[e] + (1 - 0.9) * g[e];
            v[e] = 0.999 * v[e] + (1 - 0.999) * g[e] * g[e];
            const double step = m[e] / (1 - p1) / (std::sqrt(v[e] / (1 - p2)) + 1e-8);
            const double decay = e == 0 ? wd * w[e] : 0.0 * w[e];  // the bias (element 1) does not decay
            w[e] = w[e] - 0.01 * (step + decay);
            EXPECT_TRUE(sameBits(run.w[e], w[e])) << "t " << t + 1 << ", element " << e << ": " << run.w[e] << " vs " << w[e];
        }
    }
}

// AdamW with its own coefficients and a cosine decay of the rate over a run
// of four updates: the rate at t is lr * (1 + cos(pi t / T)) / 2, the decay on
// the weight only; at the last update the rate is 0 and nothing moves.
TEST(RulePrograms, AdamWWithACosineScheduleAgainstUpdatesByHand) {
    HandRun run(ruleText("adamw-cosine.rule"), {0.5, -2.0}, {0, 1});
    const double lr = 0.02, b1 = 0.8, b2 = 0.99, eps = 1e-6, wd = 0.05, T = 4;
    run.program->paramValues = {lr, b1, b2, eps, wd};
    std::vector<double> w = {0.5, -2.0}, m = {0, 0}, v = {0, 0};
    double p1 = 1, p2 = 1;
    const std::vector<std::vector<double>> gradients = {{0.3, -0.2}, {0.1, 0.4}, {-0.2, 0.0}, {0.5, 0.5}};
    for (size_t t = 0; t < gradients.size(); t++) {
        const std::vector<double>& g = gradients[t];
        const std::vector<double> before = run.w;
        run.update(g, static_cast<double>(t + 1), T);
        p1 = p1 * b1;
        p2 = p2 * b2;
        const double rate = lr * 0.5 * (1 + std::cos(3.141592653589793 * static_cast<double>(t + 1) / T));
        for (size_t e = 0; e < w.size(); e++) {
            m[e] = b1 * m[e] + (1 - b1) * g[e];
            v[e] = b2 * v[e] + (1 - b2) * g[e] * g[e];
            const double step = m[e] / (1 - p1) / (std::sqrt(v[e] / (1 - p2)) + eps);
            const double decay = e == 0 ? wd * w[e] : 0.0 * w[e];  // the bias (element 1) does not decay
            w[e] = w[e] - rate * (step + decay);
            EXPECT_TRUE(sameBits(run.w[e], w[e])) << "t " << t + 1 << ", element " << e << ": " << run.w[e] << " vs " << w[e];
        }
        if (t + 1 == 4) {
            EXPECT_EQ(run.w, before) << "the rate is 0 at the last update";
        }
    }
}

TEST(RulePrograms, ScheduleAtTheStartTheMiddleAndTheEnd) {
    // With mu 0, w 0 and g -1 the update leaves w at the scheduled rate itself.
    const double T = 1000, eta = 0.2;
    for (const double t : {1.0, T / 2, T}) {
        HandRun run(ruleText("momentum-warmup-cosine.rule"), {0.0}, {0});
        run.c.eta = eta;
        run.c.mu = 0;
        run.update({-1.0}, t, T);
        const double warmup = 0.05 * T;  // the default share, 50 updates
        double expected;
        if (t < warmup) expected = eta * std::min(t / warmup, 1.0);
        else expected = eta * (0.5 * (1 + std::cos(3.141592653589793 * ((t - warmup) / (T - warmup)))));
        EXPECT_TRUE(sameBits(run.w[0], expected)) << "t " << t << ": " << run.w[0] << " vs " << expected;
    }
    HandRun end(ruleText("momentum-warmup-cosine.rule"), {0.0}, {0});
    end.c.eta = eta;
    end.update({-1.0}, T, T);
    EXPECT_EQ(end.w[0], 0.0) << "the cosine reaches 0 at the last update";
    HandRun first(ruleText("momentum-warmup-cosine.rule"), {0.0}, {0});
    first.c.eta = eta;
    first.update({-1.0}, 1, T);
    EXPECT_EQ(first.w[0], eta * 0.02);
}

// --- norm(g) -----------------------------------------------------------------------------------

double directNorm = -1;

// The gradient's norm summed here, by the buffers' own layout: the block on
// the fast path, the sums' matrices on the reference path.
void recordNorm(const RuleCoefficients&, const GradientView& gradient) {
    double sum = 0.0;
    if (gradient.block != nullptr) {
        for (int e = 0; e < gradient.count; e++) sum = sum + gradient.block[e] * gradient.block[e];
    } else {
        for (int l = 0; l + 1 < gradient.layers; l++) {
            for (int j = 0; j < gradient.structure[l + 1]; j++)
                for (int k = 0; k < gradient.structure[l]; k++)
                    sum = sum + gradient.weights[l][j][k] * gradient.weights[l][j][k];
            for (int j = 0; j < gradient.structure[l + 1]; j++)
                sum = sum + gradient.biases[l][j][0] * gradient.biases[l][j][0];
        }
    }
    directNorm = std::sqrt(sum);
}

TEST(RulePrograms, NormOfTheGradientIsTheDirectSumOnBothPaths) {
    const std::shared_ptr<const RuleProgram> program = compiled("state n\nn = norm(g)\nw = w - eta * g\n");
    FFNN fast;
    GenericFFNN generic;
    double norms[2] = {0, 0};
    int k = 0;
    for (FFNN* net : {&fast, static_cast<FFNN*>(&generic)}) {
        setUp(*net, {2, 5, 4, 3}, programRule);
        net->iterations = 1;
        net->useRuleProgram(program);
        net->gradientTransform = recordNorm;
        net->mt.seed(5u);
        net->trainEpochs();
        const int elements = 5 * 3 + 4 * 6 + 3 * 5;
        EXPECT_GT(directNorm, 0);
        for (int e = 0; e < elements; e++) ASSERT_TRUE(sameBits(net->programState(0, e), directNorm)) << "element " << e;
        norms[k++] = directNorm;
    }
    EXPECT_TRUE(sameBits(norms[0], norms[1]));
}

// --- The schedule of eta ----------------------------------------------------------------------

TEST(RulePrograms, EtaScheduleMultipliesEtaForEveryRule) {
    language::Vocabulary v;
    v.uniforms = {"t", "T", "stage"};
    const std::shared_ptr<const language::Program> half(
        language::compileFormula("0.5", v, 1).program.release());
    for (int rule = 0; rule < ruleCount; rule++) {
        SCOPED_TRACE("rule " + std::to_string(rule));
        FFNN scheduled, halved;
        setUp(scheduled, {1, 10, 1}, rule);
        setUp(halved, {1, 10, 1}, rule);
        scheduled.useEtaSchedule(half);
        halved.eta = halved.eta * 0.5;
        scheduled.mt.seed(3u);
        halved.mt.seed(3u);
        scheduled.trainEpochs();
        halved.trainEpochs();
        EXPECT_EQ(firstDifference(scheduled, halved), "");
    }
}

}  // namespace
